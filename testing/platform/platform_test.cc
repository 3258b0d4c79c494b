#include "testing/platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/localtime.h"
#include "testing/db/test_database.h"

namespace orvo::testing {
namespace {

PlatformOptions options(uint64_t seed) {
  PlatformOptions o;
  o.devices = 60;
  o.days = 3;
  o.seed = seed;
  o.endMs = LocalMidnight(NowMs() / 1000) * 1000 - 19 * 3600 * 1000;
  return o;
}

// Collector tests lean on these cases being present; a change of the simulator that loses one
// would make those tests quietly weaker.
TEST(PlatformTest, DataHoldsTheCasesCollectorsMeet) {
  Platform p(options(7));
  std::set<std::string> types, uploadTypes;
  for (const SimDevice& d : p.devices()) types.insert(d.type);
  for (const SimUpload& u : p.uploads()) uploadTypes.insert(u.dataType);
  EXPECT_EQ(types, (std::set<std::string>{"camera", "pistation", "station"}));
  EXPECT_EQ(uploadTypes,
            (std::set<std::string>{"", "iot", "log", "other", "photo", "thumbnail", "video"}));

  EXPECT_TRUE(std::any_of(p.networks().begin(), p.networks().end(),
                          [](const SimNetwork& n) { return n.devices == 0; }));
  auto any = [&](auto pred) { return std::any_of(p.devices().begin(), p.devices().end(), pred); };
  EXPECT_TRUE(any([](const SimDevice& d) { return d.errSd; }));
  EXPECT_TRUE(any([](const SimDevice& d) { return d.type == "camera" && d.parent == 0; }));
  EXPECT_TRUE(any([](const SimDevice& d) { return d.narrowBand; }));
  EXPECT_TRUE(any([](const SimDevice& d) { return d.serial.empty(); }));
  EXPECT_TRUE(any([](const SimDevice& d) { return d.type == "station" && d.freeDisk < 4000; }));
  EXPECT_TRUE(any([](const SimDevice& d) {
    return d.type == "camera" && d.usersn.empty() && d.habitat.find('-') == std::string::npos;
  }));

  // Per device: the last heartbeat, the battery's path, a full card, a long queue.
  std::map<size_t, int64_t> last;
  std::map<size_t, std::vector<int64_t>> power, lastDayPower;
  bool full = false, queue = false;
  std::map<HeartbeatKind, int> kinds;
  for (const SimHeartbeat& h : p.heartbeats()) {
    last[h.device] = h.created;
    if (p.devices()[h.device].type == "camera") {
      power[h.device].push_back(h.power);
      if (h.created >= p.endMs() - 24 * 3600 * 1000) lastDayPower[h.device].push_back(h.power);
    }
    full = full || (h.diskCap > 0 && h.diskUsed == h.diskCap);
    queue = queue || h.queueLen >= 20;
    ++kinds[h.kind];
  }
  EXPECT_TRUE(full);
  EXPECT_TRUE(queue);
  EXPECT_GT(kinds[HeartbeatKind::kMinimal], 0);
  EXPECT_GT(kinds[HeartbeatKind::kSparse], 0);
  EXPECT_EQ(kinds[HeartbeatKind::kUndecodable], 2);
  EXPECT_TRUE(std::any_of(last.begin(), last.end(), [&](auto& l) {
    return l.second < p.endMs() - 50 * 3600 * 1000;  // fell silent long ago
  }));
  bool recovers = false, low = false, empty = false, lowAllDay = false;
  for (auto& [dev, path] : power) {
    for (size_t i = 1; i + 1 < path.size(); ++i) {
      recovers = recovers || (path[i] < path[i - 1] && path[i + 1] > path[i]);
    }
    low = low || std::any_of(path.begin(), path.end(), [](int64_t v) { return v < 20; });
    empty = empty || path.back() == 0;
  }
  for (auto& [dev, path] : lastDayPower) {  // a battery low all day, day and night
    lowAllDay = lowAllDay ||
                std::all_of(path.begin(), path.end(), [](int64_t v) { return v >= 1 && v <= 19; });
  }
  EXPECT_TRUE(recovers);
  EXPECT_TRUE(low);
  EXPECT_TRUE(empty);
  EXPECT_TRUE(lowAllDay);

  // Several local days, heartbeats on both sides of each midnight.
  std::set<std::string> days;
  for (const SimHeartbeat& h : p.heartbeats()) days.insert(DayText(h.created));
  EXPECT_EQ(days.size(), 4u);

  // The seed decides everything; without `malformed` every heartbeat can be collected.
  Platform same(options(7)), other(options(8));
  ASSERT_EQ(same.heartbeats().size(), p.heartbeats().size());
  EXPECT_EQ(same.heartbeats().back().props, p.heartbeats().back().props);
  EXPECT_NE(other.heartbeats().back().props, p.heartbeats().back().props);
  PlatformOptions clean = options(7);
  clean.malformed = false;
  Platform c(clean);
  EXPECT_TRUE(std::all_of(c.heartbeats().begin(), c.heartbeats().end(), [](const SimHeartbeat& h) {
    return h.kind == HeartbeatKind::kFull || h.kind == HeartbeatKind::kMinimal;
  }));
  EXPECT_TRUE(std::none_of(c.devices().begin(), c.devices().end(),
                           [](const SimDevice& d) { return d.serial.empty(); }));
}

// The live mode leans on this: after the span every device goes on as it was, stretch after
// stretch without gaps or overlaps, and nothing is planted that would stop a collector for good.
// Stations count their reboots (the count never falls, and grows by at most one a day); every
// camera reports a position of its own that stays put.
TEST(PlatformTest, RebootsAreCountedAndCamerasStayWhereTheyStand) {
  Platform p(options(7));
  std::map<size_t, int64_t> reboots;
  std::map<size_t, std::set<std::string>> places;
  for (const SimHeartbeat& h : p.heartbeats()) {
    const auto props = nlohmann::json::parse(h.props);
    if (props.contains("rebootCount")) {
      const int64_t n = std::stoll(props["rebootCount"].get<std::string>());
      if (reboots.contains(h.device)) {
        EXPECT_GE(n, reboots[h.device]);
        EXPECT_LE(n, reboots[h.device] + 1);
      }
      reboots[h.device] = n;
    }
    if (props.contains("latitude"))
      places[h.device].insert(props["latitude"].get<std::string>() + "," +
                              props["longitude"].get<std::string>());
  }
  ASSERT_FALSE(reboots.empty());
  EXPECT_TRUE(std::any_of(reboots.begin(), reboots.end(), [](auto& r) { return r.second > 0; }));
  std::set<std::string> all;
  for (const auto& [device, at] : places) {
    EXPECT_EQ(at.size(), 1u) << device;
    all.insert(*at.begin());
  }
  EXPECT_GT(all.size(), 1u);
  EXPECT_EQ(all.size(), places.size());
}

TEST(PlatformTest, AdvanceGoesOnAsTheDevicesDid) {
  PlatformOptions o = options(5);
  o.days = 1;
  o.intervalMinutes = 120;  // a camera's 20th heartbeat, undecodable in a span, falls after it
  Platform p(o);
  constexpr int64_t kDay = 24 * 3600 * 1000;
  const SimActivity first = p.Advance(p.endMs() + kDay);
  const SimActivity second = p.Advance(p.endMs() + 2 * kDay);
  EXPECT_TRUE(p.Advance(p.endMs() + kDay).heartbeats.empty());

  std::map<size_t, const SimHeartbeat*> lastBefore;  // by device
  for (const SimHeartbeat& h : p.heartbeats()) lastBefore[h.device] = &h;
  std::set<int64_t> times;
  std::map<size_t, int> beats;  // by device, in the first stretch
  int64_t prev = 0;
  for (const auto* stretch : {&first, &second}) {
    const int64_t from = p.endMs() + (stretch == &first ? 0 : kDay);
    for (const SimHeartbeat& h : stretch->heartbeats) {
      ASSERT_GE(h.created, from);
      ASSERT_LT(h.created, from + kDay);
      ASSERT_GE(h.created, prev);  // oldest first
      prev = h.created;
      EXPECT_TRUE(times.insert(h.created).second) << "two heartbeats at " << h.created;
      EXPECT_NE(h.kind, HeartbeatKind::kUndecodable);
      if (stretch == &first) ++beats[h.device];

      const SimDevice& d = p.devices()[h.device];
      const SimHeartbeat& before = *lastBefore.at(h.device);
      if (h.kind != HeartbeatKind::kFull || before.kind != HeartbeatKind::kFull) continue;
      EXPECT_EQ(h.uploadChannel, before.uploadChannel) << d.skavid;
      EXPECT_EQ(h.diskCap, before.diskCap) << d.skavid;
      if (d.errSd) {
        EXPECT_EQ(h.diskUsed, before.diskUsed) << d.skavid;
      }
      if (before.diskUsed == before.diskCap && d.type == "camera") {
        EXPECT_EQ(h.diskUsed, h.diskCap) << d.skavid;
      }
      if (before.queueLen >= 20) {
        EXPECT_GE(h.queueLen, 20) << d.skavid;
      }
      if (d.type == "camera") {
        EXPECT_GE(h.photoNum, before.photoNum) << d.skavid;
      }
    }
    EXPECT_FALSE(stretch->uploads.empty());
    EXPECT_TRUE(std::is_sorted(
        stretch->uploads.begin(), stretch->uploads.end(),
        [](const SimUpload& a, const SimUpload& b) { return a.received < b.received; }));
  }
  for (size_t i = 0; i < p.devices().size(); ++i) {
    if (p.devices()[i].silent) {
      EXPECT_EQ(beats[i], 0) << "silent device " << p.devices()[i].skavid << " spoke again";
    } else {
      EXPECT_GT(beats[i], 5) << "device " << p.devices()[i].skavid << " fell silent";
    }
  }
  EXPECT_EQ(
      std::count_if(p.heartbeats().begin(), p.heartbeats().end(),
                    [](const SimHeartbeat& h) { return h.kind == HeartbeatKind::kUndecodable; }),
      1);
}

TEST(PlatformTest, WritesTheFourTables) {
  TestDatabase db(false);
  Platform p(options(3));
  storage::Pool& pool = *db.pool();
  Platform::CreateTables(pool);
  p.WriteDevices(pool);
  const int64_t mid = p.startMs() + (p.endMs() - p.startMs()) / 2;
  p.WriteActivity(pool, p.startMs(), mid);
  p.WriteActivity(pool, mid, p.endMs());

  auto count = [&](const std::string& sql) {
    int64_t n = 0;
    storage::Scan(storage::Query(pool, sql), n);
    return n;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM network"), static_cast<int64_t>(p.networks().size()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM device"), static_cast<int64_t>(p.devices().size()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM heartbeat"), static_cast<int64_t>(p.heartbeats().size()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM recvlog"), static_cast<int64_t>(p.uploads().size()));
  EXPECT_EQ(count("SELECT MAX(created) FROM heartbeat"), p.heartbeats().back().created);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recvlog WHERE "
                  "JSON_EXTRACT(props,'$.data_type') IS NULL"),
            1);
}

}  // namespace
}  // namespace orvo::testing
