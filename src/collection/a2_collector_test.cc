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
#include "testing/support/eventually.h"

namespace orvo::collection {
namespace {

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

// The expected contents of the orvo_ tables, computed from the simulator's facts alone.

// A point of a stored `Daily`, decoded by hand from its 24 bytes.
struct Point {
  float value = 0;
  int64_t timeOfDay = 0;
  bool operator==(const Point&) const = default;
};

std::array<Point, 4> decodeDaily(const std::string& text) {
  std::vector<uint8_t> b = DecodeBase64(text, Base64Alphabet::kStd, false);
  EXPECT_EQ(b.size(), 24u) << text;
  std::array<Point, 4> out{};
  if (b.size() != 24) return out;
  for (size_t i = 0; i < 4; ++i) {
    uint32_t bits = uint32_t{b[8 + 4 * i]} << 24 | uint32_t{b[9 + 4 * i]} << 16 |
                    uint32_t{b[10 + 4 * i]} << 8 | b[11 + 4 * i];
    out[i].value = std::bit_cast<float>(bits & ~1u);
    out[i].timeOfDay = (b[2 * i] << 8 | b[2 * i + 1]) + (bits & 1 ? 65536 : 0);
  }
  return out;
}

int64_t timeOfDay(int64_t ms) {
  std::tm tm = LocalTm(ms / 1000);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Open, high, low and close of readings (time, value) in time order; high and low keep the
// first time a value was reached.
std::array<Point, 4> ohlc(const std::vector<std::pair<int64_t, int64_t>>& readings) {
  auto point = [](const std::pair<int64_t, int64_t>& r) {
    return Point{static_cast<float>(r.second), timeOfDay(r.first)};
  };
  auto high = readings.begin(), low = readings.begin();
  for (auto it = readings.begin(); it != readings.end(); ++it) {
    if (it->second > high->second) high = it;
    if (it->second < low->second) low = it;
  }
  return {point(readings.front()), point(*high), point(*low), point(readings.back())};
}

const std::array<Point, 4> kEmptyDaily{};

// The serial number a camera is filed under: its own, else the number of its habitat code.
std::string cameraSerial(const SimDevice& d) {
  if (!d.usersn.empty()) return d.usersn;
  size_t dash = d.habitat.find('-');
  return dash == std::string::npos ? "" : d.habitat.substr(dash + 1);
}

bool collectable(const Platform& p, const SimHeartbeat& h) {
  return (h.kind == HeartbeatKind::kFull || h.kind == HeartbeatKind::kMinimal) &&
         !p.devices()[h.device].serial.empty();
}

class A2CollectorTest : public orvo::testing::DatabaseTest {
 protected:
  void SetUp() override {
    for (const char* t : {"heartbeat", "device", "network", "recvlog"}) {
      storage::Exec(pool(), std::string("DROP TABLE IF EXISTS ") + t);
    }
    for (const char* t : {"orvo_devices", "orvo_heartbeats", "orvo_networks", "orvo_params"}) {
      storage::Exec(pool(), std::string("DELETE FROM ") + t);
    }
  }
  void TearDown() override { StopBackground(); }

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

  // Compares orvo_heartbeats and orvo_devices with what the heartbeats `beats` (oldest first)
  // of the platform's devices imply. The activity was written in phases ending at `phaseEnds`
  // (ascending), with the collector run to completion after each; `uploads` is everything in
  // recvlog.
  static void expectCollected(const Platform& p, const std::vector<SimHeartbeat>& beats,
                              const std::vector<int64_t>& phaseEnds,
                              const std::vector<SimUpload>& uploads) {
    struct Day {
      const SimDevice* device = nullptr;
      std::vector<const SimHeartbeat*> beats;
    };
    std::map<std::pair<int64_t, std::string>, Day> days;  // (skavid, date)
    std::map<int64_t, const SimHeartbeat*> lastOfDevice;
    for (const SimHeartbeat& h : beats) {
      if (!collectable(p, h)) continue;
      const SimDevice& d = p.devices()[h.device];
      Day& day = days[{d.skavid, DayText(h.created)}];
      day.device = &d;
      day.beats.push_back(&h);
      lastOfDevice[d.skavid] = &h;
    }
    // Uploads by (skavid, date, type), as receive times.
    std::map<std::tuple<int64_t, std::string, std::string>, std::vector<int64_t>> uploaded;
    for (const SimUpload& u : uploads) {
      uploaded[{u.skavid, DayText(u.received), u.dataType}].push_back(u.received);
    }

    std::map<std::pair<int64_t, std::string>, Record> rows;
    storage::FetchRow(storage::Query(pool(),
                                     "SELECT d.skavid,h.date,h.props,h.updated,h.gateway FROM "
                                     "orvo_heartbeats h JOIN orvo_devices d ON d.id=h.device_id"),
                      [&](Record& r) {
                        rows[{r.Int("skavid"), r.Str("date")}] = r;
                        return true;
                      });
    EXPECT_EQ(rows.size(), days.size());

    const std::vector<std::string> keys = {
        "upload_via", "serial",     "voltage",        "power",    "up24_photo", "nb_noise",
        "nb_rssi",    "video_num",  "up24_thumbnail", "parent",   "photo_num",  "nb_snr",
        "wb_noise",   "up24_video", "up24_iot",       "up24_log", "disk_cap",   "disk_used",
        "free_disk",  "queue_len",  "err_sd"};
    for (const auto& [key, day] : days) {
      SCOPED_TRACE(Sprintf("device %d on %s", key.first, key.second));
      auto row = rows.find(key);
      ASSERT_NE(row, rows.end());
      const SimDevice& d = *day.device;
      const SimHeartbeat& last = *day.beats.back();
      EXPECT_EQ(row->second.Int("updated"), last.created);
      EXPECT_EQ(row->second.Str("gateway"), "");

      auto props = nlohmann::ordered_json::parse(row->second.Str("props"));
      std::vector<std::string> order;
      for (auto& [k, v] : props.items()) order.push_back(k);
      EXPECT_EQ(order, keys);

      const bool camera = d.type == "camera";
      std::vector<std::pair<int64_t, int64_t>> readings;
      for (const SimHeartbeat* h : day.beats) {
        readings.emplace_back(h->created, camera ? h->power : h->voltage);
      }
      EXPECT_EQ(decodeDaily(props["power"]), camera ? ohlc(readings) : kEmptyDaily);
      EXPECT_EQ(decodeDaily(props["voltage"]), camera ? kEmptyDaily : ohlc(readings));

      // The phase that wrote the day's last heartbeat decides which uploads were in recvlog.
      const int64_t cutoff = *std::upper_bound(phaseEnds.begin(), phaseEnds.end(), last.created);
      auto count = [&](const char* type) {
        auto it = uploaded.find({d.skavid, key.second, type});
        if (it == uploaded.end()) return int64_t{0};
        return static_cast<int64_t>(std::count_if(it->second.begin(), it->second.end(),
                                                  [&](int64_t t) { return t < cutoff; }));
      };
      nlohmann::ordered_json want = {
          {"upload_via", last.uploadChannel},
          {"serial", d.serial},
          {"voltage", props["voltage"]},
          {"power", props["power"]},
          {"up24_photo", count("photo")},
          {"nb_noise", last.nbNoise},
          {"nb_rssi", last.nbRssi},
          {"video_num", camera ? last.videoNum : 0},
          {"up24_thumbnail", count("thumbnail")},
          {"parent", d.parent},
          {"photo_num", camera ? last.photoNum : 0},
          {"nb_snr", last.nbSnr},
          {"wb_noise", last.wbNoise},
          {"up24_video", count("video")},
          {"up24_iot", count("iot")},
          {"up24_log", count("log")},
          {"disk_cap", camera ? last.diskCap : 0},
          {"disk_used", camera ? last.diskUsed : 0},
          {"free_disk", camera ? 0 : d.freeDisk},
          {"queue_len", camera ? 0 : last.queueLen},
          {"err_sd", camera && d.errSd},
      };
      EXPECT_EQ(props.dump(), want.dump());
    }

    std::map<int64_t, Record> devices;
    storage::FetchRow(storage::Query(pool(), "SELECT * FROM orvo_devices"), [&](Record& r) {
      devices[r.Int("skavid")] = r;
      return true;
    });
    EXPECT_EQ(devices.size(), lastOfDevice.size());
    for (const auto& [skavid, last] : lastOfDevice) {
      SCOPED_TRACE(Sprintf("device %d", skavid));
      const SimDevice& d = p.devices()[last->device];
      const Record& r = devices[skavid];
      const bool camera = d.type == "camera";
      EXPECT_EQ(r.Str("network"), d.network);
      EXPECT_EQ(r.Str("type"), d.type);
      EXPECT_EQ(r.Str("category"), camera ? "camera" : "station");
      EXPECT_EQ(r.Int("gen"), 2);
      EXPECT_EQ(r.Int("parent"), d.parent);
      EXPECT_EQ(r.Int("updated"), last->created);
      EXPECT_EQ(r.Str("usersn"), camera ? cameraSerial(d) : d.name);
    }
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
    if (collectable(p, h) && p.devices()[h.device].type == "camera" && h.created > phases[1] &&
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
    if (list == &first) ASSERT_GE(order.size(), 2500u);  // ties within the first ones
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

  startA2Processor(db_->pool());
  std::vector<std::string> names = BackgroundNames();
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
