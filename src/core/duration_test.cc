/*
 * Covers the accepted forms of a duration and the refusals, among them values too large for the
 * result.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include "core/failure.h"

namespace orvo {
namespace {

TEST(Durations, Forms) {
  EXPECT_EQ(ParseDuration("180s"), std::chrono::seconds(180));
  EXPECT_EQ(ParseDuration("1h30m"), std::chrono::minutes(90));
  EXPECT_EQ(ParseDuration("1.5s"), std::chrono::milliseconds(1500));
  // Digits alone are nanoseconds: 2000000000 of them make two seconds.
  EXPECT_EQ(ParseDuration("2000000000"), std::chrono::seconds(2));
  EXPECT_THROW(ParseDuration("3 days"), Error);
  // Beyond int64's range: refused, not wrapped or overflowed.
  for (const char* huge :
       {"9999999999999999h", "-9999999999999999h", "99999999999999999999", "-99999999999999999999"})
    EXPECT_THROW(ParseDuration(huge), Error) << huge;
  // The most whole hours that fit int64 nanoseconds still pass, sign included.
  EXPECT_EQ(ParseDuration("-2562047h"), -std::chrono::hours(2562047));
}

}  // namespace
}  // namespace orvo
