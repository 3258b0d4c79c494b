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

namespace orvo {

using std::chrono::milliseconds;

class Loop {
 public:
  // `cycle` returns the pause before its next run.
  using Cycle = std::function<milliseconds()>;

  // Starts the loop; the first cycle runs after `first_delay`.
  Loop(std::string name, milliseconds first_delay, Cycle cycle);
  ~Loop();  // stops and joins
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Stop();
  const std::string& name() const { return name_; }

 private:
  void run(std::stop_token st);

  std::string name_;
  milliseconds first_delay_;
  Cycle cycle_;
  std::jthread thread_;  // last: starts after the members above are set
};

// Sleeps for `d` or until `st` asks to stop; returns false when stopped.
bool SleepFor(const std::stop_token& st, milliseconds d);

// Starts a loop that lives until the process ends (or `StopBackground` is called).
void StartBackground(std::string name, milliseconds first_delay, Loop::Cycle cycle);

// Stops and joins every loop started by `StartBackground`; tests call it between cases.
void StopBackground();

// Names of the running background loops, in start order.
std::vector<std::string> BackgroundNames();

}  // namespace orvo
