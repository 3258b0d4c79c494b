/*
 * Turns an HTTP request into typed, checked arguments in two stages. GatherArgs writes source
 * after source into one map of texts, so the order of its steps decides which source wins.
 * ValidateArgs then hands each Param its texts, and Param::Parse converts them, fills in defaults
 * and runs the rules in the order they were added. Names consumed on the way are erased from the
 * map, and the remainder becomes the extra values of Args. Unreadable bodies raise and end as a
 * 500 reply in ReadArgs, while bad values travel as returned messages and end as a 400 reply in
 * CheckArgs.
 */
#include "endpoint/args.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "endpoint/router.h"

namespace orvo::endpoint {

namespace {

// The cast to unsigned char matters because std::tolower is undefined for negative values other
// than EOF, which a plain char above 0x7F can be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Digit separators are allowed between digits and right after a base prefix.
bool underscoresOK(std::string_view s, bool prefixed, bool hex) {
  // Class of the previous character: '^' at the start, '0' for a digit, '_' for a separator, '!'
  // for anything else. A base prefix counts as a digit, so the "_1" left over from "0x_1" passes
  // while a bare "_1" does not.
  char saw = prefixed ? '0' : '^';
  for (char c : s) {
    bool digit = (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
    if (digit) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // A separator must also be followed by a digit, so "1_" fails here.
  return saw != '_';
}

// A signed 64-bit integer with an optional sign and base prefix ("0x", "0o" or a leading 0,
// "0b"), underscores allowed between digits. Returns an error text on failure.
std::optional<std::string> parseInt(std::string_view text, int64_t& out) {
  auto syntax = [&] { return "parsing \"" + std::string(text) + "\": invalid syntax"; };
  std::string_view s = text;
  bool neg = false;
  // The sign goes first, so the base prefix is looked for after it: "-0x10" gives -16.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  int base = 10;
  bool prefixed = false;
  // A lone "0" is too short for this branch and stays decimal, giving 0. "010" is read in base 8
  // and gives 8, and "0x" leaves no digits, which the test of `any` below rejects.
  if (s.size() >= 2 && s[0] == '0') {
    char p = lower(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      prefixed = true;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;  // the leading 0 counts as a prefix for separators
    }
  }
  if (!underscoresOK(s, prefixed, base == 16)) return syntax();
  // The negative range reaches one further than the positive one, so the magnitude may be 2^63
  // after a minus sign but at most 2^63 - 1 otherwise.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool any = false, overflow = false;
  for (char c : s) {
    if (c == '_') continue;
    int d = c >= '0' && c <= '9'                 ? c - '0'
            : lower(c) >= 'a' && lower(c) <= 'z' ? lower(c) - 'a' + 10
                                                 : 99;
    // Letters map to 10 through 35 and other characters to 99, so this one test refuses both
    // foreign characters and digits too large for the base, such as the 8 in "08".
    if (d >= base) return syntax();
    any = true;
    // Tests v * base + d against the limit without computing it, since the product could wrap. In
    // base 10 with v = 922337203685477580, a final 7 still fits the positive limit and a final 8
    // does not. The loop goes on after an overflow so that a bad character later in the text is
    // still reported as a syntax error.
    if (v > (limit - d) / base)
      overflow = true;
    else
      v = v * base + d;
  }
  if (!any) return syntax();
  if (overflow) return "parsing \"" + std::string(text) + "\": value out of range";
  // Negating while still unsigned lets a magnitude of 2^63 become the smallest int64_t; negating a
  // signed value could not represent that step.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return std::nullopt;
}

// Accepts exactly the spellings listed, compared case by case: "True" passes, "tRUE" is a syntax
// error. On failure `out` keeps its earlier value.
std::optional<std::string> parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true, std::nullopt;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return out = false, std::nullopt;
  return "parsing \"" + std::string(s) + "\": invalid syntax";
}

// What a body may hold, so that parsing one costs a small multiple of its size: fields of a
// form or members of a JSON object, and how deep JSON values nest.
constexpr size_t kMaxFields = 1000;
constexpr int kMaxJsonDepth = 64;

// --- JSON bodies: one object whose members become arguments, each value kept as sent ---

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// Being noreturn, it can end skipString and skipValue on paths that have no position to return.
[[noreturn]] void jsonEnd() { Raise("invalid JSON body: unexpected end of input"); }

size_t skipString(std::string_view s, size_t i) {  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    // An escaped character is stepped over unseen, so \" does not close the string. A backslash at
    // the very end moves i past the input and ends in jsonEnd.
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  jsonEnd();
}

// The end of the JSON value starting at i; the value itself is validated by the caller.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) jsonEnd();
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are skipped whole, so brackets inside them do not change the depth.
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      // Both bracket kinds share one counter, and a mismatched pair such as "[}" is left for
      // parseJson to refuse. Depth 64 passes and the 65th open bracket raises, before the value
      // reaches the parser.
      if ((c == '{' || c == '[') && ++depth > kMaxJsonDepth)
        Raisef("invalid JSON body: nested deeper than %d", kMaxJsonDepth);
      if (c == '}' || c == ']') --depth;
      ++i;
      if (depth == 0) return i;
    }
    jsonEnd();
  }
  while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) ++i;
  // A number or literal ends at the first delimiter or blank. The slice can be empty, as for the
  // value in {"a":,}, and parseJson then rejects it.
  return i;
}

