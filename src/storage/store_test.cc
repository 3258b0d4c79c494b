#include "storage/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "testing/db/test_database.h"
#include "testing/support/eventually.h"

namespace orvo::storage {
namespace {

using model::device;
using model::TimeMs;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class StoreTest : public orvo::testing::DatabaseTest {
 protected:
  void SetUp() override {
    for (const char* t : {"orvo_devices", "orvo_heartbeats", "orvo_networks"})
      Exec(pool(), std::string("DELETE FROM ") + t);
  }

  static device make(std::string type, int64_t skavid, std::string usersn) {
    device d;
    d.Network = "A:nnr.5001";
    d.Type = type;
    d.Category = type == "camera" ? "camera" : "station";
    d.Gen = 2;
    d.SkavID = skavid;
    d.UserSN = std::move(usersn);
    d.Parent = 77;
    d.Updated = TimeMs(milliseconds(1714539845123));
    return d;
  }

  static Record row(int64_t id) {
    auto rows = FetchRows(Query(pool(), "SELECT * FROM orvo_devices WHERE id=?", id));
    return rows.empty() ? Record{} : rows[0];
  }

  static int64_t devices() {
    int64_t n = 0;
    Scan(Query(pool(), "SELECT COUNT(*) FROM orvo_devices"), n);
    return n;
  }
};

// The devices of a run of heartbeats, written a batch at a time, end as one `Load` per
// heartbeat leaves them: found by serial number or identifier as `Load` finds them, created
// once, the type of a row kept, an empty serial number never clearing a stored one.
TEST_F(StoreTest, DeviceRowsEndAsLoadPerHeartbeat) {
  struct Beat {
    std::string type;
    int64_t skavid;
    std::string usersn;
    int64_t updated;
  };
  struct Case {
    const char* name;
    std::vector<Beat> before;                // rows created first
    std::vector<std::vector<Beat>> batches;  // heartbeats, a batch at a time
  };
  const Case cases[] = {
      {"new devices, several heartbeats each",
       {},
       {{{"camera", 1, "C1", 10}, {"station", 2, "S2", 11}, {"camera", 1, "C1", 12}},
        {{"station", 2, "S2", 13}, {"camera", 3, "", 14}}}},
      {"a camera found by its serial number under another identifier",
       {{"camera", 9, "C1", 5}},
       {{{"camera", 1, "C1", 10}}, {{"camera", 1, "C1", 11}}}},
      {"a station is found by its identifier only",
       {{"station", 9, "S1", 5}},
       {{{"station", 1, "S1", 10}, {"pistation", 9, "S9", 11}}}},
      {"an empty serial number keeps the stored one",
       {{"camera", 1, "C1", 5}},
       {{{"camera", 1, "", 10}}, {{"camera", 1, "", 11}}}},
  };
  auto fill = [](device& d, const Beat& b) {
    d.Network = "A:nnr.5001";
    if (d.Type.empty()) d.Type = b.type;
    d.Category = b.type == "camera" ? "camera" : "station";
    d.Gen = 2;
    d.Parent = b.updated * 100;
    d.Updated = TimeMs(milliseconds(b.updated));
    if (!b.usersn.empty()) d.UserSN = b.usersn;
  };
  auto table = [] {
    std::vector<std::string> rows;
    FetchRow(Query(pool(),
                   "SELECT network,skavid,usersn,type,gen,parent,updated,category FROM "
                   "orvo_devices ORDER BY id"),
             [&](Record& r) {
               rows.push_back(nlohmann::json(r).dump());
               return true;
             });
    return rows;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = [&] {
      SetUp();
      for (const Beat& b : c.before) {
        device d = make(b.type, b.skavid, b.usersn);
        createDevice(d, pool());
      }
    };
    start();
    for (const auto& batch : c.batches) {
      for (const Beat& b : batch) {
        device d = make(b.type, b.skavid, "");
        d.Type.clear();
        fill(d, b);
        Load(d, pool());
      }
    }
    const std::vector<std::string> want = table();

    start();
    DeviceRows rows;
    for (const auto& batch : c.batches) {
      Tx tx = Begin(pool());
      for (const Beat& b : batch) fill(rows.at(b.skavid), b);
      rows.resolve(tx);
      for (const Beat& b : batch) rows.touch(rows.at(b.skavid));
      rows.write(tx);
      tx.Commit();
    }
    EXPECT_EQ(table(), want);
  }
}

// Two writers taking the first heartbeats of the same devices at once (two central instances
// over one server): the second waits for the first one's new rows, then takes them as they are
// and updates them, though its transaction began before they were committed. One row each.
TEST_F(StoreTest, DeviceRowsTakeTheRowsAnotherWriterMadeMeanwhile) {
  auto batch = [](DeviceRows& rows, int64_t updated) {
    for (int64_t s : {5001, 5002}) {
      device& d = rows.at(s);
      d = make(s == 5001 ? "station" : "camera", s, s == 5001 ? "" : "SN5002");
      d.Updated = TimeMs(milliseconds(updated));
      rows.touch(d);
    }
  };
  Tx first = Begin(pool());
  DeviceRows a;
  batch(a, 1000);
  a.resolve(first);
  a.write(first);
  int64_t seen = -1;
  std::future<std::pair<int64_t, int64_t>> second = std::async(std::launch::async, [&] {
    Tx tx = Begin(pool());
    Scan(Query(tx, "SELECT COUNT(*) FROM orvo_devices"), seen);  // its snapshot: no rows
    DeviceRows b;
    batch(b, 2000);
    b.resolve(tx);  // waits for the first writer's rows
    b.write(tx);
    tx.Commit();
    return std::pair{b.at(5001).ID, b.at(5002).ID};
  });
  EXPECT_TRUE(orvo::testing::Eventually(
      [&] {
        int64_t waiting = 0;  // the second writer's insert, waiting for the rows' lock
        Scan(Query(pool(),
                   "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                   "info LIKE 'INSERT INTO orvo_devices %'"),
             waiting);
        return waiting > 0 || second.wait_for(0s) == std::future_status::ready;
      },
      10s, "the second writer waiting for the first one's rows"));
  first.Commit();
  const auto [station, camera] = second.get();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(station, a.at(5001).ID);
  EXPECT_EQ(camera, a.at(5002).ID);
  EXPECT_EQ(devices(), 2);
  EXPECT_EQ(row(station).at("updated"), "2000");
}

// Stored rows of many devices and days come back from one read, decoded; pairs without a row
// are absent.
TEST_F(StoreTest, HeartbeatRowsOfManyDaysInOneRead) {
  for (auto [id, date, props] : {std::tuple{1, "20240501", R"({"a":1})"},
                                 {1, "20240502", R"({"a":2})"},
                                 {2, "20240501", R"({"a":3})"}}) {
    Exec(pool(), "INSERT INTO orvo_heartbeats (device_id,date,props,updated) VALUES (?,?,?,?)", id,
         date, props, id * 1000);
  }
  auto rows = findHeartbeatRows<nlohmann::json>(
      pool(), {{1, "20240501"}, {2, "20240501"}, {3, "20240501"}, {1, "20240502"}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.at({1, "20240502"}).props["a"], 2);
  EXPECT_EQ(rows.at({2, "20240501"}).props["a"], 3);
  EXPECT_EQ(rows.at({2, "20240501"}).updated, 2000);
  // Device 2 on 20240502 is within devices times days but was not asked for.
  EXPECT_FALSE(rows.contains({2, "20240502"}));
}

TEST_F(StoreTest, LoadCreatesThenUpdates) {
  device d = make("camera", 1001, "");
  Load(d, pool());
  ASSERT_GT(d.ID, 0);
  Record r = row(d.ID);
  EXPECT_EQ(r.Str("usersn"), "");  // created with an empty serial, not the column default
  EXPECT_EQ(r.Str("skavid"), "1001");
  EXPECT_EQ(r.Int("updated"), 1714539845123);
  EXPECT_EQ(r.Int("parent"), 77);

  // Found again by identifier; an empty serial keeps the stored one; type is never updated.
  Exec(pool(), "UPDATE orvo_devices SET usersn=? WHERE id=?", "SN-1", d.ID);
  device again = make("station", 1001, "");
  again.Network = "A:nnr.6002";
  again.Gen = 1;
  again.Updated = TimeMs(milliseconds(1714539900000));
  Load(again, pool());
  EXPECT_EQ(again.ID, d.ID);
  r = row(d.ID);
  EXPECT_EQ(r.Str("usersn"), "SN-1");
  EXPECT_EQ(r.Str("type"), "camera");
  EXPECT_EQ(r.Str("category"), "station");
  EXPECT_EQ(r.Str("network"), "A:nnr.6002");
  EXPECT_EQ(r.Int("gen"), 1);
  EXPECT_EQ(r.Int("updated"), 1714539900000);
  EXPECT_EQ(devices(), 1);
}

TEST_F(StoreTest, CamerasMatchBySerialNumberStationsOnlyByIdentifier) {
  device first = make("camera", 2001, "CAM-9");
  Load(first, pool());

  // The same camera reported under another identifier: found by serial, identifier moves.
  device moved = make("camera", 2002, "CAM-9");
  Load(moved, pool());
  EXPECT_EQ(moved.ID, first.ID);
  EXPECT_EQ(row(first.ID).Str("skavid"), "2002");

  // A station with that serial is a different device.
  device station = make("station", 3001, "CAM-9");
  Load(station, pool());
  EXPECT_NE(station.ID, first.ID);
  EXPECT_EQ(devices(), 2);

  // A known ID skips the lookup.
  device byId = make("camera", 2003, "CAM-10");
  byId.ID = first.ID;
  Load(byId, pool());
  EXPECT_EQ(row(first.ID).Str("usersn"), "CAM-10");
  EXPECT_EQ(devices(), 2);
}

TEST_F(StoreTest, LargeIdentifiersMatchExactly) {
  // 2^53 and 2^53 + 1 are the same number as doubles.
  device a = make("station", 9007199254740992, "");
  device b = make("station", 9007199254740993, "");
  Load(a, pool());
  Load(b, pool());
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(getDevice(b.ID, pool()).SkavID, 9007199254740993);
}

TEST_F(StoreTest, SaveNetwork) {
  using namespace std::chrono;
  const int64_t before =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  saveNetwork(pool(), "A:nnr.5001", "Reserve", 0);
  auto rows = FetchRows(Query(pool(), "SELECT * FROM orvo_networks"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GE(rows[0].Int("updated"), before);
  EXPECT_EQ(rows[0].Str("alias"), "");

  Exec(pool(), "UPDATE orvo_networks SET alias=?,seq=?,hidden=? WHERE name=?", "R", 3, 1,
       "A:nnr.5001");
  saveNetwork(pool(), "A:nnr.5001", "Renamed", 1700000000000);
  rows = FetchRows(Query(pool(), "SELECT * FROM orvo_networks"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Str("title"), "Renamed");
  EXPECT_EQ(rows[0].Int("updated"), 1700000000000);
  EXPECT_EQ(rows[0].Str("alias"), "R");
  EXPECT_EQ(rows[0].Int("seq"), 3);
  EXPECT_EQ(rows[0].Int("hidden"), 1);
}

struct Props {
  double battery = -1;
  std::string serial = "unset";
};
void from_json(const nlohmann::json& j, Props& p) {
  if (j.contains("battery")) j.at("battery").get_to(p.battery);
  if (j.contains("serial")) j.at("serial").get_to(p.serial);
}

TEST_F(StoreTest, HeartbeatsReadBack) {
  EXPECT_EQ(getLastHb(pool(), 5), 0);
  ReplaceRows(
      pool(), "orvo_heartbeats",
      {{{"device_id", "5"},
        {"date", "20240501"},
        {"props", R"({"battery": 55, "serial": "S1", "extra": [1]})"},
        {"updated", "1714539845123"}},
       {{"device_id", "5"}, {"date", "20240502"}, {"props", "null"}, {"updated", "1714600000000"}},
       {{"device_id", "5"}, {"date", "20240503"}, {"updated", "1714700000000"}}});
  EXPECT_EQ(getLastHb(pool(), 5), 1714700000000);

  Props p;
  EXPECT_FALSE(findHeartbeats(pool(), 5, "20240430", p));
  EXPECT_EQ(p.serial, "unset");
  EXPECT_TRUE(findHeartbeats(pool(), 5, "20240501", p));
  EXPECT_EQ(p.battery, 55);
  EXPECT_EQ(p.serial, "S1");

  nlohmann::json j;
  EXPECT_TRUE(findHeartbeats(pool(), 5, "20240501", j));
  EXPECT_EQ(j["extra"], nlohmann::json::array({1}));

  // JSON null or NULL properties: a row, nothing to merge.
  Props q;
  EXPECT_TRUE(findHeartbeats(pool(), 5, "20240502", q));
  EXPECT_TRUE(findHeartbeats(pool(), 5, "20240503", q));
  EXPECT_EQ(q.serial, "unset");

  ReplaceRows(pool(), "orvo_heartbeats",
              {{{"device_id", "6"},
                {"date", "20240501"},
                {"props", R"({"battery": "high"})"},
                {"updated", "1"}}});
  try {
    findHeartbeats(pool(), 6, "20240501", q);
    ADD_FAILURE() << "no failure raised";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("findHeartbeats: device 6, date 20240501"));
  }
}

TEST_F(StoreTest, GetDevice) {
  device d = make("pistation", 4001, "PI-1");
  Load(d, pool());
  device got = getDevice(d.ID, pool());
  EXPECT_EQ(got.ID, d.ID);
  EXPECT_EQ(got.Network, "A:nnr.5001");
  EXPECT_EQ(got.SkavID, 4001);
  EXPECT_EQ(got.UserSN, "PI-1");
  EXPECT_EQ(got.Gen, 2);
  EXPECT_EQ(got.Type, "pistation");
  EXPECT_EQ(got.Category, "station");
  EXPECT_EQ(got.Parent, 77);
  EXPECT_EQ(got.Updated, d.Updated);

  device none = getDevice(d.ID + 1000, pool());
  EXPECT_EQ(none.ID, 0);
  EXPECT_EQ(none.Category, "");
}

}  // namespace
}  // namespace orvo::storage
