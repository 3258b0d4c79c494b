// getDevicesOn and the device cache against the plain getDevicesEach on the private MariaDB, on
// edge data written straight into the tables: both must give the same devices, also after rows were
// replaced, added or deleted behind the back of rows the fast path has decoded and kept.

#include <gtest/gtest.h>

#include "core/localtime.h"
#include "model/daily.h"
#include "status/device_cache.h"
#include "status/load.h"
#include "status/topology.h"
#include "storage/store.h"
#include "testing/db/test_database.h"
#include "testing/devices/plain_devices.h"

namespace orvo::status {
namespace {

using nlohmann::json;

// Local noon `k` days back, in milliseconds.
int64_t noon(int k) {
  const int64_t today = LocalMidnight(NowMs() / 1000);
  return (LocalMidnight(today - k * 86400 + 43200) + 43200) * 1000;
}

std::string day(int k) { return DayText(noon(k)); }

using orvo::testing::getDevicesEach;

// The device cache of `pool`, one per pool as a server process holds it.
DeviceCache& cacheOf(storage::Pool& pool) {
  static std::map<storage::Pool*, std::unique_ptr<DeviceCache>> caches;
  auto& cache = caches[&pool];
  if (!cache) cache = std::make_unique<DeviceCache>(pool.shared_from_this(), nullptr);
  return *cache;
}

std::string daily(int64_t t, float value) {
  model::Daily d;
  d.Add(t, value);
  return d.Base64();
}

json camera(const std::string& serial, int64_t t, int photos, float power = 60) {
  return {{"serial", serial},   {"photo_num", photos},      {"video_num", 1},
          {"upload_via", "wb"}, {"power", daily(t, power)}, {"disk_cap", 1000},
          {"disk_used", 10},    {"up24_photo", 2}};
}

json station(const std::string& serial, int64_t t) {
  return {{"serial", serial}, {"voltage", daily(t, 12.5)}, {"free_disk", 5000}, {"queue_len", 3}};
}

class LatestTest : public orvo::testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    // Enough ordinary cameras in N1 for the set-wise path to read the recent rows of all.
    for (int i = 0; i < 70; ++i) {
      const int64_t id = add("N1", 1000 + i, "camera", 1);
      row(id, 1, noon(1), camera("F", noon(1), 20 + i));
      row(id, 2, noon(2), camera("F", noon(2), 10 + i));
    }
    const int64_t s1 = add("N1", 1, "station", 0);
    row(s1, 0, now_, station("S1", now_));
    row(s1, 1, noon(1), station("S1", noon(1)));
    // An ignored station and a camera below it.
    const int64_t s2 = add("N1", 2, "station", 0);
    row(s2, 0, now_, station("S2", now_));
    row(add("N1", 21, "camera", 2), 0, now_, camera("C21", now_, 5));
    storage::Exec(pool(), "INSERT INTO orvo_ignore (skavid,updated) VALUES ('2',1)");
    // Lost cameras with old rows only: two, and one.
    const int64_t c30 = ids_[30] = add("N1", 30, "camera", 1);
    row(c30, 20, noon(20), camera("C30", noon(20), 7));
    row(c30, 21, noon(21), camera("C30", noon(21), 3));
    row(ids_[31] = add("N1", 31, "camera", 1), 9, noon(9), camera("C31", noon(9), 4));
    // Only today's row.
    row(ids_[32] = add("N1", 32, "camera", 1), 0, now_, camera("C32", now_, 9));
    // An old day rewritten later than the recent ones: by `updated` it is the latest row.
    const int64_t c33 = add("N1", 33, "camera", 1);
    row(c33, 1, noon(1), camera("C33", noon(1), 30));
    row(c33, 2, noon(2), camera("C33", noon(2), 20));
    row(c33, 10, now_, camera("C33", now_, 90, 10));
    // Properties that are JSON null.
    storage::Exec(
        pool(), "INSERT INTO orvo_heartbeats (device_id,date,props,updated) VALUES (?,?,'null',?)",
        add("N1", 34, "camera", 1), day(0), now_);
    // The serial changed between the two latest rows.
    const int64_t c36 = add("N1", 36, "camera", 1);
    row(c36, 0, now_, camera("NEW", now_, 8));
    row(c36, 1, noon(1), camera("OLD", noon(1), 6));
    // Another network.
    const int64_t c35 = ids_[35] = add("N2", 35, "camera", 0);
    row(c35, 0, now_, camera("C35", now_, 12));
    row(c35, 1, noon(1), camera("C35", noon(1), 11));
  }

