#include "collection/a2_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "core/base64.h"
#include "core/localtime.h"
#include "core/task.h"
#include "storage/store.h"
#include "testing/db/test_database.h"
#include "testing/platform/platform.h"
#include "testing/recompute/a2_rows.h"
#include "testing/support/eventually.h"

namespace orvo::collection {
namespace {

using orvo::testing::Collectable;
using orvo::testing::HeartbeatKind;
using orvo::testing::Platform;
using orvo::testing::PlatformOptions;
using orvo::testing::SimDevice;
using orvo::testing::SimHeartbeat;
using orvo::testing::SimUpload;
using storage::Pool;
using storage::Record;
using ::testing::HasSubstr;

constexpr int64_t kHour = 3600 * 1000;

class A2CollectorTest : public orvo::testing::DatabaseTest {
 protected:
  void SetUp() override {
    for (const char* t : {"heartbeat", "device", "network", "recvlog"}) {
      storage::Exec(pool(), std::string("DROP TABLE IF EXISTS ") + t);
    }
    for (const char* t :
         {"orvo_devices", "orvo_heartbeats", "orvo_networks", "orvo_params", "orvo_readings"}) {
      storage::Exec(pool(), std::string("DELETE FROM ") + t);
    }
  }

  // Data that ends at 05:00 local time the day before yesterday and spans four local days.
  static PlatformOptions options() {
    PlatformOptions o;
    o.devices = 60;
    o.days = 3;
    o.seed = 20240501;
    o.endMs = LocalMidnight(NowMs() / 1000) * 1000 - 19 * kHour;
    return o;
  }

  // Runs the collector until a run writes nothing; returns the runs that wrote rows.
  static int collectAll() {
    int runs = 0;
    while (fetchHeartbeats(pool()) > 0 && runs < 100) ++runs;
    return runs;
  }

  // Compares the stored rows with what the heartbeats `beats` imply (see ExpectA2Collected).
  static void expectCollected(const Platform& p, const std::vector<SimHeartbeat>& beats,
                              const std::vector<int64_t>& phaseEnds,
                              const std::vector<SimUpload>& uploads) {
    orvo::testing::ExpectA2Collected(pool(), p, beats, phaseEnds, uploads);
  }