Json parseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    Raisef("invalid JSON body: %s", e.what());
  }
}

void gatherJson(std::string_view body, http::Values& out) {
  size_t i = skipSpace(body, 0);
  if (i == body.size()) return;  // an empty body carries no arguments
  if (body[i] != '{') Raise("invalid JSON body: not an object");
  i = skipSpace(body, i + 1);
  if (i < body.size() && body[i] == '}') return;
  for (size_t members = 1;; ++members) {
    // Counts members as they arrive, repeated names included: 1000 are accepted and the 1001st
    // raises before it is parsed.
    if (members > kMaxFields) Raisef("invalid JSON body: more than %d members", kMaxFields);
    if (i >= body.size()) jsonEnd();
    if (body[i] != '"') Raise("invalid JSON body: object key expected");
    size_t end = skipString(body, i);
    // The key is parsed together with its quotes, so escapes are decoded before Key normalises the
    // name.
    std::string name = parseJson(body.substr(i, end - i)).get<std::string>();
    i = skipSpace(body, end);
    if (i >= body.size() || body[i] != ':') Raise("invalid JSON body: ':' expected after key");
    i = skipSpace(body, i + 1);
    end = skipValue(body, i);
    // The slice as sent is kept beside the parsed value, because printing the parsed value again
    // could change its spelling, for example that of a long number.
    std::string_view raw = body.substr(i, end - i);
    Json value = parseJson(raw);
    std::vector<std::string> texts;
    if (value.is_string()) {
      texts.push_back(value.get<std::string>());
    } else if (value.is_null()) {
      // null becomes one empty text, not an absent argument. Param::Parse reads that as the
      // default or 0 for an integer, as true for a boolean and as no value for text.
      texts.emplace_back();
    } else if (value.is_array() && std::all_of(value.begin(), value.end(),
                                               [](const Json& e) { return e.is_string(); })) {
      // An array of strings gives one text per element. An empty array also takes this branch,
      // leaving the name present with no texts, which Param::Parse treats like an absent argument.
      for (const Json& e : value) texts.push_back(e.get<std::string>());
    } else {
      // Numbers, booleans, objects and other arrays stay a single text: [1, 2] arrives as "[1,
      // 2]", not as two values.
      texts.emplace_back(raw);
    }
    // Assignment replaces whatever a header, a cookie or an earlier member of the same name had
    // stored.
    out[Key(name)] = std::move(texts);
    i = skipSpace(body, end);
    if (i >= body.size()) jsonEnd();
    if (body[i] == '}') return;
    if (body[i] != ',') Raise("invalid JSON body: ',' or '}' expected after value");
    // After a comma the loop insists on another key, so {"a":1,} fails with "object key expected".
    i = skipSpace(body, i + 1);
  }
}

// --- multipart/form-data: the fields (not the files) of the form, by normalised name ---

