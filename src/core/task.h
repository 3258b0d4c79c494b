#pragma once
// Background loops. Each loop is a std::jthread that runs its cycle under `Catch`, then
// sleeps for as long as the cycle asks; a stop request wakes the sleep at once, so tests
// and process teardown never wait out a long pause.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace orvo {

using std::chrono::milliseconds;

// The pause after a cycle that raised, unless its loop sets its own.
inline constexpr milliseconds kRetryPause{60000};

class Loop {
 public:
  // `cycle` returns the pause before its next run. A stop never interrupts a running cycle
  // (so it never cuts a transaction in half); waits inside a cycle that take
  // `ThisLoopStopToken()` (`storage::checkDB`) end as soon as the loop is stopped.
  using Cycle = std::function<milliseconds()>;

  // Starts the loop; the first cycle runs after `first_delay`, a cycle that raised is
  // followed by `retry`.
  Loop(std::string name, milliseconds first_delay, Cycle cycle, milliseconds retry = kRetryPause);
  ~Loop();  // stops and joins
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Asks the loop to stop without waiting for it.
  void RequestStop() { thread_.request_stop(); }
  // Asks the loop to stop and waits until its current cycle has ended.
  void Stop();
  const std::string& name() const { return name_; }

 private:
  void run(std::stop_token st);

  std::string name_;
  milliseconds first_delay_;
  Cycle cycle_;
  milliseconds retry_;
  std::jthread thread_;  // last: starts after the members above are set
};

// The rhythm of the polling loops. The defaults are the production values; the `loops`
// section of the configuration file changes them (the multi-process tests shorten them).
struct LoopTiming {
  milliseconds busy{1000};       // pause after a cycle that had work
  milliseconds idle{60000};      // pause after a cycle that found none
  milliseconds networks{23000};  // first run of the network tasks
  milliseconds params{37000};    // first run of the parameter and file-size tasks
  milliseconds history{10000};   // first run of the network history
  milliseconds sizes{60000};     // pause of the average upload size refresh
  milliseconds dbwait{60000};    // pause between tries while a database is unreachable
  // Pause of the hourly passes (heartbeat retention, event expiry, network history), also
  // after a pass that failed.
  milliseconds hourly{3600000};
};

// Sleeps for `d` or until `st` asks to stop; returns false when stopped.
bool SleepFor(const std::stop_token& st, milliseconds d);

// The stop token of the loop whose cycle runs on the calling thread; on any other thread a
// token that never stops.
std::stop_token ThisLoopStopToken();

// The background loops of one owner: the process keeps one set for its roles and passes, a test
// one per case. Each module's start function adds its loops to the set it is handed; they run
// until the set is stopped or destroyed. Thread-safe.
class Background {
 public:
  Background() = default;
  ~Background() { Stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Starts a loop of this set; arguments as for `Loop`.
  void Start(std::string name, milliseconds first_delay, Loop::Cycle cycle,
             milliseconds retry = kRetryPause);
  // Stops every loop of the set (all asked at once) and waits until each has finished its
  // current cycle. The set may be started again afterwards.
  void Stop();
  // Names of the running loops, in start order.
  std::vector<std::string> Names() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Loop>> loops_;  // guarded by mu_
};

}  // namespace orvo
