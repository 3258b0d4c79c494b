// The relay against a small echo server: each switch changes what a client sees at once.

#include "testing/faultproxy/fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/eventually.h"

namespace orvo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers every chunk with the same bytes, one thread per connection.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        conns_.emplace_back([c] {
          char buf[4096];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, n, MSG_NOSIGNAL);
          ::close(c);
        });
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::vector<std::jthread> conns_;  // touched by the acceptor only, joined after it
  std::jthread acceptor_;
};

// A client connection; -errno when the connect failed.
int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

// What arrives on `fd` within `wait`: the bytes, "<eof>" when the other side closed, "" when
// nothing came.
std::string receive(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n <= 0 ? "<eof>" : std::string(buf, static_cast<size_t>(n));
}

std::string roundTrip(int fd, const std::string& text, std::chrono::milliseconds wait = 5s) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  return receive(fd, wait);
}

struct FaultProxyTest : ::testing::Test {
  Echo echo;
  FaultProxy proxy{"127.0.0.1", echo.port()};
};

TEST_F(FaultProxyTest, RelaysBothWays) {
  const int fd = dial(proxy.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(roundTrip(fd, "ping"), "ping");
  EXPECT_EQ(proxy.addr(), "127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(proxy.accepted(), 1);
  ::close(fd);
}

TEST_F(FaultProxyTest, RefusesNewConnectionsAndComesBackOnTheSamePort) {
  const int open = dial(proxy.port());
  ASSERT_GE(open, 0);
  // Accepted before the switch: a connection still waiting in the listening socket's queue
  // goes with it.
  ASSERT_EQ(roundTrip(open, "a"), "a");
  proxy.Refuse();
  EXPECT_EQ(dial(proxy.port()), -ECONNREFUSED);
  EXPECT_EQ(roundTrip(open, "still"), "still") << "an open link stays";
  proxy.Pass();
  const int again = dial(proxy.port());
  ASSERT_GE(again, 0);
  EXPECT_EQ(roundTrip(again, "back"), "back");
  ::close(open);
  ::close(again);
}

TEST_F(FaultProxyTest, HangsOpenLinksAndNewOnesUntilPassed) {
  const int open = dial(proxy.port());
  ASSERT_GE(open, 0);
  ASSERT_EQ(roundTrip(open, "a"), "a");
  proxy.Hang();
  EXPECT_EQ(roundTrip(open, "b", 300ms), "") << "an open link forwards nothing";
  const int hung = dial(proxy.port());
  ASSERT_GE(hung, 0) << "a new connection is accepted";
  EXPECT_EQ(roundTrip(hung, "c", 300ms), "") << "and never answered";
  ASSERT_TRUE(Eventually([&] { return proxy.accepted() == 2; }, 5s, "the second link accepted"));
  proxy.Pass();
  EXPECT_EQ(receive(open, 5s), "b") << "the held data flows again";
  EXPECT_EQ(receive(hung, 5s), "<eof>") << "a link accepted while hung is closed";
  ::close(open);
  ::close(hung);
}

TEST_F(FaultProxyTest, CutClosesEveryOpenLink) {
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(dial(proxy.port()));
    ASSERT_EQ(roundTrip(fds.back(), "x"), "x");
  }
  proxy.Cut();
  for (int fd : fds) {
    EXPECT_EQ(receive(fd, 5s), "<eof>");
    ::close(fd);
  }
  const int next = dial(proxy.port());
  EXPECT_EQ(roundTrip(next, "y"), "y") << "new connections pass as before";
  ::close(next);
}

TEST_F(FaultProxyTest, SlowDelaysEveryChunk) {
  const int fd = dial(proxy.port());
  ASSERT_EQ(roundTrip(fd, "warm"), "warm");
  proxy.Slow(150ms);
  const auto start = Clock::now();
  EXPECT_EQ(roundTrip(fd, "slow"), "slow");
  // A relay that was already waiting when the mode changed may pass the request at once; the
  // reply, read after the change, waits at least the delay.
  EXPECT_GE(Clock::now() - start, 150ms);
  ::close(fd);
}

}  // namespace
}  // namespace orvo::testing