http::Values readMultipart(std::string_view content_type, std::string_view body) {
  std::string boundary = http::MediaParam(content_type, "boundary");
  if (boundary.empty()) Raise("multipart: no boundary in Content-Type");
  const std::string delimiter = "--" + boundary;
  const std::string next_delimiter = "\r\n" + delimiter;
  http::Values fields;
  size_t kept = 0, count = 0;
  // rfind with position 0 only tests whether the body starts with the delimiter. Otherwise the
  // first delimiter at the start of a line is searched for, and the text before it is ignored.
  size_t pos = body.rfind(delimiter, 0) == 0 ? 0 : body.find(next_delimiter);
  if (pos == std::string_view::npos) Raise("multipart: no parts in body");
  if (pos != 0) pos += 2;
  while (true) {
    pos += delimiter.size();
    // Two dashes right after the delimiter close the form; anything behind them is not read.
    if (body.substr(pos, 2) == "--") return fields;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n")
      pos += 2;
    else
      Raise("multipart: malformed part delimiter");
    // The search starts two bytes back, at the line break that ends the delimiter line. A part
    // without headers has its blank line directly there, so head_end falls before pos and the
    // header block is taken as empty.
    size_t head_end = body.find("\r\n\r\n", pos - 2);
    if (head_end == std::string_view::npos) Raise("multipart: unexpected end of part headers");
    std::string_view head = body.substr(pos, head_end > pos ? head_end - pos : 0);
    size_t start = head_end + 4;
    size_t end = body.find(next_delimiter, start);
    if (end == std::string_view::npos) Raise("multipart: unexpected end of body");

    std::string disposition;
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      // Key makes the header name comparison ignore case. If the header is repeated, the last one
      // counts.
      if (colon != std::string_view::npos && Key(line.substr(0, colon)) == "content-disposition")
        disposition = std::string(http::TrimSpace(line.substr(colon + 1)));
    }
    std::string name = http::MediaParam(disposition, "name");
    bool file = !http::MediaParam(disposition, "filename").empty() ||
                !http::MediaParam(disposition, "filename*").empty();
    if (!name.empty() && !file) {
      // Only fields that are kept count towards the size and number limits; the bytes of file
      // parts are skipped without being added.
      kept += end - start;
      if (kept > kFormMemory) Raise("multipart: message too large");
      if (++count > kMaxFields) Raisef("multipart: more than %d fields", kMaxFields);
      fields[Key(name)].emplace_back(body.substr(start, end - start));
    }
    // Steps over the line break so that pos stands on the dashes of the next delimiter, as the top
    // of the loop expects.
    pos = end + 2;
  }
}

std::string joinQuoted(const auto& values) {
  std::string out;
  for (const auto& v : values) {
    // Testing `out` for emptiness is enough to place separators, because even an empty value adds
    // its two quotes.
    if (!out.empty()) out += ", ";
    out += "'" + Sprintf("%v", v) + "'";
  }
  return out;
}

}  // namespace

std::string Key(std::string_view name) { return http::Lower(http::TrimSpace(name)); }

std::string TypeName(const std::type_info& type) {
  // The three stored kinds get short fixed names; demangling std::string would print its full
  // template name.
  if (type == typeid(int64_t)) return "int64";
  if (type == typeid(std::string)) return "string";
  if (type == typeid(bool)) return "bool";
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. If it fails, the
  // mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type.name();
}

// --- Param ---

Param::Param(std::string_view name, Kind kind) : name_(Key(name)), kind_(kind) {}

Param& Param::Help(std::string text) {
  help_ = std::move(text);
  return *this;
}

Param& Param::setDefault(std::any value, Kind kind) {
  expect(kind, "Default()");
  default_ = std::move(value);
  return *this;
}

void Param::expect(Kind kind, std::string_view rule) const {
  // Indexed by the numeric value of Kind, so the order must follow that enum.
  static const char* kNames[] = {"integer", "text", "boolean"};
  if (kind_ != kind)
    Raisef("param '%s': %s needs a %s parameter, not a %s one", name_, rule,
           kNames[static_cast<int>(kind)], kNames[static_cast<int>(kind_)]);
}

