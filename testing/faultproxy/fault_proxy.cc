/*
 * Relays TCP between clients and one upstream address and disturbs the traffic on demand. One
 * thread accepts connections and owns the listening socket while it runs; each accepted connection
 * becomes a Link with a relay thread of its own that copies bytes both ways. The switches set
 * state under mu_, which the threads look at about every 20 ms; setMode and Cut then wait on cv_
 * until the threads have followed. A link's sockets are closed by its relay alone, in the same
 * locked step that takes it out of links_.
 */
#include "testing/faultproxy/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvo::testing {

namespace {

using namespace std::chrono_literals;

// How often waiting threads look at the mode again.
constexpr auto kTick = 20ms;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("fault proxy: " + what + ": " + std::strerror(errno));
}

sockaddr_in loopback(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) fail("bad address " + host);
  return a;
}

// Writes all of `n` bytes; false when the other side is gone.
bool writeAll(int fd, const char* p, size_t n) {
  // send may take only part of the data: if it takes 40000 of 65536 bytes, the next pass starts
  // there with 25536 left.
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default end
    // the whole test process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Shared by the relay thread and links_. upstream stays -1 while a link is held hung or its
// connect is not finished, so code that uses it from outside tests it first.
struct FaultProxy::Link {
  int client = -1;
  int upstream = -1;
  bool cut = false;  // guarded by the proxy's mu_
};

FaultProxy::FaultProxy(std::string host, int port) : host_(std::move(host)), target_(port) {
  std::lock_guard lock(mu_);
  // Listening before the acceptor starts means port_ is known when the constructor returns.
  listen();
  acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
}

FaultProxy::~FaultProxy() {
  // The acceptor goes first, so that no link or thread is added during the rest. It is joined
  // without mu_, which its loop needs to reach the stop check.
  acceptor_.request_stop();
  acceptor_.join();
  std::map<int64_t, std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, link] : links_) link->cut = true;
    // The threads are moved out so that they are joined without mu_; each relay needs that mutex
    // in finish before it can end.
    threads.swap(threads_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  threads.clear();  // stops and joins
}

std::string FaultProxy::addr() const { return "127.0.0.1:" + std::to_string(port_); }

void FaultProxy::listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const int on = 1;
  // Lets a later bind to the same port succeed while links accepted through the earlier socket are
  // still open.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // port_ is 0 on the first call, so the system picks a free port; after a refusal it holds that
  // port, and the proxy comes back under the same address.
  sockaddr_in a = loopback("127.0.0.1", port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    fail("listen on port " + std::to_string(port_));
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
}

void FaultProxy::Pass() { setMode(Mode::kPass); }
void FaultProxy::Refuse() { setMode(Mode::kRefuse); }
void FaultProxy::Hang() { setMode(Mode::kHang); }
void FaultProxy::Slow(std::chrono::milliseconds delay) { setMode(Mode::kSlow, delay); }

void FaultProxy::setMode(Mode m, std::chrono::milliseconds delay) {
  // Only entering or leaving kRefuse has to wait. Between the other modes the socket stays open,
  // the condition already holds and the call returns at once.
  std::unique_lock lock(mu_);
  mode_ = m;
  delay_ = delay;
  // The listening socket belongs to the accepting thread; wait until it has followed.
  cv_.wait(lock, [&] { return (listen_fd_ < 0) == (m == Mode::kRefuse); });
}

void FaultProxy::Cut() {
  std::unique_lock lock(mu_);
  // Waits for the links open now and no others, so connections accepted during the wait cannot
  // prolong it.
  std::vector<int64_t> ids;
  for (auto& [id, link] : links_) {
    link->cut = true;
    // Wakes a relay that waits in a read or a write.
    ::shutdown(link->client, SHUT_RDWR);
    if (link->upstream >= 0) ::shutdown(link->upstream, SHUT_RDWR);
    ids.push_back(id);
  }
  cv_.wait(lock, [&] {
    for (int64_t id : ids)
      if (links_.count(id)) return false;
    return true;
  });
}

