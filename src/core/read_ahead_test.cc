#include "core/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "core/failure.h"

namespace orvo {
namespace {

// Items come in order, the read-ahead never runs more than its depth ahead, and a failure
// arrives in the place of the item that could not be made, after the items made before it.
TEST(ReadAhead, GivesItemsInOrderWithinItsDepthAndRaisesInPlace) {
  for (const int failAt : {-1, 0, 5}) {
    SCOPED_TRACE(failAt);
    std::atomic<int> made = 0, taken = 0, ahead = 0;
    ReadAhead<int> items(3, [&]() -> std::optional<int> {
      const int n = made++;
      ahead = std::max(ahead.load(), n - taken.load());
      if (n == failAt) Raise("item failed");
      return n < 10 ? std::optional(n) : std::nullopt;
    });
    const int count = failAt < 0 ? 10 : failAt;
    for (int n = 0; n < count; ++n) {
      EXPECT_EQ(items.Next(), n);
      ++taken;
    }
    if (failAt < 0) {
      EXPECT_EQ(items.Next(), std::nullopt);
      EXPECT_EQ(items.Next(), std::nullopt);
    } else {
      EXPECT_THROW(items.Next(), std::exception);
    }
    EXPECT_LE(ahead.load(), 3);
  }
}

// Dropping a read-ahead whose items are not all taken stops it after the item being made.
TEST(ReadAhead, StopsWhenDroppedEarly) {
  std::atomic<int> made = 0;
  {
    ReadAhead<int> items(2, [&]() -> std::optional<int> { return made++; });
    EXPECT_EQ(items.Next(), 0);
  }
  const int after = made.load();
  EXPECT_LE(after, 4);
}

}  // namespace
}  // namespace orvo
