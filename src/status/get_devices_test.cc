// getDevices on the private MariaDB, with the daily rows written by the second-generation
// collector from platform tables filled by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/localtime.h"
#include "status/file_sizes.h"
#include "status/ignore.h"
#include "status/load.h"
#include "storage/store.h"
#include "testing/collector/collect.h"
#include "testing/db/test_database.h"
#include "testing/platform/platform.h"

namespace orvo::status {
namespace {

using nlohmann::json;
using storage::Pool;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Codes = std::set<std::string>;

// Local noon `k` days back, in milliseconds.
int64_t noon(int k) {
  const int64_t today = LocalMidnight(NowMs() / 1000);
  return (LocalMidnight(today - k * 86400 + 43200) + 43200) * 1000;
}

class GetDevicesTest : public orvo::testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    today_ = std::max(NowMs() - 60000, LocalMidnight(NowMs() / 1000) * 1000 + 1);
    writePlatform();
    orvo::testing::CollectHeartbeats(pool());
    orvo::testing::CollectFileSizes(pool());
  }

  static void writePlatform() {
    orvo::testing::Platform::CreateTables(pool());
    storage::Exec(pool(), "INSERT INTO network (name,title) VALUES ('N1','一号'),('N2','二号')");
    const std::pair<int64_t, json> devices[] = {
        {100, {{"name", "ST-100"}, {"serial", "ST100"}, {"freeDisk", 3000}}},
        {101, {{"usersn", "C-101"}, {"serial", "CM101"}, {"err_sd", 0}}},
        {102, {{"usersn", "C-102"}, {"serial", "CM102"}, {"err_sd", 0}}},
        {103, {{"usersn", "C-103"}, {"serial", "CM103"}, {"err_sd", 0}}},
        {104, {{"usersn", "C-104"}, {"serial", "CM104"}, {"err_sd", 1}}},
        {200, {{"name", "PI-200"}, {"serial", "PI200"}, {"freeDisk", 9000}}},
        {201, {{"usersn", "C-201"}, {"err_sd", 0}}},  // no serial: never collected
    };
    for (const auto& [skavid, props] : devices) {
      storage::Exec(pool(), "INSERT INTO device (id,network,skavid,props) VALUES (?,?,?,?)", skavid,
                    skavid < 200 ? "N1" : "N2", skavid, props.dump());
    }
    auto station = [](const char* type, const char* voltage, const char* queue) {
      return json{{"type", type},      {"parent", "0"},         {"voltage", voltage},
                  {"queueLen", queue}, {"uploadChannel", "wb"}, {"online", "true"}};
    };
    auto camera = [](const char* power, const char* photos, const char* videos) {
      return json{{"type", "camera"},     {"parent", "100"},    {"power", power},
                  {"photoNum", photos},   {"videoNum", videos}, {"uploadChannel", "wb"},
                  {"diskCap", "1000000"}, {"diskUsed", "10"}};
    };
    const std::tuple<int64_t, json, int64_t> beats[] = {
        {101, camera("60", "50", "5"), noon(3)},
        {102, camera("70", "10", "1"), noon(2)},
        {102, camera("66", "30", "4"), noon(1)},
        {104, camera("40", "20", "1"), noon(1)},
        {100, station("station", "12800", "25"), today_},
        {103, camera("55", "7", "2"), today_},
        {104, camera("15", "26", "3"), today_},
        {200, station("pistation", "13100", "1"), today_},
        {201, camera("90", "1", "1"), today_},
    };
    for (const auto& [device, props, created] : beats) {
      storage::Exec(pool(), "INSERT INTO heartbeat (device_id,props,created) VALUES (?,?,?)",
                    device, props.dump(), created);
    }
    for (const auto& [type, size] : std::initializer_list<std::pair<const char*, int64_t>>{
             {"photo", 1000}, {"photo", 2000}, {"photo", 3000}, {"video", 10000}}) {
      storage::Exec(pool(), "INSERT INTO recvlog (props,received,size) VALUES (?,?,?)",
                    json{{"skavid", 103}, {"data_type", type}}.dump(), today_, size);
    }
  }

