#include "model/daily.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/failure.h"

namespace orvo::model {
namespace {

// Unix seconds of a local wall-clock time (the tests run in Asia/Shanghai).
int64_t Local(int year, int month, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Bytes(const Daily& d) {
  auto a = d.Encode();
  return {a.begin(), a.end()};
}

// Four readings of one day: 08:00:00, 09:00:00, 10:00:00 and 23:59:59.
Daily DayOfReadings() {
  Daily d;
  EXPECT_EQ(d.Add(Local(2024, 5, 20, 8, 0, 0), 12.1f), nullptr);
  EXPECT_EQ(d.Add(Local(2024, 5, 20, 9, 0, 0), 12.6f), nullptr);
  EXPECT_EQ(d.Add(Local(2024, 5, 20, 10, 0, 0), 11.9f), nullptr);
  EXPECT_EQ(d.Add(Local(2024, 5, 20, 23, 59, 59), 12.0f), nullptr);
  return d;
}

TEST(Daily, AddKeepsOpenHighLowClose) {
  Daily d = DayOfReadings();
  EXPECT_EQ(d.open(), (Daily::Point{12.1f, Local(2024, 5, 20, 8, 0, 0)}));
  EXPECT_EQ(d.high(), (Daily::Point{12.6f, Local(2024, 5, 20, 9, 0, 0)}));
  EXPECT_EQ(d.low(), (Daily::Point{11.9f, Local(2024, 5, 20, 10, 0, 0)}));
  EXPECT_EQ(d.close(), (Daily::Point{12.0f, Local(2024, 5, 20, 23, 59, 59)}));

  // Readings equal to the high or low leave those at their earlier time; a later time than
  // the close is still accepted at the same second.
  Daily again = d;
  int64_t close = d.close().time;
  EXPECT_EQ(again.Add(close, 12.6f), nullptr);
  EXPECT_EQ(again.Add(close, 11.9f), nullptr);
  EXPECT_EQ(again.high(), d.high());
  EXPECT_EQ(again.low(), d.low());
  EXPECT_EQ(again.close(), (Daily::Point{11.9f, close}));
}

// A day continued from its stored form ends as the day folded in one go: a reading equal to the
// high or low keeps their earlier time also when the stored value lost its lowest bit.
TEST(Daily, ContinuedFromItsStoredFormFoldsAlike) {
  const float odd = std::bit_cast<float>(std::bit_cast<uint32_t>(11.775f) | 1u);  // lowest bit set
  const float readings[] = {odd, 11.5f, -odd, odd, -odd, 11.6f};
  Daily whole, head;
  for (int i = 0; i < 6; ++i) {
    const int64_t t = Local(2024, 5, 20, 0, 10 * (i + 1), 0);
    EXPECT_EQ(whole.Add(t, readings[i]), nullptr);
    if (i < 3) EXPECT_EQ(head.Add(t, readings[i]), nullptr);
  }
  Daily continued;
  ASSERT_EQ(continued.Decode(Bytes(head)), nullptr);
  for (int i = 3; i < 6; ++i)
    EXPECT_EQ(continued.Add(Local(2024, 5, 20, 0, 10 * (i + 1), 0), readings[i]), nullptr);
  EXPECT_EQ(continued.Base64(), whole.Base64());
  EXPECT_EQ(whole.high().time, Local(2024, 5, 20, 0, 10, 0));
  EXPECT_EQ(whole.low().time, Local(2024, 5, 20, 0, 30, 0));
}

TEST(Daily, AddBeforeCloseFailsAndChangesNothing) {
  Daily d = DayOfReadings();
  Daily before = d;
  auto err = d.Add(d.close().time - 1, 99.0f);
  EXPECT_EQ(ErrorText(err), "time before close");
  EXPECT_EQ(d, before);

  Daily empty;
  EXPECT_EQ(ErrorText(empty.Add(-5, 1.0f)), "time before close");
  EXPECT_TRUE(empty.Empty());
}

TEST(Daily, EncodeLayout) {
  // Big-endian times of day first, then the values; the close at 23:59:59 (86399) keeps
  // 86399 - 65536 = 20863 (0x517F) in its field and sets its value's lowest bit.
  EXPECT_EQ(Bytes(DayOfReadings()), Hex("70807e908ca0517f"
                                        "4141999a4149999a413e666641400001"));
  EXPECT_EQ(nlohmann::json(DayOfReadings()), "cIB+kIygUX9BQZmaQUmZmkE+ZmZBQAAB");
}

TEST(Daily, LastSecondOfDayRoundTrips) {
  Daily d;
  ASSERT_EQ(d.Add(Local(2024, 12, 31, 23, 59, 59), 80.0f), nullptr);
  auto bytes = Bytes(d);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((bytes[2 * i] << 8) | bytes[2 * i + 1], 20863) << i;
    EXPECT_EQ(bytes[8 + 4 * i + 3] & 1, 1) << i;
  }

  Daily decoded;
  ASSERT_EQ(decoded.Decode(bytes), nullptr);
  for (const auto* p : {&decoded.open(), &decoded.high(), &decoded.low(), &decoded.close()})
    EXPECT_EQ(*p, (Daily::Point{80.0f, 86399}));
  EXPECT_EQ(Bytes(decoded), bytes);

  // A decoded day keeps taking readings at absolute times and encodes them as times of day.
  ASSERT_EQ(decoded.Add(Local(2025, 1, 1, 0, 0, 10), 81.0f), nullptr);
  EXPECT_EQ(decoded.high(), (Daily::Point{81.0f, Local(2025, 1, 1, 0, 0, 10)}));
  Daily again;
  ASSERT_EQ(again.Decode(Bytes(decoded)), nullptr);
  EXPECT_EQ(again.high(), (Daily::Point{81.0f, 10}));
  EXPECT_EQ(again.open(), (Daily::Point{80.0f, 86399}));
}

TEST(Daily, SeventeenthTimeBit) {
  // An odd value pattern loses its lowest bit to the time; decoding gives the time back.
  const float odd = std::bit_cast<float>(uint32_t{0x3F800001});
  struct Case {
    int64_t seconds;  // of the day
    uint16_t field;
    uint8_t bit;
  } cases[] = {{1, 1, 0}, {65535, 65535, 0}, {65536, 0, 1}, {86399, 20863, 1}};
  for (const auto& c : cases) {
    Daily d;
    ASSERT_EQ(d.Add(Local(2024, 6, 1, 0, 0, 0) + c.seconds, odd), nullptr);
    auto bytes = Bytes(d);
    EXPECT_EQ((bytes[0] << 8) | bytes[1], c.field) << c.seconds;
    EXPECT_EQ(bytes[11], 0x00 | c.bit) << c.seconds;
    Daily back;
    ASSERT_EQ(back.Decode(bytes), nullptr);
    EXPECT_EQ(back.open(), (Daily::Point{1.0f, c.seconds}));
  }
}

// Runs the test body in another local time zone.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Daily, TwentyFiveHourDayRoundTrips) {
  ZoneGuard zone("America/New_York");
  // 2024-11-03 has 25 hours there: 23:30 is 24.5 hours after midnight.
  Daily d;
  ASSERT_EQ(d.Add(Local(2024, 11, 3, 23, 30, 0), 7.0f), nullptr);
  Daily decoded;
  ASSERT_EQ(decoded.Decode(Bytes(d)), nullptr);
  EXPECT_EQ(decoded.close(), (Daily::Point{7.0f, 88200}));
  EXPECT_EQ(Bytes(decoded), Bytes(d));
}

TEST(Daily, ReadingAtMidnightIsKept) {
  Daily d;
  ASSERT_EQ(d.Add(Local(2024, 6, 1, 0, 0, 0), 55.0f), nullptr);
  Daily decoded;
  ASSERT_EQ(decoded.Decode(Bytes(d)), nullptr);
  EXPECT_EQ(decoded.open(), (Daily::Point{55.0f, 0}));
  EXPECT_FALSE(decoded.Empty());

  ASSERT_EQ(decoded.Add(Local(2024, 6, 1, 7, 0, 0), 50.0f), nullptr);
  EXPECT_EQ(decoded.open(), (Daily::Point{55.0f, 0}));
  EXPECT_EQ(decoded.high(), (Daily::Point{55.0f, 0}));
  EXPECT_EQ(decoded.low().value, 50.0f);
}

TEST(Daily, DecodeShortInput) {
  const Daily original = DayOfReadings();
  auto bytes = Bytes(original);
  struct Case {
    size_t size;
    const char* err;
  } cases[] = {{0, "EOF"}, {2, "unexpected EOF"}, {8, "unexpected EOF"}, {23, "unexpected EOF"}};
  for (const auto& c : cases) {
    Daily d = original;
    auto err = d.Decode(std::span(bytes).first(c.size));
    EXPECT_EQ(ErrorText(err), c.err) << c.size;
    EXPECT_EQ(d, original) << c.size;
  }

  bytes.push_back(0xFF);  // more than 24 bytes: the rest is ignored
  Daily d;
  ASSERT_EQ(d.Decode(bytes), nullptr);
  EXPECT_EQ(Bytes(d), std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
}

TEST(Daily, Json) {
  nlohmann::json empty = Daily{};
  EXPECT_EQ(empty, std::string(32, 'A'));
  EXPECT_TRUE(empty.get<Daily>().Empty());

  Daily d = DayOfReadings();
  Daily back = nlohmann::json(d).get<Daily>();
  EXPECT_EQ(Bytes(back), Bytes(d));
  EXPECT_EQ(back.close(), (Daily::Point{12.0f, 86399}));

  EXPECT_THROW(nlohmann::json(12).get<Daily>(), Error);

  // Heartbeat records keep their key order.
  nlohmann::ordered_json ordered = {{"power", d}};
  EXPECT_EQ(ordered.dump(), R"({"power":"cIB+kIygUX9BQZmaQUmZmkE+ZmZBQAAB"})");
  EXPECT_EQ(Bytes(ordered["power"].get<Daily>()), Bytes(d));
}

TEST(Daily, ParseDailyFailures) {
  struct Case {
    nlohmann::json value;
    std::string err;
  } cases[] = {
      {12.5, "parseDaily: invalid type 'float64'"},
      {7, "parseDaily: invalid type 'float64'"},
      {true, "parseDaily: invalid type 'bool'"},
      {nullptr, "parseDaily: invalid type '<nil>'"},
      {nlohmann::json::object(), "parseDaily: invalid type 'map[string]interface {}'"},
      {"", "parseDaily: EOF"},
      {std::string(31, 'A'), "parseDaily: unexpected EOF"},  // 23 bytes
      {std::string(29, 'A'), "parseDaily: illegal base64 data at input byte 28"},
      {std::string(30, 'A') + "==", "parseDaily: illegal base64 data at input byte 30"},
      {"AAAA AAAA", "parseDaily: illegal base64 data at input byte 4"},
      {std::string(31, 'A') + "_", "parseDaily: illegal base64 data at input byte 31"},
      {std::string(12, 'A') + "\xc3\xa9" + std::string(18, 'A'),
       "parseDaily: illegal base64 data at input byte 12"},
  };
  for (const auto& c : cases) {
    auto [d, err] = parseDaily(c.value);
    EXPECT_EQ(ErrorText(err), c.err) << c.value.dump();
    EXPECT_TRUE(d.Empty());
  }

  auto [d, err] = parseDaily(nlohmann::json("cIB+kIygUX9BQZmaQUmZmkE+ZmZBQAAB"));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(d.low(), (Daily::Point{11.9f, 36000}));
}

// Any 24 bytes, written as the collectors write them, read back as they were.
TEST(Daily, ReadsBackEveryWrittenText) {
  std::mt19937 random(34);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> bytes(Daily::kEncodedSize);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    Daily want;
    ASSERT_EQ(want.Decode(bytes), nullptr);
    auto [d, err] = parseDaily(nlohmann::json(EncodeBase64(bytes, Base64Alphabet::kStd, false)));
    ASSERT_EQ(err, nullptr);
    ASSERT_EQ(Bytes(d), Bytes(want));
  }
}

TEST(Daily, Rounding) {
  struct Case {
    float value;
    int decimals;
    float want;
  } cases[] = {
      {3.25f, 1, 3.3f},         {-3.25f, 1, -3.3f},  {2.5f, 0, 3.0f},      {12.04f, 1, 12.0f},
      {3.14159f, -1, 3.14159f}, {1.6e-9f, 9, 2e-9f}, {1.6e-9f, 12, 2e-9f},  // counts above 9 act as
                                                                            // 9
  };
  for (const auto& c : cases) {
    Daily d;
    ASSERT_EQ(d.Add(1, c.value), nullptr);
    EXPECT_EQ(d.Close(c.decimals), c.want) << c.value << " " << c.decimals;
    EXPECT_EQ(d.High(c.decimals), c.want);
    EXPECT_EQ(d.Low(c.decimals), c.want);
  }
}

}  // namespace
}  // namespace orvo::model
