#include "core/duration.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/failure.h"

namespace orvo {

std::chrono::milliseconds ParseDuration(std::string_view s) {
  std::string text(s);
  // Quotes the copy in `text`, because `s` is consumed from the front while parsing.
  auto fail = [&] { Raise("time: invalid duration \"" + text + "\""); };
  if (s.empty()) fail();
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::milliseconds(0);
  if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    long long ns = 0;  // a plain number counts nanoseconds
    if (std::from_chars(s.data(), s.data() + s.size(), ns).ec != std::errc()) fail();
    // The division truncates: 1999999 ns give 1 ms.
    return std::chrono::milliseconds((neg ? -ns : ns) / 1000000);
  }
  // "1h30m" adds 3600e9 and 30 * 60e9, which is 5.4e12 ns or 5400000 ms.
  double total_ns = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) fail();
    double v = std::strtod(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    // The unit runs up to the next digit or dot, spaces included, so "3 days" yields " days" and
    // is refused.
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    double mult = unit == "ns"                   ? 1
                  : unit == "us" || unit == "µs" ? 1e3
                  : unit == "ms"                 ? 1e6
                  : unit == "s"                  ? 1e9
                  : unit == "m"                  ? 60e9
                  : unit == "h"                  ? 3600e9
                                                 : -1;
    if (mult < 0) fail();
    total_ns += v * mult;
  }
  // Beyond int64's milliseconds (some 292 million years) a duration is refused, not wrapped.
  const double rounded = std::round(total_ns / 1e6);
  // Must come before the cast, which is undefined for a value outside long long.
  if (!(rounded < 0x1p63)) fail();
  const auto ms = static_cast<long long>(rounded);
  return std::chrono::milliseconds(neg ? -ms : ms);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Digits after the point, trailing zeros (and a bare point) dropped; `u` keeps the rest.
  auto frac = [&u](int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      char digit = static_cast<char>('0' + u % 10);
      print = print || digit != '0';
      if (print) digits.insert(digits.begin(), digit);
      u /= 10;
    }
    return print ? "." + digits : std::string();
  };
  std::string out;
  if (u < 1000000000) {
    const char* unit = u < 1000 ? "ns" : u < 1000000 ? "\u00b5s" : "ms";
    std::string f = frac(u < 1000 ? 0 : u < 1000000 ? 3 : 6);
    out = std::to_string(u) + f + unit;
  } else {
    std::string f = frac(9);
    out = std::to_string(u % 60) + f + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace orvo
