#pragma once
// Numbers in the JSON the system sends. Peers expect whole numbers without a fraction (5, not
// 5.0), so a double that holds a whole number is written as an integer. Every function here is
// defined for every double, NaN and infinities included.

#include <cstdint>
#include <optional>

namespace orvo::model {

// `v` as an integer when it is whole and within int64's range; nullopt for a fraction, NaN,
// infinities and values beyond that range.
std::optional<int64_t> WholeInt64(double v);

// `v` truncated towards zero: NaN gives 0, values beyond int64's range the nearest end of it.
int64_t TruncInt64(double v);

// The JSON number of `v`: an integer when `WholeInt64` takes it, else the double itself (a
// JSON writer writes NaN and infinities as null).
template <class BasicJson>
BasicJson WholeNumber(double v) {
  if (std::optional<int64_t> n = WholeInt64(v)) return BasicJson(*n);
  return BasicJson(v);
}

}  // namespace orvo::model
