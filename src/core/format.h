#pragma once
// printf-style formatting with the verbs the system's texts use: %s %d %v %T %q %x %X %o %b
// %c %t %f %F %e %E %g %G and %%, flags "+- #0", width, precision and explicit argument
// indexes ("%[2]d"). Misused verbs are written inline ("%!d(string=x)", "%!d(MISSING)",
// "%!(EXTRA int=3)") instead of failing, so a wrong format never hides the message.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvo {

// One argument of a format, with the type name that %T prints.
struct FmtArg {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kStr, kBytes };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  int float_bits = 64;  // 32 for float: printed by its own shortest form
  std::string s;        // kStr and kBytes
  std::string type;     // "int", "string", "float64", "<nil>", ...
};

// Shortest text that reads back as the same double, in the "%v" layout: fixed notation
// for exponents in [-4, 21), otherwise "1e+21" style.
std::string FormatFloat(double v, int bits = 64);

namespace fmt_detail {
template <class T>
FmtArg MakeArg(const T& v) {
  FmtArg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::kBool, a.b = v, a.type = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::kInt, a.i = v, a.type = "int32";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::kInt, a.i = v;
    a.type = std::is_same_v<D, int> ? "int"
             : sizeof(D) == 8       ? "int64"
             : sizeof(D) == 4       ? "int32"
             : sizeof(D) == 2       ? "int16"
                                    : "int8";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::kUint, a.u = v;
    a.type = sizeof(D) == 8   ? "uint64"
             : sizeof(D) == 4 ? "uint32"
             : sizeof(D) == 2 ? "uint16"
                              : "uint8";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::kFloat, a.f = v, a.float_bits = sizeof(D) == 4 ? 32 : 64;
    a.type = sizeof(D) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.type = "<nil>";
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>>) {
    a.kind = FmtArg::Kind::kBytes, a.s.assign(v.begin(), v.end()), a.type = "[]uint8";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::Kind::kStr, a.s = std::string(std::string_view(v)), a.type = "string";
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    a.kind = FmtArg::Kind::kStr, a.s = v.what(), a.type = "*errors.errorString";
  } else if constexpr (std::is_same_v<D, FmtArg>) {
    a = v;
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted");
  }
  return a;
}
}  // namespace fmt_detail

template <class T>
FmtArg MakeFmtArg(const T& v) {
  return fmt_detail::MakeArg(v);
}

// Formats `format` with already captured arguments.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {fmt_detail::MakeArg(args)..., FmtArg{}};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)));
}

}  // namespace orvo
