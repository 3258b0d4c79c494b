/*
 * Pins down message formatting, language choice and the exact bytes of replies. Printers are tried
 * alone first; the reply tests then emit into a fresh ResponseWriter and compare what it holds,
 * and the last one goes the other way through Parse and Num.
 */
#include "endpoint/reply.h"

#include <gtest/gtest.h>

#include "core/failure.h"
#include "endpoint/message.h"

namespace orvo::endpoint {
namespace {

TEST(PrinterTest, FormatsWithGroupingIndexesAndCatalog) {
  const Printer& en = EnglishPrinter();
  const Printer& zh = PrinterFor("zh-Hans");
  struct Case {
    const Printer& p;
    std::string format, want;
    std::vector<FmtArg> args;
  };
  // Too many or too few arguments leave a marker in the text and do not raise. A width turns
  // grouping off: 1000 under %5d gives " 1000", not 1,000. A format the Chinese catalog lacks
  // stays English, yet its number is grouped.
  const Case cases[] = {
      {en,
       "%d and %v",
       "10,000 and -1,234,567",
       {MakeFmtArg(10000), MakeFmtArg(int64_t{-1234567})}},
      {en, "%[2]d before %[1]s", "999 before x", {MakeFmtArg("x"), MakeFmtArg(999)}},
      {en,
       "%T %x %5d%%",
       "int64 ff  1000%",
       {MakeFmtArg(int64_t{1}), MakeFmtArg(255), MakeFmtArg(1000)}},
      {en, "%d", "18,446,744,073,709,551,615", {MakeFmtArg(UINT64_MAX)}},
      {en, "%s", "a%!(EXTRA int=2)", {MakeFmtArg("a"), MakeFmtArg(2)}},
      {en, "%s %s", "a %!s(MISSING)", {MakeFmtArg("a")}},
      {en, "100% sure", "100% sure", {}},
      {zh, "missing required argument '%s'", "缺少必须参数'id'", {MakeFmtArg("id")}},
      {zh,
       "value (%[2]v) greater than max (%[3]v) (arg: %[1]s)",
       "参数'n'的值（10,001）太大，不能超过10,000",
       {MakeFmtArg("n"), MakeFmtArg(10001), MakeFmtArg(10000)}},
      {zh, "not in the catalog %d", "not in the catalog 12,345", {MakeFmtArg(12345)}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.p.Format(c.format, c.args), c.want) << c.format;
  // A text is looked up even without arguments, so fixed messages are translated too.
  EXPECT_EQ(zh.Format(kFailureMessage, {}), "请求因技术问题失败。请稍后再试或联系支持。");
}

TEST(PrinterTest, MatchesAcceptLanguage) {
  // "fr,zh;q=0.5" gives Chinese because fr, though preferred, is not registered. "zh-TW" falls
  // back to English and is not served Simplified Chinese.
  const std::pair<std::string, std::string> cases[] = {
      {"zh-CN,zh;q=0.9", "zh-Hans"}, {"zh", "zh-Hans"}, {"zh-Hans-CN", "zh-Hans"},
      {"fr,zh;q=0.5", "zh-Hans"},    {"fr", "en"},      {"", "en"},
      {"en-US,zh;q=0.1", "en"},      {"zh-TW", "en"},   {";;;,=", "en"},
  };
  for (const auto& [header, tag] : cases) EXPECT_EQ(MatchLanguage(header).tag(), tag) << header;
}

TEST(ReplyTest, EnvelopeForm) {
  http::ResponseWriter w;
  // "b" is set before "a" and must come out first; a key-sorting JSON type would break this.
  Reply::OK(Json::array({Json{{"b", 1}, {"a", "x"}}, Json::object()})).Emit(w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body(),
            "{\n    \"code\": 200,\n    \"data\": [\n        {\n            \"b\": 1,\n"
            "            \"a\": \"x\"\n        },\n        {}\n    ]\n}\n");

  http::ResponseWriter w404;
  Reply r = Reply::Msg(404, "not found");
  r.Emit(w404);
  EXPECT_EQ(w404.status(), 404);
  EXPECT_EQ(w404.body(), "{\n    \"code\": 404,\n    \"mesg\": \"not found\"\n}\n");
  EXPECT_EQ(r.Error(), "HTTP/404 not found");
  EXPECT_EQ(Reply(404).Error(), "HTTP/404 Not Found");
  // An empty string is a payload and stays; only an absent one drops "data".
  EXPECT_EQ(Reply(200).WithData("").ToJson().dump(), R"({"code":200,"data":""})");
  // A message is only formatted with arguments, so a percent sign in a text survives.
  EXPECT_EQ(Reply::Msg(500, "100%d done").Mesg(), "100%d done");
  // The same format and argument give 12345 without a printer and 12,345 with one.
  EXPECT_EQ(Reply::Msg(500, "设备'%d'不存在", 12345).Mesg(), "设备'12345'不存在");
  Reply grouped = Reply::Msg(404, "设备'%d'不存在", 12345);
  grouped.SetPrinter(&PrinterFor("zh-Hans"));
  EXPECT_EQ(grouped.Mesg(), "设备'12,345'不存在");
}

// The written envelope is the envelope's JSON text, whatever the payload holds: nesting,
// empty containers, line breaks and quotes inside strings, bytes that are not UTF-8.
TEST(ReplyTest, WrittenEnvelopeIsItsJsonText) {
  // Each case is written by Emit and, separately, through the tree of ToJson. For OKText that tree
  // is parsed from the text, so the indentation given here must equal that of dump(4) one level
  // deep.
  const Reply cases[] = {
      Reply(204),
      Reply::OK("V1.2"),
      Reply::OK(Json::object()),
      Reply::OK(Json::parse(R"({"a": [], "b": {"c": [1, 2.5, null, {"d": {}}]}, "e": true})")),
      Reply::OK("line\nbreak \"quoted\" \xff\xfe tail"),
      Reply::OK(Json::array({"x\n", Json::array({Json::array()})})).WithMesg("两行\n\"文字\""),
      Reply::Msg(400, "bad \xc3 byte"),
      Reply::OKText("{\n        \"a\": [\n            1,\n            \"x\"\n        ]\n    }")
          .WithMesg("written as text"),
  };
  for (const Reply& r : cases) {
    http::ResponseWriter w;
    r.Emit(w);
    // The `replace` handler is needed here: by default dump throws on bytes such as \xff.
    EXPECT_EQ(w.body(), r.ToJson().dump(4, ' ', false, Json::error_handler_t::replace) + "\n");
  }
}

TEST(ReplyTest, RawForm) {
  http::ResponseWriter w;
  Reply r(404);
  r.Raw = true;
  // The \xff makes the message invalid UTF-8, so the header carries Base64: ten bytes become 16
  // characters. The body repeats it because the code is at least 400 and `RawBody` is empty.
  r.WithMesg("bad \xff byte");
  r.Emit(w);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header().Get("X-Qiv-Mesg"), "YmFkIP8gYnl0ZQ==");
  EXPECT_EQ(w.body(), "YmFkIP8gYnl0ZQ==");
  // ToJson keeps the message's own bytes; Base64 belongs to the written form.
  Json j = r.ToJson();
  EXPECT_EQ(j, (Json{{"code", 404}, {"raw", true}, {"mesg", "bad \xff byte"}}));

  http::ResponseWriter ok;
  Reply bytes(200);
  bytes.Raw = true;
  // The length is passed because the leading zero byte would end a plain C string at once.
  bytes.RawBody = std::string("\x00\x01", 2);
  bytes.Emit(ok);
  EXPECT_EQ(ok.Header().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(ok.body(), std::string("\x00\x01", 2));
}

TEST(ReplyTest, ReadsPeerReplies) {
  Reply r = Reply::Parse(R"({"code": 200.0, "data": "5", "mesg": 7})");
  EXPECT_EQ(r.Code, 200);
  EXPECT_EQ(r.Data, Json("5"));
  EXPECT_EQ(r.Mesg(), "");
  r = Reply::Parse(R"({"Code": 201, "DATA": [1], "Mesg": "made"})");
  EXPECT_EQ(r.Code, 201);
  EXPECT_EQ(r.Data, Json::array({1}));
  EXPECT_EQ(r.Mesg(), "made");
  EXPECT_FALSE(Reply::Parse(R"({"code": 204})").Data.has_value());

  // A quoted "200" is refused just like a missing code; text is not converted.
  for (std::string bad : {R"({"data": 1})", R"({"code": "200"})", R"({"code": null})"}) {
    try {
      Reply::Parse(bad);
      FAIL() << bad;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "reply.Unmarshal: code missing or invalid");
    }
  }
  // Broken JSON and a well-formed array fail at different steps of Parse, but both as Error.
  EXPECT_THROW(Reply::Parse("{\"code\": 2"), Error);
  EXPECT_THROW(Reply::Parse("[1]"), Error);

  // Dropped towards zero; rounding down would give -4.
  EXPECT_EQ(Num(Json(-3.9)), -3);
  EXPECT_EQ(Num(Json(uint64_t{7})), 7);
  try {
    Num(Json("7"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Num: cannot cast 'string' into 'int64'");
  }
}

}  // namespace
}  // namespace orvo::endpoint
