#pragma once
// JSON written straight into a string, byte for byte as nlohmann's `dump(4)` (with invalid UTF-8
// replaced) writes the same value, for replies too large to build as a JSON tree first. The text
// may start at a depth below the top, so that it can be placed into an enclosing document
// written with the same indentation.
//
//   JsonText w(out, 1);
//   w.BeginObject().Key("id").Int(7).Key("tags").BeginArray().String("a").EndArray().EndObject();

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::model {

class JsonText {
 public:
  // Appends to `out`; `depth` levels of indentation lie around the first value written.
  explicit JsonText(std::string& out, int depth = 0) : out_(out), depth_(depth) {}

  JsonText& BeginObject();
  JsonText& EndObject();
  JsonText& BeginArray();
  JsonText& EndArray();
  JsonText& Key(std::string_view key);  // in an object, before each value

  JsonText& String(std::string_view v);
  JsonText& Int(int64_t v);
  JsonText& Double(double v);  // as nlohmann writes a double: NaN and infinities as null
  // A 32-bit float by its own shortest form: the `WholeNumber` of the double that form reads as
  // (12.1, not 12.100000381469727; 5, not 5.0).
  JsonText& Float32(float v);
  JsonText& Bool(bool v);
  JsonText& Null();
  JsonText& Value(const nlohmann::ordered_json& v);  // any value, at the current depth
  // A value already written as text by a JsonText started at Depth() (at any other depth the
  // indentation comes out wrong), copied as it stands.
  JsonText& Raw(std::string_view text);

  // The indentation level of the next value.
  int Depth() const { return depth_ + static_cast<int>(empty_.size()); }

 private:
  void element();  // the separator and indentation before an array element or object key
  void indent(size_t levels);
  void quoted(std::string_view v);  // `v` as a JSON string
  void begin(char open);
  void end(char close);

  std::string& out_;
  int depth_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
  bool keyed_ = false;       // a key was written and waits for its value
};

}  // namespace orvo::model
