// A running orvo (roles a2 and svr) under a few thousand hostile requests on loopback, many at
// once: broken request lines and headers, malformed forms, JSON, multipart and chunked bodies,
// and bodies that make the replication handlers raise (loopback is a trusted network here, so
// those reach the handlers). Every raised failure is reported with its call stack, from
// whichever worker thread ran it. The process must stay under 256 MiB resident and go on
// answering.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/format.h"
#include "testing/db/test_database.h"
#include "testing/http/test_http.h"
#include "testing/platform/platform.h"
#include "testing/process/process.h"
#include "testing/support/sanitizer.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using orvo::testing::OrvoBinary;
using orvo::testing::Process;
using orvo::testing::TempDir;
using orvo::testing::TestDatabase;

constexpr int kRequests = 3000;
constexpr int kClients = 40;  // more than the server's 32 workers
// A sanitizer's shadow memory and quarantine come on top (ASan keeps up to 256 MiB of freed
// blocks).
constexpr int64_t kMaxResidentKiB = (orvo::testing::kSanitized ? 4 : 1) * 256 * 1024;
constexpr auto kRunLimit = 120s;

// VmRSS of process `pid` in KiB; -1 when it cannot be read (the process is gone).
int64_t residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return -1;
}

// Sends `bytes` on a fresh connection to 127.0.0.1:`port`, closes the sending side (so the
// server meets the end of a truncated request at once) and reads until the server closes or
// 10 s pass. Returns the status of the first answer, 0 when there was none.
int exchangeOnce(int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server gave up on the request: read what it said
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + 10s;
    char buf[4096];
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      pollfd p{fd, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!in.starts_with("HTTP/1.1 ") || in.size() < 12) return 0;
  return std::atoi(in.substr(9, 3).c_str());
}

// Hostile requests, drawn from a fixed seed.
class Hostile {
 public:
  explicit Hostile(uint64_t seed) : rng_(seed) {}

  std::string Next() {
    using Kind = std::string (Hostile::*)();
    // Raising bodies weigh most: they are what costs a call stack.
    static constexpr Kind kinds[] = {
        &Hostile::badRequestLine, &Hostile::badHeaders,  &Hostile::badForm,
        &Hostile::raisingJson,    &Hostile::raisingJson, &Hostile::raisingJson,
        &Hostile::badMultipart,   &Hostile::badChunked,  &Hostile::mutated};
    return (this->*kinds[below(std::size(kinds))])();
  }

 private:
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class T, size_t N>
  const T& pick(const T (&list)[N]) {
    return list[below(N)];
  }
  std::string bytes(size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(below(256));
    return out;
  }