  static std::map<int64_t, device> bySkavID(const std::map<std::string, devices>& nets) {
    std::map<int64_t, device> out;
    for (const auto& [net, list] : nets) {
      for (const device& d : list) {
        EXPECT_EQ(d.Network, net);
        EXPECT_TRUE(out.emplace(d.SkavID, d).second) << "one record per device: " << d.SkavID;
      }
    }
    return out;
  }

  static std::set<int64_t> skavids(const deviceFilter& filter, std::string_view day = "") {
    std::set<int64_t> out;
    for (const auto& [net, list] : getDevices(pool(), day, filter)) {
      for (const device& d : list) out.insert(d.SkavID);
    }
    return out;
  }

  static inline int64_t today_ = 0;
};

TEST_F(GetDevicesTest, TodaysDevicesWithTheirShotsAndFindings) {
  FileSizeTable sizes;
  ASSERT_TRUE(sizes.Refresh(pool(), NowMs() / 1000));
  const auto nets = getDevices(pool(), {}, {}, sizes.Load().get());
  ASSERT_TRUE(nets.contains("N1"));
  ASSERT_TRUE(nets.contains("N2"));
  EXPECT_EQ(nets.at("N1").size(), 5u);
  EXPECT_EQ(nets.at("N2").size(), 1u) << "no camera without serial, no device without rows";
  std::map<int64_t, device> got = bySkavID(nets);
  const std::string today = DayText(NowMs());

  struct Want {
    int64_t skavid;
    std::string date;
    double photo, video;
    Codes codes;
    uint8_t level;
  } wants[] = {
      {100, today, 0, 0, {"low_storage", "long_queue"}, 0},
      {101, DayText(noon(3)), -1, -1, {"lost_contact"}, 2},  // only row of an earlier day
      {102, DayText(noon(1)), 0, 0, {}, 0},                  // rows of earlier days
      {103, today, 7, 2, {}, 0},                             // one row, today's: unchanged
      {104, today, 6, 2, {"bad_sd", "low_battery"}, 0},      // today's minus yesterday's
      {200, today, 0, 0, {}, 0},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.skavid);
    ASSERT_TRUE(got.contains(w.skavid));
    const device& d = got.at(w.skavid);
    EXPECT_EQ(d.Date, w.date);
    EXPECT_EQ(d.Shoots.Photo, w.photo);
    EXPECT_EQ(d.Shoots.Video, w.video);
    EXPECT_EQ(d.Errors, w.codes);
    EXPECT_EQ(d.Level, w.level);
    EXPECT_EQ(d.Gen, 2);
    EXPECT_EQ(d.Ignore, 0);
  }

  const device& station = got.at(100);
  EXPECT_EQ(station.Category, "station");
  EXPECT_EQ(station.UserSN, "ST-100");
  EXPECT_EQ(station.Serial, "ST100");
  EXPECT_EQ(station.Voltage, 12800);
  EXPECT_EQ(station.Icon, "bi-router-fill");
  EXPECT_THAT(station.Alerts, ElementsAre(Pair("bi-2-circle", 1), Pair("bi-4-circle", 1)));
  EXPECT_EQ(got.at(200).Icon, "bi-android");
  EXPECT_TRUE(got.at(101).Alerts.empty());

  const device& cam = got.at(103);
  EXPECT_EQ(cam.Category, "camera");
  EXPECT_EQ(cam.Type, "camera");
  EXPECT_EQ(cam.UserSN, "C-103");
  EXPECT_EQ(cam.Serial, "CM103");
  EXPECT_EQ(cam.Parent, 100);
  EXPECT_EQ(cam.Power, 55);
  EXPECT_EQ(cam.DiskCap, 1000000);
  EXPECT_EQ(cam.DiskUsed, 10);
  EXPECT_EQ(cam.Updated.time_since_epoch().count(), today_);
  EXPECT_EQ(cam.Uploads.Chan, "wb");
  EXPECT_EQ(cam.Uploads.Count, 4);
  EXPECT_EQ(cam.Uploads.Bytes, 3 * 2000 + 10000) << "counts times the collector's averages";
  EXPECT_EQ(got.at(104).Power, 15);
  EXPECT_EQ(got.at(104).DiskCap, 0) << "not read with a damaged card";
  EXPECT_THAT(got.at(104).Alerts, ElementsAre(Pair("bi-clipboard2-x", 2), Pair("bi-3-circle", 1)));
}

