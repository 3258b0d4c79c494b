// The printf engine: any format with any arguments gives a text (misuse is written inline),
// and the plain verbs agree with their definitions: "%s" is the text, "%d" the decimal, "%v"
// of a float the shortest text that reads back as the same value.

#include "core/format.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"

using orvo::FmtArg;

namespace {

// An argument from a field: its first byte picks the kind, the rest gives the value.
FmtArg Arg(std::string_view field) {
  const char kind = field.empty() ? 'n' : field[0];
  std::string_view v = field.empty() ? field : field.substr(1);
  int64_t i = 0;
  std::memcpy(&i, v.data(), std::min(v.size(), sizeof i));
  double d = 0;
  std::memcpy(&d, v.data(), std::min(v.size(), sizeof d));
  switch (kind % 8) {
    case 0:
      return orvo::MakeFmtArg(i);
    case 1:
      return orvo::MakeFmtArg(static_cast<uint64_t>(i));
    case 2:
      return orvo::MakeFmtArg(d);
    case 3:
      return orvo::MakeFmtArg(static_cast<float>(d));
    case 4:
      return orvo::MakeFmtArg((i & 1) != 0);
    case 5:
      return orvo::MakeFmtArg(std::vector<uint8_t>(v.begin(), v.end()));
    case 6:
      return orvo::MakeFmtArg(nullptr);
    default:
      return orvo::MakeFmtArg(std::string(v));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvo::fuzz::Fields in(data, size);
  const std::string_view format = in.Next();
  std::vector<FmtArg> args;
  for (std::string_view f = in.Next(); !f.empty() && args.size() < 8; f = in.Next())
    args.push_back(Arg(f));
  orvo::FormatArgs(format, args);

  if (format.find('%') == std::string_view::npos)
    FUZZ_CHECK(orvo::FormatArgs(format, {}) == format);
  for (const FmtArg& a : args) {
    switch (a.kind) {
      case FmtArg::Kind::kStr:
        FUZZ_CHECK(orvo::Sprintf("%s", a) == a.s);
        FUZZ_CHECK(orvo::Sprintf("%v", a) == a.s);
        break;
      case FmtArg::Kind::kInt:
        FUZZ_CHECK(orvo::Sprintf("%d", a) == std::to_string(a.i));
        break;
      case FmtArg::Kind::kUint:
        FUZZ_CHECK(orvo::Sprintf("%d", a) == std::to_string(a.u));
        break;
      case FmtArg::Kind::kFloat:
        if (std::isfinite(a.f)) {
          const std::string text = orvo::FormatFloat(a.f, a.float_bits);
          if (a.float_bits == 32)
            FUZZ_CHECK(std::strtof(text.c_str(), nullptr) == static_cast<float>(a.f));
          else
            FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == a.f);
          FUZZ_CHECK(orvo::Sprintf("%v", a) == text);
        }
        break;
      default:
        break;
    }
  }
  return 0;
}
