/*
 * Runs periodic work on threads of its own. A loop's thread alternates an interruptible sleep with
 * one call of its cycle, whose return value is the next sleep. The stop token reaches code inside
 * the cycle through a thread-local set before the first sleep.
 */
#include "core/task.h"

#include <vector>

#include "core/failure.h"

namespace orvo {

namespace {
// The stop token of the loop running on this thread.
thread_local std::stop_token t_loop_stop;

}  // namespace

std::stop_token ThisLoopStopToken() { return t_loop_stop; }

bool SleepFor(const std::stop_token& st, milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so the wait returns false on timeout and on stop alike; the
  // token tells them apart.
  return !cv.wait_for(lock, st, d, [] { return false; }) && !st.stop_requested();
}

Loop::Loop(std::string name, milliseconds first_delay, Cycle cycle, milliseconds retry)
    : name_(std::move(name)),
      first_delay_(first_delay),
      cycle_(std::move(cycle)),
      retry_(retry),
      thread_([this](std::stop_token st) { run(st); }) {}

Loop::~Loop() { Stop(); }

void Loop::Stop() {
  // Not joinable after the first join, so the destructor may follow an explicit Stop.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Loop::run(std::stop_token st) {
  t_loop_stop = st;
  milliseconds pause = first_delay_;
  while (SleepFor(st, pause)) {
    // Set before the call, so a cycle that raises leaves the retry pause standing.
    pause = retry_;
    Catch([&] { pause = cycle_(); });
  }
}

void Background::Start(std::string name, milliseconds first_delay, Loop::Cycle cycle,
                       milliseconds retry) {
  auto loop = std::make_unique<Loop>(std::move(name), first_delay, std::move(cycle), retry);
  std::lock_guard lock(mu_);
  loops_.push_back(std::move(loop));
}

void Background::Stop() {
  std::vector<std::unique_ptr<Loop>> loops;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined after it: a cycle still running may call Start or Names
    // on this set without a deadlock.
    loops.swap(loops_);
  }
  for (auto& l : loops) l->RequestStop();
  loops.clear();
}

std::vector<std::string> Background::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (auto& l : loops_) names.push_back(l->name());
  return names;
}

}  // namespace orvo
