// What a wait says when it ends.

#include "testing/support/eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvo::testing {
namespace {

using namespace std::chrono_literals;

TEST(EventuallyTest, HoldsOnceTheConditionHolds) {
  int checks = 0;
  EXPECT_TRUE(Eventually([&] { return ++checks == 3; }, 10s, "a third check", 1ms));
  EXPECT_EQ(checks, 3);
}

TEST(EventuallyTest, TimeoutNamesWhatWasAwaitedAndHowLong) {
  int checks = 0;
  ::testing::AssertionResult r = Eventually([&] { return ++checks < 0; }, 200ms, "rows", 50ms);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.message(), "timed out after 200 ms waiting for rows (checked " +
                             std::to_string(checks) + " times)");
  EXPECT_GE(checks, 2);
}

TEST(EventuallyTest, FailureOfTheConditionEndsTheWait) {
  EXPECT_THROW(Eventually([]() -> bool { throw std::runtime_error("gone"); }, 10s, "x"),
               std::runtime_error);
}

}  // namespace
}  // namespace orvo::testing
