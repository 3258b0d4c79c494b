#pragma once
// Readers of a day's stored properties straight from their JSON text: one pass over the text,
// picking the keys a reader needs, numbers read in place, no JSON tree. Each reads exactly what
// its counterpart on the parsed JSON reads; text beyond the plain form the collectors write (an
// escape or a byte above 0x7f in a string, a nested value, a repeated key, a number that
// converts only with loss) is handed to the JSON parser and that counterpart instead.

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "model/heartbeat.h"

namespace orvo::model {

// One value of a plain object's member.
struct PlainValue {
  enum Kind { kString, kInteger, kUnsigned, kFloat, kBool, kNull };
  Kind kind = kNull;
  std::string_view text;  // kString: the characters between the quotes
  int64_t integer = 0;    // kInteger: a negative whole number; kBool: 0 or 1
  uint64_t whole = 0;     // kUnsigned: a non-negative whole number
  double real = 0;        // kFloat

  bool IsNumber() const { return kind == kInteger || kind == kUnsigned || kind == kFloat; }
  // A number's value as nlohmann's get<double> gives it.
  double Number() const {
    return kind == kInteger    ? static_cast<double>(integer)
           : kind == kUnsigned ? static_cast<double>(whole)
                               : real;
  }
};

namespace props_detail {
bool ScanPlain(std::string_view text, bool (*member)(void*, std::string_view, const PlainValue&),
               void* state);
}  // namespace props_detail

// Calls `member(key, value)` for each member of `text` in text order when `text` is a plain JSON
// object: strings of ASCII without escapes or control characters, numbers that the JSON parser
// reads to the same value, true, false and null, no nested object or array. Returns false, with
// members possibly already visited, for any other text or when `member` returns false.
template <class Fn>
bool ScanPlainObject(std::string_view text, Fn&& member) {
  return props_detail::ScanPlain(
      text,
      [](void* fn, std::string_view key, const PlainValue& v) {
        return (*static_cast<std::remove_reference_t<Fn>*>(fn))(key, v);
      },
      &member);
}

// `ReadHeartbeat` of the JSON text `text` (text that is no JSON reads as no properties). The
// result is nullopt when `text` is no object or an empty one: a row without properties.
std::optional<HeartbeatReadings> ReadHeartbeatText(std::string_view text);

// `from_json` of the JSON text `text` into a record with its defaults: false when parsing or
// reading raises (`h` is then unspecified).
bool ReadPropsText(std::string_view text, a1Heartbeats& h);
bool ReadPropsText(std::string_view text, a2Heartbeats& h);

}  // namespace orvo::model