Param& Param::IsRequired(std::string_view message) {
  required_ = true;
  // The message is later used as a format with the parameter name as its argument, so a literal
  // percent sign in it has to be escaped.
  if (std::string_view m = http::TrimSpace(message); !m.empty()) missing_ = std::string(m);
  return *this;
}

Param& Param::ValueBetween(int64_t min, int64_t max, std::string rule_text) {
  expect(Kind::kInt, "ValueBetween()");
  ParametricMessage rule = rule_text.empty()
                               ? ParametricMessage("value between %[1]v~%[2]v", min, max)
                               : ParametricMessage(std::move(rule_text));
  // Both bounds are allowed values. The failure formats start at %[2]v because Param::Parse puts
  // the parameter name in front as argument 1: for n = 12 and a maximum of 10 the result is "value
  // (12) greater than max (10) (arg: n)".
  rules_.push_back({[min, max](const std::any& v) {
                      // The pointer form of any_cast gives null when an earlier rule replaced the
                      // value with another type; such a value passes unchecked.
                      const int64_t* n = std::any_cast<int64_t>(&v);
                      if (n && *n < min)
                        return CheckResult::Fail("value (%[2]v) less than min (%[3]v)", *n, min);
                      if (n && *n > max)
                        return CheckResult::Fail("value (%[2]v) greater than max (%[3]v)", *n, max);
                      return CheckResult::Pass();
                    },
                    std::move(rule)});
  return *this;
}

Param& Param::ValueGreaterThan(int64_t bound, std::string rule_text) {
  expect(Kind::kInt, "ValueGreaterThan()");
  ParametricMessage rule = rule_text.empty() ? ParametricMessage("value greater than %v", bound)
                                             : ParametricMessage(std::move(rule_text));
  rules_.push_back({[bound](const std::any& v) {
                      const int64_t* n = std::any_cast<int64_t>(&v);
                      // The bound itself fails: with bound 0 the smallest accepted value is 1.
                      if (n && *n <= bound)
                        return CheckResult::Fail("value (%[2]v) not greater than min (%[3]v)", *n,
                                                 bound);
                      return CheckResult::Pass();
                    },
                    std::move(rule)});
  return *this;
}

Param& Param::ValueIsOneOf(std::initializer_list<int64_t> list, std::string rule_text) {
  // Copied because the array behind an initializer_list ends with the call, while the rule lives
  // as long as the Param.
  std::vector<int64_t> allowed(list);
  expect(Kind::kInt, "ValueIsOneOf()");
  ParametricMessage rule = rule_text.empty() ? ParametricMessage("one of: %s", joinQuoted(allowed))
                                             : ParametricMessage(std::move(rule_text));
  rules_.push_back({[allowed = std::move(allowed)](const std::any& v) {
                      const int64_t* n = std::any_cast<int64_t>(&v);
                      if (n && std::find(allowed.begin(), allowed.end(), *n) == allowed.end())
                        return CheckResult::Fail("value (%[2]v) is not allowed", *n);
                      return CheckResult::Pass();
                    },
                    std::move(rule)});
  return *this;
}

Param& Param::ValueIsOneOf(std::initializer_list<std::string> list, std::string rule_text) {
  std::vector<std::string> allowed(list);
  expect(Kind::kText, "ValueIsOneOf()");
  // The text has to be built before the next statement moves `allowed` into the lambda.
  ParametricMessage rule = rule_text.empty() ? ParametricMessage("one of: %s", joinQuoted(allowed))
                                             : ParametricMessage(std::move(rule_text));
  rules_.push_back({[allowed = std::move(allowed)](const std::any& v) {
                      const std::string* s = std::any_cast<std::string>(&v);
                      if (s && std::find(allowed.begin(), allowed.end(), *s) == allowed.end())
                        return CheckResult::Fail("value (%[2]v) is not allowed", *s);
                      return CheckResult::Pass();
                    },
                    std::move(rule)});
  return *this;
}

// Makes no check of the kind, so the function must itself handle whatever type the std::any holds.
// With an empty rule text, a failure yields only the message of the check.
Param& Param::Rule(CheckerFunc check, std::string rule_text) {
  rules_.push_back({std::move(check), ParametricMessage(std::move(rule_text))});
  return *this;
}

