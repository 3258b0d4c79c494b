/*
 * Turns device JSON into a map of normalised texts and reads typed values out of it through a YAML
 * definition list. Text goes through a plain scanner where that can read it and through the JSON
 * parser otherwise; both routes fill a separate map and merge it last, so a failure leaves the
 * stored entries as they were. A trait must be set up with init before it yields values; its
 * definitions are then constant and shared by copies, while each copy has its own properties. A
 * read finds the getter by key, takes the text from the properties and converts it.
 */
#include "collection/traits.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "core/embedded.h"

ORVO_EMBEDDED_DECLARE(orvo_collection_traits);

namespace orvo::collection {
namespace {

// The range covers tab, line feed, vertical tab, form feed and carriage return. Bytes of
// multi-byte UTF-8 characters match none of these ASCII helpers, so such characters pass through
// values intact and are refused in keys.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsLetter(char c) { return IsLower(c) || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWord(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }

// The result is a view into the caller's text; a text of blanks alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ^\w{1,32}$ after trimming.
std::string NormaliseKey(std::string_view key) {
  key = TrimSpace(key);
  // The limit counts bytes after trimming. The empty test is needed because all_of holds for an
  // empty range.
  if (key.empty() || key.size() > 32 || !std::all_of(key.begin(), key.end(), IsWord))
    Raise("key format error");
  return std::string(key);
}

// A blank is written just before the next visible character, so leading and trailing runs vanish:
// " 12 , 3  4 " gives 12, a blank, the wide comma, a blank, then "3 4". Normalising the result
// again changes nothing, which lets encode repeat the work on decoded entries.
std::string NormaliseValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool blank = false;  // a white-space run is pending
  for (char c : value) {
    if (IsSpace(c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    if (c == ',') {
      out += "\xEF\xBC\x8C";  // U+FF0C FULLWIDTH COMMA
    } else {
      out += c;
    }
  }
  return out;
}

// ^[A-Za-z]\w{0,31}$
bool ValidKey(std::string_view k) {
  // The empty test must come first, since k[0] is read after it.
  return !k.empty() && k.size() <= 32 && IsLetter(k[0]) && std::all_of(k.begin(), k.end(), IsWord);
}

// ^[a-z][a-z0-9_]{0,30}[a-z0-9]$
bool ValidGetter(std::string_view g) {
  auto allowed = [](char c) { return IsLower(c) || IsDigit(c) || c == '_'; };
  // The pattern needs separate first and last characters, hence the minimum of two; the size test
  // also guards front and back.
  return g.size() >= 2 && g.size() <= 32 && IsLower(g.front()) && g.back() != '_' &&
         std::all_of(g.begin(), g.end(), allowed);
}

// The names double as the accepted spellings of a definition's type field, which init compares
// with them.
const char* TypeName(PropType t) {
  switch (t) {
    case PropType::kInt64:
      return "int64";
    case PropType::kFloat64:
      return "float64";
    case PropType::kBool:
      return "bool";
    case PropType::kString:
      break;
  }
  return "string";
}

// A signed 64-bit integer with an optional sign and base prefix: "0x" hexadecimal, "0o" or a
// leading 0 octal, "0b" binary, else decimal.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    // The sign comes off here because the digits are read as an unsigned magnitude, for which
    // from_chars takes no sign; "+-5" therefore fails.
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s[0] == '0') {
    // OR with 0x20 folds upper case, so "0X1f" reads like "0x1f". A prefix needs at least one
    // character after it: "0x" alone gets p = 0, is tried as octal "x" and fails.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    // A plain leading zero loses one character and a lettered prefix two, so "017" and "0o17" both
    // leave "17", which is 15 in base 8.
    s.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
    if (s.empty()) return 0;  // "0" itself
  }
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // Comparing the end refuses text that converts in part, such as "1.5", which stops at the dot;
  // from_chars also skips no leading blanks.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // The negative range reaches one further: 9223372036854775808 passes with a minus sign and fails
  // without one.
  if (mag > kMax + (neg ? 1 : 0)) return std::nullopt;
  // Subtracting in unsigned arithmetic wraps instead of overflowing, so the smallest int64 also
  // comes out right.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

std::optional<double> ParseFloat(std::string_view s) {
  // from_chars refuses a leading plus, so it is dropped here; "+-2" keeps it and fails instead of
  // reading as -2.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Matches whole spellings without trimming or case folding, so "yes" and "tRUE" do not convert.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// One entry of a definition list.
struct propDef {
  // A field that is absent or null stays empty, and init gives that a meaning: no key marks the
  // help entry, no type means string, no getter means the key cannot be read.
  std::string key, type, help, getter;
  bool setter = false;
};

propDef ReadDef(const YAML::Node& node) {
  // yaml-cpp counts lines from zero, hence the added one in both messages.
  Assert(node.IsMap(), "definition entries must be maps (line %d)", node.Mark().line + 1);
  propDef d;
  for (const auto& field : node) {
    auto name = field.first.as<std::string>();
    const YAML::Node& v = field.second;
    if (name == "setter") {
      // A null setter counts as false; the test comes first because a null node does not convert
      // to bool.
      d.setter = !v.IsNull() && v.as<bool>();
      continue;
    }
    std::string* dest = name == "key"      ? &d.key
                        : name == "type"   ? &d.type
                        : name == "help"   ? &d.help
                        : name == "getter" ? &d.getter
                                           : nullptr;
    Assert(dest != nullptr, "unknown field '%s' (line %d)", name, field.first.Mark().line + 1);
    if (!v.IsNull()) *dest = v.as<std::string>();
  }
  return d;
}

// The entries of `text` when it is a JSON object of strings without escapes or control
// characters in well-formed UTF-8 (what devices send), in key order, a repeated key with its
// last value as the JSON parser keeps it; nullopt for any other text, which the JSON parser reads
// instead.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> ScanPlainObject(
    std::string_view text) {
  size_t i = 0;
  // These are the four blanks JSON allows between tokens, fewer than IsSpace takes; text with
  // others goes to the parser.
  auto skipSpace = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
  };
  // On a mismatch just the blanks are consumed, so a caller can try '}' and then ','.
  auto next = [&](char c) {
    skipSpace();
    if (i == text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  // Gives a view into `text` without the quotes. After a failure `i` may stand inside the string,
  // so the whole scan must be given up.
  auto string = [&](std::string_view& out) {
    if (!next('"')) return false;
    const size_t start = i;
    while (i < text.size() && text[i] != '"') {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
        ++i;
        continue;
      }
      // Well-formed UTF-8 only: the second byte's range depends on the first, the others
      // are continuation bytes.
      const int more = c >= 0xc2 && c <= 0xdf   ? 1
                       : c >= 0xe0 && c <= 0xef ? 2
                       : c >= 0xf0 && c <= 0xf4 ? 3
                                                : -1;
      // The character needs more + 1 bytes from `i`; this test keeps the reads of text[i + k]
      // below in range.
      if (more < 0 || text.size() - i <= static_cast<size_t>(more)) return false;
      const auto second = static_cast<unsigned char>(text[i + 1]);
      // The narrower bounds shut out overlong forms (E0, F0), surrogates (ED) and code points
      // above U+10FFFF (F4); ED A0 80, for instance, is refused.
      const unsigned char low = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
      const unsigned char high = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
      if (second < low || second > high) return false;
      for (int k = 2; k <= more; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
      }
      i += more + 1;
    }
    if (i == text.size()) return false;
    // The post-increment measures up to the closing quote and then steps past it.
    out = text.substr(start, i++ - start);
    return true;
  };
  std::vector<std::pair<std::string_view, std::string_view>> entries;  // in text order
  if (!next('{')) return std::nullopt;
  skipSpace();
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view key, value;
      if (!string(key) || !next(':') || !string(value)) return std::nullopt;
      entries.emplace_back(key, value);
      if (next('}')) break;
      if (!next(',')) return std::nullopt;
    }
  }
  skipSpace();
  if (i != text.size()) return std::nullopt;
  // By key, the entries of a key in text order; of those only the last is kept.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Going backwards, unique keeps the last entry of each key and gathers the survivors at the
  // back. For a=1, a=2, b=5, b=7 these are a=2 and b=7, and last.base() points at a=2, so the
  // erase drops what lies before it. The sort must be stable for this to hold.
  auto last = std::unique(entries.rbegin(), entries.rend(),
                          [](const auto& a, const auto& b) { return a.first == b.first; });
  entries.erase(entries.begin(), last.base());
  return entries;
}

}  // namespace