  static int64_t add(const char* network, int64_t skavid, const char* category, int64_t parent) {
    model::device d;
    d.Network = network;
    d.SkavID = skavid;
    d.Type = d.Category = category;
    d.Gen = 2;
    d.Parent = parent;
    d.Updated = model::TimeMs(std::chrono::milliseconds(noon(1)));
    storage::createDevice(d, pool());
    return d.ID;
  }

  static void row(int64_t id, int daysBack, int64_t updated, const json& props) {
    storage::Exec(pool(),
                  "REPLACE INTO orvo_heartbeats (device_id,date,props,updated) VALUES (?,?,?,?)",
                  id, day(daysBack), props.dump(), updated);
  }

  // The JSON of each day's result.
  static std::vector<std::string> dump(const std::vector<std::map<std::string, devices>>& days) {
    std::vector<std::string> out;
    for (const auto& nets : days) {
      json j = json::object();
      for (const auto& [net, list] : nets) j[net] = list;
      out.push_back(j.dump(1));
    }
    return out;
  }

  // Both paths on the same moment for every case of days and filter; returns the fast result of
  // the first case.
  static std::vector<std::map<std::string, devices>> expectSame() {
    const std::pair<std::vector<std::string>, deviceFilter> cases[] = {
        {{day(0), day(1)}, {}},
        {{day(0)}, {.Network = "N1"}},
        {{day(1), day(5)}, {.Network = "N1"}},
        {{day(15)}, {}},
        {{day(0)}, {.ID = ids_[30]}},
        {{day(0), day(1)}, {.Serial = "OLD"}},
    };
    std::vector<std::map<std::string, devices>> first;
    for (const auto& [days, filter] : cases) {
      const Clock::time_point now = Clock::now();
      auto fast = getDevicesOn(pool(), days, filter, now);
      EXPECT_EQ(dump(fast), dump(getDevicesEach(pool(), days, filter, now)))
          << days.front() << " network " << filter.Network << " id " << filter.ID;
      if (first.empty()) first = std::move(fast);
    }
    return first;
  }

  static const device* find(const std::map<std::string, devices>& nets, int64_t skavid) {
    for (const auto& [net, list] : nets) {
      for (const device& d : list) {
        if (d.SkavID == skavid) return &d;
      }
    }
    return nullptr;
  }

  static inline int64_t now_ = NowMs() - 60000;
  static inline std::map<int64_t, int64_t> ids_;  // row ids by skavid
};

TEST_F(LatestTest, SameAsThePlainPathOnEdgeData) {
  auto days = expectSame();
  ASSERT_NE(find(days[0], 33), nullptr);
  EXPECT_EQ(find(days[0], 33)->Date, day(10)) << "the row with the newest updated is the latest";
  EXPECT_EQ(find(days[0], 30)->Shoots.Photo, 0) << "lost with two old rows";
  EXPECT_EQ(find(days[0], 31)->Shoots.Photo, -1) << "lost with one old row";
  EXPECT_EQ(find(days[0], 21)->Ignore, 0);
  EXPECT_EQ(find(days[0], 2)->Ignore, 1);
}