int64_t FaultProxy::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void FaultProxy::acceptLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    int fd;
    {
      std::lock_guard lock(mu_);
      // Closing happens on the thread that polls and accepts, so the descriptor is never closed
      // under a running poll.
      if (mode_ == Mode::kRefuse && listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        cv_.notify_all();
      } else if (mode_ != Mode::kRefuse && listen_fd_ < 0) {
        listen();
        cv_.notify_all();
      }
      fd = listen_fd_;
    }
    if (fd < 0) {
      std::this_thread::sleep_for(kTick);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // The short timeout bounds how long a mode change or stop request goes unseen when nobody
    // connects.
    if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto link = std::make_shared<Link>();
    link->client = client;
    std::lock_guard lock(mu_);
    // Threads of links that have ended are joined here, so they do not pile up.
    for (auto it = threads_.begin(); it != threads_.end();)
      it = links_.count(it->first) ? std::next(it) : threads_.erase(it);
    // The count before this connection serves as its id, the same key in both maps: the first link
    // is 0, and accepted_ is then 1.
    const int64_t id = accepted_++;
    links_[id] = link;
    threads_[id] = std::jthread([this, link](std::stop_token s) { relay(link, s); });
  }
}

void FaultProxy::relay(std::shared_ptr<Link> link, std::stop_token st) {
  // Every way out of relay ends here. Erasing and closing under one lock keeps Cut from shutting
  // down a descriptor number that was closed and given to another socket.
  auto finish = [&] {
    std::lock_guard lock(mu_);
    for (auto it = links_.begin(); it != links_.end(); ++it) {
      if (it->second == link) {
        links_.erase(it);
        break;
      }
    }
    ::close(link->client);
    if (link->upstream >= 0) ::close(link->upstream);
    cv_.notify_all();
  };
  // Takes one consistent snapshot; the lock is released before any sleep or socket call, so a slow
  // link does not block the switches.
  auto state = [&] {
    std::lock_guard lock(mu_);
    return std::tuple(link->cut || st.stop_requested(), mode_, delay_);
  };

  // A connection accepted while hung is held without an answer, then closed.
  if (std::get<1>(state()) == Mode::kHang) {
    while (true) {
      auto [cut, mode, delay] = state();
      if (cut || mode != Mode::kHang) break;
      std::this_thread::sleep_for(kTick);
    }
    return finish();
  }

  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(host_, target_);
  // When the upstream cannot be reached, the client has already been accepted and sees its
  // connection close, not a refused connect.
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (up >= 0) ::close(up);
    return finish();
  }
  {
    // Cut reads upstream under mu_. If it ran before this point it could not shut this socket
    // down, but the cut flag ends the loop below on its first pass.
    std::lock_guard lock(mu_);
    link->upstream = up;
  }
  const int on = 1;
  setsockopt(link->client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  std::vector<char> buf(64 * 1024);
  while (true) {
    auto [cut, mode, delay] = state();
    if (cut) break;
    // Nothing is read while hung, so the bytes wait in the socket buffers and are forwarded once
    // the mode changes.
    if (mode == Mode::kHang) {
      std::this_thread::sleep_for(kTick);
      continue;
    }
    pollfd p[2] = {{link->client, POLLIN, 0}, {up, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(kTick.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      // Hang-up and error events count too; the recv that follows then reports them as 0 or a
      // failure.
      if (p[i].revents == 0) continue;
      const ssize_t r = ::recv(p[i].fd, buf.data(), buf.size(), 0);
      // End of stream from either side ends the whole link; half-closed connections are not kept.
      if (r <= 0) {
        open = false;
        break;
      }
      // One thread serves both directions, so with a delay of 150 ms a request and its reply
      // together take at least 300 ms.
      if (mode == Mode::kSlow) std::this_thread::sleep_for(delay);
      // 1 - i is the opposite side: bytes from the client (0) go to the upstream (1), and the
      // reverse.
      open = writeAll(p[1 - i].fd, buf.data(), static_cast<size_t>(r));
    }
    if (!open) break;
  }
  finish();
}

}  // namespace orvo::testing
