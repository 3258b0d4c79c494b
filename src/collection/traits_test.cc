/*
 * Checks the property map, the value converters and the traits against fixed inputs. The map tests
 * feed the same kinds of text through both decode overloads and compare entries as well as
 * failures. The trait tests read through the built-in definitions, whose key and getter counts are
 * written out here, so a change to those YAML texts has to be matched in the numbers. The
 * remaining tests set up small traits from inline YAML to pin down which definitions are refused
 * and with what detail.
 */
#include "collection/traits.h"

#include <gtest/gtest.h>

#include "testing/support/raised.h"

namespace orvo::collection {
namespace {

using nlohmann::json;

// The first decode gets a parsed JSON value and the second a text, so both overloads add to the
// same map.
TEST(Prop, DecodeNormalisesAndMerges) {
  Prop p;
  p.Set("kept", "old");
  p.Set("v", "old");
  p.decode(
      R"({" v ": " 12 , 3  4 ", "tabs": "\ta\n\r b ", "empty": "  ", "cn": "中文,文本"})"_json);
  p.decode(std::string_view(R"({"ok": "a,b"})"));
  // The key " v " trims to "v" and replaces the old value. The comma has blanks on both sides,
  // which stay as one blank each.
  EXPECT_EQ(p.Get("v"), "12 \uFF0C 3 4");
  EXPECT_EQ(p.Get("tabs"), "a b");
  EXPECT_EQ(p.Get("cn"), "中文\uFF0C文本");
  EXPECT_EQ(p.Get("ok"), "a\uFF0Cb");
  EXPECT_EQ(p.Get("kept"), "old");
  // Decoding keeps an entry whose value is all blanks, with an empty text; it is encoding that
  // leaves it out.
  EXPECT_TRUE(p.Has("empty"));
  EXPECT_FALSE(p.Has("missing"));
  // The six are kept, v, tabs, empty, cn and ok.
  EXPECT_EQ(p.size(), 6u);
}

TEST(Prop, DecodeFailuresLeaveTheMapUnchanged) {
  // The long key has 33 characters, one over the limit.
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"good": "1", "a b": "2"})", "key format error"},
      {R"({"good": "1", "   ": "2"})", "key format error"},
      {R"({"k-1": "2"})", "key format error"},
      {R"({"abcdefghijklmnopqrstuvwxyz1234567": "2"})", "key format error"},
      {R"({"good": "1", "n": 2})", "Prop: value of 'n' is not a string"},
      {R"(["a"])", "Prop: JSON value is not an object"},
  };
  for (const auto& c : cases) {
    Prop p;
    p.Set("kept", "x");
    EXPECT_EQ(testing::Raised([&] { p.decode(std::string_view(c.json)); }), c.err) << c.json;
    // In the case with "n", the entry "good" sorts first and is normalised before the failure, so
    // storing entries one by one would show up here.
    EXPECT_EQ(p.values(), (Prop::Map{{"kept", "x"}})) << c.json;
  }
  Prop p;
  // The wording of a syntax error belongs to the JSON library, so just the exception type is
  // checked.
  EXPECT_THROW(p.decode(std::string_view("{")), std::exception);
}