TEST_F(LatestTest, WritesShowAtOnce) {
  expectSame();  // decodes and keeps the rows
  // A push replaces today's row of camera 35 with a newer one of low power.
  row(ids_[35], 0, now_ + 1000, camera("C35", now_, 12, 10));
  // Retention deletes the older row of lost camera 30; camera 31 comes back today; camera 32
  // loses its only row.
  storage::Exec(pool(), "DELETE FROM orvo_heartbeats WHERE device_id=? AND date=?", ids_[30],
                day(21));
  row(ids_[31], 0, now_, camera("C31", now_, 6));
  storage::Exec(pool(), "DELETE FROM orvo_heartbeats WHERE device_id=?", ids_[32]);

  auto days = expectSame();
  EXPECT_TRUE(find(days[0], 35)->Errors.contains("low_battery"));
  EXPECT_EQ(find(days[0], 30)->Shoots.Photo, -1);
  EXPECT_EQ(find(days[0], 31)->Date, day(0));
  EXPECT_EQ(find(days[0], 32), nullptr);
}

// The kept devices of `pool`, with the time part added at `now`, as getDevicesOn gives them for
// today and yesterday; each network's tree must be the Topology of its devices of today.
std::vector<std::map<std::string, devices>> keptAt(storage::Pool& pool, Clock::time_point now) {
  std::vector<std::map<std::string, devices>> out(2);
  for (const auto& [net, kept] : *cacheOf(pool).Networks({day(0), day(1)})) {
    for (size_t k = 0; k < 2; ++k) {
      devices list = kept->days[k];
      applyTime(list, now);
      if (!list.empty()) out[k][net] = std::move(list);
    }
    auto [tree, waifs] = Topology(out[0][net]);
    devices keptTree = kept->tree, keptWaifs = kept->waifs;
    applyTime(keptTree, now);
    applyTime(keptWaifs, now);
    EXPECT_EQ(json(keptTree).dump(), json(tree).dump()) << net;
    EXPECT_EQ(json(keptWaifs).dump(), json(waifs).dump()) << net;
    if (out[0][net].empty()) out[0].erase(net);
  }
  return out;
}

// The kept network `net` of `pool` brought up on its own, with the time part added at `now`;
// its tree must be the Topology of its devices of today.
std::vector<devices> keptOneAt(storage::Pool& pool, const std::string& net, Clock::time_point now) {
  std::vector<devices> out(2);
  const auto kept = cacheOf(pool).Network({day(0), day(1)}, net);
  if (!kept) return out;
  for (size_t k = 0; k < 2; ++k) {
    out[k] = kept->days[k];
    applyTime(out[k], now);
  }
  devices keptTree = kept->tree;
  applyTime(keptTree, now);
  EXPECT_EQ(json(keptTree).dump(), json(Topology(out[0]).first).dump()) << net;
  return out;
}

// Kept devices follow every kind of write at once, on two pools of the database (two server
// processes) asked in turn; each step is checked against the plain path, first network by
// network (each brought up on its own), then all networks at once.
TEST_F(LatestTest, KeptDevicesFollowEveryWrite) {
  storage::DB other = storage::MustConnect(db_->dsn());
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"nothing changed", [] {}},
      {"a push replaces today's row with a newer one",
       [] { row(ids_[35], 0, now_ + 2000, camera("C35", now_, 13, 12)); }},
      {"a push brings an old day with an old updated",
       [] { row(ids_[32], 6, noon(6), camera("C32", noon(6), 2)); }},
      {"a push rewrites a recent row with an older updated",
       [] { row(ids_[35], 1, noon(1) - 1000, camera("C35", noon(1), 11, 15)); }},
      {"retention deletes old rows",
       [] { storage::Exec(pool(), "DELETE FROM orvo_heartbeats WHERE date<?", day(8)); }},
      {"a lost camera reports today",
       [] { row(ids_[30], 0, now_ + 3000, camera("C30", now_, 9)); }},
      {"a camera loses every row",
       [] { storage::Exec(pool(), "DELETE FROM orvo_heartbeats WHERE device_id=?", ids_[31]); }},
      {"a station goes on the ignore list",
       [] { storage::Exec(pool(), "INSERT INTO orvo_ignore (skavid,updated) VALUES ('1',2)"); }},
      {"a camera moves below another station, its updated unchanged",
       [] { storage::Exec(pool(), "UPDATE orvo_devices SET parent=2 WHERE skavid='1005'"); }},
      {"a camera moves to another network",
       [] {
         storage::Exec(pool(), "UPDATE orvo_devices SET network='N2',updated=? WHERE skavid='1006'",
                       now_);
       }},
      {"a new device with only today's row",
       [] { row(add("N3", 40, "camera", 0), 0, now_ + 4000, camera("C40", now_, 3)); }},
      {"a device row is deleted",
       [] { storage::Exec(pool(), "DELETE FROM orvo_devices WHERE skavid='1007'"); }},
  };
  for (const auto& step : steps) {
    const char* what = step.first;  // not a structured binding: the lambda below captures it
    step.second();
    for (storage::Pool* p : {&pool(), other.get()}) {
      const Clock::time_point now = Clock::now();
      const auto want = getDevicesEach(pool(), {day(0), day(1)}, {}, now);
      auto alone = [&](const char* net) {
        const std::vector<devices> one = keptOneAt(*p, net, now);
        for (size_t k = 0; k < 2; ++k) {
          auto it = want[k].find(net);
          EXPECT_EQ(json(one[k]).dump(), json(it == want[k].end() ? devices{} : it->second).dump())
              << what << ", network " << net << " alone, day " << k;
        }
      };
      // One network brought up alone leaves the others behind; all at once must catch up.
      alone("N1");
      EXPECT_EQ(dump(keptAt(*p, now)), dump(want)) << what;
      alone("N2");
      alone("N3");
    }
  }
}

