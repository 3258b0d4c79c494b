// The readers of stored properties text against the same readers of the parsed JSON: a table
// of the forms the collectors write and of the forms that take the parser's path, then every
// input of the properties' fuzz corpora.

#include "model/props_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/failure.h"

namespace orvo::model {
namespace {

using nlohmann::json;

std::string errorText(const std::exception_ptr& e) { return e ? ErrorText(e) : "none"; }

void expectSame(const DailyReading& a, const DailyReading& b) {
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(errorText(a.error), errorText(b.error));
  EXPECT_EQ(a.text, b.text);
}

// Both readers of `text` agree, field for field.
void expectAsParsed(std::string_view text) {
  SCOPED_TRACE(std::string(text));
  const json j = [&] {
    json p = json::parse(text, nullptr, false);
    return p.is_discarded() ? json() : p;
  }();
  const std::optional<HeartbeatReadings> got = ReadHeartbeatText(text);
  ASSERT_EQ(got.has_value(), j.is_object() && !j.empty());
  if (got) {
    const HeartbeatReadings want = ReadHeartbeat(j);
    EXPECT_EQ(got->serial, want.serial);
    EXPECT_EQ(got->upload_via, want.upload_via);
    expectSame(got->voltage, want.voltage);
    expectSame(got->power, want.power);
    EXPECT_EQ(got->photo_num, want.photo_num);
    EXPECT_EQ(got->video_num, want.video_num);
    EXPECT_EQ(got->disk_cap, want.disk_cap);
    EXPECT_EQ(got->disk_used, want.disk_used);
    EXPECT_EQ(got->free_disk, want.free_disk);
    EXPECT_EQ(got->queue_len, want.queue_len);
    EXPECT_EQ(got->err_sd, want.err_sd);
    EXPECT_EQ(got->up24, want.up24);
  }
  auto record = [&](auto h) {
    const bool read = ReadPropsText(text, h);
    decltype(h) want;
    bool wantRead = true;
    try {
      from_json(json::parse(text), want);
    } catch (const std::exception&) {
      wantRead = false;
    }
    EXPECT_EQ(read, wantRead);
    if (!read || !wantRead) return;
    nlohmann::ordered_json a, b;
    to_json(a, h);
    to_json(b, want);
    EXPECT_EQ(a.dump(), b.dump());
  };
  record(a1Heartbeats{});
  record(a2Heartbeats{});
}

std::string written(const auto& h) {
  nlohmann::ordered_json j;
  to_json(j, h);
  return j.dump();
}

TEST(PropsText, ReadsAsTheParserDoes) {
  Daily day;
  day.Add(1714500000, 81.5f);
  day.Add(1714530000, 79.25f);
  a2Heartbeats a2;
  a2.upload_via = "wb";
  a2.serial = "SN-1";
  a2.power = day;
  a2.photo_num = 120;
  a2.video_num = 7;
  a2.up24_photo = 3;
  a2.up24_video = 1;
  a2.disk_cap = 31000000;
  a2.disk_used = 29000000;
  a2.queue_len = 25;
  a1Heartbeats a1;
  a1.voltage = day;
  a1.photo_num = 9;
  const std::string a2Text = written(a2), a1Text = written(a1);
  for (const std::string& text : std::vector<std::string>{
           a2Text, a1Text,
           // Numbers as other writers give them: fractions, exponents, negatives, out of range.
           R"({"photo_num":1.5e3,"video_num":-0,"disk_cap":-12,"free_disk":3999.9})",
           R"({"photo_num":18446744073709551615,"video_num":18446744073709551616})",
           R"({"photo_num":-9223372036854775809,"queue_len":9.3e18,"nb_snr":-9.3e18})",
           R"({"photo_num":1e400})", R"({"photo_num":1e-400})", R"({"photo_num":01})",
           R"({"photo_num":1.})", R"({"photo_num":-})", R"({"photo_num":1E+2,"up24_x":2e0})",
           // Other types than written: each reader's rule for them.
           R"({"power":5,"voltage":null})", R"({"power":"short"})", R"({"serial":7})",
           R"({"err_sd":true,"photo_num":true,"up24_log":"3","up24_iot":null})", R"({"err_sd":1})",
           R"({"upload_via":false})",
           // Keys: repeated, unknown, out of order, none; up24 keys sorted.
           R"({"photo_num":1,"photo_num":2})", R"({"up24_b":1,"up24_a":2,"up24_b":3})",
           R"({"up24_video":1,"up24_photo":2,"zz":{},"nb_noise":-3})", R"({"other":1})", "{}",
           " { } ", R"( {"a" : 1 , "b":[1]} )",
           // Strings the parser reads for us, and text that is no object.
           R"({"serial":"a\"b"})", "{\"serial\":\"\xc3\xa9\"}", "{\"serial\":\"\x7f\"}",
           "{\"serial\":\"a\tb\"}", "\xef\xbb\xbf{\"photo_num\":1}", "[]", "null", "5",
           std::string(), "{", R"({"a":1,})", R"({"a":1} x)", R"({"a":tru})", R"({"a" 1})"}) {
    expectAsParsed(text);
  }
}

TEST(PropsText, EveryCorpusInputReadsAsParsed) {
  size_t inputs = 0;
  for (const char* corpus : {"heartbeat", "daily"}) {
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(ORVO_FUZZ_CORPUS) / corpus)) {
      std::ifstream in(e.path(), std::ios::binary);
      expectAsParsed(std::string(std::istreambuf_iterator<char>(in), {}));
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 10u);
}

}  // namespace
}  // namespace orvo::model
