/*
 * Pins down how a device is evaluated from its row and properties, and how the result is compared
 * and written. Most cases build a device with `make`, put readings into a properties object and
 * run `evaluated`, which derives errors first and alerts from them. All times are counted back
 * from one fixed moment, so limits can be tested to the millisecond. The later tests cover new
 * errors between two days, the tree and text forms of the JSON, which must agree byte for byte,
 * and the `Set` type.
 */
#include "status/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <limits>

#include "model/daily.h"
#include "status/file_sizes.h"

namespace orvo::status {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using Codes = std::set<std::string>;

// A fixed "now" so that boundaries are exact.
const Clock::time_point kNow = Clock::time_point(1714539845123ms);

// The row is dated one hour before `kNow`, well inside the contact limit, so tests that don't move
// `Updated` get level 0 and no "lost_contact" among their expected codes.
device make(std::string category, int gen = 2, std::string type = "") {
  device d;
  d.Category = category;
  d.Type = type.empty() ? category : type;
  d.Gen = static_cast<uint8_t>(gen);
  d.Updated = model::TimeMs(std::chrono::floor<std::chrono::milliseconds>(kNow - 1h));
  return d;
}

// The base64 form of a `Daily` whose close value is `v`.
std::string daily(float v) {
  model::Daily d;
  // The earlier sample is 3 higher, so reading the first or the highest value instead of the last
  // would show: 19.5 would come out as 23, not 20.
  d.Add(1714539845 - 60, v + 3);
  d.Add(1714539845, v);
  return d.Base64();
}

// The order matters: setAlerts works from the codes that setProps leaves in `Errors`. With null
// `sizes` the upload bytes are expected to be 0.
device evaluated(device d, const json& props, const FileSizes* sizes = nullptr) {
  setProps(d, props, kNow, sizes);
  setAlerts(d);
  return d;
}

// Both limits belong to the lower level: exactly 40h is still 0 and 1ms more is 1; exactly 50h is
// still 1 and 1s more is 2, which also brings "lost_contact". A row dated 5s in the future counts
// as in contact.
TEST(SetProps, ContactLevelAtItsBoundaries) {
  struct Case {
    Clock::duration ago;
    uint8_t level;
    bool lost;
  } cases[] = {
      {40h, 0, false},     {40h + 1ms, 1, false}, {50h, 1, false},
      {50h + 1s, 2, true}, {-5s, 0, false},       {0s, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(elapsed(kNow - c.ago, kNow));
    device d = make("camera");
    d.Updated = model::TimeMs(
        std::chrono::duration_cast<std::chrono::milliseconds>((kNow - c.ago).time_since_epoch()));
    // Codes that would raise alerts when the device is in contact.
    d = evaluated(d, {{"power", daily(5)}, {"upload_via", "nb"}});
    EXPECT_EQ(d.Level, c.level);
    EXPECT_EQ(d.Errors.contains("lost_contact"), c.lost);
    EXPECT_TRUE(d.Errors.contains("low_battery"));
    // Losing contact suppresses the alerts but not the codes: "low_battery" stays in `Errors` in
    // each case, while `Alerts` is empty just when contact is lost.
    EXPECT_EQ(d.Alerts.empty(), c.lost);
  }
}

// Power is rounded before it is reported, and 0 raises nothing. Low storage needs less than a
// tenth free: of 1000, 900 used leaves 100 and passes, 901 leaves 99 and raises the code. A bad SD
// card reports both disk figures as 0, so a full card adds no second code. A capacity of 0 raises
// nothing either, though the used figure is kept.
TEST(SetProps, CameraReadings) {
  struct Case {
    const char* name;
    json props;
    Codes codes;
    int power;
    double cap, used;
  } cases[] = {
      {"power 0 is no low battery", {{"power", daily(0)}}, {}, 0, 0, 0},
      {"power 1", {{"power", daily(1)}}, {"low_battery"}, 1, 0, 0},
      {"power 19.4 rounds to 19", {{"power", daily(19.4f)}}, {"low_battery"}, 19, 0, 0},
      {"power 19.5 rounds to 20", {{"power", daily(19.5f)}}, {}, 20, 0, 0},
      {"unreadable power", {{"power", 17}}, {}, 0, 0, 0},
      {"bad SD with a full card",
       {{"power", daily(80)}, {"err_sd", true}, {"disk_cap", 1000}, {"disk_used", 1000}},
       {"bad_sd"},
       80,
       0,
       0},
      {"err_sd false",
       {{"err_sd", false}, {"disk_cap", 1000}, {"disk_used", 500}},
       {},
       0,
       1000,
       500},
      {"exactly 10% free", {{"disk_cap", 1000}, {"disk_used", 900}}, {}, 0, 1000, 900},
      {"9.9% free", {{"disk_cap", 1000}, {"disk_used", 901}}, {"low_storage"}, 0, 1000, 901},
      {"disk cap 0", {{"disk_cap", 0}, {"disk_used", 50}}, {}, 0, 0, 50},
      {"narrow band", {{"upload_via", "nb"}}, {"nb_xfer"}, 0, 0, 0},
      {"several codes",
       {{"power", daily(3)}, {"upload_via", "nb"}, {"disk_cap", 100}, {"disk_used", 95}},
       {"low_battery", "nb_xfer", "low_storage"},
       3,
       100,
       95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device d = evaluated(make("camera"), c.props);
    EXPECT_EQ(d.Errors, c.codes);
    EXPECT_EQ(d.Power, c.power);
    EXPECT_EQ(d.DiskCap, c.cap);
    EXPECT_EQ(d.DiskUsed, c.used);
    EXPECT_EQ(d.Level, 0);
  }
}

// The two limits face opposite ways: free disk raises "low_storage" below 4000, so 4000 itself
// passes, while the queue raises "long_queue" from 20 on. Numbers stored as strings are ignored,
// not parsed: "12" would otherwise mean low storage and "99" a long queue.
TEST(SetProps, StationReadings) {
  struct Case {
    const char* name;
    json props;
    Codes codes;
    int voltage;
  } cases[] = {
      {"free disk 3999.9", {{"voltage", daily(12.5f)}, {"free_disk", 3999.9}}, {"low_storage"}, 13},
      {"free disk 4000", {{"voltage", daily(12.4f)}, {"free_disk", 4000}}, {}, 12},
      {"queue 19.9", {{"queue_len", 19.9}}, {}, 0},
      {"queue 20", {{"queue_len", 20}}, {"long_queue"}, 0},
      {"values of another type count as absent", {{"free_disk", "12"}, {"queue_len", "99"}}, {}, 0},
      {"camera readings are not read",
       {{"power", daily(3)}, {"upload_via", "nb"}, {"err_sd", true}, {"voltage", daily(11)}},
       {},
       11},
      // Rows from peers may hold any float: beyond int's range it is clamped, NaN reads 0.
      {"voltage beyond int", {{"voltage", daily(3e38f)}}, {}, INT_MAX},
      {"voltage below int",
       {{"voltage", daily(-std::numeric_limits<float>::infinity())}},
       {},
       INT_MIN},
      {"voltage NaN", {{"voltage", daily(std::numeric_limits<float>::quiet_NaN())}}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device d = evaluated(make("station"), c.props);
    EXPECT_EQ(d.Errors, c.codes);
    EXPECT_EQ(d.Voltage, c.voltage);
    // Holds for the case with camera properties too: a station leaves power, channel and upload
    // items at their defaults even when the properties carry them.
    EXPECT_EQ(d.Power, 0);
    EXPECT_EQ(d.Uploads.Chan, "");
    EXPECT_FALSE(d.Uploads.Items);
  }
}

// Null and an empty object must behave alike. The old code and alert are planted to show that
// setProps discards what the device held before, rather than adding to it.
TEST(SetProps, WithoutPropertiesOnlyContactIsEvaluated) {
  for (const json& none : {json(), json::object()}) {
    device d = make("camera", 1);
    // Comes on top of the hour from `make`: 61h in all, hence "2d 13h 0m" below and a lost
    // contact.
    d.Updated -= 60h;
    d.Errors = {"low_battery"};
    d.Alerts = {{"x", 1}};
    setProps(d, none, kNow);
    EXPECT_EQ(d.Errors, Codes{"lost_contact"});
    EXPECT_THAT(d.Alerts, IsEmpty());
    EXPECT_EQ(d.Icon, "bi-camera2");
    EXPECT_EQ(d.LastHB, "2d 13h 0m");
    EXPECT_EQ(d.Uploads.Chan, "");
  }
}

TEST(SetProps, UploadsAndChannel) {
  const json props = {{"up24_photo", 3},   {"up24_video", 2.5}, {"up24_iot", 0},
                      {"up24_other", "x"}, {"photo_num", 12},   {"video_num", 4},
                      {"upload_via", "wb"}};
  auto items = [](const device& d) {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    // Dereferences the optional without a check, so callers must know that items exist; the ASSERT
    // below ends the test first if they don't. The map sorts by type, so the order of the items is
    // not tested.
    for (const auto& i : *d.Uploads.Items) out[i.Type] = {i.Count, i.Bytes};
    return out;
  };

  device d = evaluated(make("camera"), props);  // before the first refresh
  ASSERT_TRUE(d.Uploads.Items);
  // A counter that is not a number still yields an item, with count 0, and 2.5 videos count as 2,
  // so the total is 3 + 2 = 5.
  EXPECT_THAT(items(d), ElementsAre(Pair("iot", Pair(0, 0)), Pair("other", Pair(0, 0)),
                                    Pair("photo", Pair(3, 0)), Pair("video", Pair(2, 0))));
  EXPECT_EQ(d.Uploads.Count, 5);
  EXPECT_EQ(d.Uploads.Bytes, 0);
  EXPECT_EQ(d.Uploads.Chan, "wb");
  EXPECT_EQ(d.Shoots.Photo, 12);
  EXPECT_EQ(d.Shoots.Video, 4);

  const FileSizes sizes{{{"photo", 1000.5}, {"video", 3000}, {"thumbnail", 9}}, 1};
  d = evaluated(make("camera"), props, &sizes);
  // Bytes come from the counter before its fraction is dropped: 2.5 × 3000 = 7500, not 2 × 3000.
  // Photos give 3 × 1000.5 = 3001.5, cut to 3001. The "thumbnail" average has no counter and adds
  // nothing.
  EXPECT_THAT(items(d), ElementsAre(Pair("iot", Pair(0, 0)), Pair("other", Pair(0, 0)),
                                    Pair("photo", Pair(3, 3001)), Pair("video", Pair(2, 7500))));
  EXPECT_EQ(d.Uploads.Bytes, 10501);

  // The channel is matched exactly: with a leading space it is "unknown" and raises no "nb_xfer".
  d = evaluated(make("camera"), {{"upload_via", " nb"}});
  EXPECT_EQ(d.Uploads.Chan, "unknown");
  EXPECT_FALSE(d.Uploads.Items) << "no counters: null";
  EXPECT_TRUE(d.Errors.empty());
}

// For a "pistation" the type decides and the generation is ignored; other stations and cameras
// need generation 1 or 2, or the icon is empty.
TEST(SetProps, Icons) {
  struct Case {
    std::string category, type;
    int gen;
    const char* icon;
  } cases[] = {
      {"station", "station", 1, "bi-robot"},
      {"station", "station", 2, "bi-router-fill"},
      {"station", "pistation", 1, "bi-android"},
      {"station", "pistation", 2, "bi-android"},
      {"station", "station", 3, ""},
      {"camera", "camera", 1, "bi-camera2"},
      {"camera", "camera", 2, "bi-camera"},
      {"camera", "camera", 0, ""},
      {"gateway", "gateway", 2, "bi-hdd"},
  };
  for (const Case& c : cases) {
    device d = evaluated(make(c.category, c.gen, c.type), {{"power", daily(3)}});
    EXPECT_EQ(d.Icon, c.icon) << c.category << "/" << c.type << "/" << c.gen;
    EXPECT_EQ(iconOf(c.category, c.type, c.gen), c.icon);
  }
  // A category other than camera or station has no readings evaluated, so values that would be a
  // low battery or low storage elsewhere raise nothing.
  device other = evaluated(make("gateway"), {{"power", daily(3)}, {"free_disk", 1}});
  EXPECT_TRUE(other.Errors.empty());
}

// Units are cut, never rounded: 59s and 999ms is still "59s". Zero parts below the largest unit
// are kept, as in "1d 0h 0m". Negative spans are cut toward zero, so 3min 7s ahead gives "-3m".
TEST(Elapsed, Texts) {
  struct Case {
    Clock::duration ago;
    const char* text;
  } cases[] = {
      {0s, "0s"},           {45s, "45s"},
      {59s + 999ms, "59s"}, {60s, "1m"},
      {59min + 59s, "59m"}, {1h, "1h 0m"},
      {23h, "23h 0m"},      {23h + 59min + 59s, "23h 59m"},
      {24h, "1d 0h 0m"},    {51h + 3min + 7s, "2d 3h 3m"},
      {-7s, "-7s"},         {-(3min + 7s), "-3m"},
  };
  for (const Case& c : cases) EXPECT_EQ(elapsed(kNow - c.ago, kNow), c.text);
}

TEST(SetAlerts, OrderAndLostContact) {
  device d = make("camera");
  d.Errors = {"long_queue", "low_storage", "bad_sd", "nb_xfer", "low_battery"};
  setAlerts(d);
  // The order is setAlerts' own, not that of the sorted code set: the "low_battery" alert, the one
  // with 2, comes first although "bad_sd" and "long_queue" sort before it.
  EXPECT_THAT(d.Alerts,
              ElementsAre(Pair("bi-clipboard2-x", 2), Pair("bi-1-circle", 1),
                          Pair("bi-3-circle", 1), Pair("bi-2-circle", 1), Pair("bi-4-circle", 1)));
  // Emptied by hand so that the check below shows that nothing is added once contact is lost,
  // whatever happens to earlier alerts.
  d.Alerts.clear();
  d.Errors.insert("lost_contact");
  setAlerts(d);
  EXPECT_THAT(d.Alerts, IsEmpty());
}

// Devices are paired by `SkavID`, the only ID set here. One is reported when it has a code it
// lacked the day before; losing a code doesn't count, nor does a new device without errors.
TEST(NewErrors, NewDevicesAndNewCodes) {
  auto dev = [](int64_t skavid, Codes codes) {
    device d;
    d.SkavID = skavid;
    d.Errors = std::move(codes);
    return d;
  };
  const devices yesterday = {dev(1, {"low_battery"}), dev(2, {}), dev(3, {"nb_xfer", "bad_sd"}),
                             dev(5, {"nb_xfer"})};
  const devices today = {
      dev(6, {"nb_xfer"}),                 // not there yesterday
      dev(1, {"low_battery"}),             // unchanged
      dev(2, {"low_battery"}),             // gained a code
      dev(3, {"nb_xfer"}),                 // lost a code only
      dev(4, {}),                          // no errors
      dev(5, {"nb_xfer", "lost_contact"})  // gained one
  };
  std::vector<int64_t> ids;
  for (const device& d : NewErrors(today, yesterday)) ids.push_back(d.SkavID);
  // Results keep today's order. Against an empty yesterday every device with a code is new, which
  // leaves out only 4 and gives five.
  EXPECT_THAT(ids, ElementsAre(6, 2, 5));
  EXPECT_THAT(NewErrors(today, {}), ::testing::SizeIs(5));
}

TEST(DeviceJson, KeysTypesAndOrder) {
  device d = make("camera");
  d.Updated = model::TimeMs(1714536245120ms);  // 2024-05-01 12:04:05.12 in Shanghai
  d.Network = "A:nnr.5001";
  d.UserSN = "CAM-7";
  d.Serial = "CM1";
  d.ID = 12;
  d.SkavID = 9000000000001;
  d.Parent = 77;
  setProps(d,
           {{"power", daily(15)},
            {"up24_photo", 2},
            {"disk_cap", 2e6},
            {"disk_used", 1.5e6},
            {"photo_num", 5.5}},
           kNow);
  setAlerts(d);
  // Set after setProps, which fills in the shoot counts itself; it checks that a negative whole
  // number is written without a fraction.
  d.Shoots.Video = -1;

  const std::string want =
      R"({"updated":"2024-05-01T12:04:05.12+08:00","errors":["low_battery"],"type":"camera",)"
      R"("network":"A:nnr.5001","usersn":"CAM-7","category":"camera","serial":"CM1",)"
      R"("icon":"bi-camera","last_hb":"1h 0m","date":"","alerts":[["bi-clipboard2-x",2]],)"
      R"("uploads":{"chan":"unknown","items":[{"type":"photo","count":2,"bytes":0}],"count":2,)"
      R"("bytes":0},"shoots":{"photo":5.5,"video":-1},"disk_cap":2000000,"disk_used":1500000,)"
      R"("voltage":0,"id":12,"power":15,"count":0,"parent":77,"skavid":9000000000001,)"
      R"("ignore":0,"in_use":false,"level":0,"gen":2})";
  // Needs the ordered type, since plain `json` sorts its keys; that is why the plain form below is
  // checked by a single value. The ID is beyond 32 bits to catch narrowing.
  EXPECT_EQ(nlohmann::ordered_json(d).dump(), want);

  // Never goes through setProps, so it shows the defaults: an empty channel, and null items rather
  // than [].
  device station = make("station", 1);
  station.Updated = model::TimeMs(0ms);
  station.Children = {d};
  station.Count = 1;
  const nlohmann::ordered_json j = station;
  EXPECT_EQ(j["updated"], "1970-01-01T08:00:00+08:00");
  EXPECT_EQ(j["errors"].dump(), "[]");
  EXPECT_EQ(j["alerts"].dump(), "[]");
  EXPECT_EQ(j["uploads"].dump(), R"({"chan":"","items":null,"count":0,"bytes":0})");
  ASSERT_EQ(j["children"].size(), 1u);
  EXPECT_EQ(j["children"][0].dump(), want) << "children in the same form";
  EXPECT_FALSE(j["children"][0].contains("children")) << "left out when empty";
  EXPECT_EQ(json(station)["children"][0]["skavid"], 9000000000001) << "plain json too";

  // Written straight as text, at the depth of a reply's payload: what dump(4) writes.
  d.UserSN = "别名 \"q\"\n";
  // nlohmann dumps NaN as null, so the text writer has to do the same.
  d.DiskUsed = std::numeric_limits<double>::quiet_NaN();
  d.Uploads.Items->push_back({"video", 0, 0});
  station.Children = {d, make("camera")};
  for (const device& each : {d, station}) {
    std::string text = "{\n    \"data\": ";
    // Starts at depth 1 because the opening brace and key are already in `text`; otherwise the
    // indentation would differ from that of dump(4).
    model::JsonText w(text, 1);
    nlohmann::adl_serializer<device>::write(w, each);
    text += "\n}";
    const nlohmann::ordered_json reply = {{"data", each}};
    EXPECT_EQ(text, reply.dump(4));
  }
}

TEST(SetType, TextAndJson) {
  Set<std::string> words = {"station", "camera"};
  words.Add("camera");
  EXPECT_EQ(words.Len(), 2u);
  EXPECT_TRUE(words.Has("station"));
  EXPECT_EQ(words.String(), "camera,station");
  EXPECT_EQ(json(words).dump(), R"(["camera","station"])");
  EXPECT_EQ(json(Set<int64_t>()).dump(), "[]");

  Set<int64_t> levels = {9};
  // Reading replaces the contents, so the 9 is gone, and the repeated 2 is kept once. Null empties
  // the set, while an object raises an `Error`.
  json::parse("[2,0,2]").get_to(levels);
  EXPECT_EQ(levels.String(), "0,2");
  json(nullptr).get_to(levels);
  EXPECT_EQ(levels.Len(), 0u);
  EXPECT_THROW(json::parse(R"({"a":1})").get_to(levels), Error);
}

}  // namespace
}  // namespace orvo::status
