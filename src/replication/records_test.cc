// Wire records: what peers send must be read as they mean it, and what we send must be
// written as they expect it.

#include "replication/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/failure.h"

namespace orvo::replication {
namespace {

using ::testing::HasSubstr;

TEST(Records, HeartbeatWrittenInWireOrderWithWholeNumbers) {
  heartbeat h;
  h.Props = Json::parse(R"({"power":"AAAA","photo_num":5.0,"ratio":0.1,"nested":{"n":7.0}})");
  h.Gateway = "gw";
  h.Network = "A:nnr.5001";
  h.UserSn = "SN1";
  h.Type = "camera";
  h.Date = "20240501";
  h.SkavID = 9007199254740993;  // beyond a double's exact range
  h.Parent = -2;
  h.Updated = 1714521600123;
  h.Gen = 2;
  EXPECT_EQ(EncodeBody(std::vector<heartbeat>{h}),
            R"([{"props":{"power":"AAAA","photo_num":5,"ratio":0.1,"nested":{"n":7}},)"
            R"("gateway":"gw","network":"A:nnr.5001","user_sn":"SN1","type":"camera",)"
            R"("date":"20240501","skavid":9007199254740993,"parent":-2,"update":1714521600123,)"
            R"("gen":2}])"
            "\n");
  EXPECT_EQ(h.Properties(), R"({"power":"AAAA","photo_num":5.0,"ratio":0.1,"nested":{"n":7.0}})");
  EXPECT_EQ(EncodeBody(std::vector<heartbeat>{}), "null\n");
  EXPECT_EQ(EncodeBody(std::vector<netInfo>{{"A:1", "T", 5}}),
            "[{\"name\":\"A:1\",\"title\":\"T\",\"updated\":5}]\n");
  EXPECT_EQ(EncodeBody(std::vector<orvoParam>{{"size.photo", "12.5", 7}}),
            "[{\"name\":\"size.photo\",\"value\":\"12.5\",\"updated\":7}]\n");
}

TEST(Records, ReadersMatchKeysWithoutCaseAndIgnoreUnknownOnes) {
  auto list = DecodeBody<heartbeat>(
      R"([{"PROPS":{"a":1.0,"b":[2.5]},"Gateway":"g","NETWORK":"n","User_SN":"u","Type":"station",)"
      R"("date":"20240102","SkavId":12,"parent":null,"UPDATE":99,"gen":1,"extra":{"x":1}}] trailing)");
  ASSERT_EQ(list.size(), 1u);
  const heartbeat& h = list[0];
  EXPECT_EQ(h.Props.dump(), R"({"a":1,"b":[2.5]})");
  EXPECT_EQ(h.Gateway, "g");
  EXPECT_EQ(h.Network, "n");
  EXPECT_EQ(h.UserSn, "u");
  EXPECT_EQ(h.Type, "station");
  EXPECT_EQ(h.Date, "20240102");
  EXPECT_EQ(h.SkavID, 12);
  EXPECT_EQ(h.Parent, 0);
  EXPECT_EQ(h.Updated, 99);
  EXPECT_EQ(h.Gen, 1);

  auto nets = DecodeBody<netInfo>(R"([{"NAME":"A:1","Title":"t","updated":3,"alias":"x"}])");
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].Name, "A:1");
  EXPECT_EQ(nets[0].Title, "t");
  EXPECT_EQ(nets[0].Updated, 3);
  EXPECT_TRUE(DecodeBody<orvoParam>("null").empty());
  EXPECT_TRUE(DecodeBody<orvoParam>(" []\n").empty());
}

TEST(Records, MalformedBatchesAreRefusedWhole) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "invalid JSON body"},
      {"<html><body>502 Bad Gateway</body></html>", "invalid JSON body"},
      {R"({"skavid":1})", "cannot read a JSON object as a list"},
      {R"([{"skavid":1}, 5])", "record 1: heartbeat: cannot read a JSON number"},
      {R"([null])", "record 0"},
      {R"([{"skavid":"12"}])", "field \"skavid\""},
      {R"([{"update":1.5}])", "field \"update\""},
      {R"([{"skavid":18446744073709551615}])", "out of range"},
      {R"([{"gen":256}])", "field \"gen\": number 256 out of range"},
      {R"([{"gen":-1}])", "out of range"},
      {R"([{"date":20240101}])", "field \"date\""},
      {R"([{"props":"x"}])", "field \"props\""},
      {R"([{"props":[1]}])", "field \"props\""},
  };
  for (const Case& c : cases) {
    try {
      DecodeBody<heartbeat>(c.body);
      ADD_FAILURE() << c.body << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.body;
    }
  }
  // Nesting that would cost a parser its stack or a tree many times the body's size.
  const std::string deep =
      "[{\"props\":{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}}]";
  EXPECT_THAT([&] { DecodeBody<heartbeat>(deep); },
              ::testing::ThrowsMessage<Error>(HasSubstr("nested deeper than 64")));
  EXPECT_THROW(DecodeBody<netInfo>(R"([{"name":"A","updated":"1234567890"}])"), Error);
  EXPECT_THROW(DecodeBody<orvoParam>(R"([{"value":1}])"), Error);
}

}  // namespace
}  // namespace orvo::replication
