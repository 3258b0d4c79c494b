#pragma once
// One day's open, high, low and close reading of a slowly changing measurement (battery power,
// voltage), each with its time. A `Daily` packs into 24 bytes and is stored inside the day's
// heartbeat properties as a 32-character base64 text; rows written by other instances and rows
// already stored rely on that form bit for bit.

#include <array>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace orvo::model {

class Daily {
 public:
  static constexpr size_t kEncodedSize = 24;

  // One reading. `time` is absolute Unix seconds for readings added here, or seconds since
  // local midnight (0 to 86399, more on a day when clocks go back) for a decoded `Daily`.
  struct Point {
    float value = 0;
    int64_t time = 0;
    bool operator==(const Point&) const = default;
  };

  // Folds in the reading `x` taken at Unix time `t` (seconds). A time before the close
  // point's time returns the failure "time before close" and changes nothing. Equal values
  // leave high and low at their earlier time.
  std::exception_ptr Add(int64_t t, float x);

  // The 24-byte form: four 16-bit times of day, then the four values' IEEE 754 patterns, all
  // big-endian. A time of day needs 17 bits; the 17th replaces each value's lowest mantissa
  // bit. Absolute times become their offset from local midnight of their own day. An empty
  // `Daily` encodes as 24 zero bytes.
  std::array<uint8_t, kEncodedSize> Encode() const;
  // The standard base64 text of `Encode`, without padding: 32 characters.
  std::string Base64() const;

  // Fills the `Daily` from the first 24 bytes (more are ignored). Fewer bytes return "EOF"
  // (none at all) or "unexpected EOF" and leave the `Daily` unchanged. Decoded times are
  // times of day, so the result keeps taking `Add` and encodes back identically.
  std::exception_ptr Decode(std::span<const uint8_t> bytes);

  // Point values rounded to `decimals` places, halves away from zero; a negative count gives
  // the value unchanged, counts above 9 count as 9.
  float High(int decimals) const;
  float Low(int decimals) const;
  float Close(int decimals) const;

  const Point& open() const { return open_; }
  const Point& high() const { return high_; }
  const Point& low() const { return low_; }
  const Point& close() const { return close_; }

  // True while no reading is held. A decoded `Daily` whose only reading came at exactly local
  // midnight (time of day 0) still counts as holding it, so that reading is kept by the next
  // `Add`; only the all-zero form reads as empty.
  bool Empty() const { return *this == Daily{}; }

  bool operator==(const Daily&) const = default;

 private:
  Point open_, high_, low_, close_;
};

namespace daily_detail {
std::tuple<Daily, std::exception_ptr> ParseText(std::string_view text);
std::exception_ptr InvalidType(nlohmann::json::value_t type);
}  // namespace daily_detail

// A `Daily` from a value of decoded heartbeat properties: a base64 text (standard alphabet,
// no padding) of its 24 bytes. Fails with "parseDaily: %v" for a bad text or a short form, and
// with "parseDaily: invalid type '%T'" for any value that is not a string.
template <class BasicJson>
std::tuple<Daily, std::exception_ptr> parseDaily(const BasicJson& value) {
  if (!value.is_string()) return {Daily{}, daily_detail::InvalidType(value.type())};
  return daily_detail::ParseText(value.template get_ref<const typename BasicJson::string_t&>());
}

// JSON form: a string holding the standard base64 text of the 24 bytes (32 characters, no
// padding). Decoding raises the failure `parseDaily` reports.
template <class BasicJson>
void to_json(BasicJson& j, const Daily& d) {
  j = d.Base64();
}

template <class BasicJson>
void from_json(const BasicJson& j, Daily& d) {
  auto [parsed, err] = parseDaily(j);
  if (err) std::rethrow_exception(err);
  d = parsed;
}

}  // namespace orvo::model
