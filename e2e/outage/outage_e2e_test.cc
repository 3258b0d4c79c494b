// The real orvo binary with its server database behind a fault proxy. While the database is
// down (connects refused, links cut) or hung (nothing answered), /api/version answers and the
// endpoints that need the database answer 503 with a clear message, more of them at once than
// the server has workers; the database stays away until every request has been answered, so
// none of them waited for its return (a hung one holds a request for its timeouts at most,
// set short here). Once it is back, the same requests succeed.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/format.h"
#include "testing/db/test_database.h"
#include "testing/faultproxy/fault_proxy.h"
#include "testing/http/test_http.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::HttpResult;

// Endpoints that read the server database: replication, dashboard, events.
const std::vector<std::string> kPaths = {"/api/orvo?since=0", "/api/network?since=0",
                                         "/api/params?since=0", "/api/networks", "/api/event"};

// Asks every path of kPaths `rounds` times, all at once; the replies in that order.
std::vector<HttpResult> burst(uint16_t port, int rounds) {
  std::vector<std::future<HttpResult>> calls;
  for (int i = 0; i < rounds; ++i)
    for (const std::string& p : kPaths)
      calls.push_back(std::async(std::launch::async, [port, p] {
        return testing::Fetch(port, {"GET", p});
      }));
  std::vector<HttpResult> out;
  for (auto& c : calls) out.push_back(c.get());
  return out;
}

TEST(Outage, ServesThroughADatabaseOutage) {
  testing::TestDatabase db;
  const storage::DSN server = testing::TestDatabase::ServerDSN();
  testing::FaultProxy proxy(server.host, server.port);
  testing::FakeUms ums;
  testing::TempDir dir;
  const int port = testing::FreePort();
  const std::string conf = dir.Write(
      "orvo.yaml",
      Sprintf("port: %d\ntoken_seed: %s\nums: {addr: '%s'}\n"
              "database:\n  srv: {host: 127.0.0.1, port: %d, name: %s, args: {timeout: 2s, "
              "readTimeout: 3s}}\n"
              "server: {db: srv, http: true}\n",
              port, orvo::testing::RandomTokenSeed(), ums.addr(), proxy.port(), db.name()));
  testing::Process orvo({testing::OrvoBinary(), "-conf", conf});
  const auto p = static_cast<uint16_t>(port);
  // Whether every path answers `status`; false while the server does not take connections.
  // `last` says what the paths answered the last time.
  std::string last;
  auto allAnswer = [&](long status) {
    try {
      std::vector<HttpResult> replies = burst(p, 1);
      last.clear();
      for (size_t i = 0; i < replies.size(); ++i)
        last += kPaths[i] + ": " + std::to_string(replies[i].status) + "\n";
      for (const HttpResult& r : replies)
        if (r.status != status) return false;
      return true;
    } catch (const std::exception& e) {
      last = e.what();
      return false;
    }
  };
  ASSERT_TRUE(Eventually([&] { return allAnswer(200); }, 60s, "every endpoint answering 200"))
      << last << orvo.Err();

  struct Phase {
    const char* name;
    std::function<void()> fault;
  } phases[] = {
      {"down", [&] { proxy.Refuse(), proxy.Cut(); }},
      {"hung", [&] { proxy.Hang(); }},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    phase.fault();
    // 50 requests at once: more than the 32 workers.
    for (const HttpResult& r : burst(p, 10)) {
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_NE(r.body.find("its database cannot be reached"), std::string::npos) << r.body;
    }
    EXPECT_EQ(testing::Fetch(p, {"GET", "/api/version"}).status, 200);
    proxy.Pass();
    EXPECT_TRUE(Eventually([&] { return allAnswer(200); }, 30s, "every endpoint answering again"))
        << last;
  }
  EXPECT_TRUE(orvo.Running()) << orvo.Err();
}

}  // namespace
}  // namespace orvo