// Device texts are read without building a JSON value where they allow it; the entries and
// failures must be those of decoding the parsed JSON, for every text.
TEST(Prop, DecodingTextAgreesWithDecodingParsedJson) {
  // Some texts suit the plain scanner, while others, such as the one with escapes, go to the
  // parser. In the sixth, " a", "a" and "a " all trim to "a"; in key order "a " comes last, so a
  // is 4, and b, given three times, is 7.
  const std::string texts[] = {
      R"({"type": "camera", "serial": "CM1", "power": "87"})",
      " \t\r\n{ \"a\" :\"1\" , \"b\":\"x  y\" } \n",
      R"({})",
      R"({"name": "红外相机 12", "e": "😀", "mix": "a,中"})",
      R"({"a": "1", "a": "2", " a": "3", "b": "", "c": "  "})",
      R"({"a ": "4", "b": "1", "a": "1", " a": "3", "b": "5", "a": "2", "c": "6", "b": "7"})",
      R"({"esc": "q\"b\\s\u00e9\n", "k": "v"})",
      "{\"bad\": \"\xC0\x80\"}",
      "{\"bad\": \"\xED\xA0\x80\"}",
      "{\"bad\": \"\xF4\x90\x80\x80\"}",
      "{\"bad\": \"\xE4\xB8\"}",
      "{\"ok\": \"\xF0\x90\x80\x80\xEF\xBF\xBF\"}",
      "{\"ctl\": \"a\x01\"}",
      "{\"del\": \"a\x7F\"}",
      R"({"a": "1"} x)",
      R"({"a": "1",})",
      R"({"a": {"b": "c"}})",
      R"({"a": "1", "n": 2})",
      R"({"a b": "1"})",
      R"("text")",
      R"({"a": "1")",
      "",
  };
  for (const std::string& text : texts) {
    Prop fromText, fromJson;
    // The seeded entry lets the comparison also cover merging and, after a failure, the unchanged
    // map.
    fromText.Set("kept", "x");
    fromJson.Set("kept", "x");
    const std::string textErr = testing::Raised([&] { fromText.decode(std::string_view(text)); });
    const std::string jsonErr = testing::Raised([&] { fromJson.decode(json::parse(text)); });
    EXPECT_EQ(textErr, jsonErr) << text;
    EXPECT_EQ(fromText.values(), fromJson.values()) << text;
  }
}

TEST(Prop, Encode) {
  Prop p;
  p.Set(" b ", " x,  y ");
  p.Set("a", "1");
  p.Set("gone", " \t ");
  // In " x,  y " the comma follows x directly, so just the run after it becomes a blank. "gone" is
  // dropped because its value normalises to empty.
  EXPECT_EQ(json(p).dump(), R"({"a":"1","b":"x\uFF0C y"})"_json.dump());

  // Set accepts any key; the failure comes with encoding.
  p.Set("bad key", "1");
  EXPECT_EQ(testing::Raised([&] { json(p).dump(); }), "key format error");
}

TEST(Getter, Converters) {
  getter i{PropType::kInt64, "disk_capacity"}, f{PropType::kFloat64, "alt"},
      b{PropType::kBool, "err_sd"}, s{PropType::kString, "name"};
  // `want` is a variant, so the comparison covers the type as well as the number: int64 0 and
  // double 0.0 differ. Rows with ok false expect the zero value of the getter's type.
  struct Case {
    const getter* g;
    const char* text;
    PropValue want;
    bool ok;
  } cases[] = {
      {&i, "42", int64_t{42}, true},
      {&i, "-0x10", int64_t{-16}, true},
      {&i, "0X1f", int64_t{31}, true},
      {&i, "0o17", int64_t{15}, true},
      {&i, "017", int64_t{15}, true},
      {&i, "0b101", int64_t{5}, true},
      {&i, "0", int64_t{0}, true},
      {&i, "+7", int64_t{7}, true},
      {&i, "9223372036854775807", INT64_MAX, true},
      {&i, "-9223372036854775808", INT64_MIN, true},
      {&i, "9223372036854775808", int64_t{0}, false},
      {&i, "08", int64_t{0}, false},
      {&i, "0x", int64_t{0}, false},
      {&i, "1.5", int64_t{0}, false},
      {&i, " 1", int64_t{0}, false},
      {&i, "", int64_t{0}, false},
      {&f, "1.5", 1.5, true},
      {&f, "+2", 2.0, true},
      {&f, "-1e3", -1000.0, true},
      {&f, "1e999", 0.0, false},
      {&f, "x", 0.0, false},
      {&b, "True", true, true},
      {&b, "t", true, true},
      {&b, "0", false, true},
      {&b, "FALSE", false, true},
      {&b, "yes", false, false},
      {&s, " as is ", std::string(" as is "), true},
  };
  for (const auto& c : cases) {
    auto [v, err] = c.g->exec(c.text);
    EXPECT_EQ(v, c.want) << c.g->name << " " << c.text;
    EXPECT_EQ(err == nullptr, c.ok) << c.g->name << " " << c.text;
  }
  // The message is made of the getter's name, its type name and the text as given.
  EXPECT_EQ(ErrorText(std::get<1>(i.exec("abc"))), "value of 'disk_capacity' (int64) is not abc");
  EXPECT_EQ(ErrorText(std::get<1>(b.exec("2"))), "value of 'err_sd' (bool) is not 2");
}