  // Compares orvo_readings with what the collectable heartbeats of `p` report: per device and
  // local day the last value of each key, the first reboot count, and the time of the last
  // heartbeat that carried one of the keys.
  static void expectReadings(const Platform& p) {
    using Rows = std::map<std::pair<int64_t, std::string>, std::map<std::string, std::string>>;
    // Columns of orvo_readings and the heartbeat keys they hold.
    static const std::pair<const char*, const char*> kColumns[] = {
        {"rtc_time", "rtcTime"},     {"reboot_count", "rebootCount"}, {"latitude", "latitude"},
        {"longitude", "longitude"},  {"sc_state", "scState"},         {"sc_time", "scTime"},
        {"install_tx", "install_tx"}};
    auto position = [](const std::string& key, const std::string& v) {
      return key == "latitude" || key == "longitude" ? Sprintf("%.4f", std::stod(v)) : v;
    };
    Rows want;
    for (const SimHeartbeat& h : p.heartbeats()) {
      if (!Collectable(p, h)) continue;
      const auto props = nlohmann::json::parse(h.props);
      std::map<std::string, std::string> got;
      for (auto [col, key] : kColumns)
        if (props.contains(key)) got[key] = position(key, props[key].get<std::string>());
      if (got.empty()) continue;
      auto& row = want[{p.devices()[h.device].skavid, DayText(h.created)}];
      if (got.contains("rebootCount") && !row.contains("reboot_first"))
        row["reboot_first"] = got["rebootCount"];
      for (auto& [k, v] : got) row[k] = v;
      row["updated"] = std::to_string(h.created);
      if (got.contains("rtcTime")) row["rtc_at"] = row["updated"];
    }
    ASSERT_FALSE(want.empty());
    Rows stored;
    for (const Record& r : storage::FetchRows(storage::Query(
             pool(),
             "SELECT d.skavid,r.date,r.updated,r.rtc_time,r.rtc_at,r.reboot_first,r.reboot_count,"
             "r.latitude,r.longitude,r.sc_state,r.sc_time,r.install_tx FROM orvo_readings r "
             "JOIN orvo_devices d ON d.id=r.device_id"))) {
      auto& row = stored[{r.Int("skavid"), r.Str("date")}];
      row["updated"] = r.Str("updated");
      if (!r.Str("reboot_first").empty()) row["reboot_first"] = r.Str("reboot_first");
      if (!r.Str("rtc_at").empty()) row["rtc_at"] = r.Str("rtc_at");
      for (auto [col, key] : kColumns)
        if (!r.Str(col).empty()) row[key] = position(key, r.Str(col));
    }
    EXPECT_EQ(stored, want);
  }
};

// One catch-up run over four local days: every page holds many heartbeats per device and day,
// and each day's row folds all of them, across every local midnight.
TEST_F(A2CollectorTest, FoldsEveryHeartbeatIntoItsDailyRow) {
  Platform p(options());
  p.Write(pool());
  ASSERT_GT(p.heartbeats().size(), 3000u);

  ::testing::internal::CaptureStderr();
  const int64_t written = fetchHeartbeats(pool());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(written, 0);
  EXPECT_EQ(fetchHeartbeats(pool()), 0);  // nothing new

  // The undecodable heartbeats are reported with their device and skipped.
  std::vector<const SimHeartbeat*> bad;
  for (const SimHeartbeat& h : p.heartbeats()) {
    if (h.kind == HeartbeatKind::kUndecodable) bad.push_back(&h);
  }
  ASSERT_EQ(bad.size(), 2u);
  for (const SimHeartbeat* h : bad) {
    EXPECT_THAT(log, HasSubstr(Sprintf("heartbeat of device %d at %d skipped",
                                       p.devices()[h->device].skavid, h->created)));
  }
  EXPECT_THAT(log, HasSubstr("key format error"));
  EXPECT_THAT(log, HasSubstr("is not a string"));

  expectCollected(p, p.heartbeats(), {p.endMs()}, p.uploads());
  expectReadings(p);
}

// Days are the process's local days whatever the zone of the database session. On a session in
// UTC, uploads between 00:00 and 08:00 local time still count for their own local day.
TEST_F(A2CollectorTest, UploadDaysAreLocalDaysWhateverTheSessionZone) {
  Platform p(options());
  p.Write(pool());
  size_t early = 0;  // uploads whose UTC day is not their local day
  for (const SimUpload& u : p.uploads()) early += LocalTm(u.received / 1000).tm_hour < 8;
  ASSERT_GT(early, 100u);

  // A pool of two connections, both with the session in UTC: the run's transaction and the
  // reads beside it.
  storage::DB utc = storage::MustConnect(db_->dsn());
  utc->SetLimits({.max_open = 2, .max_idle = 2});
  auto expectUtc = [&] {
    storage::Tx a = storage::Begin(*utc), b = storage::Begin(*utc);
    for (storage::Tx* tx : {&a, &b}) {
      std::string zone;
      storage::Scan(storage::Query(*tx, "SELECT @@session.time_zone"), zone);
      EXPECT_EQ(zone, "+00:00");
    }
  };
  {
    storage::Tx a = storage::Begin(*utc), b = storage::Begin(*utc);
    for (storage::Tx* tx : {&a, &b}) storage::Exec(*tx, "SET time_zone='+00:00'");
  }
  expectUtc();

  while (fetchHeartbeats(*utc) > 0) {
  }
  expectUtc();
  expectCollected(p, p.heartbeats(), {p.endMs()}, p.uploads());
}

// Upload properties are read here when they are plain and by the server otherwise; either
// way a row counts what the server's JSON functions name.
TEST_F(A2CollectorTest, UploadsCountWhatTheServerReadsInTheirProperties) {
  Platform p(options());
  p.Write(pool());
  const SimHeartbeat& last = p.heartbeats().back();
  ASSERT_TRUE(Collectable(p, last));
  const int64_t skavid = p.devices()[last.device].skavid;
  const std::string id = std::to_string(skavid);
  const struct {
    std::string props;
    bool here;  // read without the server
  } cases[] = {
      {R"({"skavid":)" + id + R"(,"data_type":"photo"})", true},
      {R"({"data_type":"log","file":"a_b.log","skavid":")" + id + R"("})", true},
      {" {\t\"skavid\" : " + id + " ,\n \"data_type\" : \"iot\" } ", true},
      {R"({"skavid":-7,"data_type":"video","size":1.5e3,"ok":true,"x":null})", true},
      {R"({"skavid":)" + id + R"(.0,"data_type":"video"})", true},
      {R"({"skavid":)" + id + R"(,"data_type":"фото"})", true},
      {R"({"skavid":)" + id + R"(})", true},
      {R"({"file":"x"})", true},
      {"{}", true},
      {R"({"skavid":")" + id + R"(","data_type":"ph\u006fto"})", false},
      {R"({"skavid":)" + id + R"(,"skavid":1,"data_type":"log"})", false},
      {R"({"data_type":"log","data_type":"iot","skavid":)" + id + "}", false},
      {R"({"skavid":)" + id + R"(,"data_type":"photo","extra":{"a":[1,2]}})", false},
      {R"({"skavid":0)" + id + R"(,"data_type":"photo"})", false},
      {R"({"skavid":)" + id + R"(,"data_type":"photo")", false},
      {R"({"skavid":)" + id + R"(,"data_type":"photo",})", false},
      {R"({"skavid":)" + id + R"(,"data_type":"photo"} x)", false},
      {R"({"skavid":tru,"data_type":"log"})", false},
      {"[1,2]", false},
      {"", false},
  };
  std::vector<SimUpload> uploads = p.uploads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props);
    std::optional<std::string> skavidText, typeText;
    int64_t valid = 0;
    storage::Scan(storage::Query(pool(),
                                 "SELECT JSON_UNQUOTE(JSON_EXTRACT(?,'$.skavid')),"
                                 "JSON_UNQUOTE(JSON_EXTRACT(?,'$.data_type')),JSON_VALID(?)",
                                 c.props, c.props, c.props),
                  skavidText, typeText, valid);
    const std::optional<UploadKeys> keys = ScanUpload(c.props);
    EXPECT_EQ(keys.has_value(), c.here);
    if (keys) {
      EXPECT_EQ(keys->skavid, skavidText);
      EXPECT_EQ(keys->type, typeText);
    }
    if (!valid) continue;  // a JSON column holds no such text
    if (skavidText == id && typeText &&
        std::set<std::string>{"iot", "log", "photo", "video", "thumbnail"}.contains(*typeText)) {
      uploads.push_back({skavid, *typeText, last.created, 100});
    }
    storage::Exec(pool(), "INSERT INTO recvlog (props,received,size) VALUES (?,?,100)", c.props,
                  last.created);
  }
  EXPECT_EQ(uploads.size(), p.uploads().size() + 7);

