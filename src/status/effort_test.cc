// The days of an effort range: counted from the two dates alone, they agree with the days listed.

#include "status/effort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace orvo::status {
namespace {

// Tests run with TZ=Asia/Shanghai, which kept summer time from 1986 to 1991: days of 23 and 25
// hours lie in the ranges of that time.
TEST(DaysSpannedTest, CountsWhatDaysBetweenLists) {
  struct Case {
    const char* from;
    const char* to;
    int64_t days;
  } cases[] = {
      {"20250101", "20250101", 1},     // one day
      {"20250102", "20250101", 0},     // reversed
      {"20240101", "20241231", 366},   // a leap year
      {"20230301", "20240228", 365},   // a year that ends before a leap day
      {"19880401", "19880930", 183},   // summer time began on 17 April and ended on 11 September
      {"19880601", "19881231", 214},   // from a day of summer time
      {"19860101", "19911231", 2191},  // every year of summer time
      {"20240305", "20250407", 399},   // one day less than the export's limit
      {"20240305", "20250408", 400},   // the limit
      {"20240305", "20250409", 401},   // one beyond
  };
  for (const Case& c : cases) {
    EXPECT_EQ(daysSpanned(c.from, c.to), c.days) << c.from << ".." << c.to;
    const std::vector<std::string> days = daysBetween(c.from, c.to);
    EXPECT_EQ(static_cast<int64_t>(days.size()), c.days) << c.from << ".." << c.to;
    if (days.empty()) continue;
    // From the first date to the last, each once and in order.
    EXPECT_EQ(days.front(), c.from);
    EXPECT_EQ(days.back(), c.to);
    EXPECT_TRUE(std::adjacent_find(days.begin(), days.end(), std::greater_equal<>()) == days.end())
        << c.from << ".." << c.to;
  }
  // The whole calendar that a YYYYMMDD day can name, without listing it.
  EXPECT_EQ(daysSpanned("00010101", "99991231"), 3652059);
  EXPECT_ANY_THROW(daysSpanned("20250230x", "20250301"));
}

}  // namespace
}  // namespace orvo::status
