#pragma once
// A TCP relay on loopback that stands between the program under test and one of its peers
// (the database, a central instance, a fake outside service) and fails the way a real peer
// fails when a test says so:
//
//   FaultProxy db("127.0.0.1", 33306);   // the program connects to db.port() instead
//   db.Refuse(); db.Cut();               // the server is down: connects refused, links broken
//   db.Hang();                           // the server hangs: connects accepted, nothing answered
//   db.Slow(200ms);                      // every chunk of data waits 200 ms each way
//   db.Pass();                           // back to normal
//
// Every switch has taken effect when it returns: after Refuse() a connect is refused, after
// Cut() every link that was open has been closed on both sides. While hung, open links
// forward nothing (their data waits and flows again after Pass()); links accepted while hung
// are closed when the proxy leaves that mode. The relay lives on its own threads until the
// object dies. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvo::testing {

class FaultProxy {
 public:
  // Relays a free loopback port to `host`:`port` (a numeric address).
  FaultProxy(std::string host, int port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", the address the program under test is given.
  std::string addr() const;

  void Pass();
  // Refuses new connections (the listening socket is closed); open links stay.
  void Refuse();
  // Accepts new connections but never answers; open links stop forwarding.
  void Hang();
  // Delays every chunk of data by `delay` in each direction.
  void Slow(std::chrono::milliseconds delay);
  // Closes every open link on both sides; the mode stays as it is.
  void Cut();

  // Connections accepted since the start.
  int64_t accepted() const;

 private:
  enum class Mode { kPass, kRefuse, kHang, kSlow };
  struct Link;

  void setMode(Mode m, std::chrono::milliseconds delay = {});
  void listen();  // opens the listening socket on port_; under mu_
  void acceptLoop(std::stop_token st);
  void relay(std::shared_ptr<Link> link, std::stop_token st);

  const std::string host_;
  const int target_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;                  // signalled when a link ends
  Mode mode_ = Mode::kPass;                         // guarded by mu_
  std::chrono::milliseconds delay_{0};              // guarded by mu_
  int listen_fd_ = -1;                              // guarded by mu_
  int64_t accepted_ = 0;                            // guarded by mu_
  std::map<int64_t, std::shared_ptr<Link>> links_;  // guarded by mu_, by accept order
  std::map<int64_t, std::jthread> threads_;         // guarded by mu_
  std::jthread acceptor_;                           // last: starts after the members above
};

}  // namespace orvo::testing