TEST_F(GetDevicesTest, AnEarlierDay) {
  const std::string yesterday = DayText(noon(1));
  std::map<int64_t, device> got = bySkavID(getDevices(pool(), yesterday));
  EXPECT_THAT(got, ::testing::ElementsAre(Pair(101, ::testing::_), Pair(102, ::testing::_),
                                          Pair(104, ::testing::_)))
      << "devices whose rows all lie after the day are left out";
  EXPECT_EQ(got.at(101).Shoots.Photo, -1);
  EXPECT_EQ(got.at(102).Shoots.Photo, 20);
  EXPECT_EQ(got.at(102).Shoots.Video, 3);
  EXPECT_EQ(got.at(104).Shoots.Photo, 20) << "one row, of the day: unchanged";
  EXPECT_EQ(got.at(104).Power, 40);

  EXPECT_THAT(getDevices(pool(), "20200101"), IsEmpty());
  for (const char* bad : {"2024-01-01", "20240231", "2024011", "x"}) {
    EXPECT_THROW(getDevices(pool(), bad), Error) << bad;
  }
}

TEST_F(GetDevicesTest, Filters) {
  const std::set<int64_t> all = {100, 101, 102, 103, 104, 200};
  int64_t id104 = 0;
  storage::Scan(storage::Query(pool(), "SELECT id FROM orvo_devices WHERE skavid='104'"), id104);
  struct Case {
    const char* name;
    deviceFilter filter;
    std::set<int64_t> want;
  } cases[] = {
      {"none", {}, all},
      {"network", {.Network = "N2"}, {200}},
      {"skavid", {.SkavID = 103}, {103}},
      {"generation 2", {.Gen = 2}, all},
      {"generation 1", {.Gen = 1}, {}},
      {"type", {.Type = "station"}, {100}},
      {"updated later", {.Updated = noon(1)}, {100, 103, 104, 200}},
      {"serial", {.Serial = "CM103"}, {103}},
      {"serial and network", {.Network = "N2", .Serial = "CM103"}, {}},
      {"id overrides the rest", {.ID = id104, .Network = "N2", .Type = "station"}, {104}},
  };
  for (const Case& c : cases) EXPECT_EQ(skavids(c.filter), c.want) << c.name;
}

TEST_F(GetDevicesTest, IgnoredDevicesAreMarked) {
  setIgnore(pool(), "103", true);
  std::map<int64_t, device> got = bySkavID(getDevices(pool(), "", {.Network = "N1"}));
  setIgnore(pool(), "103", false);
  EXPECT_EQ(got.at(103).Ignore, 1);
  EXPECT_EQ(got.at(104).Ignore, 0);
  EXPECT_EQ(bySkavID(getDevices(pool(), "", {.SkavID = 103})).at(103).Ignore, 0);
}

TEST_F(GetDevicesTest, StoredPropertiesMustBeAnObject) {
  model::device d;
  d.Network = "N9";
  d.SkavID = 900;
  d.Type = d.Category = "camera";
  d.Gen = 2;
  d.Updated = model::TimeMs(std::chrono::milliseconds(today_));
  storage::Load(d, pool());
  const std::string today = DayText(NowMs());
  // Like every writer, each replacement stamps a newer `updated`.
  int64_t updated = today_;
  auto store = [&](std::optional<std::string> props) {
    storage::ReplaceRows(pool(), "orvo_heartbeats",
                         {{{"device_id", std::to_string(d.ID)},
                           {"date", today},
                           {"props", props},
                           {"updated", std::to_string(++updated)}}});
  };

  store("null");  // JSON null: no properties
  auto nets = getDevices(pool(), "", {.Network = "N9"});
  ASSERT_EQ(nets["N9"].size(), 1u);
  EXPECT_EQ(nets["N9"][0].Icon, "bi-camera");
  EXPECT_EQ(nets["N9"][0].Uploads.Chan, "") << "evaluated without properties";
  EXPECT_EQ(nets["N9"][0].Serial, "");

  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>("[1,2]")}) {
    store(bad);
    EXPECT_THROW(getDevices(pool(), "", {.Network = "N9"}), Error);
  }
  storage::Exec(pool(), "DELETE FROM orvo_heartbeats WHERE device_id=?", d.ID);
}

}  // namespace
}  // namespace orvo::status
