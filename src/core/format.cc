/*
 * Fills a printf-like format with arguments that carry their own kind. FormatArgs copies literal
 * text and parses each directive into flags, width, precision and verb; `one` then picks the
 * formatter by the argument's kind and the verb, and the finished text is padded by `pad`. A
 * mismatch between format and arguments is written into the text as a "%!" marker instead of being
 * raised, so a message with a wrong format still gets out. The position in the argument list is
 * carried from one directive to the next.
 */
#include "core/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace orvo {

// Gives the shortest text that reads back as the same value at the stated size. `bits` matters:
// the float 0.1f gives "0.1" at 32, but "0.10000000149011612" when taken as a double.
std::string FormatFloat(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest digits that read back exactly, in scientific form: d.ddde±XX.
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // The exponent chooses the form: 1e20 is written out in full, 1e21 gives "1e+21", 0.0001 stays
  // fixed and 0.00001 gives "1e-05". The bounds also keep the fixed form well within `buf`.
  if (exp < -4 || exp >= 21) {
    std::string mant = sci.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int ax = exp < 0 ? -exp : exp;
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", sign, ax);
    return mant + eb;
  }
  r = bits == 32
          ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
          : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

// One parsed directive; a negative width or precision means none was given.
struct Spec {
  bool plus = false, minus = false, space = false, sharp = false, zero = false;
  int width = -1, prec = -1;
};

// Widths count bytes. The minus flag wins over the zero flag, and zeros are used for numbers only.
std::string pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = sp.width - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go behind the sign: -42 at width 5 becomes "-0042".
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.insert(at, std::string(n, '0'));
  }
  return std::string(n, ' ') + s;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes become \x and two digits; bytes from 0x80 up pass unchanged, which
        // keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string integer(const FmtArg& a, char verb, const Spec& sp) {
  bool neg = a.kind == FmtArg::Kind::kInt && a.i < 0;
  // Negating as unsigned also works for the smallest int64, whose magnitude, 2^63, has no int64
  // form.
  uint64_t mag = a.kind == FmtArg::Kind::kInt ? (neg ? 0 - static_cast<uint64_t>(a.i) : a.i) : a.u;
  int base = verb == 'x' || verb == 'X' ? 16 : verb == 'o' ? 8 : verb == 'b' ? 2 : 10;
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (verb == 'X')
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum number of digits: 42 with precision 5 gives "00042".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
    digits.insert(0, std::string(sp.prec - digits.size(), '0'));
  if (sp.sharp) {
    if (base == 16) digits.insert(0, verb == 'X' ? "0X" : "0x");
    if (base == 8) digits.insert(0, "0");
    if (base == 2) digits.insert(0, "0b");
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  // An explicit precision turns zero padding off, so the width is then filled with spaces.
  return pad(sign + digits, sp, sp.prec < 0);
}