std::vector<ParametricMessage> Param::Parse(const std::vector<std::string>* texts,
                                            std::vector<std::any>& values) const {
  values.clear();
  for (const std::string& text : texts ? *texts : std::vector<std::string>{}) {
    std::optional<std::string> err;
    switch (kind_) {
      case Kind::kText:
        // Empty texts are dropped, so a required text parameter sent as "" is reported as missing.
        if (!text.empty()) values.emplace_back(text);
        break;
      case Kind::kInt: {
        int64_t n = 0;
        if (text.empty()) {
          // An empty integer text still counts as present: it satisfies a required parameter, and
          // the default put in here goes through the rules below.
          values.push_back(default_.has_value() ? default_ : std::any(int64_t{0}));
        } else if (!(err = parseInt(text, n))) {
          values.emplace_back(n);
        }
        break;
      }
      case Kind::kBool: {
        bool b = true;
        // An empty text leaves b at true, so a bare flag in the query switches the parameter on,
        // even if its default is false.
        if (text.empty() || !(err = parseBool(text, b))) values.emplace_back(b);
        break;
      }
    }
    // The first text that does not convert ends the parse. `values` may then hold the earlier
    // ones, so callers must look at the messages first.
    if (err) return {ParametricMessage("argument '%[1]s' is not valid (%[2]v)", name_, *err)};
  }

  if (values.empty()) {
    // Being required takes precedence over a default. A default used for an absent parameter
    // returns from here and is not run through the rules.
    if (required_) return {ParametricMessage(missing_, name_)};
    if (default_.has_value()) values.push_back(default_);
    return {};
  }
  for (const Checker& rule : rules_) {
    // Each rule visits all values before the next rule starts, so an earlier rule's failure on the
    // last value is reported ahead of a later rule's failure on the first.
    for (std::any& value : values) {
      CheckResult r = rule.check(value);
      if (!r.ok) {
        std::vector<ParametricMessage> out;
        if (!rule.rule.Text.empty()) out.push_back(rule.rule);
        ParametricMessage failure;
        // Appends the name as %[1]s, and the insertion order below must match: the name first,
        // then the arguments of the check, which its format numbers from 2.
        failure.Text = r.failure.Text + " (arg: %[1]s)";
        failure.Args.push_back(MakeFmtArg(name_));
        failure.Args.insert(failure.Args.end(), r.failure.Args.begin(), r.failure.Args.end());
        out.push_back(std::move(failure));
        return out;
      }
      // Written back in place, so later rules and the caller see the replacement.
      if (r.replacement.has_value()) value = std::move(r.replacement);
    }
  }
  return {};
}

// --- Args ---

std::vector<std::string> Args::GetCSV(std::string_view name) const {
  std::string text = Get<std::string>(name);
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t i = 0;
  while (true) {
    size_t comma = text.find(',', i);
    // For "a,,b" the commas are found at 1 and 2 and then no more, which gives "a", "" and "b".
    // The last part runs to the end of the text.
    out.push_back(text.substr(i, comma == std::string::npos ? comma : comma - i));
    if (comma == std::string::npos) return out;
    i = comma + 1;
  }
}

// --- gathering and validation ---

