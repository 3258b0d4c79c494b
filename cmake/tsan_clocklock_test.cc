// The TSan build's timed mutex locks (tsan_clocklock.cc): TSan sees them, so that threads that
// share data under a timed lock run without a report, and their waits keep the steady clock's
// deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(TsanClockLock, DataUnderATimedLockIsNotRaced) {
  std::timed_mutex mu;
  int count = 0;  // guarded by mu
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        std::unique_lock lock(mu, 10s);
        ASSERT_TRUE(lock.owns_lock());
        ++count;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(count, 4000);
}

TEST(TsanClockLock, AWaitForAHeldLockEndsAtItsDeadline) {
  std::timed_mutex mu;
  std::lock_guard held(mu);
  std::jthread([&] {
    const auto start = steady_clock::now();
    EXPECT_FALSE(mu.try_lock_for(50ms));
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 10s);
    EXPECT_FALSE(mu.try_lock_until(steady_clock::now() - 1s));  // a deadline already passed
  });
}

}  // namespace
