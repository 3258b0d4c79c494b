// The map: the offset datum on published point pairs, the state word, and the endpoints over
// real HTTP on seeded rows in the private MariaDB, then on the simulated platform.

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <thread>

#include "core/localtime.h"
#include "forecast/forecast.h"
#include "geo/gcj02.h"
#include "geo/map.h"
#include "model/heartbeat.h"
#include "status/ignore.h"
#include "testing/collector/collected_platform.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"
#include "testing/platform/platform.h"
#include "testing/support/eventually.h"

namespace orvo::geo {
namespace {

using nlohmann::json;

// WGS-84 positions and their GCJ-02 counterparts as published with two widely used open
// converters: the README example of github.com/wandergis/coordtransform (wgs84togcj02(116.404,
// 39.915)) and the test vectors of github.com/googollee/eviltransform (go/transform_test.go:
// Shanghai, Shenzhen, Beijing). The published digits agree to about 1e-9 degrees; eviltransform
// compares at five decimals, so the bound is a tenth of that (about a metre).
TEST(Gcj02, PublishedPointPairs) {
  struct Case {
    const char* where;
    LatLon wgs, gcj;
  } kCases[] = {
      {"Beijing, coordtransform", {39.915, 116.404}, {39.91640428150164, 116.41024449916938}},
      {"Shanghai", {31.1774276, 121.5272106}, {31.17530398364597, 121.531541859215}},
      {"Shenzhen", {22.543847, 113.912316}, {22.540796131694766, 113.9171764808363}},
      {"Beijing", {39.911954, 116.377817}, {39.91334545536069, 116.38404722455657}},
  };
  for (const Case& c : kCases) {
    const LatLon got = ToGcj02(c.wgs);
    EXPECT_NEAR(got.lat, c.gcj.lat, 1e-6) << c.where;
    EXPECT_NEAR(got.lon, c.gcj.lon, 1e-6) << c.where;
  }
}

// Outside the box nothing moves: the offset is a Chinese map services' convention only.
TEST(Gcj02, OutsideChinaUnchanged) {
  for (LatLon p : {LatLon{48.8566, 2.3522}, LatLon{35.6762, 139.6503}, LatLon{-33.87, 151.21},
                   LatLon{0.5, 110}, LatLon{56, 120}}) {
    EXPECT_FALSE(InChina(p));
    const LatLon got = ToGcj02(p);
    EXPECT_EQ(got.lat, p.lat);
    EXPECT_EQ(got.lon, p.lon);
  }
  EXPECT_TRUE(InChina({30.66, 103.04}));
}

// The worst state that holds; an ignored device is "ignored" whatever else holds.
TEST(State, WorstThatHolds) {
  const auto now = status::Clock::time_point(std::chrono::hours(500000));
  struct Case {
    int hours;  // since the last heartbeat
    std::set<std::string> errors;
    bool ignored;
    const char* want;
  } kCases[] = {
      {1, {}, false, "ok"},
      {41, {}, false, "late"},
      {1, {"low_battery"}, false, "problem"},
      {41, {"long_queue"}, false, "problem"},
      {51, {"low_battery"}, false, "lost"},
      {51, {}, false, "lost"},
      {51, {"low_battery"}, true, "ignored"},
      {1, {}, true, "ignored"},
  };
  for (const Case& c : kCases) {
    status::device d;
    d.Updated =
        std::chrono::time_point_cast<std::chrono::milliseconds>(now) - std::chrono::hours(c.hours);
    d.Errors = c.errors;
    EXPECT_EQ(StateOf(d, c.ignored, now), c.want) << c.hours << "h, ignored " << c.ignored;
  }
}

constexpr const char* kToday = "20260620";

// The payload of a map reply: 200, JSON, the envelope {"code": 200, "data": ...}.
json data(const orvo::testing::HttpResult& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  const json j = json::parse(r.body);
  EXPECT_EQ(j["code"], 200);
  return j["data"];
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(in.size() * 50 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Seeded devices in the server database, their map answered over HTTP at a pinned moment.
class MapEndpoints : public orvo::testing::DatabaseTest {
 protected:
  static int64_t nowMs() { return (DayStart(kToday) + 12 * 3600) * 1000; }

  void SetUp() override {
    for (const char* t :
         {"orvo_devices", "orvo_heartbeats", "orvo_networks", "orvo_ignore", "orvo_readings"})
      storage::Exec(pool(), std::string("DELETE FROM ") + t);
    storage::Exec(pool(),
                  "INSERT INTO orvo_networks (name,title,hidden,updated) VALUES ('n1','N1',0,0),"
                  "('n2','N2',0,0),('n3','N3',1,0)");
  }

  void serve(orvo::testing::EndpointServer& server, Settings s) {
    RegisterMap(server.router(), orvo::testing::TestGuard().Action(), db_->pool(),
                std::make_shared<status::DeviceCache>(db_->pool(), nullptr), std::move(s), {},
                [] { return status::Clock::time_point(std::chrono::milliseconds(nowMs())); });
  }

  // A device last heard of `hours` before now.
  int64_t device(const char* network, int64_t skavid, const char* category, int64_t parent,
                 double hours) {
    return storage::Exec(pool(),
                         "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,"
                         "parent,updated) VALUES (?,?,?,2,?,?,?,?)",
                         network, std::to_string(skavid), "sn" + std::to_string(skavid), category,
                         category, parent, nowMs() - static_cast<int64_t>(hours * 3600e3))
        .LastInsertId();
  }

  // A daily row `ago` days before today: a camera's battery, or a station's healthy disk.
  void day(int64_t id, int ago, float power) {
    model::a2Heartbeats h;
    const std::string date = forecast::DayKey(*forecast::DayNumber(kToday) - ago);
    h.power.Add(DayStart(date) + 9 * 3600, power);
    h.voltage.Add(DayStart(date) + 9 * 3600, 12500);
    h.free_disk = 100000;
    h.upload_via = "wb";
    storage::Exec(pool(),
                  "REPLACE INTO orvo_heartbeats (device_id,props,date,updated) VALUES (?,?,?,?)",
                  id, nlohmann::ordered_json(h).dump(), date, (DayStart(date) + 9 * 3600) * 1000);
  }

  void position(int64_t id, int ago, double lat, double lon) {
    const std::string date = forecast::DayKey(*forecast::DayNumber(kToday) - ago);
    storage::Exec(pool(),
                  "REPLACE INTO orvo_readings (device_id,date,updated,latitude,longitude) VALUES "
                  "(?,?,?,?,?)",
                  id, date, (DayStart(date) + 9 * 3600) * 1000, lat, lon);
  }

  static std::map<int64_t, json> byIdent(const json& list) {
    std::map<int64_t, json> out;
    for (const json& d : list) out[d["ident"].get<int64_t>()] = d;
    return out;
  }
};

TEST_F(MapEndpoints, DevicesWhereTheyStandAndHowTheyStand) {
  const int64_t station = device("n1", 1000, "station", 0, 1);
  day(station, 0, 0);
  position(station, 0, 30.0, 103.0);
  // Stands still for a week.
  const int64_t still = device("n1", 1001, "camera", 1000, 1);
  day(still, 0, 80);
  for (int ago = 0; ago < 7; ++ago) position(still, ago, 30.001, 103.001);
  // Moved about 1.1 km north today.
  const int64_t moved = device("n1", 1002, "camera", 1000, 1);
  day(moved, 0, 80);
  for (int ago = 1; ago < 7; ++ago) position(moved, ago, 30.002, 103.0);
  position(moved, 0, 30.012, 103.0);
  // Drains 2 % a day toward the low mark (20 %): due within the horizon.
  const int64_t draining = device("n1", 1003, "camera", 1000, 1);
  for (int ago = 6; ago >= 0; --ago) day(draining, ago, 22 + 2 * ago);
  position(draining, 0, 30.003, 103.0);
  // A low battery today.
  const int64_t low = device("n1", 1004, "camera", 1000, 1);
  day(low, 0, 10);
  position(low, 0, 30.004, 103.0);
  // Late, with its last position three weeks back.
  const int64_t late = device("n1", 1005, "camera", 1000, 45);
  day(late, 2, 80);
  position(late, 21, 30.005, 103.0);
  position(late, 20, 0, 0);  // a reading without a fix is no position
  // Lost, never placed.
  const int64_t lost = device("n1", 1006, "camera", 1000, 60);
  day(lost, 3, 80);
  // Below an ignored station.
  const int64_t quiet = device("n1", 2000, "station", 0, 1);
  day(quiet, 0, 0);
  const int64_t below = device("n1", 2001, "camera", 2000, 60);
  day(below, 0, 80);
  position(below, 0, 30.1, 103.1);
  status::setIgnore(pool(), "2000", true);
  // Other networks: a visible one and a hidden one.
  const int64_t other = device("n2", 3001, "camera", 0, 1);
  day(other, 0, 80);
  position(other, 0, 31.0, 104.0);
  const int64_t hidden = device("n3", 4001, "camera", 0, 1);
  day(hidden, 0, 80);
  position(hidden, 0, 32.0, 105.0);

  orvo::testing::EndpointServer server;
  serve(server, {});
  const json reply = data(server.Get("/api/network/map/n1"));
  EXPECT_TRUE(reply["tiles"].is_null());
  EXPECT_EQ(reply["datum"], "wgs84");
  auto placed = byIdent(reply["devices"]);
  auto unplaced = byIdent(reply["unplaced"]);

  struct Want {
    int64_t ident;
    const char* state;
    std::vector<std::string> problems;
    bool moved;
    bool due;
    double lat;  // 0: unplaced
  } kWant[] = {
      {1000, "ok", {}, false, false, 30.0},
      {1001, "ok", {}, false, false, 30.001},
      {1002, "ok", {}, true, false, 30.012},
      {1003, "ok", {}, false, true, 30.003},
      {1004, "problem", {"low_battery"}, false, false, 30.004},
      {1005, "late", {}, false, false, 30.005},
      {1006, "lost", {"lost_contact"}, false, false, 0},
      {2000, "ignored", {}, false, false, 0},
      {2001, "ignored", {"lost_contact"}, false, false, 30.1},
  };
  ASSERT_EQ(placed.size() + unplaced.size(), std::size(kWant)) << reply.dump();
  for (const Want& w : kWant) {
    const bool isPlaced = w.lat != 0;
    ASSERT_EQ((isPlaced ? placed : unplaced).count(w.ident), 1u) << w.ident << reply.dump();
    const json& d = (isPlaced ? placed : unplaced)[w.ident];
    EXPECT_EQ(d["state"], w.state) << w.ident;
    EXPECT_EQ(d["problems"], json(w.problems)) << w.ident;
    EXPECT_EQ(d["moved"], w.moved) << w.ident;
    EXPECT_EQ(!d["due"].is_null(), w.due) << w.ident << d.dump();
    if (isPlaced) {
      EXPECT_DOUBLE_EQ(d["latitude"].get<double>(), w.lat) << w.ident;
    } else {
      EXPECT_FALSE(d.contains("latitude")) << w.ident;
    }
  }
  EXPECT_EQ(placed[1003]["due"], "2026-06-21");
  EXPECT_EQ(placed[1003]["due_what"], "battery");
  EXPECT_EQ(placed[1001]["parent"], 1000);
  EXPECT_EQ(placed[1001]["id"], still);
  EXPECT_EQ(placed[1001]["alias"], "sn1001");
  EXPECT_EQ(placed[1001]["network"], "n1");

  // Every visible network; the hidden one's devices are not shown.
  const json all = data(server.Get("/api/map"));
  placed = byIdent(all["devices"]);
  EXPECT_EQ(placed.count(3001), 1u);
  EXPECT_EQ(placed.count(4001), 0u);
  EXPECT_EQ(placed.count(1002), 1u);
  EXPECT_EQ(all["devices"].size() + all["unplaced"].size(), std::size(kWant) + 1);

  // Compressed for a client that takes gzip, the same reply.
  const auto packed = server.Get("/api/map", {"Accept-Encoding: gzip, br"});
  EXPECT_EQ(packed.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(json::parse(gunzip(packed.body))["data"], all);

  EXPECT_EQ(server.Get("/api/network/map/n3").status, 404);
  EXPECT_EQ(server.Get("/api/network/map/nope").status, 404);
  // A device new to the network is placed at once.
  const int64_t added = device("n1", 1007, "camera", 1000, 1);
  day(added, 0, 80);
  position(added, 0, 30.007, 103.0);
  placed = byIdent(data(server.Get("/api/network/map/n1"))["devices"]);
  EXPECT_DOUBLE_EQ(placed[1007]["latitude"].get<double>(), 30.007);

  // A visible network without device rows has an empty map.
  storage::Exec(pool(), "INSERT INTO orvo_networks (name,title,updated) VALUES ('n4','N4',0)");
  const json empty = data(server.Get("/api/network/map/n4"));
  EXPECT_EQ(empty["devices"], json::array());
  EXPECT_EQ(empty["unplaced"], json::array());
}

// After `refresh` a request is answered with what was read while the network's worker reads it
// again; the next requests get the new position.
TEST_F(MapEndpoints, OldPositionsAreReadAgainBehindTheAnswer) {
  const int64_t cam = device("n1", 1001, "camera", 0, 1);
  day(cam, 0, 80);
  position(cam, 0, 30.0, 103.0);
  orvo::testing::EndpointServer server;
  serve(server, {.refresh = std::chrono::milliseconds(1)});
  auto latitude = [&] {
    return data(server.Get("/api/network/map/n1"))["devices"][0]["latitude"].get<double>();
  };
  EXPECT_EQ(latitude(), 30.0);
  position(cam, 0, 30.5, 103.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // past `refresh`
  EXPECT_EQ(latitude(), 30.0);
  EXPECT_TRUE(orvo::testing::Eventually([&] { return latitude() == 30.5; },
                                        std::chrono::seconds(20), "the new position"));
}

// With the tiles set and the offset datum chosen, the reply names both and the positions are
// the converted ones; texts are escaped.
TEST_F(MapEndpoints, TilesAndTheOffsetDatum) {
  const int64_t cam = device("n1", 1001, "camera", 0, 1);
  day(cam, 0, 80);
  position(cam, 0, 39.915, 116.404);
  // An alias that needs escaping.
  storage::Exec(pool(), "UPDATE orvo_devices SET usersn=? WHERE id=?", "北坡 \"2\" \\ <i>\t", cam);
  orvo::testing::EndpointServer server;
  serve(server, {.tiles = "https://tiles.example/{z}/{x}/{y}.png",
                 .attribution = "© example",
                 .gcj02 = true});
  const json reply = data(server.Get("/api/network/map/n1"));
  EXPECT_EQ(reply["tiles"],
            json({{"url", "https://tiles.example/{z}/{x}/{y}.png"}, {"attribution", "© example"}}));
  EXPECT_EQ(reply["datum"], "gcj02");
  ASSERT_EQ(reply["devices"].size(), 1u);
  EXPECT_EQ(reply["devices"][0]["alias"], "北坡 \"2\" \\ <i>\t");
  EXPECT_NEAR(reply["devices"][0]["latitude"].get<double>(), 39.91640428, 1e-7);
  EXPECT_NEAR(reply["devices"][0]["longitude"].get<double>(), 116.4102445, 1e-7);
}

// The simulated platform, collected: its cameras are placed, the camera it moves is the one
// flagged, and every device's state is the overview's judgement.
class SeededPlatform : public orvo::testing::CollectedPlatformTest {
 protected:
  static void SetUpTestSuite() {
    orvo::testing::PlatformOptions o;
    o.devices = 120, o.days = 10, o.intervalMinutes = 240, o.block = 20, o.malformed = false;
    o.faults = true;
    o.endMs = kEndMs;
    SetUpPlatform(o);
  }
  static inline const int64_t kEndMs = (DayStart("20260620") + 18 * 3600) * 1000;
};

TEST_F(SeededPlatform, TheMovedCameraIsFlagged) {
  orvo::testing::EndpointServer server;
  RegisterMap(server.router(), orvo::testing::TestGuard().Action(), db_->pool(),
              std::make_shared<status::DeviceCache>(db_->pool(), nullptr), {}, {},
              [] { return status::Clock::time_point(std::chrono::milliseconds(kEndMs)); });
  const json all = data(server.Get("/api/map"));
  std::set<int64_t> moved, placedCameras;
  for (const json& d : all["devices"]) {
    if (d["moved"].get<bool>()) moved.insert(d["ident"].get<int64_t>());
    if (d["category"] == "camera") placedCameras.insert(d["ident"].get<int64_t>());
  }
  int64_t seeded = 0;
  size_t cameras = 0;
  for (const auto& d : platform_->devices()) {
    if (d.fault == "moved") seeded = d.skavid;
    if (d.type == "camera") ++cameras;
  }
  EXPECT_EQ(moved, std::set<int64_t>{seeded});
  EXPECT_EQ(placedCameras.size(), cameras);
  std::set<std::string> states;
  for (const json& list : {all["devices"], all["unplaced"]})
    for (const json& d : list) states.insert(d["state"].get<std::string>());
  EXPECT_TRUE(states.count("ok") && states.count("problem") && states.count("lost"))
      << all.dump().substr(0, 2000);
}

}  // namespace
}  // namespace orvo::geo