std::string Prop::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void Prop::decode(const nlohmann::json& object) {
  Assert(object.is_object(), "Prop: JSON value is not an object");
  Map decoded;
  for (const auto& [key, value] : object.items()) {
    Assert(value.is_string(), "Prop: value of '%s' is not a string", key);
    // Distinct keys may trim to the same one; the later in key order wins, so " a" gives way to
    // "a".
    decoded[NormaliseKey(key)] = NormaliseValue(value.get_ref<const std::string&>());
  }
  merge(std::move(decoded));
}

void Prop::decode(std::string_view json_text) {
  std::optional<std::vector<std::pair<std::string_view, std::string_view>>> plain =
      ScanPlainObject(json_text);
  // A failed scan is no verdict on the text: the parser either reads it or raises its own failure.
  if (!plain) return decode(nlohmann::json::parse(json_text));
  Map decoded;
  // In key order, so that each entry goes in at the end (trimmed keys that meet keep the last).
  for (auto [key, value] : *plain)
    decoded.insert_or_assign(decoded.end(), NormaliseKey(key), NormaliseValue(value));
  merge(std::move(decoded));
}

void Prop::merge(Map decoded) {
  // With nothing stored the whole map is taken over, which spares a lookup per entry.
  if (values_.empty()) {
    values_ = std::move(decoded);
    return;
  }
  for (auto& [key, value] : decoded) values_[key] = std::move(value);
}

