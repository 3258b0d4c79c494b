#include "core/duration.h"

#include <gtest/gtest.h>

#include "core/failure.h"

namespace orvo {
namespace {

TEST(Durations, Forms) {
  EXPECT_EQ(ParseDuration("180s"), std::chrono::seconds(180));
  EXPECT_EQ(ParseDuration("1h30m"), std::chrono::minutes(90));
  EXPECT_EQ(ParseDuration("1.5s"), std::chrono::milliseconds(1500));
  EXPECT_EQ(ParseDuration("2000000000"), std::chrono::seconds(2));
  EXPECT_THROW(ParseDuration("3 days"), Error);
}

}  // namespace
}  // namespace orvo