  collectAll();
  expectCollected(p, p.heartbeats(), {p.endMs()}, uploads);
}

// Collection in steps: a restart just before a local midnight, a run that fails, and
// a restart during the day that continues the stored rows. No day is lost or counted twice.
TEST_F(A2CollectorTest, RestartResumesFromTheWatermark) {
  PlatformOptions o = options();
  o.intervalMinutes = 20;
  Platform p(o);
  Platform::CreateTables(pool());
  p.WriteDevices(pool());
  const int64_t midnight = LocalMidnight((o.endMs - 20 * kHour) / 1000) * 1000;
  const std::vector<int64_t> phases = {midnight - kHour / 3, midnight + 14 * kHour, p.endMs()};
  ASSERT_GT(p.endMs(), phases[1] + 2 * kHour);

  p.WriteActivity(pool(), p.startMs(), phases[0]);
  EXPECT_GE(collectAll(), 1);

  // An upload at exactly local midnight belongs to the new day, also for runs that start on
  // that day.
  std::vector<SimUpload> uploads = p.uploads();
  const SimHeartbeat* camera = nullptr;
  for (const SimHeartbeat& h : p.heartbeats()) {
    if (Collectable(p, h) && p.devices()[h.device].type == "camera" && h.created > phases[1] &&
        DayText(h.created) == DayText(midnight)) {
      camera = &h;
    }
  }
  ASSERT_NE(camera, nullptr);
  uploads.push_back({p.devices()[camera->device].skavid, "log", midnight, 1000});
  storage::Exec(pool(), "INSERT INTO recvlog (props,received,size) VALUES (?,?,?)",
                Sprintf(R"({"skavid":"%d","data_type":"log"})", uploads.back().skavid), midnight,
                1000);

  // The second step fails while writing: its batch is rolled back whole, the run reports the
  // failure, and the next run starts again from where the first step ended.
  int64_t before = 0;
  storage::Scan(storage::Query(pool(), "SELECT MAX(updated) FROM orvo_heartbeats"), before);
  p.WriteActivity(pool(), phases[0], phases[1]);
  storage::Exec(pool(), Sprintf("ALTER TABLE orvo_heartbeats ADD CONSTRAINT cut CHECK "
                                "(updated < %d)",
                                midnight + 7 * kHour));
  ::testing::internal::CaptureStderr();
  const int64_t partial = fetchHeartbeats(pool());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("cut"));
  storage::Exec(pool(), "ALTER TABLE orvo_heartbeats DROP CONSTRAINT cut");
  EXPECT_EQ(partial, 0);
  int64_t stored = 0;
  storage::Scan(storage::Query(pool(), "SELECT MAX(updated) FROM orvo_heartbeats"), stored);
  EXPECT_EQ(stored, before);
  EXPECT_GE(collectAll(), 1);

  p.WriteActivity(pool(), phases[1], phases[2]);
  EXPECT_GE(collectAll(), 1);

  expectCollected(p, p.heartbeats(), phases, uploads);
  expectReadings(p);
}