nlohmann::json Prop::encode() const {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : values_) {
    // Set stores raw text, so a bad key may first show up here.
    std::string k = NormaliseKey(key);
    std::string v = NormaliseValue(value);
    if (!v.empty()) out[k] = std::move(v);
  }
  return out;
}

void to_json(nlohmann::json& j, const Prop& p) { j = p.encode(); }
// Adds to what `p` already holds, as decode does, rather than replacing it.
void from_json(const nlohmann::json& j, Prop& p) { p.decode(j); }

namespace {

// The typed value of `text` for `type`; null when it does not convert.
std::optional<PropValue> typed(PropType type, std::string_view text) {
  switch (type) {
    case PropType::kInt64:
      if (auto v = ParseInt(text)) return PropValue(*v);
      return std::nullopt;
    case PropType::kFloat64:
      if (auto v = ParseFloat(text)) return PropValue(*v);
      return std::nullopt;
    case PropType::kBool:
      if (auto v = ParseBool(text)) return PropValue(*v);
      return std::nullopt;
    case PropType::kString:
      break;
  }
  return PropValue(std::string(text));
}

// The zero value of `type`.
PropValue zero(PropType type) {
  // Holds the alternative that belongs to `type`, so valueAs still finds its T after a failed
  // conversion.
  switch (type) {
    case PropType::kInt64:
      return int64_t{0};
    case PropType::kFloat64:
      return 0.0;
    case PropType::kBool:
      return false;
    case PropType::kString:
      break;
  }
  return std::string();
}

}  // namespace

// The failure is returned, not thrown, and names the getter rather than the key.
std::tuple<PropValue, std::exception_ptr> getter::exec(std::string_view text) const {
  if (std::optional<PropValue> v = typed(type, text)) return {std::move(*v), nullptr};
  return {zero(type), std::make_exception_ptr(Error(
                          Sprintf("value of '%s' (%s) is not %s", name, TypeName(type), text)))};
}

PropValue getter::convert(std::string_view text) const {
  std::optional<PropValue> v = typed(type, text);
  return v ? std::move(*v) : zero(type);
}

TraitError::TraitError(std::string ref_text, std::string src_text)
    : Error("invalid trait definition"),
      err("invalid trait definition"),
      ref(std::move(ref_text)),
      src(std::move(src_text)) {}

// An empty optional marks a key that is declared but has no getter. std::less<> permits lookups by
// string_view without building a string.
struct trait::Defs {
  std::string help;
  std::map<std::string, std::optional<getter>, std::less<>> getters;
};

