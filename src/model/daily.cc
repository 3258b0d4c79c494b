#include "model/daily.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <tuple>

#include "core/base64.h"
#include "core/failure.h"
#include "core/localtime.h"

namespace orvo::model {
namespace {

// Times up to here are already times of day. 17 bits hold every offset of a local day, also
// of a 25-hour day where clocks go back, while every absolute time the system meets is far
// larger; so a decoded time of day always encodes back as itself.
constexpr int64_t kMaxTimeOfDay = (1 << 17) - 1;

std::exception_ptr Fail(std::string text) {
  return std::make_exception_ptr(Error(std::move(text)));
}

// Seconds since local midnight of the day `t` falls on.
int64_t TimeOfDay(int64_t t) { return t <= kMaxTimeOfDay ? t : t - LocalMidnight(t); }

float Round(float v, int decimals) {
  if (decimals < 0) return v;
  static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  double scale = kPow10[std::min(decimals, 9)];
  return static_cast<float>(std::round(static_cast<double>(v) * scale) / scale);
}

}  // namespace

namespace {

// A value as the 24-byte form keeps it: its lowest bit holds a time bit there.
float storedValue(float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) & ~1u); }

}  // namespace

std::exception_ptr Daily::Add(int64_t t, float x) {
  if (t < close_.time) return Fail("time before close");
  Point p{x, t};
  if (Empty()) {
    open_ = high_ = low_ = close_ = p;
    return nullptr;
  }
  close_ = p;
  // Compared as stored, so a day folded in one go and a day continued from its stored row
  // agree: a reading that differs from a stored high or low only in the borrowed bit is equal.
  if (storedValue(x) > storedValue(high_.value)) {
    high_ = p;
  } else if (storedValue(x) < storedValue(low_.value)) {
    low_ = p;
  }
  return nullptr;
}

std::array<uint8_t, Daily::kEncodedSize> Daily::Encode() const {
  std::array<uint8_t, kEncodedSize> out{};
  const Point* points[] = {&open_, &high_, &low_, &close_};
  for (size_t i = 0; i < 4; ++i) {
    auto tod = static_cast<uint32_t>(TimeOfDay(points[i]->time));
    uint32_t bits = (std::bit_cast<uint32_t>(points[i]->value) & ~1u) | ((tod >> 16) & 1);
    out[2 * i] = static_cast<uint8_t>(tod >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(tod);
    for (size_t k = 0; k < 4; ++k) out[8 + 4 * i + k] = static_cast<uint8_t>(bits >> (24 - 8 * k));
  }
  return out;
}

std::exception_ptr Daily::Decode(std::span<const uint8_t> in) {
  if (in.empty()) return Fail("EOF");
  if (in.size() < kEncodedSize) return Fail("unexpected EOF");
  Point* points[] = {&open_, &high_, &low_, &close_};
  for (size_t i = 0; i < 4; ++i) {
    uint32_t tod = uint32_t{in[2 * i]} << 8 | in[2 * i + 1];
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) bits = bits << 8 | in[8 + 4 * i + k];
    *points[i] = Point{std::bit_cast<float>(bits & ~1u), (bits & 1) ? tod + 65536 : tod};
  }
  return nullptr;
}

float Daily::High(int decimals) const { return Round(high_.value, decimals); }
float Daily::Low(int decimals) const { return Round(low_.value, decimals); }
float Daily::Close(int decimals) const { return Round(close_.value, decimals); }

std::string Daily::Base64() const {
  auto bytes = Encode();
  return EncodeBase64(std::span<const uint8_t>(bytes), Base64Alphabet::kStd, false);
}

namespace daily_detail {

namespace {

// The 24 bytes of the 32 characters of the standard alphabet that a writer of a `Daily` writes;
// false for any other character, which the general decoder names.
bool decodeWritten(std::string_view text, std::array<uint8_t, Daily::kEncodedSize>& out) {
  static constexpr auto kValue = [] {
    std::array<uint8_t, 256> v{};
    v.fill(0xff);
    constexpr std::string_view kStd =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < kStd.size(); ++i) v[static_cast<uint8_t>(kStd[i])] = i;
    return v;
  }();
  static_assert(Daily::kEncodedSize * 4 == 32 * 3);
  if (text.size() != 32) return false;
  for (size_t q = 0; q < 8; ++q) {
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      const uint8_t v = kValue[static_cast<uint8_t>(text[4 * q + k])];
      if (v == 0xff) return false;
      bits = bits << 6 | v;
    }
    out[3 * q] = static_cast<uint8_t>(bits >> 16);
    out[3 * q + 1] = static_cast<uint8_t>(bits >> 8);
    out[3 * q + 2] = static_cast<uint8_t>(bits);
  }
  return true;
}

}  // namespace

std::tuple<Daily, std::exception_ptr> ParseText(std::string_view text) {
  Daily d;
  if (std::array<uint8_t, Daily::kEncodedSize> bytes; decodeWritten(text, bytes)) {
    d.Decode(bytes);  // whole: it cannot fail
    return {d, nullptr};
  }
  std::exception_ptr err;
  try {
    err = d.Decode(DecodeBase64(text, Base64Alphabet::kStd, false));
  } catch (const Error&) {
    err = std::current_exception();
  }
  if (err) return {Daily{}, Fail(Sprintf("parseDaily: %v", ErrorText(err)))};
  return {d, nullptr};
}

// Names the type as the peers that wrote the properties name it: every JSON number decodes as
// a 64-bit float there.
std::exception_ptr InvalidType(nlohmann::json::value_t type) {
  using T = nlohmann::json::value_t;
  FmtArg a;
  a.type = type == T::null || type == T::discarded ? "<nil>"
           : type == T::boolean                    ? "bool"
           : type == T::object                     ? "map[string]interface {}"
           : type == T::array                      ? "[]interface {}"
           : type == T::binary                     ? "[]uint8"
                                                   : "float64";
  return Fail(Sprintf("parseDaily: invalid type '%T'", a));
}

}  // namespace daily_detail

}  // namespace orvo::model