// Devices that report in the same millisecond: 2,500 of them at once, and runs of equal times
// around the 1000th and the 2000th heartbeat after the watermark, where pages end. Every
// reading reaches its day's row once, whatever page or run it falls in.
TEST_F(A2CollectorTest, EqualTimesAtPageEdgesAreCollectedOnce) {
  PlatformOptions o = options();
  o.devices = 2600;
  o.days = 1;
  o.intervalMinutes = 240;
  o.malformed = false;
  Platform p(o);
  // Each device's first two heartbeats; the first ones of all devices come first, so a run of
  // equal times within them holds distinct devices.
  std::vector<const SimHeartbeat*> first(p.devices().size()), second(p.devices().size());
  for (const SimHeartbeat& h : p.heartbeats()) {
    auto& slot = first[h.device] == nullptr ? first[h.device] : second[h.device];
    if (slot == nullptr) slot = &h;
  }
  std::vector<const SimHeartbeat*> order;
  for (auto* list : {&first, &second}) {
    for (const SimHeartbeat* h : *list) {
      if (h != nullptr) order.push_back(h);
    }
    if (list == &first) {
      ASSERT_GE(order.size(), 2500u);  // ties within the first ones
    }
  }
  ASSERT_GE(order.size(), 3100u);

  struct Case {
    const char* name;
    size_t beats;
    std::vector<std::pair<size_t, size_t>> ties;  // [from, to) positions sharing one time
  };
  const Case cases[] = {
      {"one millisecond", 2500, {{0, 2500}}},
      {"across both page ends", 3100, {{990, 1010}, {1900, 2100}}},
      {"ending and starting at page ends", 3100, {{900, 1000}, {2000, 2080}}},
      {"a full page, then more in the same millisecond", 2400, {{0, 1000}, {1000, 2400}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Platform::CreateTables(pool());
    p.WriteDevices(pool());
    // Times one second apart from 06:00, the day after the platform's span, except in a tie.
    const int64_t base = LocalMidnight(p.endMs() / 1000) * 1000 + 6 * kHour;
    std::vector<SimHeartbeat> beats;
    for (size_t i = 0; i < c.beats; ++i) {
      size_t at = i;
      for (auto [from, to] : c.ties) {
        if (i >= from && i < to) at = from;
      }
      SimHeartbeat h = *order[i];
      h.created = base + static_cast<int64_t>(at) * 1000;
      beats.push_back(h);
    }
    // The first half in one phase, collected, then the rest: a run may end inside a tie too.
    const size_t half = c.ties.front().first + (c.ties.front().second - c.ties.front().first) / 2;
    p.WriteActivity(pool(), {{beats.begin(), beats.begin() + half}, {}});
    EXPECT_GE(collectAll(), 1);
    p.WriteActivity(pool(), {{beats.begin() + half, beats.end()}, {}});
    EXPECT_GE(collectAll(), 1);
    expectCollected(p, beats, {beats.back().created + 1}, {});
  }
}

TEST_F(A2CollectorTest, MirrorsNetworksThatHaveDevices) {
  Platform p(options());
  p.Write(pool());
  const int64_t now = NowMs();
  storage::saveNetwork(pool(), p.networks()[0].name, "旧名称", now - 1000 * kHour);
  storage::Exec(pool(), "UPDATE orvo_networks SET alias='别名', seq=3 WHERE name=?",
                p.networks()[0].name);
  storage::saveNetwork(pool(), "gone.1", "一年未见", now - 366 * 24 * kHour);
  storage::saveNetwork(pool(), "quiet.1", "近一年见过", now - 364 * 24 * kHour);

  fetchNetworks(pool());

  std::map<std::string, Record> stored;
  storage::FetchRow(storage::Query(pool(), "SELECT * FROM orvo_networks"), [&](Record& r) {
    stored[r.Str("name")] = r;
    return true;
  });
  std::set<std::string> want = {"quiet.1"};
  for (const auto& n : p.networks()) {
    if (n.devices == 0) continue;
    want.insert(n.name);
    EXPECT_EQ(stored[n.name].Str("title"), n.title);
    EXPECT_GE(stored[n.name].Int("updated"), now);
  }
  std::set<std::string> names;
  for (const auto& [name, r] : stored) names.insert(name);
  EXPECT_EQ(names, want);  // not the platform's network without devices, not "gone.1"
  EXPECT_EQ(stored[p.networks()[0].name].Str("alias"), "别名");
  EXPECT_EQ(stored[p.networks()[0].name].Int("seq"), 3);
}

TEST_F(A2CollectorTest, StoresAverageUploadSizeByType) {
  Platform p(options());
  p.Write(pool());
  const int64_t now = NowMs();

  calcFileSizeByType(pool());

  // Newest first; the types of the 1000 newest uploads join the five known ones.
  std::vector<SimUpload> newest(p.uploads().rbegin(), p.uploads().rend());
  std::set<std::string> types = {"iot", "photo", "thumbnail", "video", "log"};
  for (size_t i = 0; i < 1000 && i < newest.size(); ++i) types.insert(newest[i].dataType);
  ASSERT_TRUE(types.contains("other"));
  ASSERT_TRUE(types.contains(""));

  std::map<std::string, Record> stored;
  storage::FetchRow(storage::Query(pool(), "SELECT * FROM orvo_params"), [&](Record& r) {
    stored[r.Str("name")] = r;
    return true;
  });
  ASSERT_EQ(stored.size(), types.size());
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    // An upload without a data type has none to equal, so "size." averages nothing.
    double sum = 0;
    int n = 0;
    for (const SimUpload& u : newest) {
      if (n == 1000 || type.empty()) break;
      if (u.dataType == type) sum += u.size, ++n;
    }
    const Record& r = stored["size." + type];
    EXPECT_NEAR(r.Float64("value"), n ? sum / n : 0, 1e-3);
    EXPECT_GE(r.Int("updated"), now);
  }
}

TEST_F(A2CollectorTest, ProcessorStartsThreeLoopsAndCollectsAtOnce) {
  PlatformOptions o = options();
  o.devices = 10;
  o.days = 1;
  Platform p(o);
  p.Write(pool());

  CollectorBoard board;
  Background loops;
  startA2Processor(loops, db_->pool(), board);
  std::vector<std::string> names = loops.Names();
  EXPECT_THAT(names, ::testing::IsSupersetOf({"a2 heartbeats", "a2 networks", "a2 file sizes"}));

  EXPECT_TRUE(orvo::testing::Eventually(
      [&] {
        int64_t rows = 0;
        storage::Scan(storage::Query(pool(), "SELECT COUNT(*) FROM orvo_heartbeats"), rows);
        return rows > 0;
      },
      std::chrono::seconds(10), "a first row in orvo_heartbeats"));
}

// The day row's text is written directly; it must be the very bytes the JSON library writes,
// for every text a platform may send and every number.
TEST(A2PropsText, IsWhatTheJsonLibraryWrites) {
  model::a2Heartbeats full;
  full.upload_via = "nb";
  full.serial = "CAM-0012";
  full.power.Add(1714500000, 87);
  full.power.Add(1714503600, 12.5f);
  full.voltage.Add(1714500000, 12100);
  full.up24_photo = 12;
  full.nb_noise = -110;
  full.nb_rssi = std::numeric_limits<int64_t>::min();
  full.video_num = std::numeric_limits<int64_t>::max();
  full.up24_thumbnail = 3;
  full.parent = 86013000100001;
  full.photo_num = 4021;
  full.nb_snr = -6;
  full.wb_noise = -91;
  full.up24_video = 1;
  full.up24_iot = 49;
  full.up24_log = 7;
  full.disk_cap = 0x3b9aca00;
  full.disk_used = 1;
  full.free_disk = 14490;
  full.queue_len = 6;
  full.err_sd = true;
  const std::string texts[] = {
      "",
      "wb",
      "say \"hi\"",
      "back\\slash",
      "line\nbreak",
      "\x01\x1f",
      "del\x7f",
      "北京-07",
      "\xf0\x9f\x93\xb7 4-byte",
      "bad \xff\xfe utf-8",
      "cut \xe5\x8c",
      "tab\tand\rreturn",
  };
  std::vector<model::a2Heartbeats> cases = {model::a2Heartbeats{}, full};
  for (const std::string& text : texts) {
    model::a2Heartbeats h = full;
    h.upload_via = text;
    h.serial = text + "x";
    cases.push_back(h);
  }
  for (const model::a2Heartbeats& h : cases) {
    SCOPED_TRACE(h.upload_via);
    EXPECT_EQ(PropsText(h), nlohmann::ordered_json(h).dump(
                                -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace orvo::collection