// A network's verdict from its kept device rows is netOOC's.
TEST_F(LatestTest, KeptNetworkContactIsNetOOC) {
  const auto nets = cacheOf(pool()).Networks({day(0), day(1)});
  for (int64_t hoursAgo : {0, 1, 3}) {
    const Clock::time_point now = Clock::now() + std::chrono::hours(hoursAgo);
    for (const auto& [net, kept] : *nets) {
      EXPECT_EQ(netOOC(*kept, now), netOOC(pool(), net, now)) << net << " +" << hoursAgo << "h";
    }
  }
}

// A lost device's latest rows are found without reading its older ones: a year of them costs a
// few index reads (the statements' handler reads, as the server counts them on the connection).
TEST(LatestOwn, ReadsAFewRowsOfADeviceWithAYearOfThem) {
  orvo::testing::TestDatabase db;
  struct Row {
    int64_t device;
    int k;  // days back
  };
  std::vector<Row> rows;
  for (int k = 10; k < 410; ++k) rows.push_back({1, k});  // lost ten days ago
  rows.push_back({2, 0});
  rows.push_back({2, 1});
  storage::ExecRows(
      *db.pool(), "INSERT INTO orvo_heartbeats (gateway,device_id,props,date,updated)", 5,
      rows.size(), [&](size_t i, std::vector<storage::Value>& a) {
        a.insert(a.end(), {"", rows[i].device, "{}", day(rows[i].k), noon(rows[i].k)});
      });
  storage::Tx tx = storage::Begin(*db.pool());
  auto reads = [&] {
    int64_t n = 0;
    for (const auto& r : storage::Query(tx, "SHOW SESSION STATUS LIKE 'Handler_read%'").rows)
      n += std::stoll(r[1].value_or("0"));
    return n;
  };
  const int64_t start = reads(), asking = reads() - start;  // what asking itself reads
  const detail::Latest got = detail::latestOwn(tx, {1, 2}, {day(0), day(1)});
  const int64_t used = reads() - start - 2 * asking;
  EXPECT_LT(used, 40) << "handler reads for two devices, one with 400 rows";
  auto dates = [](const std::vector<detail::RowKey>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.date);
    return out;
  };
  for (int d = 0; d < 2; ++d) {
    EXPECT_EQ(dates(got[d][0]), (std::vector<std::string>{day(10), day(11)})) << d;
  }
  EXPECT_EQ(dates(got[0][1]), (std::vector<std::string>{day(0), day(1)}));
  EXPECT_EQ(dates(got[1][1]), (std::vector<std::string>{day(1)}));
}

}  // namespace
}  // namespace orvo::status
