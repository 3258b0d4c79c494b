#pragma once
// Request arguments and parameter declarations.
//
// Before an endpoint's actions run, every argument of the request is gathered into one
// name-to-texts map (X- headers, cookies, the body of POST/PUT/PATCH, the query, the path
// wildcards; a later source replaces an earlier one for the same name). Each declared
// `Param` then takes its texts from that map, converts them to its kind (integer, text,
// boolean), applies its default and checks its rules; the typed values land in the request's
// `Args`, and whatever no parameter consumed stays there as undeclared text.
//
// Names are normalised by `Key` (blanks trimmed, lower case) everywhere, except cookie
// names, which are taken as sent.

#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "core/failure.h"
#include "endpoint/message.h"
#include "endpoint/reply.h"
#include "http/http.h"

namespace orvo::endpoint {

// Blanks trimmed, then lower-cased.
std::string Key(std::string_view name);

// The name %T prints for a stored value's type: "int64", "string", "bool", else the C++ name.
std::string TypeName(const std::type_info& type);

// The outcome of checking one value against a rule.
struct CheckResult {
  bool ok = true;
  std::any replacement;       // when set: takes the place of the checked value
  ParametricMessage failure;  // when not ok: the failure format and its arguments

  static CheckResult Pass() { return {}; }
  static CheckResult Replace(std::any value) { return {true, std::move(value), {}}; }
  template <class... A>
  static CheckResult Fail(std::string format, const A&... args) {
    return {false, {}, ParametricMessage(std::move(format), args...)};
  }
};

// A rule's check function; gets one typed value (std::any holding int64_t, std::string or
// bool, or what an earlier rule put in its place).
using CheckerFunc = std::function<CheckResult(const std::any& value)>;

// A rule: its check and the text that describes the rule to people.
struct Checker {
  CheckerFunc check;
  ParametricMessage rule;
};

// One declared parameter. Declarations are built once, at program initialisation, and read
// concurrently afterwards. Declaration mistakes raise at once.
class Param {
 public:
  enum class Kind { kInt, kText, kBool };

  static Param Int(std::string_view name) { return Param(name, Kind::kInt); }
  static Param Text(std::string_view name) { return Param(name, Kind::kText); }
  static Param Bool(std::string_view name) { return Param(name, Kind::kBool); }

  Param& Help(std::string text);
  // The value used when the request carries none; must match the kind.
  template <class T>
  Param& Default(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return setDefault(value, Kind::kBool);
    } else if constexpr (std::is_integral_v<T>) {
      return setDefault(static_cast<int64_t>(value), Kind::kInt);
    } else {
      return setDefault(std::string(std::string_view(value)), Kind::kText);
    }
  }
  // Marks the parameter required; `message` (trimmed; empty keeps the standard one) replaces
  // "missing required argument '%s'" and gets the name as its argument.
  Param& IsRequired(std::string_view message = {});

  // Integer rules. Without a rule text they describe themselves ("value between 1~10").
  Param& ValueBetween(int64_t min, int64_t max, std::string rule_text = {});
  Param& ValueGreaterThan(int64_t bound, std::string rule_text = {});
  // Integer or text rule: the value must be one of `allowed` (exact comparison). Without a
  // rule text: "one of: 'a', 'b'".
  Param& ValueIsOneOf(std::initializer_list<int64_t> allowed, std::string rule_text = {});
  Param& ValueIsOneOf(std::initializer_list<std::string> allowed, std::string rule_text = {});
  // A rule with the endpoint's own check function.
  Param& Rule(CheckerFunc check, std::string rule_text);

  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }
  const std::string& help() const { return help_; }
  bool required() const { return required_; }

  // Converts the received texts (null when none were received), applies the default and
  // runs the rules. Returns the messages of the first problem (empty on success: `values`
  // then holds the typed values; none when the parameter is optional and absent).
  std::vector<ParametricMessage> Parse(const std::vector<std::string>* texts,
                                       std::vector<std::any>& values) const;

 private:
  Param(std::string_view name, Kind kind);
  Param& setDefault(std::any value, Kind kind);
  void expect(Kind kind, std::string_view rule) const;

  std::string name_;
  Kind kind_;
  std::string help_;
  std::any default_;
  bool required_ = false;
  std::string missing_ = "missing required argument '%s'";
  std::vector<Checker> rules_;
};

// The parsed arguments of one request and the values its actions hand to each other.
class Args {
 public:
  explicit Args(const Printer* printer = &EnglishPrinter()) : printer_(printer) {}

  // Every typed value of a declared parameter; empty when absent. Raises
  // "arg.gets: type of '<name>' is '<stored>', not '<T>'" for a value of another type.
  template <class T>
  std::vector<T> Gets(std::string_view name) const {
    std::vector<T> out;
    auto it = values_.find(Key(name));
    if (it == values_.end()) return out;
    for (const std::any& v : it->second) {
      const T* p = std::any_cast<T>(&v);
      if (!p)
        Raisef("arg.gets: type of '%s' is '%s', not '%s'", it->first, TypeName(v.type()),
               TypeName(typeid(T)));
      out.push_back(*p);
    }
    return out;
  }
  // The first value, or T's zero value when there is none.
  template <class T>
  T Get(std::string_view name) const {
    std::vector<T> all = Gets<T>(name);
    return all.empty() ? T{} : std::move(all.front());
  }
  bool Has(std::string_view name) const { return values_.count(Key(name)) > 0; }
  // The first text value split at every ","; nothing for an empty text. Parts are not
  // trimmed and empty parts stay.
  std::vector<std::string> GetCSV(std::string_view name) const;

  // Values that earlier actions left for later ones (the signed-in user under "_user").
  void SetContext(std::string_view name, std::any value) { context_[Key(name)] = std::move(value); }
  // The context value when it holds a T, else null.
  template <class T>
  const T* GetContext(std::string_view name) const {
    auto it = context_.find(Key(name));
    return it == context_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // Gathered arguments that no declared parameter consumed (cookies by their own name).
  const http::Values& Extra() const { return extra_; }

  const Printer& printer() const { return *printer_; }

  // Stores a parameter's values (used by validation).
  void Set(const std::string& name, std::vector<std::any> values) {
    values_[name] = std::move(values);
  }
  void SetExtra(http::Values extra) { extra_ = std::move(extra); }

 private:
  const Printer* printer_;
  std::map<std::string, std::vector<std::any>> values_;
  std::map<std::string, std::any> context_;
  http::Values extra_;
};

// Gathers every argument of the request by normalised name. Raises the body parser's error
// for a body that cannot be parsed.
http::Values GatherArgs(const http::Request& r);

// Parses every declared parameter from `gathered` into `args` (the leftovers become the
// extra map). Returns the messages of the first parameter that fails, or nothing.
std::vector<ParametricMessage> ValidateArgs(const std::vector<Param>& params, http::Values gathered,
                                            Args& args);

// Gathering as the framework runs it: the arguments into `gathered`, or the failure reply (500
// with the parser's error) for a body that cannot be read.
std::optional<Reply> ReadArgs(const http::Request& r, http::Values& gathered);
// Validation as the framework runs it: the failure reply (400 with the formatted messages), or
// nothing.
std::optional<Reply> CheckArgs(const std::vector<Param>& params, http::Values gathered, Args& args);
// Both in turn.
std::optional<Reply> ParseArgs(const http::Request& r, const std::vector<Param>& params,
                               Args& args);

}  // namespace orvo::endpoint
