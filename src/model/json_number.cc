#include "model/json_number.h"

#include <cmath>
#include <limits>

namespace orvo::model {
namespace {

// int64's range as doubles: [-2^63, 2^63), both ends exact.
constexpr double kLow = -0x1p63;
constexpr double kHigh = 0x1p63;

}  // namespace

std::optional<int64_t> WholeInt64(double v) {
  // NaN fails every comparison, infinities fail the range.
  if (!(v >= kLow && v < kHigh) || v != std::trunc(v)) return std::nullopt;
  return static_cast<int64_t>(v);
}

int64_t TruncInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v < kLow) return std::numeric_limits<int64_t>::min();
  if (v >= kHigh) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

}  // namespace orvo::model
