#include "storage/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/db/test_database.h"

namespace orvo::storage {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new testing::TestDatabase(); }
  static void TearDownTestSuite() { delete db_; }
  void SetUp() override {
    for (const char* t : {"orvo_devices", "orvo_heartbeats", "orvo_networks"})
      Exec(pool(), std::string("DELETE FROM ") + t);
  }

  static Pool& pool() { return *db_->pool(); }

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

  static inline testing::TestDatabase* db_;
};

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
