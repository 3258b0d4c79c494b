// The HTTP server over real sockets: keep-alive, limits, bad input, slow clients and slow
// handlers.

#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "core/failure.h"
#include "testing/http/test_http.h"
#include "testing/support/eventually.h"

namespace orvo::server {
namespace {

using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawExchange;
using ::testing::StartsWith;
using testing::TestServer;

// Answers with the method, the path and the body size.
void describe(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/boom") Raise("handler blew up");
  w.Header().Set("Content-Type", "text/plain");
  w.Write(r.method + " " + r.path + " " + std::to_string(r.body.size()));
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  TestServer server(describe);
  std::string out = RawExchange(server.port(),
                                "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(count(out, "HTTP/1.1 200 OK"), 3u) << out;
  EXPECT_LT(out.find("GET /a 0"), out.find("POST /b 3"));
  EXPECT_LT(out.find("POST /b 3"), out.find("GET /c 0"));
  EXPECT_THAT(out, HasSubstr("Date: "));
}

TEST(ServerTest, ARequestServedAtOnceSeesNothingOfTheOneBeforeIt) {
  // Answered on the I/O thread, which reads a connection's requests into one object.
  ServerOptions options;
  options.route_of = [](const http::Request&) { return http::RouteTraits{1 << 20, true}; };
  TestServer server(
      [](http::ResponseWriter& w, http::Request& r) {
        w.Write(r.method + " " + r.target + " q=" + r.raw_query + " a=" + r.header.Get("X-A") +
                " fields=" + std::to_string(r.header.fields().size()) + " body=" + r.body +
                " pattern=" + r.pattern + " v=" + r.PathValue("v") +
                " trace=" + (r.trace ? "set" : "none") + ";");
        r.pattern = "/left/over";
        r.path_values["v"] = "left";
        r.trace = std::make_shared<int>(1);
      },
      options);
  std::string out = RawExchange(server.port(),
                                "POST /one?x=1 HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n"
                                "Content-Length: 3\r\n\r\nabc"
                                "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("POST /one?x=1 q=x=1 a=1 fields=3 body=abc pattern= v= trace=none;"));
  EXPECT_THAT(out, HasSubstr("GET /two q= a= fields=2 body= pattern= v= trace=none;")) << out;
}

TEST(ServerTest, BadInputGetsACleanErrorAndTheConnectionCloses) {
  TestServer server(describe);
  const std::pair<std::string, std::string> cases[] = {
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /x HTTP/1.1\r\nBad Header Line\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& [request, status] : cases) {
    auto start = std::chrono::steady_clock::now();
    std::string out = RawExchange(server.port(), request, std::chrono::seconds(10));
    EXPECT_THAT(out, StartsWith(status)) << request.substr(0, 60);
    EXPECT_THAT(out, HasSubstr("Connection: close"));
    // The server closed the connection: the client did not have to wait out its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // The server still serves.
  EXPECT_EQ(server.Get("/after").body, "GET /after 0");
}

TEST(ServerTest, LargeBodiesUpToTheLimitAndExpectContinue) {
  TestServer server(describe);
  std::string body(8 << 20, 'x');  // well over the parser's 1 MB default
  auto r = server.Fetch({"POST", "/big", {"Expect: 100-continue"}, body});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /big 8388608");
  EXPECT_EQ(r.header.Get("Content-Length"), "17");
}

// Resident memory of this process (the server runs in it), in bytes.
size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

namespace net = boost::asio;

TEST(ServerTest, BodyOverTheRouteLimitIsRefusedBeforeItIsRead) {
  ServerOptions options;
  options.route_of = [](const http::Request& head) {
    return http::RouteTraits{head.path == "/big" ? size_t{8} << 20 : 1024};
  };
  TestServer server(describe, options);
  // The declared length is judged from the header alone: no body is sent, yet the answer
  // comes at once, also to a client that waits for "100 Continue".
  const std::string refused[] = {
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n",
      "POST /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4096\r\n\r\n",
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
          std::string(0x800, 'x') + "\r\n",
  };
  for (const std::string& request : refused)
    EXPECT_THAT(RawExchange(server.port(), request, std::chrono::seconds(10)),
                StartsWith("HTTP/1.1 413 Payload Too Large"))
        << request.substr(0, 80);
  EXPECT_EQ(server.Fetch({"POST", "/small", {}, std::string(1024, 'x')}).body, "POST /small 1024");
  EXPECT_EQ(server.Fetch({"POST", "/big", {}, std::string(2 << 20, 'x')}).body,
            "POST /big 2097152");

  // A client that streams 64 MiB of chunks at a small route is cut off near the limit: the
  // server's memory stays flat.
  size_t before = residentBytes();
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
  std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  boost::system::error_code ec;
  net::write(socket,
             net::buffer(std::string(
                 "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")),
             ec);
  size_t sent = 0;
  while (!ec && sent < (64u << 20)) sent += net::write(socket, net::buffer(chunk), ec);
  EXPECT_LT(residentBytes(), before + (16u << 20));
  // What the client sent after its answer was dropped unread, not answered by a reset that
  // would destroy the answer: it is there to read.
  std::string answer(64, '\0');
  answer.resize(socket.read_some(net::buffer(answer), ec));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 413 Payload Too Large"));
  EXPECT_EQ(server.Get("/after").body, "GET /after 0");
}

TEST(ServerTest, RequestsTheGuardRefusesAreAnsweredWithoutTheirBody) {
  ServerOptions options;
  options.route_of = [](const http::Request& head) {
    http::RouteTraits traits{64 << 20};
    if (head.header.Get("Cookie") != "t=good") traits = {64 << 10, false, true};
    return traits;
  };
  std::atomic<size_t> largest_body{0};
  TestServer server(
      [&](http::ResponseWriter& w, http::Request& r) {
        largest_body = std::max(largest_body.load(), r.body.size());
        w.WriteHeader(r.body_unread ? 401 : 200);
        w.Write(r.body_unread ? "refused unread" : "read " + std::to_string(r.body.size()));
      },
      options);
  const std::string head = "POST /guarded HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string request;
    const char* answer;
  } cases[] = {
      // A declared length over the allowance: answered at once, no body sent at all.
      {head + "Content-Length: 10485760\r\n\r\n", "refused unread"},
      {head + "Expect: 100-continue\r\nContent-Length: 10485760\r\n\r\n", "refused unread"},
      // Chunks are read up to the allowance only.
      {head + "Transfer-Encoding: chunked\r\n\r\n20000\r\n" + std::string(0x20000, 'x') +
           "\r\n0\r\n\r\n",
       "refused unread"},
      // A whole body sent before the client reads: the answer survives the close.
      {head + "Content-Length: 10485760\r\n\r\n" + std::string(10 << 20, 'x'), "refused unread"},
      // Within the allowance the body is read: it may carry what lets the request through.
      {head + "Connection: close\r\nContent-Length: 3\r\n\r\nt=x", "read 3"},
      {head + "Connection: close\r\nCookie: t=good\r\nContent-Length: 200000\r\n\r\n" +
           std::string(200000, 'x'),
       "read 200000"},
  };
  for (const Case& c : cases) {
    std::string out = RawExchange(server.port(), c.request, std::chrono::seconds(10));
    EXPECT_THAT(out, HasSubstr(c.answer)) << c.request.substr(0, 100);
    if (std::string_view(c.answer) == "refused unread") {
      EXPECT_THAT(out, StartsWith("HTTP/1.1 401"));
      EXPECT_THAT(out, HasSubstr("Connection: close"));
    }
  }
  EXPECT_LT(largest_body.load(), size_t{1} << 20);
}

// A client connection from `source` (a loopback address) to the server on 127.0.0.1.
std::unique_ptr<net::ip::tcp::socket> connectFrom(net::io_context& ioc, const char* source,
                                                  uint16_t port) {
  auto s = std::make_unique<net::ip::tcp::socket>(ioc);
  s->open(net::ip::tcp::v4());
  s->bind({net::ip::make_address(source), 0});
  s->connect({net::ip::make_address("127.0.0.1"), port});
  return s;
}

// Whether the server closed the connection (reading gives end of stream) within `wait`.
bool closedByServer(net::ip::tcp::socket& s, std::chrono::milliseconds wait) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char c;
  return ::recv(s.native_handle(), &c, 1, MSG_PEEK) <= 0;
}

TEST(ServerTest, OneClientCannotTakeEveryConnection) {
  ServerOptions options;
  options.client_connections = 16;
  options.max_connections = 200;
  options.trusted_reserve = 20;
  options.trusted_client = [](const std::string& a) { return a == "127.0.0.3"; };
  TestServer server(describe, options);
  net::io_context ioc;
  // One client opens many idle connections: beyond its own share they are closed at once.
  using Sockets = std::vector<std::unique_ptr<net::ip::tcp::socket>>;
  auto closedNow = [](const Sockets& sockets) {
    size_t closed = 0;
    for (auto& s : sockets) closed += closedByServer(*s, std::chrono::milliseconds(0));
    return closed;
  };
  Sockets flood;
  for (int i = 0; i < 1000; ++i) flood.push_back(connectFrom(ioc, "127.0.0.2", server.port()));
  EXPECT_TRUE(Eventually([&] { return closedNow(flood) == 1000 - 16; }, std::chrono::seconds(10),
                         "all but 16 connections of one client closed"));
  // Everybody else is still served.
  EXPECT_EQ(server.Get("/other").body, "GET /other 0");
  // Many clients together stop short of the trusted reserve; a trusted client may hold more
  // than the per-client share (a quarter of all) and has the reserve to itself.
  Sockets many, trusted;
  for (int i = 0; i < 200; ++i)
    many.push_back(
        connectFrom(ioc, ("127.0.1." + std::to_string(i % 50 + 1)).c_str(), server.port()));
  EXPECT_TRUE(Eventually([&] { return closedNow(many) == 20 + 16; }, std::chrono::seconds(10),
                         "the untrusted clients held to their share"));
  for (int i = 0; i < 20; ++i) trusted.push_back(connectFrom(ioc, "127.0.0.3", server.port()));
  // Accepted or refused, the 21st connection of the trusted client tells when the 20 are in.
  trusted.push_back(connectFrom(ioc, "127.0.0.3", server.port()));
  EXPECT_TRUE(closedByServer(*trusted.back(), std::chrono::seconds(5)));
  trusted.pop_back();
  EXPECT_EQ(closedNow(trusted), 0u);
  EXPECT_EQ(closedNow(many), 20u + 16u);
  // Closing connections gives their client its share back.
  flood.clear();
  EXPECT_TRUE(Eventually(
      [&] {
        auto s = connectFrom(ioc, "127.0.0.2", server.port());
        return !closedByServer(*s, std::chrono::milliseconds(100));
      },
      std::chrono::seconds(10), "a new connection of the flooding client once its others closed"));

  // Where every client is trusted (loopback, as behind a proxy on this machine), one of them
  // still cannot take every connection.
  options.client_connections = 4;
  options.max_connections = 40;
  options.trusted_client = [](const std::string&) { return true; };
  TestServer trusting(describe, options);
  Sockets hog;
  for (int i = 0; i < 100; ++i) hog.push_back(connectFrom(ioc, "127.0.0.2", trusting.port()));
  EXPECT_TRUE(Eventually([&] { return closedNow(hog) == 100 - 10; }, std::chrono::seconds(10),
                         "all but a quarter of the connections closed"));
  EXPECT_EQ(trusting.Get("/other").body, "GET /other 0");
}

TEST(ServerTest, ConnectionsBeyondTheLimitAreClosedAndTheHeldOnesServed) {
  ServerOptions options;
  options.max_connections = 40;
  options.trusted_reserve = 0;
  options.client_connections = 0;
  TestServer server(describe, options);
  net::io_context ioc;
  auto connect = [&] { return connectFrom(ioc, "127.0.0.1", server.port()); };
  std::vector<std::unique_ptr<net::ip::tcp::socket>> held;
  for (int i = 0; i < 40; ++i) held.push_back(connect());
  // The first of the extra ones is taken after the 40 held ones: the limit is reached.
  size_t before = residentBytes();
  for (int i = 0; i < 500; ++i) {
    auto extra = connect();
    ASSERT_TRUE(closedByServer(*extra, std::chrono::seconds(5))) << "extra connection " << i;
  }
  EXPECT_LT(residentBytes(), before + (8u << 20));
  for (auto& s : held) EXPECT_FALSE(closedByServer(*s, std::chrono::milliseconds(0)));

  // The held connections are served...
  std::string request = "GET /held HTTP/1.1\r\nHost: x\r\n\r\n";
  net::write(*held.front(), net::buffer(request));
  std::string answer(256, '\0');
  answer.resize(held.front()->read_some(net::buffer(answer)));
  EXPECT_THAT(answer, HasSubstr("GET /held 0"));
  // ...and once some close, new connections are taken again.
  held.resize(30);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (RawExchange(server.port(), "GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                     std::chrono::seconds(2))
             .find("GET /new 0") == std::string::npos)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no new connection was taken";
}

TEST(ServerTest, SlowClientsAreDisconnected) {
  ServerOptions options;
  options.head_timeout = std::chrono::milliseconds(300);
  options.read_timeout = std::chrono::seconds(60);
  TestServer server(describe, options);
  // Half a request, then silence: the connection is closed without an answer.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RawExchange(server.port(), "GET / HTTP/1.1\r\nHost:", std::chrono::seconds(10)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // An idle keep-alive connection is closed too, after its answer.
  std::string out =
      RawExchange(server.port(), "GET /idle HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::seconds(10));
  EXPECT_THAT(out, HasSubstr("GET /idle 0"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The deadlines bound each step, not the connection: a client that keeps asking is served for
// longer than the head timeout, a handler may take longer than the read timeout, and an idle
// connection is still closed after all that.
TEST(ServerTest, DeadlinesBoundEachStepNotTheConnection) {
  ServerOptions options;
  options.head_timeout = std::chrono::milliseconds(400);
  options.read_timeout = std::chrono::milliseconds(500);
  TestServer server(
      [](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/slow") std::this_thread::sleep_for(std::chrono::seconds(1));
        describe(w, r);
      },
      options);
  net::io_context ioc;
  auto socket = connectFrom(ioc, "127.0.0.1", server.port());
  auto ask = [&socket](const std::string& path) {
    net::write(*socket, net::buffer("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string reply;
    boost::system::error_code ec;
    net::read_until(*socket, net::dynamic_buffer(reply), "GET " + path + " 0", ec);
    return reply;
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    const std::string path = "/a" + std::to_string(i);
    ASSERT_THAT(ask(path), HasSubstr("GET " + path + " 0")) << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * options.head_timeout);
  EXPECT_THAT(ask("/slow"), HasSubstr("GET /slow 0"));
  EXPECT_TRUE(closedByServer(*socket, std::chrono::seconds(5)));
}

// A handler that answers "done <path>" and holds the requests for /slow until released.
class SlowGate {
 public:
  http::HttpHandler Handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      if (r.path == "/slow") {
        ++held_;
        released_.wait_for(std::chrono::seconds(20));  // bounded, so a failing test ends
      }
      w.Write("done " + r.path);
    };
  }
  ::testing::AssertionResult Holding(int requests) {
    return Eventually([&] { return held_ == requests; }, std::chrono::seconds(10),
                      std::to_string(requests) + " slow requests in the handler");
  }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<int> held_{0};
};

TEST(ServerTest, SlowHandlerDoesNotHoldOthersAndFullQueueIsRefused) {
  SlowGate gate;
  ServerOptions options;
  options.workers = 2;
  options.queue_limit = 1;
  TestServer server(gate.Handler(), options);
  auto slow = std::async(std::launch::async, [&] { return server.Get("/slow").body; });
  ASSERT_TRUE(gate.Holding(1));
  EXPECT_EQ(server.Get("/fast").body, "done /fast");  // the other worker answers

  // Both workers busy and one request waiting: the next one is refused at once.
  auto slow2 = std::async(std::launch::async, [&] { return server.Get("/slow").body; });
  ASSERT_TRUE(gate.Holding(2));
  auto queued = std::async(std::launch::async, [&] { return server.Get("/queued").body; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it reach the queue
  EXPECT_THAT(RawExchange(server.port(), "GET /refused HTTP/1.1\r\nHost: x\r\n\r\n",
                          std::chrono::seconds(5)),
              StartsWith("HTTP/1.1 503 Service Unavailable"));
  gate.Release();
  EXPECT_EQ(slow.get(), "done /slow");
  EXPECT_EQ(slow2.get(), "done /slow");
  EXPECT_EQ(queued.get(), "done /queued");
}

TEST(ServerTest, ImmediateRouteAnswersWhileEveryWorkerIsBusy) {
  SlowGate gate;
  ServerOptions options;
  options.workers = 1;
  options.route_of = [](const http::Request& head) {
    return http::RouteTraits{1024, head.path == "/now"};
  };
  TestServer server(gate.Handler(), options);
  auto slow = std::async(std::launch::async, [&] { return server.Get("/slow").body; });
  ASSERT_TRUE(gate.Holding(1));
  auto now = std::async(std::launch::async, [&] { return server.Get("/now").body; });
  ASSERT_EQ(now.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the immediate route waited for the worker";
  EXPECT_EQ(now.get(), "done /now");
  gate.Release();
  EXPECT_EQ(slow.get(), "done /slow");
}

TEST(ServerTest, FailureEscapingTheHandlerIs500AndLogged) {
  TestServer server(describe);
  ::testing::internal::CaptureStderr();
  auto r = server.Get("/boom");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_THAT(err, StartsWith("handler blew up\n- ("));
  EXPECT_EQ(server.Get("/ok").status, 200);
}

TEST(ServerTest, HeadAnswersCarryNoBody) {
  TestServer server(describe);
  std::string out =
      RawExchange(server.port(), "HEAD /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("Content-Length: 9\r\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\n"));
}

// A flushed response goes out in chunks while its handler still runs: the client reads the
// head and the first piece before the handler writes the second; the end follows the return.
// A response that fails after a flush is cut off without the end chunk, and an HTTP/1.0 client
// (no chunked coding) gets the whole body with its length.
TEST(ServerTest, FlushedResponsesArriveInChunksWhileTheHandlerRuns) {
  std::promise<void> read_first;
  std::shared_future<void> go = read_first.get_future().share();
  TestServer server([go](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/csv");
    w.Write("first\n");
    EXPECT_TRUE(w.Flush());
    if (r.path == "/wait" && go.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      ADD_FAILURE() << "the client never saw the first piece";
    w.Write("second\n");
    w.Flush();
    w.Write("last\n");
    if (r.path == "/break") Raise("failed after the head was sent");
  });

  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
  net::write(socket, net::buffer(std::string("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string got;
  auto readUntil = [&](std::string_view end) {
    boost::system::error_code ec;
    while (got.find(end) == std::string::npos && !ec) {
      char buf[4096];
      got.append(buf, socket.read_some(net::buffer(buf), ec));
    }
    return got.find(end) != std::string::npos;
  };
  ASSERT_TRUE(readUntil("6\r\nfirst\n\r\n")) << got;
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(got, Not(HasSubstr("Content-Length")));
  EXPECT_THAT(got, Not(HasSubstr("second")));
  read_first.set_value();
  ASSERT_TRUE(readUntil("0\r\n\r\n")) << got;
  EXPECT_THAT(got, ::testing::EndsWith("7\r\nsecond\n\r\n5\r\nlast\n\r\n0\r\n\r\n"));
  // The connection stays usable.
  EXPECT_EQ(server.Get("/again").body, "first\nsecond\nlast\n");

  ::testing::internal::CaptureStderr();
  std::string cut = RawExchange(server.port(), "GET /break HTTP/1.1\r\nHost: x\r\n\r\n");
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(cut, HasSubstr("200 OK"));
  EXPECT_THAT(cut, HasSubstr("second\n"));
  EXPECT_THAT(cut, Not(HasSubstr("0\r\n\r\n")));
  EXPECT_THROW(server.Get("/break"), std::exception);

  // HTTP/1.0 knows no chunks: the pieces go out as they come, and the end of the connection
  // ends the body.
  std::string old = RawExchange(server.port(), "GET /old HTTP/1.0\r\n\r\n");
  EXPECT_THAT(old, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(old, Not(HasSubstr("Content-Length")));
  EXPECT_THAT(old, Not(HasSubstr("chunked")));
  EXPECT_THAT(old, ::testing::EndsWith("\r\n\r\nfirst\nsecond\nlast\n"));
}

TEST(ServerTest, AResponseSentInPiecesMustKeepTheMinimumRate) {
  ServerOptions options;
  options.write_timeout = std::chrono::milliseconds(300);
  options.min_send_rate = 1 << 20;
  std::promise<size_t> flushed;
  TestServer server(
      [&](http::ResponseWriter& w, http::Request&) {
        const std::string piece(64 << 10, 'x');
        size_t sent = 0;
        for (; sent < (64u << 20); sent += piece.size()) {
          w.Write(piece);
          if (!w.Flush()) break;
        }
        flushed.set_value(sent);
      },
      options);
  // The client takes 64 KiB every 200 ms: each piece goes out within the write timeout, but
  // the response falls behind the minimum rate and is cut off long before its end.
  net::io_context ioc;
  auto socket = connectFrom(ioc, "127.0.0.1", server.port());
  net::write(*socket, net::buffer(std::string("GET /csv HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::future<size_t> done = flushed.get_future();
  std::string buf(64 << 10, '\0');
  boost::system::error_code ec;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready && !ec &&
         std::chrono::steady_clock::now() < give_up)
    net::read(*socket, net::buffer(buf), ec);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(done.get(), 32u << 20);
}

// The wire carries the headers as they were when the status was written: later changes are
// not sent; after a reset they are live again.
TEST(ServerTest, HeadersChangedAfterTheStatusAreNotSent) {
  TestServer server([](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("X-Kept", "before");
    w.WriteHeader(r.path == "/reset" ? 500 : 201);
    w.Header().Set("X-Kept", "after");
    w.Header().Set("X-Late", "1");
    if (r.path == "/reset") {
      w.Reset();
      w.Header().Set("X-Again", "1");
      w.WriteHeader(202);
    }
  });
  http::Headers sent = server.Get("/").header;
  EXPECT_EQ(sent.Get("X-Kept"), "before");
  EXPECT_FALSE(sent.Has("X-Late"));
  http::Headers reset = server.Get("/reset").header;
  EXPECT_EQ(reset.Get("X-Kept"), "after");
  EXPECT_EQ(reset.Get("X-Late"), "1");
  EXPECT_EQ(reset.Get("X-Again"), "1");
}

TEST(ServerTest, PortInUseIsRaisedAtListen) {
  TestServer first(describe);
  Server second(describe);
  try {
    second.Listen("127.0.0.1", first.port());
    FAIL() << "listen succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                         ": bind: Address already in use");
  }
  // All interfaces, as the service listens.
  Server any(describe);
  any.Listen(0);
  Server clash(describe);
  try {
    clash.Listen(any.port());
    FAIL() << "listen succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "listen tcp :" + std::to_string(any.port()) + ": bind: Address already in use");
  }
}

// A clean stop takes no new connection, answers the request a handler is working on (closing
// its connection) and says whether it could within the grace.
TEST(ServerTest, ShutdownAnswersTheRequestsInFlight) {
  for (bool inGrace : {true, false}) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    std::future<std::string> slow;  // ends when the server is gone
    Server server([&](http::ResponseWriter& w, http::Request& r) {
      ++waiting;
      released.wait_for(std::chrono::seconds(20));  // bounded, so a failing test ends
      w.Write("done " + r.path);
    });
    server.Listen("127.0.0.1", 0);
    server.Start();
    slow = std::async(std::launch::async, [&] {
      return RawExchange(server.port(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n",
                         std::chrono::seconds(20));
    });
    while (waiting < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!inGrace) {
      EXPECT_FALSE(server.Shutdown(std::chrono::milliseconds(0)));
      release.set_value();
      server.Stop();
      continue;
    }
    auto drained =
        std::async(std::launch::async, [&] { return server.Shutdown(std::chrono::seconds(20)); });
    // Refused while the handler still works: the listening socket is closed.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
      try {
        RawExchange(server.port(), "GET /late HTTP/1.1\r\nHost: x\r\n\r\n",
                    std::chrono::milliseconds(200));
      } catch (const std::exception&) {
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "still accepting";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(drained.get());
    std::string out = slow.get();
    EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK")) << out;
    EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(out, ::testing::EndsWith("done /slow"));
    server.Stop();
  }
}

// Connections arriving while the listening socket closes are either served or refused; none
// turns into a server failure.
TEST(ServerTest, ConnectionsRacingAShutdownAreNoFailure) {
  for (int round = 0; round < 20; ++round) {
    Server server(describe);
    server.Listen("127.0.0.1", 0);
    server.Start();
    auto waited = std::async(std::launch::async, [&] { server.Wait(); });
    std::atomic<bool> done{false};
    std::vector<std::jthread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&, port = server.port()] {
        while (!done) {
          try {
            RawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                        std::chrono::seconds(2));
          } catch (const std::exception&) {
          }
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(server.Shutdown(std::chrono::seconds(10)));
    done = true;
    clients.clear();
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the server failed while stopping";
    server.Stop();
    EXPECT_NO_THROW(waited.get()) << "round " << round;
  }
}

TEST(ServerTest, WaitReturnsWhenStopped) {
  Server server(describe);
  server.Listen("127.0.0.1", 0);
  server.Start();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Stop();
  });
  server.Wait();
  stopper.join();
}

}  // namespace
}  // namespace orvo::server