  // A request with the given line, headers and body; Content-Length is added unless `length`
  // is false or a header names the length already.
  static std::string request(const std::string& line, std::vector<std::string> headers,
                             const std::string& body, bool length = true) {
    std::string out = line + "\r\nHost: 127.0.0.1\r\n";
    for (const std::string& h : headers) out += h + "\r\n";
    if (length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
  }

  std::string badRequestLine() {
    static const std::string lines[] = {
        "GET",
        "GET /api/version",
        "GET /api/version HTTP/1.1 extra",
        "GET /api/version HTTP/9.9",
        "get /api/version http/1.1",
        " GET /api/version HTTP/1.1",
        "GET /" + std::string(70000, 'a') + " HTTP/1.1",
        "G\0T /api/version HTTP/1.1"s,
        "POST /api/network?%zz%%% HTTP/1.1",
        "GET /api/device/info/%00%ff HTTP/1.1",
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s,  // a TLS greeting
    };
    if (below(4) == 0) return bytes(1 + below(300)) + "\r\n\r\n";
    return pick(lines) + "\r\n\r\n";
  }

  std::string badHeaders() {
    static const std::vector<std::string> headers[] = {
        {"X-No-Colon"},
        {"Bad Name: value"},
        {"X-Long: " + std::string(70000, 'x')},
        {"X-Fold: a", " folded"},
        {"X-Nul: a\0b"s},
        {"Content-Length: -1"},
        {"Content-Length: abc"},
        {"Content-Length: 5", "Content-Length: 6"},
        {"Content-Length: 99999999999999999999999"},
        {"Transfer-Encoding: gzip"},
        {"Cookie: t=%zz; t=; ;;=="},
        {"Accept-Language: zh;q=abc,,,;;*;q=9"},
        {"X-Forwarded-For: , ,zz, 999.1.1.1"},
        {"X-T: \xff\xfe"},
    };
    static const std::string targets[] = {"GET /api/networks HTTP/1.1", "GET /api/version HTTP/1.1",
                                          "POST /api/event HTTP/1.1"};
    std::vector<std::string> h = pick(headers);
    if (below(8) == 0)
      for (int i = 0; i < 500; ++i) h.push_back(Sprintf("X-Many-%d: %d", i, i));
    return request(pick(targets), h, "", false);
  }

  std::string badForm() {
    static const std::string targets[] = {"POST /api/login HTTP/1.1", "POST /api/event HTTP/1.1",
                                          "POST /api/ignore HTTP/1.1", "POST /api/um/otp HTTP/1.1",
                                          "POST /api/telop HTTP/1.1"};
    static const std::string bodies[] = {"a=%zz",
                                         "%",
                                         "=&&=&",
                                         "realm=%E0%A4&login=%",
                                         "level=%FF%FE&type=\xff",
                                         std::string(5000, '&'),
                                         "skavid=1&skavid=x&ids=[1,",
                                         "t=" + std::string(3000, '%')};
    std::string body = below(5) == 0 ? bytes(below(2000)) : pick(bodies);
    return request(pick(targets), {"Content-Type: application/x-www-form-urlencoded"}, body);
  }

  // Bodies the replication handlers cannot decode: each ends in a raised failure.
  std::string raisingJson() {
    static const std::string targets[] = {"POST /api/network HTTP/1.1", "POST /api/params HTTP/1.1",
                                          "POST /api/orvo?gateway=edge HTTP/1.1"};
    static const std::string valid = R"([{"name":"n1","title":"t","updated":"1700000000000"}])";
    static const std::string bodies[] = {"[1,2,3]",
                                         R"({"a":1})",
                                         R"([{"name":5}])",
                                         std::string(3000, '['),
                                         "\xff\xfe",
                                         "1e999",
                                         "nul",
                                         "",
                                         R"([{"updated":"x","value":{}}])",
                                         R"([{"props":"\ud800"}])"};
    std::string body = below(3) == 0 ? valid.substr(0, below(valid.size())) : pick(bodies);
    static const std::string types[] = {"application/json", "text/plain", "application/x-garbage"};
    return request(pick(targets), {"Content-Type: " + pick(types)}, body);
  }

  std::string badMultipart() {
    static const std::string types[] = {
        "multipart/form-data; boundary=XyZ", "multipart/form-data",
        "multipart/form-data; boundary=", "multipart/form-data; boundary=" + std::string(300, 'b'),
        "multipart/mixed; boundary=XyZ"};
    static const std::string bodies[] = {
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue",
        "--XyZ\r\n\r\n--XyZ--",
        "--Other\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--Other--\r\n",
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../x\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n\0\0\0\r\n--XyZ"s,
        "--XyZ\r\nNo-Blank-Line: here\r\n--XyZ--\r\n",
        "--XyZ--\r\n--XyZ\r\n"};
    static const std::string targets[] = {"POST /api/event HTTP/1.1", "POST /api/login HTTP/1.1",
                                          "POST /api/network HTTP/1.1"};
    return request(pick(targets), {"Content-Type: " + pick(types)}, pick(bodies));
  }

  std::string badChunked() {
    static const std::string bodies[] = {
        "zz\r\nab\r\n0\r\n\r\n",
        "5\r\nab\r\n",
        "ffffffffffffffffffff\r\nx",
        "3;ext=\"unterminated\r\nabc\r\n0\r\n\r\n",
        "3\r\nabc",
        "0\r\nTrailer-Without-Colon\r\n\r\n",
        "-1\r\n\r\n",
        // Well-formed chunks around JSON that the handler cannot decode.
        "5\r\n[{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n",
    };
    std::vector<std::string> headers = {"Transfer-Encoding: chunked",
                                        "Content-Type: application/json"};
    if (below(4) == 0) headers.push_back("Content-Length: 3");
    return request("POST /api/network HTTP/1.1", headers, pick(bodies), false);
  }

  // A well-formed request with a few bytes changed, cut short or repeated.
  std::string mutated() {
    std::string r = below(2) == 0 ? raisingJson() : badForm();
    switch (below(3)) {
      case 0:
        for (size_t i = 0, n = 1 + below(4); i < n; ++i) r[below(r.size())] = char(below(256));
        break;
      case 1:
        r.resize(below(r.size()));
        break;
      default:
        r += r.substr(below(r.size()));  // a second, partial request on the connection
        break;
    }
    return r;
  }

  std::mt19937_64 rng_;
};

TEST(HostileTraffic, MemoryStaysBoundedAndTheServiceAnswers) {
  TestDatabase db;
  orvo::testing::PlatformOptions platform;
  platform.devices = 24;
  platform.days = 1;
  orvo::testing::Platform(platform).Write(*db.pool());
  orvo::testing::FakeUms ums;

  const int port = orvo::testing::FreePort();
  TempDir dir;
  const std::string conf =
      dir.Write("orvo.yaml",
                Sprintf("port: %d\ntoken_seed: %s\nums: {addr: '%s'}\n"
                        "cidr: ['127.0.0.1/32']\ndatabase:\n  p: %s\nserver: {db: p, http: true}\n"
                        "handlers: [{type: a2, db: p}, {type: svr, db: p}]\n",
                        port, orvo::testing::RandomTokenSeed(), ums.addr(), db.Yaml()));
  Process orvo({OrvoBinary(), "-conf", conf});
  auto versionStatus = [&] {
    try {
      return orvo::testing::Fetch(port, {"GET", "/api/version"}).status;
    } catch (const std::exception&) {
      return 0L;  // not listening yet
    }
  };
  const auto ready = Clock::now() + 30s;
  while (versionStatus() != 200) {
    // Waiting on the process also takes in what it prints.
    ASSERT_LT(orvo.Wait(100ms), 0) << "orvo ended before it answered:\n" << orvo.Err();
    ASSERT_LT(Clock::now(), ready) << "orvo did not answer GET /api/version within 30 s:\n"
                                   << orvo.Err();
  }
  const int64_t idle = residentKiB(orvo.pid());

  std::vector<std::string> requests;
  Hostile hostile(20240615);
  for (int i = 0; i < kRequests; ++i) requests.push_back(hostile.Next());

  // Failure reports flow to orvo's standard error: keep taking them in while the clients run.
  std::jthread drain([&](std::stop_token stop) {
    while (!stop.stop_requested() && orvo.Wait(100ms) < 0) {
    }
  });
  std::mutex mu;
  std::condition_variable done;
  std::map<int, int> statuses;  // guarded by mu
  int finished = 0;             // clients done; guarded by mu
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::jthread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::map<int, int> mine;
      for (size_t i = c; i < requests.size() && !stop; i += kClients) {
        ++mine[exchangeOnce(port, requests[i])];
        ++sent;
      }
      std::lock_guard lock(mu);
      for (auto [status, n] : mine) statuses[status] += n;
      ++finished;
      done.notify_all();
    });
  }
  // Sample the resident memory until the clients are done; stop them early once it is too big.
  int64_t peak = idle;
  int peakAt = 0;
  bool late = false;
  const auto limit = Clock::now() + kRunLimit;
  {
    std::unique_lock lock(mu);
    while (!done.wait_for(lock, 100ms, [&] { return finished == kClients; })) {
      int64_t now = residentKiB(orvo.pid());
      if (now > peak) {
        peak = now;
        peakAt = sent;
      }
      late = Clock::now() > limit;
      if (now < 0 || peak >= kMaxResidentKiB || late) stop = true;
    }
  }
  clients.clear();
  const int64_t after = residentKiB(orvo.pid());
  peak = std::max(peak, after);
  drain.request_stop();
  drain.join();

  std::string summary = Sprintf("%d of %d requests sent; answers:", sent.load(), kRequests);
  for (auto [status, n] : statuses) summary += Sprintf(" %d×%d", n, status);
  summary += Sprintf(" (0: none); resident: idle %d MiB, peak %d MiB, after %d MiB", idle / 1024,
                     peak / 1024, after / 1024);
  std::printf("%s\n", summary.c_str());
  SCOPED_TRACE(summary);
  ASSERT_GE(after, 0) << "orvo ended under the traffic:\n" << orvo.Err().substr(0, 4000);
  ASSERT_LT(peak, kMaxResidentKiB)
      << Sprintf("resident memory reached %d MiB after %d requests", peak / 1024, peakAt);
  ASSERT_FALSE(late) << "the clients did not finish within " << kRunLimit.count() << " s";
  // The traffic must have reached raising handlers, or the memory check proves nothing.
  EXPECT_GT(statuses[500], kRequests / 10);
  const std::string err = orvo.Err();
  EXPECT_NE(err.find("invalid JSON body"), std::string::npos);
  EXPECT_NE(err.find("/replication/records.cc:"), std::string::npos)
      << "failures are reported without their call stacks";
  EXPECT_EQ(versionStatus(), 200) << "GET /api/version after the traffic";
  EXPECT_TRUE(orvo.Running());
}

}  // namespace
}  // namespace orvo