std::string floating(const FmtArg& a, char verb, const Spec& sp) {
  double v = a.kind == FmtArg::Kind::kFloat ? a.f
             : a.kind == FmtArg::Kind::kInt ? static_cast<double>(a.i)
                                            : static_cast<double>(a.u);
  std::string s;
  // The shortest form applies only without a precision; %e and %f fall to the branch below, with
  // six decimals by default.
  if ((verb == 'v' || verb == 'g' || verb == 'G') && sp.prec < 0) {
    s = FormatFloat(v, a.float_bits);
    if (verb == 'G')
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else {
    char f[16];
    char conv = verb == 'v' ? 'g' : verb == 'F' ? 'f' : verb;
    std::snprintf(f, sizeof f, "%%.%d%c", sp.prec < 0 ? 6 : sp.prec, conv);
    // The first call only measures and the second writes; the extra byte in its size is the
    // terminator that std::string already has room for.
    s.resize(static_cast<size_t>(std::snprintf(nullptr, 0, f, v)));  // any precision, whole
    std::snprintf(s.data(), s.size() + 1, f, v);
  }
  // Negative zero passes v >= 0 but prints its own minus, hence the look at the sign bit.
  if (v >= 0 && !std::signbit(v)) {
    if (sp.plus)
      s.insert(0, "+");
    else if (sp.space)
      s.insert(0, " ");
  }
  return pad(s, sp, true);
}

// Marks a verb that does not suit the argument, with the argument's type and value. The nested
// call ends there, because `one` accepts %v for each kind.
std::string bad(char verb, const FmtArg& a) {
  std::string v = a.kind == FmtArg::Kind::kNull ? "<nil>" : FormatArgs("%v", std::span(&a, 1));
  return std::string("%!") + verb + "(" + a.type + "=" + v + ")";
}

std::string one(const FmtArg& a, char verb, const Spec& sp) {
  using K = FmtArg::Kind;
  // The type name is asked for before the kind is looked at, so %T works for null as well.
  if (verb == 'T') return pad(a.type, sp, false);
  switch (a.kind) {
    case K::kNull:
      if (verb == 'v' || verb == 's') return pad("<nil>", sp, false);
      return std::string("%!") + verb + "(<nil>)";
    case K::kBool:
      if (verb == 'v' || verb == 't') return pad(a.b ? "true" : "false", sp, false);
      return bad(verb, a);
    case K::kInt:
    case K::kUint:
      if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b')
        return integer(a, verb == 'v' ? 'd' : verb, sp);
      if (verb == 'c') {
        std::string out;
        // Encodes the code point as UTF-8 in one to four bytes: 0xE9 becomes c3 a9.
        uint32_t cp = static_cast<uint32_t>(a.kind == K::kInt ? a.i : a.u);
        if (cp < 0x80)
          out += static_cast<char>(cp);
        else if (cp < 0x800)
          out += {static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))};
        else if (cp < 0x10000)
          out +=
              {static_cast<char>(0xe0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
               static_cast<char>(0x80 | (cp & 0x3f))};
        else
          out +=
              {static_cast<char>(0xf0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
               static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
        return pad(out, sp, false);
      }
      if (verb == 'q') return pad(quote(std::string(1, static_cast<char>(a.i))), sp, false);
      return bad(verb, a);
    case K::kFloat:
      if (verb == 'v' || verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' ||
          verb == 'G')
        return floating(a, verb, sp);
      return bad(verb, a);
    case K::kStr:
    case K::kBytes: {
      // Bytes print as decimal numbers, such as "[1 255]", while a string under the same verb
      // prints as text.
      if (verb == 'v' && a.kind == K::kBytes) {
        std::string out = "[";
        for (size_t i = 0; i < a.s.size(); ++i) {
          if (i) out += ' ';
          out += std::to_string(static_cast<unsigned char>(a.s[i]));
        }
        return pad(out + "]", sp, false);
      }
      if (verb == 'v' || verb == 's') {
        // For text the precision is an upper limit in bytes: "abcdef" with precision 3 gives
        // "abc".
        std::string s = sp.prec >= 0 && static_cast<size_t>(sp.prec) < a.s.size()
                            ? a.s.substr(0, sp.prec)
                            : a.s;
        return pad(s, sp, false);
      }
      if (verb == 'q') return pad(quote(a.s), sp, false);
      if (verb == 'x' || verb == 'X') {
        static const char* lo = "0123456789abcdef";
        static const char* up = "0123456789ABCDEF";
        const char* d = verb == 'x' ? lo : up;
        std::string out;
        for (unsigned char c : a.s) out += {d[c >> 4], d[c & 15]};
        return pad(out, sp, false);
      }
      return bad(verb, a);
    }
  }
  return bad(verb, a);
}

// Widths and precisions beyond this are refused ("%!(BADWIDTH)", "%!(BADPREC)") rather than
// padded out to gigabytes; the formatted text of one verb stays within a few megabytes.
constexpr int kMaxWidth = 1'000'000;

// The decimal number at `i` (-1 when there is none, kMaxWidth + 1 when it is larger).
int readNumber(std::string_view f, size_t& i) {
  int n = -1;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    // Capped at each digit, so a long run of digits cannot overflow: n * 10 stays near ten
    // million.
    n = std::min((n < 0 ? 0 : n * 10) + (f[i] - '0'), kMaxWidth + 1);
    ++i;
  }
  return n;
}

// A width or precision taken from an int argument, kMaxWidth + 1 when out of range.
int fromArg(int64_t v) {
  return v < -kMaxWidth || v > kMaxWidth ? kMaxWidth + 1 : static_cast<int>(v);
}

}  // namespace

// Handles one literal run or one directive per turn. `next` is the argument the next star or verb
// takes.
std::string FormatArgs(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  bool reordered = false;
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Spec sp;
    // A leading zero is taken here as a flag, so "%05d" sets `zero` and leaves 5 for the width.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '+')
        sp.plus = true;
      else if (c == '-')
        sp.minus = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == '0')
        sp.zero = true;
      else
        break;
    }
    // Reads an optional "[n]", counted from 1, and moves `next` there; later verbs go on from that
    // place. It is called before the width, the precision and the verb, so "%[3]*.[2]*[1]f" takes
    // its width from the third argument, its precision from the second and its value from the
    // first.
    auto argIndex = [&]() {
      if (i < f.size() && f[i] == '[') {
        size_t close = f.find(']', i);
        if (close != std::string_view::npos) {
          size_t k = i + 1;
          int n = readNumber(f, k);
          if (k == close && n >= 1) {
            next = n - 1;
            reordered = true;
          }
          i = close + 1;
        }
      }
    };
    argIndex();
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (next < args.size() && args[next].kind == FmtArg::Kind::kInt)
        sp.width = fromArg(args[next].i);
      // The star uses up its argument whatever its kind, so the verb takes the one after it.
      ++next;
    } else {
      sp.width = readNumber(f, i);
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      argIndex();
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (next < args.size() && args[next].kind == FmtArg::Kind::kInt)
          sp.prec = fromArg(args[next].i);
        ++next;
      } else {
        sp.prec = readNumber(f, i);
        // A dot without digits means precision 0, not the default.
        if (sp.prec < 0) sp.prec = 0;
      }
    }
    argIndex();
    // The marker is added and the width dropped, but the argument is still formatted.
    if (sp.width > kMaxWidth) {
      out += "%!(BADWIDTH)";
      sp.width = -1;
    }
    if (sp.prec > kMaxWidth) {
      out += "%!(BADPREC)";
      sp.prec = -1;
    }
    // The format ended inside a directive: "50%" gives "50%!(NOVERB)".
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // A literal percent sign takes no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += one(args[next++], verb, sp);
  }
  // Leftover arguments are listed with type and value, unless an explicit index was used: the
  // format then chose its arguments itself and may leave some out.
  if (!reordered && next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type + "=" + one(args[k], 'v', Spec{});
    }
    out += ")";
  }
  return out;
}

}  // namespace orvo
