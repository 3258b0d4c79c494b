#pragma once
// Device property traits. Devices report their state as a flat map of named texts (`Prop`); a
// trait declares, as a YAML list built into the program, which keys exist, the type of each
// value and the getter name under which a typed value may be read. The second-generation
// collector reads platform heartbeats through the A-network device trait.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/failure.h"

namespace orvo::collection {

// A device property map from key to text. Every entry is normalised on decoding and encoding:
// the key is trimmed and must be 1 to 32 letters, digits or underscores ("key format error"
// otherwise); in the value ASCII commas become full-width commas (U+FF0C), runs of white
// space one blank, and surrounding blanks go.
class Prop {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }
  // The text of `key`, empty when absent.
  std::string Get(std::string_view key) const;
  // Stores the text as given; normalisation happens when the map is encoded.
  void Set(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }
  size_t size() const { return values_.size(); }
  const Map& values() const { return values_; }

  // Adds the entries of a JSON object whose values are all strings, replacing values of the
  // same key and keeping the others. Raises, leaving the map unchanged, when the JSON is not
  // such an object or an entry does not normalise.
  void decode(const nlohmann::json& object);
  void decode(std::string_view json_text);
  // The normalised entries as a JSON object; entries whose value normalises to empty are left
  // out. Raises "key format error" for a bad key.
  nlohmann::json encode() const;

 private:
  // Takes the decoded entries in, replacing values of the same key.
  void merge(Map decoded);

  Map values_;
};

void to_json(nlohmann::json& j, const Prop& p);
void from_json(const nlohmann::json& j, Prop& p);

enum class PropType { kString, kInt64, kFloat64, kBool };

// A typed property value; std::monostate is "no value".
using PropValue = std::variant<std::monostate, bool, int64_t, double, std::string>;

// The value converter of one key.
struct getter {
  PropType type = PropType::kString;
  std::string name;  // the getter name
  bool set = false;  // the key may be written back to the device

  // The typed value of `text`: strings unchanged; int64 with base prefixes ("0x", "0o" or a
  // leading 0, "0b"); float64; bool from 1/t/T/TRUE/true/True and 0/f/F/FALSE/false/False.
  // A text that does not convert gives the type's zero value and the failure
  // "value of '<name>' (<type>) is not <text>".
  std::tuple<PropValue, std::exception_ptr> exec(std::string_view text) const;
  // As `exec` without the failure: the typed value, or the type's zero value when `text` does
  // not convert.
  PropValue convert(std::string_view text) const;
};

// A rejected trait definition. Its text is that of `err`; `ref` names the rejected detail and
// `src` holds the whole definition text.
class TraitError : public Error {
 public:
  TraitError(std::string ref, std::string src);
  std::string err, ref, src;
};

template <class BasicJson>
void to_json(BasicJson& j, const TraitError& e) {
  j = BasicJson{{"err", e.err}, {"ref", e.ref}, {"src", e.src}};
}

class trait {
 public:
  // Parses and checks the YAML definition list and builds the getters. Returns null or a
  // `TraitError`. A trait that is already set up is left alone.
  std::exception_ptr init(std::string_view yaml);

  // The typed value of `key` in `prop`: no value and no failure for a key without a getter;
  // a missing key converts as the empty text (so a missing number reads as zero with a
  // conversion failure).
  std::tuple<PropValue, std::exception_ptr> value(std::string_view key) const;

  // The value of `key` as T: T's zero value when the key has no getter, is missing or does
  // not convert. Raises when the key is declared with another type.
  template <class T>
  T valueAs(std::string_view key) const {
    PropValue v = converted(key);
    if (const T* typed = std::get_if<T>(&v)) return *typed;
    Assert(std::holds_alternative<std::monostate>(v), "trait key '%s' is not of the type asked",
           key);
    return T{};
  }

  // The trait's description; empty before set-up.
  const std::string& help() const;
  // The declared keys, each with its getter or null when it cannot be read; empty before
  // set-up.
  const std::map<std::string, std::optional<getter>, std::less<>>& getters() const;

  // The properties being read.
  Prop prop;

 private:
  struct Defs;
  // `value` without the failure.
  PropValue converted(std::string_view key) const;
  // Shared by copies: a trait made from a built-in definition costs no parsing.
  std::shared_ptr<const Defs> defs_;
};

// One registered trait description.
struct TraitInfo {
  std::string name, help, spec;
};

template <class BasicJson>
void to_json(BasicJson& j, const TraitInfo& t) {
  j = BasicJson{{"name", t.name}, {"help", t.help}, {"spec", t.spec}};
}

// The registered traits, by name: "NetaDeviceTrait" and "NetbNodeTrait", with the help texts
// and YAML texts built into the program.
const std::vector<TraitInfo>& Traits();

// Set-up traits of the built-in definitions, each with an empty `prop`. The definitions are
// parsed once per process.
trait NetaDeviceTrait();
trait NetbNodeTrait();

}  // namespace orvo::collection
