// A running orvo (role svr) that a proxy on its machine forwards outside clients to: requests
// its guard refuses cost no more memory than their heads, however large the bodies they
// announce and send, while a trusted peer's large push is still read and lands.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/format.h"
#include "storage/db.h"
#include "testing/db/test_database.h"
#include "testing/http/test_http.h"
#include "testing/process/process.h"
#include "testing/support/sanitizer.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvo::testing::OrvoBinary;
using orvo::testing::Process;
using orvo::testing::TempDir;
using orvo::testing::TestDatabase;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
int64_t statusKiB(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

// Starts the peak of the process's resident memory (VmHWM) afresh at its current size.
void resetPeak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// `count` records of about 6 KiB each, as a collecting instance pushes them.
std::string pushBody(int count) {
  std::string props = "{";
  for (int k = 0; k < 100; ++k)
    props += Sprintf("\"prop%02d\":\"%s\",", k, std::string(40, static_cast<char>('a' + k % 26)));
  props.back() = '}';
  std::string body = "[";
  for (int i = 0; i < count; ++i)
    body += Sprintf(
        "%s{\"gateway\":\"g\",\"network\":\"N1\",\"user_sn\":\"u%d\",\"type\":\"camera\","
        "\"date\":\"20261214\",\"skavid\":%d,\"parent\":0,\"update\":%d,\"gen\":2,\"props\":%s}",
        i ? "," : "", i, 100000 + i, 1765700000000LL + i, props);
  return body + "]";
}

TEST(UnreadBodies, RefusedRequestsCostTheirHeadAndATrustedPushLands) {
  TestDatabase db;
  orvo::testing::FakeUms ums;
  const int port = orvo::testing::FreePort();
  TempDir dir;
  const std::string conf = dir.Write(
      "orvo.yaml", Sprintf("port: %d\ntoken_seed: %s\nums: {addr: '%s'}\n"
                           "cidr: ['127.0.0.1/32']\ndatabase:\n  p: %s\n"
                           "server: {db: p, http: true}\nhandlers: [{type: svr, db: p}]\n",
                           port, orvo::testing::RandomTokenSeed(), ums.addr(), db.Yaml()));
  Process orvo({OrvoBinary(), "-conf", conf});
  const auto ready = Clock::now() + 30s;
  while (true) {
    try {
      if (orvo::testing::Fetch(port, {"GET", "/api/version"}).status == 200) break;
    } catch (const std::exception&) {  // not listening yet
    }
    ASSERT_LT(orvo.Wait(100ms), 0) << "orvo ended before it answered:\n" << orvo.Err();
    ASSERT_LT(Clock::now(), ready) << "orvo did not answer within 30 s:\n" << orvo.Err();
  }

  // Sixteen outside clients at once, each with a 10 MiB form that would parse into millions
  // of fields, sent whole before they read their answer.
  std::string form;
  form.reserve(10 << 20);
  while (form.size() < (10u << 20)) form += "a&";
  const std::string refused = Sprintf(
      "POST /api/orvo?gateway=g HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
      "X-Forwarded-For: 198.51.100.7\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: %d\r\n\r\n%s",
      port, form.size(), form);
  resetPeak(orvo.pid());
  const int64_t before = statusKiB(orvo.pid(), "VmRSS");
  std::vector<std::string> answers(16);
  {
    std::vector<std::jthread> clients;
    for (std::string& answer : answers)
      clients.emplace_back([&] { answer = orvo::testing::RawExchange(port, refused, 30s); });
  }
  const int64_t growth = statusKiB(orvo.pid(), "VmHWM") - before;
  std::printf("16 refused 10 MiB bodies: peak resident growth %lld KiB\n",
              static_cast<long long>(growth));
  for (const std::string& answer : answers)
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 401") << answer.substr(0, 200);
  // A sanitizer's shadow memory comes on top of what the service itself takes.
  EXPECT_LT(growth, (orvo::testing::kSanitized ? 4 : 1) * 64 * 1024);

  // A trusted peer (loopback, no proxy) pushes a batch just under the 64 MiB limit.
  // A sanitizer build writes the rows too slowly for a whole batch within the client's time:
  // a quarter of it shows the same.
  const int records = orvo::testing::kSanitized ? 3'000 : 12'000;
  const std::string body = pushBody(records);
  ASSERT_GT(body.size(), (60u << 20) * records / 12'000);
  ASSERT_LT(body.size(), 64u << 20);
  resetPeak(orvo.pid());
  const int64_t idle = statusKiB(orvo.pid(), "VmRSS");
  auto pushed = orvo::testing::Fetch(
      port, {"POST", "/api/orvo?gateway=g", {"Content-Type: application/octet-stream"}, body});
  const int64_t push_growth = statusKiB(orvo.pid(), "VmHWM") - idle;
  std::printf("a trusted push of %zu MiB: peak resident growth %lld MiB (%.1f times the body)\n",
              body.size() >> 20, static_cast<long long>(push_growth >> 10),
              push_growth * 1024.0 / static_cast<double>(body.size()));
  EXPECT_EQ(pushed.status, 200) << pushed.body.substr(0, 300);
  int64_t rows = 0;
  storage::Scan(
      storage::Query(*db.pool(), "SELECT COUNT(*) FROM orvo_heartbeats WHERE gateway='g'"), rows);
  EXPECT_EQ(rows, records);
  // Under a sanitizer most of that growth is its runtime's own (TSan's shadow, some five times
  // the memory touched; ASan's quarantine of freed blocks, up to 256 MiB whatever the body):
  // the bound is the normal build's.
  if (!orvo::testing::kSanitized) EXPECT_LT(push_growth * 1024, 6 * int64_t(body.size()));
}

}  // namespace
}  // namespace orvo
