#include "model/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/format.h"
#include "model/json_number.h"

namespace orvo::model {
namespace {

using Json = nlohmann::ordered_json;

// Writes `v` through the writer's calls, as a reply writer would.
void write(JsonText& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      w.BeginObject();
      for (const auto& [key, member] : v.items()) {
        w.Key(key);
        write(w, member);
      }
      w.EndObject();
      break;
    case Json::value_t::array:
      w.BeginArray();
      for (const Json& e : v) write(w, e);
      w.EndArray();
      break;
    case Json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case Json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      w.Int(static_cast<int64_t>(v.get<uint64_t>()));
      break;
    case Json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    case Json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    default:
      w.Null();
  }
}

std::string dumped(const Json& v) { return v.dump(4, ' ', false, Json::error_handler_t::replace); }

// Values of every kind, strings that need escaping or replacing, empty and nested containers.
std::vector<Json> values() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      Json(nullptr),
      Json("plain"),
      Json("quote \" backslash \\ slash / tab \t line \n bell \x07 del \x7f"),
      Json("中文 ✓ 𝄞"),
      Json(std::string("bad \xff\xfe utf-8 \xe4\xb8")),
      Json(std::numeric_limits<int64_t>::min()),
      Json(uint8_t{2}),
      Json(0.1),
      Json(-0.0),
      Json(1e300),
      Json(5e-324),
      Json(nan),
      Json(true),
      Json::object(),
      Json::array(),
      Json{{"a", Json::array()}, {"b", Json::object()}, {"c", {1, 2.5, "x", nullptr}}},
      Json::array({Json::array({Json::array()}), Json{{"k\"ey", {{"deep", {false}}}}}}),
  };
}

TEST(JsonText, WritesWhatDumpWrites) {
  for (const Json& v : values()) {
    std::string out;
    JsonText w(out);
    write(w, v);
    EXPECT_EQ(out, dumped(v)) << dumped(v);
  }
}

// Written at depth 1, a value fits into an enclosing object written by dump(4); so does one
// handed over whole.
TEST(JsonText, FitsIntoAnEnclosingDocument) {
  for (const Json& v : values()) {
    const std::string want = dumped(Json{{"data", v}, {"more", v}});
    std::string out = "{\n    \"data\": ";
    JsonText w(out, 1);
    write(w, v);
    out += ",\n    \"more\": ";
    JsonText(out, 1).Value(v);
    out += "\n}";
    EXPECT_EQ(out, want) << dumped(v);
  }
}

// A value written apart at the writer's depth and handed over as text lands as if written in
// place, as an array element and as the value of a key.
TEST(JsonText, TakesValuesWrittenApart) {
  for (const Json& v : values()) {
    std::string out;
    JsonText w(out, 1);
    auto apart = [&] {
      std::string text;
      JsonText at(text, w.Depth());
      write(at, v);
      return text;
    };
    w.BeginArray().Raw(apart()).BeginObject().Key("k").Raw(apart()).EndObject().EndArray();
    std::string want;
    JsonText(want, 1).Value(Json::array({v, {{"k", v}}}));
    EXPECT_EQ(out, want) << dumped(v);
  }
}

// A float is written as the double its shortest form reads as, a whole one as an integer: the
// quick path for whole floats and the general one agree on every side of their boundary.
TEST(JsonText, WritesFloatsByTheirShortestForm) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const float v :
       {0.0f,   -0.0f,       1.0f,          -7.0f,       12.1f,       0.1f,         66.5f,
        -0.25f, 16777215.0f, -16777215.0f,  16777216.0f, 16777218.0f, 1e20f,        3.4028235e38f,
        1e-7f,  1.4e-45f,    9.2233720e18f, inf,         -inf,        std::nanf("")}) {
    std::string out;
    JsonText(out).Float32(v);
    EXPECT_EQ(out, WholeNumber<Json>(std::stod(FormatFloat(v, 32))).dump()) << v;
  }
}

}  // namespace
}  // namespace orvo::model