TEST(Trait, ReadsThroughTheADeviceTrait) {
  trait t = NetaDeviceTrait();
  t.prop.decode(std::string_view(
      R"({"diskCap": "0x10", "diskUsed": "lots", "altitude": "1200.5", "type": "camera",
          "err_sd": "1", "latitude": "30.1"})"));

  auto [cap, capErr] = t.value("diskCap");
  // The text "0x10" is read in base 16.
  EXPECT_EQ(cap, PropValue(int64_t{16}));
  EXPECT_EQ(capErr, nullptr);

  auto [used, usedErr] = t.value("diskUsed");
  EXPECT_EQ(used, PropValue(int64_t{0}));
  // The lookup uses the key diskUsed, while the message shows the getter name disk_used.
  EXPECT_EQ(ErrorText(usedErr), "value of 'disk_used' (int64) is not lots");

  // No getter, or a key the trait does not know: no value and no failure.
  for (const char* key : {"altitude", "latitude", "nonsense"}) {
    // altitude and latitude are present in the decoded properties, so the missing value is due to
    // the trait and not to the data.
    auto [v, err] = t.value(key);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(v)) << key;
    EXPECT_EQ(err, nullptr) << key;
  }

  // Missing: numbers read as zero with a failure, texts as empty without one.
  auto [power, powerErr] = t.value("power");
  EXPECT_EQ(power, PropValue(int64_t{0}));
  // The message ends in a blank because the missing text is empty.
  EXPECT_EQ(ErrorText(powerErr), "value of 'power' (int64) is not ");
  EXPECT_EQ(t.value("serial"), (std::tuple<PropValue, std::exception_ptr>{std::string(), nullptr}));

  EXPECT_EQ(t.valueAs<std::string>("type"), "camera");
  EXPECT_EQ(t.valueAs<bool>("err_sd"), true);
  // The text "lots" does not convert, and valueAs gives zero without reporting it.
  EXPECT_EQ(t.valueAs<int64_t>("diskUsed"), 0);
  // Here there is no getter, so the variant holds monostate and the result is a default int64.
  EXPECT_EQ(t.valueAs<int64_t>("altitude"), 0);
  // The value is a string, neither the type asked for nor monostate, which is the case valueAs
  // refuses.
  EXPECT_THROW(t.valueAs<int64_t>("type"), Error);

  // Copies share the definitions, not the properties.
  EXPECT_EQ(NetaDeviceTrait().prop.size(), 0u);
}

TEST(Trait, BuiltInDefinitions) {
  const auto& traits = Traits();
  ASSERT_EQ(traits.size(), 2u);
  EXPECT_EQ(traits[0].name, "NetaDeviceTrait");
  EXPECT_EQ(traits[0].help, "A网设备属性");
  EXPECT_EQ(traits[1].name, "NetbNodeTrait");
  EXPECT_EQ(traits[1].help, "B网节点属性");
  // The spec is compared with itself, so this checks the field names and, as ordered_json keeps
  // insertion order, their order.
  EXPECT_EQ(nlohmann::ordered_json(traits[1]).dump(),
            nlohmann::ordered_json(
                {{"name", "NetbNodeTrait"}, {"help", "B网节点属性"}, {"spec", traits[1].spec}})
                .dump());
  EXPECT_NE(traits[1].spec.find("- key: worktime_sum"), std::string::npos);

  struct Want {
    trait t;
    size_t keys, getters;
  } wants[] = {{NetaDeviceTrait(), 50, 31}, {NetbNodeTrait(), 36, 9}};
  for (const auto& w : wants) {
    size_t getters = 0;
    // has_value adds one for each key that can be read, so `getters` is at most the number of
    // keys.
    for (const auto& [key, g] : w.t.getters()) getters += g.has_value();
    EXPECT_EQ(w.t.getters().size(), w.keys);
    EXPECT_EQ(getters, w.getters);
  }

  // The reference outlives the temporary trait because the built-in table holds the same shared
  // definitions.
  const auto& a = NetaDeviceTrait().getters();
  struct Key {
    const char* key;
    PropType type;
    const char* getter;
    bool set;
  } keys[] = {
      {"diskCap", PropType::kInt64, "disk_capacity", false},
      {"err_sd", PropType::kBool, "err_sd", true},
      {"uploadChannel", PropType::kString, "upload_via", false},
      {"usersn", PropType::kString, "user_sn", true},
      {"lastNbRssi", PropType::kInt64, "nb_rssi", false},
  };
  for (const auto& k : keys) {
    const auto& g = a.at(k.key);
    ASSERT_TRUE(g.has_value()) << k.key;
    EXPECT_EQ(g->type, k.type) << k.key;
    EXPECT_EQ(g->name, k.getter) << k.key;
    EXPECT_EQ(g->set, k.set) << k.key;
  }
  EXPECT_FALSE(a.at("altitude").has_value());
  // The getter name need not equal the key: worktime_sum is read as work_time_sum.
  EXPECT_EQ(NetbNodeTrait().getters().at("worktime_sum")->name, "work_time_sum");
}

