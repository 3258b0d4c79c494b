/*
 * Checks Base64 against fixed vectors, by round trips and by the input offset its decoding
 * failures name, then checks the conversions between a local calendar day and Unix time.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include "core/failure.h"
#include "core/localtime.h"

namespace orvo {
namespace {

TEST(Base64, AlphabetsAndPadding) {
  // The first three bytes, fb ff 01, split into the six-bit values 62, 63, 60 and 1, so the text
  // starts with the two characters in which the alphabets differ.
  const std::string data = "\xfb\xff\x01xyz?";
  EXPECT_EQ(EncodeBase64(data), "+/8BeHl6Pw==");
  EXPECT_EQ(EncodeBase64(data, Base64Alphabet::kUrl, false), "-_8BeHl6Pw");
  for (auto [alphabet, pad] :
       {std::pair{Base64Alphabet::kStd, true}, {Base64Alphabet::kUrl, false}}) {
    auto back = DecodeBase64(EncodeBase64(data, alphabet, pad), alphabet, pad);
    EXPECT_EQ(std::string(back.begin(), back.end()), data);
  }
  auto raised = [](std::string_view in, Base64Alphabet a, bool pad) {
    try {
      DecodeBase64(in, a, pad);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("<none>");
  };
  // Ten characters are two whole groups and a short one: the offset is where the short group
  // starts, 8, not the end of the text.
  EXPECT_EQ(raised("+/8BeHl6Pw", Base64Alphabet::kStd, true),
            "illegal base64 data at input byte 8");
  EXPECT_EQ(raised("-_8B", Base64Alphabet::kStd, false), "illegal base64 data at input byte 0");
  EXPECT_EQ(raised("Pw==", Base64Alphabet::kUrl, false), "illegal base64 data at input byte 2");
  EXPECT_EQ(raised("abcde", Base64Alphabet::kUrl, false), "illegal base64 data at input byte 4");
}

TEST(LocalDays, AcrossMidnight) {
  // Tests run in Asia/Shanghai: 2026-03-01 00:00 local is 2026-02-28 16:00 UTC.
  int64_t midnight = DayStart("20260301");
  EXPECT_EQ(midnight, 1772294400);
  EXPECT_EQ(DayText(midnight * 1000), "20260301");
  // One millisecond before midnight already belongs to the day before.
  EXPECT_EQ(DayText(midnight * 1000 - 1), "20260228");
  EXPECT_EQ(LocalMidnight(midnight + 86399), midnight);
  EXPECT_THROW(DayStart("2026031"), Error);
}

}  // namespace
}  // namespace orvo