std::exception_ptr trait::init(std::string_view yaml) {
  // A second call returns null without looking at `yaml`.
  if (defs_) return nullptr;
  auto defs = std::make_shared<Defs>();
  try {
    YAML::Node list = YAML::Load(std::string(yaml));
    // An empty text loads as a null node and sets up a trait without keys.
    Assert(list.IsNull() || list.IsSequence(), "definitions must be a YAML list");
    for (const auto& node : list) {
      propDef d = ReadDef(node);
      if (d.key.empty()) {
        Assert(defs->help.empty(), "trait help already defined");
        defs->help = d.help;
        continue;
      }
      Assert(!defs->getters.contains(d.key), "key '%s' already defined", d.key);
      Assert(ValidKey(d.key), "key must match '^[A-Za-z]\\w{0,31}$' (%s)", d.key);
      PropType type = d.type == "int64"     ? PropType::kInt64
                      : d.type == "float64" ? PropType::kFloat64
                      : d.type == "bool"    ? PropType::kBool
                                            : PropType::kString;
      // Unknown spellings fell through to kString above; "int" differs from "string" and is
      // refused here.
      Assert(d.type.empty() || d.type == TypeName(type), "invalid property type '%s'", d.type);
      // The entry is made before the getter is looked at, so that keys without one are still
      // listed.
      auto& entry = defs->getters[d.key];
      if (d.getter.empty()) continue;
      Assert(ValidGetter(d.getter), "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (%s)",
             d.getter);
      entry = getter{type, d.getter, d.setter};
    }
  } catch (const std::exception& e) {
    // Parser errors, failed conversions and the checks above all end up here, with their text as
    // `ref`.
    return std::make_exception_ptr(TraitError(e.what(), std::string(yaml)));
  }
  // Assigned last, so a rejected definition leaves the trait unset and init may be called again.
  defs_ = std::move(defs);
  return nullptr;
}

std::tuple<PropValue, std::exception_ptr> trait::value(std::string_view key) const {
  if (!defs_) return {};
  auto it = defs_->getters.find(key);
  if (it == defs_->getters.end() || !it->second) return {};
  auto text = prop.values().find(key);
  // A missing key converts as empty text, which fails for numbers and booleans but is a valid
  // string.
  return it->second->exec(text == prop.values().end() ? std::string_view() : text->second);
}

// Follows the same lookup steps as `value`; a change to one belongs in the other too.
PropValue trait::converted(std::string_view key) const {
  if (!defs_) return {};
  auto it = defs_->getters.find(key);
  if (it == defs_->getters.end() || !it->second) return {};
  auto text = prop.values().find(key);
  return it->second->convert(text == prop.values().end() ? std::string_view() : text->second);
}

const std::string& trait::help() const {
  // A static gives the returned reference something to refer to before set-up.
  static const std::string kNone;
  return defs_ ? defs_->help : kNone;
}

const std::map<std::string, std::optional<getter>, std::less<>>& trait::getters() const {
  static const std::map<std::string, std::optional<getter>, std::less<>> kNone;
  return defs_ ? defs_->getters : kNone;
}

namespace {

struct Builtins {
  std::vector<TraitInfo> infos;
  std::vector<trait> traits;  // in the order of `infos`
};

// The built-in definitions, parsed once; a broken one stops the program at its first use.
const Builtins& builtins() {
  static const Builtins kBuiltins = [] {
    Builtins out;
    // The order here fixes the indices used by NetaDeviceTrait and NetbNodeTrait below.
    for (auto [name, file] : {std::pair{"NetaDeviceTrait", "neta_device_trait.yaml"},
                              std::pair{"NetbNodeTrait", "netb_node_trait.yaml"}}) {
      std::string_view spec;
      for (const auto& f : ORVO_EMBEDDED(orvo_collection_traits)) {
        if (f.path == file) spec = f.data;
      }
      Assert(!spec.empty(), "built-in trait definition %s is missing", file);
      trait t;
      Assert(t.init(spec));
      out.infos.push_back(TraitInfo{name, t.help(), std::string(spec)});
      out.traits.push_back(std::move(t));
    }
    return out;
  }();
  return kBuiltins;
}

}  // namespace

const std::vector<TraitInfo>& Traits() { return builtins().infos; }

// The copy shares the parsed definitions but has its own `prop`, so filling it does not touch the
// built-in one.
trait NetaDeviceTrait() { return builtins().traits[0]; }
trait NetbNodeTrait() { return builtins().traits[1]; }

}  // namespace orvo::collection