TEST(Trait, DefinitionChecks) {
  struct Case {
    std::string yaml, ref;
  } cases[] = {
      {"- key: power\n  type: int64\n- key: power\n", "key 'power' already defined"},
      {"- help: one\n- help: two\n", "trait help already defined"},
      {"- key: 9lives\n", "key must match '^[A-Za-z]\\w{0,31}$' (9lives)"},
      {"- key: has-dash\n", "key must match '^[A-Za-z]\\w{0,31}$' (has-dash)"},
      {"- key: a\n  type: int\n", "invalid property type 'int'"},
      {"- key: a\n  getter: Disk\n", "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (Disk)"},
      {"- key: a\n  getter: x\n", "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (x)"},
      {"- key: a\n  getter: ends_\n", "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (ends_)"},
      {"- key: a\n  gettr: b\n", "unknown field 'gettr' (line 2)"},
      {"key: a\n", "definitions must be a YAML list"},
      {"- just text\n", "definition entries must be maps (line 1)"},
  };
  for (const auto& c : cases) {
    trait t;
    auto err = t.init(c.yaml);
    // Must stop the test on null, since rethrow_exception requires a non-null pointer.
    ASSERT_NE(err, nullptr) << c.yaml;
    try {
      std::rethrow_exception(err);
    } catch (const TraitError& e) {
      EXPECT_STREQ(e.what(), "invalid trait definition");
      EXPECT_EQ(e.ref, c.ref);
      // The whole definition comes back, not just the entry at fault.
      EXPECT_EQ(e.src, c.yaml);
      EXPECT_EQ(nlohmann::ordered_json(e).dump(),
                nlohmann::ordered_json(
                    {{"err", "invalid trait definition"}, {"ref", c.ref}, {"src", c.yaml}})
                    .dump());
    }
    EXPECT_TRUE(t.getters().empty()) << c.yaml;  // a failed set-up leaves the trait unset
  }

  // Malformed YAML and values of the wrong type are rejected the same way.
  for (std::string yaml : {"- key: [a\n", "- key: a\n  setter: maybe\n"}) {
    trait t;
    auto err = t.init(yaml);
    EXPECT_EQ(ErrorText(err), "invalid trait definition") << yaml;
    try {
      std::rethrow_exception(err);
    } catch (const TraitError& e) {
      // The detail is the YAML library's own text, so the check looks for its name rather than the
      // full wording.
      EXPECT_NE(e.ref.find("yaml-cpp"), std::string::npos) << e.ref;
    }
  }
}

TEST(Trait, InitOnce) {
  trait t;
  ASSERT_EQ(t.init("- help: first\n- key: a\n  type: bool\n  getter: aa\n  setter: yes\n"),
            nullptr);
  EXPECT_EQ(t.help(), "first");
  // The second call reports success but changes nothing: the help stays "first" and key b is not
  // added.
  EXPECT_EQ(t.init("- help: second\n- key: b\n"), nullptr);
  EXPECT_EQ(t.help(), "first");
  EXPECT_EQ(t.getters().size(), 1u);
  EXPECT_TRUE(t.getters().at("a")->set);

  trait empty;
  // An empty document is a valid definition without help or keys.
  EXPECT_EQ(empty.init(""), nullptr);
  EXPECT_EQ(empty.help(), "");
}

}  // namespace
}  // namespace orvo::collection