http::Values GatherArgs(const http::Request& r) {
  http::Values out;
  // Within one source, names that differ only in case or blanks are one argument whose
  // values keep their order of arrival.
  auto byKey = [](const std::vector<std::pair<std::string, std::string>>& fields) {
    http::Values merged;
    for (const auto& [k, v] : fields) merged[Key(k)].push_back(v);
    return merged;
  };
  auto replace = [&out](http::Values&& source) {
    // Replaces the whole list of texts for a name; values from two sources are not merged.
    for (auto& [k, v] : source) out[k] = std::move(v);
  };
  // 1. X- headers: header X-T gives argument t, with all of the header's values.
  http::Values headers;
  for (const auto& [name, value] : r.header.fields()) {
    std::string key = Key(name);
    // The length test leaves out a header named just "X-", which would give an empty argument
    // name.
    if (key.size() > 2 && key.starts_with("x-")) headers[key.substr(2)].push_back(value);
  }
  replace(std::move(headers));
  // 2. Cookies by their own names; of two cookies with one name the later wins.
  for (auto& [name, value] : r.Cookies()) out[name] = {value};
  // 3. The body of POST, PUT and PATCH by its media type. Form fields that share a name with
  // a query field are replaced by it in step 4 below.
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    // A body of any other media type than the three below adds no arguments and raises nothing.
    std::string content_type = r.header.Get("Content-Type");
    std::string media = http::MediaType(content_type);
    if (media == "multipart/form-data") {
      replace(readMultipart(content_type, r.body));
    } else if (media == "application/x-www-form-urlencoded") {
      if (r.body.size() > kFormMemory) Raise("form body too large");
      // Fields are counted by their separators before parsing: 999 of them mean 1000 fields and
      // pass, 1000 raise.
      if (static_cast<size_t>(std::count(r.body.begin(), r.body.end(), '&')) >= kMaxFields)
        Raisef("form body: more than %d fields", kMaxFields);
      std::string error;
      auto fields = http::ParseQueryFields(r.body, &error);
      // A parse error in a form body fails the whole request, whereas the query below is parsed
      // without asking for an error text.
      if (!error.empty()) Raise(error);
      replace(byKey(fields));
    } else if (media == "application/json") {
      if (r.body.size() > kFormMemory) Raise("JSON body too large");
      gatherJson(r.body, out);
    }
  }
  // 4. Query fields.
  replace(byKey(http::ParseQueryFields(r.raw_query)));
  // 5. Path wildcards.
  for (const auto& [k, v] : r.path_values) out[Key(k)] = {v};
  return out;
}

std::vector<ParametricMessage> ValidateArgs(const std::vector<Param>& params, http::Values gathered,
                                            Args& args) {
  for (const Param& p : params) {
    auto it = gathered.find(p.name());
    std::vector<std::any> values;
    // Parse gets a pointer into `gathered`, so the entry may be erased only after it returns.
    auto messages = p.Parse(it == gathered.end() ? nullptr : &it->second, values);
    if (!messages.empty()) return messages;
    // An optional parameter without value or default gets no entry, so Args::Has stays false for
    // it.
    if (!values.empty()) args.Set(p.name(), std::move(values));
    if (it != gathered.end()) gathered.erase(it);
  }
  // Reached only when each parameter passed. After a failure `args` keeps the parameters already
  // stored, but the extra values are not set.
  args.SetExtra(std::move(gathered));
  return {};
}

std::optional<Reply> ReadArgs(const http::Request& r, http::Values& gathered) {
  try {
    // Assigned only once gathering has finished, so a body that fails halfway leaves the caller's
    // map as it was.
    gathered = GatherArgs(r);
    return std::nullopt;
  } catch (const std::exception& e) {
    Json data = Json::object();
    data["func"] = "parseArgs";
    data["uri"] = r.target;
    data["method"] = r.method;
    return Reply(500).WithData(std::move(data)).WithFinalMesg(e.what());
  }
}

std::optional<Reply> CheckArgs(const std::vector<Param>& params, http::Values gathered,
                               Args& args) {
  auto messages = ValidateArgs(params, std::move(gathered), args);
  if (messages.empty()) return std::nullopt;
  const Printer& p = args.printer();
  // The first message is the headline and the second, if present, goes into the data. A failed
  // rule with a text gives the rule there and the concrete failure in the data; a missing or
  // unconvertible argument gives one message and empty data.
  return Reply(400)
      .WithFinalMesg(p.Format(messages[0]))
      .WithData(messages.size() > 1 ? p.Format(messages[1]) : std::string());
}

std::optional<Reply> ParseArgs(const http::Request& r, const std::vector<Param>& params,
                               Args& args) {
  http::Values gathered;
  // A gathering failure returns before `args` is touched.
  if (auto failure = ReadArgs(r, gathered)) return failure;
  return CheckArgs(params, std::move(gathered), args);
}

}  // namespace orvo::endpoint
