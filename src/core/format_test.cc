/*
 * Checks Sprintf against a table that pairs each formatted result with its expected text, covering
 * verbs, flags, argument indexes and the inline marks left by misused formats.
 */
#include "core/format.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(Sprintf, Verbs) {
  // Rows are formatted while the table is built, before the first comparison. In the last two rows
  // "%.600f" of 0.5 gives "0." plus 600 digits, 602 characters, so substr(595) leaves the final
  // seven, which must be zeros and not a cut-off text.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "a", 5), "a=5"},
      {Sprintf("%v %v %v", 1.5, true, "x"), "1.5 true x"},
      {Sprintf("%T %T %T %T", 1, int64_t{1}, "s", 2.0), "int int64 string float64"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%[2]s %[1]s", "a", "b"), "b a"},
      {Sprintf("%05.1f|%-4d|%4s", 3.14159, 7, "ab"), "003.1|7   |  ab"},
      {Sprintf("%x %X %08b", 255, 255, 5), "ff FF 00000101"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 3), "a%!(EXTRA int=3)"},
      {Sprintf("%v", 12.1f), "12.1"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 100.0), "100"},
      // Widths and precisions beyond a million are refused, not padded out (nor overflowed).
      {Sprintf("%99999999999d|%.99999999999d", 1, 2), "%!(BADWIDTH)1|%!(BADPREC)2"},
      {Sprintf("%*d|%.*d", int64_t{1} << 32, 3, -(int64_t{1} << 40), 4),
       "%!(BADWIDTH)3|%!(BADPREC)4"},
      {Sprintf("%[99999999999]d", 1), "%!d(MISSING)"},
      {std::to_string(Sprintf("%1000000d", 5).size()), "1000000"},
      // Long precisions are printed whole.
      {Sprintf("%.600f", 0.5).substr(595), "0000000"},
      {std::to_string(Sprintf("%.600f", 0.5).size()), "602"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run shows every failing row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace orvo
