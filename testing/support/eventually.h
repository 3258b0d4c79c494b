#pragma once
// Waiting in a test for something another thread or process brings about: the condition is
// checked at once and then every `every` until it holds or `timeout` has passed.
//
//   ASSERT_TRUE(Eventually([&] { return rows() == 3; }, 10s, "three stored rows")) << p.Err();
//
// The result fails with what was awaited, for how long and how often it was checked. A
// failure the condition raises ends the wait and reaches the caller.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace orvo::testing {

template <class Condition>
::testing::AssertionResult Eventually(
    Condition&& condition, std::chrono::milliseconds timeout, std::string_view what,
    std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int checks = 1;; ++checks) {
    if (condition()) return ::testing::AssertionSuccess();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return ::testing::AssertionFailure()
             << "timed out after "
             << (timeout.count() % 1000 ? std::to_string(timeout.count()) + " ms"
                                        : std::to_string(timeout.count() / 1000) + " s")
             << " waiting for " << what << " (checked " << checks << " times)";
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(every, deadline - now));
  }
}

}  // namespace orvo::testing
