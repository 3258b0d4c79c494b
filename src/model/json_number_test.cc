#include "model/json_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace orvo::model {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(JsonNumber, EveryDouble) {
  struct Case {
    double v;
    std::optional<int64_t> whole;
    int64_t trunc;
    const char* json;
  } cases[] = {
      {5, 5, 5, "5"},
      {-5, -5, -5, "-5"},
      {0, 0, 0, "0"},
      {-0.0, 0, 0, "0"},
      {5.5, std::nullopt, 5, "5.5"},
      {-5.5, std::nullopt, -5, "-5.5"},
      {5e-324, std::nullopt, 0, "5e-324"},
      {12.100000381469727, std::nullopt, 12, "12.100000381469727"},
      {9007199254740993.0, 9007199254740992, 9007199254740992, "9007199254740992"},
      {0x1p63 - 1024, 9223372036854774784, 9223372036854774784, "9223372036854774784"},
      {-0x1p63, kMin, kMin, "-9223372036854775808"},
      {0x1p63, std::nullopt, kMax, "9.223372036854776e+18"},
      {-0x1p63 - 2048, std::nullopt, kMin, "-9.223372036854778e+18"},
      {1e300, std::nullopt, kMax, "1e+300"},
      {-1e300, std::nullopt, kMin, "-1e+300"},
      {kInf, std::nullopt, kMax, "null"},
      {-kInf, std::nullopt, kMin, "null"},
      {std::nan(""), std::nullopt, 0, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(WholeInt64(c.v), c.whole);
    EXPECT_EQ(TruncInt64(c.v), c.trunc);
    EXPECT_EQ(WholeNumber<nlohmann::json>(c.v).dump(), c.json);
    EXPECT_EQ(WholeNumber<nlohmann::ordered_json>(c.v).dump(), c.json);
  }
}

}  // namespace
}  // namespace orvo::model
