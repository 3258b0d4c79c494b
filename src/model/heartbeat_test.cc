#include "model/heartbeat.h"

#include <gtest/gtest.h>

#include "core/failure.h"
#include "testing/support/raised.h"

namespace orvo::model {
namespace {

using nlohmann::json;

// A `Daily` whose close value is `v`.
Daily closing(float v) {
  Daily d;
  d.Add(1714539845 - 60, v + 3);
  d.Add(1714539845, v);
  return d;
}

TEST(Heartbeats, StoredFormKeepsKeyOrder) {
  const std::string empty(32, 'A');
  EXPECT_EQ(nlohmann::ordered_json(a1Heartbeats{}).dump(),
            R"({"video_num":0,"photo_num":0,"power":")" + empty +
                R"(","up24_photo":0,"up24_video":0,"voltage":")" + empty + R"("})");
  EXPECT_EQ(nlohmann::ordered_json(a2Heartbeats{}).dump(),
            R"({"upload_via":"","serial":"","voltage":")" + empty + R"(","power":")" + empty +
                R"(","up24_photo":0,"nb_noise":0,"nb_rssi":0,"video_num":0,"up24_thumbnail":0,)"
                R"("parent":0,"photo_num":0,"nb_snr":0,"wb_noise":0,"up24_video":0,"up24_iot":0,)"
                R"("up24_log":0,"disk_cap":0,"disk_used":0,"free_disk":0,"queue_len":0,)"
                R"("err_sd":false})");
}

TEST(Heartbeats, ReadingKeepsAbsentKeysAndRefusesOtherTypes) {
  a2Heartbeats h;
  h.serial = "CM1";
  h.queue_len = 7;
  json::parse(R"({"photo_num":12,"power":")" + closing(40).Base64() + R"(","other":1})").get_to(h);
  EXPECT_EQ(h.serial, "CM1");
  EXPECT_EQ(h.queue_len, 7);
  EXPECT_EQ(h.photo_num, 12);
  EXPECT_EQ(h.power.Close(0), 40);
  const a2Heartbeats back = json::parse(nlohmann::ordered_json(h).dump()).get<a2Heartbeats>();
  EXPECT_EQ(nlohmann::ordered_json(back), nlohmann::ordered_json(h));

  EXPECT_ANY_THROW(json::parse(R"({"photo_num":"12"})").get<a2Heartbeats>());
  EXPECT_ANY_THROW(json::parse(R"({"voltage":12})").get<a1Heartbeats>());
  // Counts written as floats: taken whole while they fit, refused beyond (never converted).
  EXPECT_EQ(json::parse(R"({"photo_num":12.0})").get<a1Heartbeats>().photo_num, 12);
  EXPECT_EQ(json::parse(R"({"photo_num":-9.2e18})").get<a2Heartbeats>().photo_num,
            int64_t{-9200000000000000000});
  for (const char* text : {R"({"photo_num":6666666666666666666666666})", R"({"video_num":9.3e18})",
                           R"({"nb_rssi":-1e300})"}) {
    EXPECT_NE(
        orvo::testing::Raised([&] { json::parse(text).get<a2Heartbeats>(); }).find("out of range"),
        std::string::npos)
        << text;
  }
}

TEST(ReadHeartbeat, StoredRowsOfBothGenerations) {
  a1Heartbeats a1;
  a1.photo_num = 9;
  a1.power = closing(55);
  const HeartbeatReadings r1 = ReadHeartbeat(json::parse(nlohmann::ordered_json(a1).dump()));
  EXPECT_EQ(r1.photo_num, 9);
  EXPECT_EQ(r1.power.value.Close(0), 55);
  EXPECT_EQ(r1.voltage.error, nullptr) << "an empty Daily reads";
  EXPECT_FALSE(r1.free_disk);
  EXPECT_EQ((std::vector<std::pair<std::string, double>>{{"photo", 0}, {"video", 0}}), r1.up24);

  a2Heartbeats a2;
  a2.serial = "ST1";
  a2.upload_via = "nb";
  a2.free_disk = 3999;
  a2.err_sd = true;
  a2.up24_log = 4;
  const HeartbeatReadings r2 = ReadHeartbeat(json::parse(nlohmann::ordered_json(a2).dump()));
  EXPECT_EQ(r2.serial, "ST1");
  EXPECT_EQ(r2.upload_via, "nb");
  EXPECT_EQ(r2.free_disk, 3999);
  EXPECT_EQ(r2.queue_len, 0);
  EXPECT_TRUE(r2.err_sd);
  EXPECT_EQ((std::vector<std::pair<std::string, double>>{
                {"iot", 0}, {"log", 4}, {"photo", 0}, {"thumbnail", 0}, {"video", 0}}),
            r2.up24);
}

TEST(ReadHeartbeat, OtherTypesCountAsAbsent) {
  struct Case {
    const char* props;
    const char* voltage_error;  // and the text kept for it
    const char* voltage_text;
  } cases[] = {
      {"null", "parseDaily: invalid type '<nil>'", "null"},
      {"[1,2]", "parseDaily: invalid type '<nil>'", "null"},
      {R"({"voltage":17,"serial":5,"upload_via":true,"photo_num":"3","free_disk":"1",)"
       R"("err_sd":1,"disk_cap":null,"up24_photo":"x","up24_video":2.5})",
       "parseDaily: invalid type 'float64'", "17"},
      {R"({"voltage":"AAAA","err_sd":"true","queue_len":[20]})", "parseDaily: unexpected EOF",
       "AAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props);
    const HeartbeatReadings r = ReadHeartbeat(json::parse(c.props));
    EXPECT_EQ(ErrorText(r.voltage.error), c.voltage_error);
    EXPECT_EQ(r.voltage.text, c.voltage_text);
    EXPECT_TRUE(r.voltage.value.Empty());
    EXPECT_EQ(r.serial, "");
    EXPECT_EQ(r.upload_via, "");
    EXPECT_EQ(r.photo_num, 0);
    EXPECT_EQ(r.disk_cap, 0);
    EXPECT_FALSE(r.free_disk);
    EXPECT_FALSE(r.queue_len);
    EXPECT_FALSE(r.err_sd);
  }
  const HeartbeatReadings r = ReadHeartbeat(json::parse(cases[2].props));
  EXPECT_EQ((std::vector<std::pair<std::string, double>>{{"photo", 0}, {"video", 2.5}}), r.up24);
}

}  // namespace
}  // namespace orvo::model
