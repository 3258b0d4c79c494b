// The HTTP server over real sockets: keep-alive, limits, bad input, slow clients and slow
// handlers.

#include "endpoint/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/failure.h"
#include "endpoint/test_http.h"

namespace orvo::endpoint {
namespace {

using ::testing::HasSubstr;
using testing::RawExchange;
using ::testing::StartsWith;
using testing::TestServer;

// Answers with the method, the path and the body size.
void describe(ResponseWriter& w, Request& r) {
  // The raise comes before anything is written, so the test for /boom sees the server's own error
  // answer and no part of this one.
  if (r.path == "/boom") Raise("handler blew up");
  w.Header().Set("Content-Type", "text/plain");
  w.Write(r.method + " " + r.path + " " + std::to_string(r.body.size()));
}

// Counts the places where `what` starts in `text`. The search resumes one character after each
// hit, so overlapping matches count too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// All three requests go out in one piece, so the server has to find where each one ends. The 3 in
// the second answer shows that the body was taken by its Content-Length and not read as the start
// of the third request. The last request asks for the close that ends the exchange.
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

TEST(ServerTest, BadInputGetsACleanErrorAndTheConnectionCloses) {
  TestServer server(describe);
  // The 413 case declares one byte more than 64 MiB (67108864) and sends no body, so the refusal
  // has to come from the declared length alone. The header value in the 431 case is 70 << 10 =
  // 71680 bytes long, and "zz" is not a hexadecimal chunk size.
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
    // Cut to 60 characters so that a failure does not print the 70 KB header.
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
  // "POST /big 8388608" has 4 + 1 + 4 + 1 + 7 = 17 characters.
  EXPECT_EQ(r.header.Get("Content-Length"), "17");
}

TEST(ServerTest, SlowClientsAreDisconnected) {
  ServerOptions options;
  // Far below the client's ten seconds, so the elapsed time tells a server that hung up from a
  // client that gave up.
  options.read_timeout = std::chrono::milliseconds(300);
  TestServer server(describe, options);
  // Half a request, then silence: the connection is closed without an answer.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RawExchange(server.port(), "GET / HTTP/1.1\r\nHost:", std::chrono::seconds(10)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // An idle keep-alive connection is closed too, after its answer.
  std::string out =
      RawExchange(server.port(), "GET /idle HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::seconds(10));
  EXPECT_THAT(out, HasSubstr("GET /idle 0"));
  // `start` still dates from the first exchange, so the bound is two times ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ServerTest, SlowHandlerDoesNotHoldOthersAndFullQueueIsRefused) {
  // The promise, the future and the counter are declared before the server because its handler
  // refers to them: destruction runs in reverse order, so they outlive it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  ServerOptions options;
  // Two workers and a queue of one hold three requests at a time; the fourth is the one refused.
  options.workers = 2;
  options.queue_limit = 1;
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") {
          // Counted before blocking, so once `waiting` has risen the test knows that a worker is
          // taken.
          ++waiting;
          released.wait_for(std::chrono::seconds(20));  // bounded, so a failing test ends
        }
        w.Write("done " + r.path);
      },
      options);
  auto slow = std::async(std::launch::async, [&] { return server.Get("/slow").body; });
  while (waiting < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server.Get("/fast").body, "done /fast");  // the other worker answers

  // Both workers busy and one request waiting: the next one is refused at once.
  auto slow2 = std::async(std::launch::async, [&] { return server.Get("/slow").body; });
  while (waiting < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto queued = std::async(std::launch::async, [&] { return server.Get("/queued").body; });
  // A queued request has not reached the handler and does not raise `waiting`, so there is nothing
  // to poll for here.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it reach the queue
  EXPECT_THAT(RawExchange(server.port(), "GET /refused HTTP/1.1\r\nHost: x\r\n\r\n",
                          std::chrono::seconds(5)),
              StartsWith("HTTP/1.1 503 Service Unavailable"));
  // Has to precede the get() calls: both slow handlers wait for it, and the queued request waits
  // for one of them. Without it they would sit until the 20-second bound.
  release.set_value();
  EXPECT_EQ(slow.get(), "done /slow");
  EXPECT_EQ(slow2.get(), "done /slow");
  EXPECT_EQ(queued.get(), "done /queued");
}

TEST(ServerTest, FailureEscapingTheHandlerIs500AndLogged) {
  TestServer server(describe);
  ::testing::internal::CaptureStderr();
  auto r = server.Get("/boom");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  // The client gets a fixed text; the raised message is expected in the log only.
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_THAT(err, StartsWith("handler blew up\n- ("));
  EXPECT_EQ(server.Get("/ok").status, 200);
}

TEST(ServerTest, HeadAnswersCarryNoBody) {
  TestServer server(describe);
  std::string out =
      RawExchange(server.port(), "HEAD /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The length is that of "HEAD /h 0", nine characters, which the handler still writes. The body
  // itself is held back, so the answer ends at the blank line.
  EXPECT_THAT(out, HasSubstr("Content-Length: 9\r\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\n"));
}

TEST(ServerTest, PortInUseIsRaisedAtListen) {
  TestServer first(describe);
  // This server is never started: the bind error has to surface from Listen itself.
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
  // Port 0 lets the system pick a free port, which port() then reports.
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

TEST(ServerTest, WaitReturnsWhenStopped) {
  Server server(describe);
  server.Listen("127.0.0.1", 0);
  server.Start();
  std::thread stopper([&] {
    // The pause makes it likely that Wait is already blocking when Stop comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Stop();
  });
  server.Wait();
  // Joined before `server` goes out of scope, since the thread uses it; a std::thread destroyed
  // while still joinable would end the process.
  stopper.join();
}

}  // namespace
}  // namespace orvo::endpoint
