// Visits and the trip list over real HTTP on devices seeded in the private MariaDB: swaps become
// proposals grouped at their station, remembered once dismissed; the writes check their fields
// and their caller; the trip list of a date holds every device due by then, by station.

#include "visits/visits.h"

#include <gtest/gtest.h>

#include "core/localtime.h"
#include "model/heartbeat.h"
#include "status/ignore.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"

namespace orvo::visits {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int64_t kToday = 20624;  // 2026-06-20
constexpr int64_t kSwapDay = kToday - 3;
// 2026-06-20 12:00 local.
const int64_t kNowMs = (DayStart("20260620") + 12 * 3600) * 1000;

class Visits : public orvo::testing::DatabaseTest {
 protected:
  void SetUp() override {
    for (const char* t :
         {"orvo_devices", "orvo_heartbeats", "orvo_networks", "orvo_ignore", "orvo_visits"})
      storage::Exec(pool(), std::string("DELETE FROM ") + t);
    storage::Exec(pool(), "INSERT INTO orvo_networks (name,title,updated) VALUES ('n1','N1',0)");
    token_ = "X-T: " + guard_.Tokens().New(13800000001, std::chrono::system_clock::now() + 1h);
    RegisterVisits(server_.router(), guard_, db_->pool(),
                   std::make_shared<status::DeviceCache>(db_->pool(), nullptr),
                   forecast::Settings{}, Settings{},
                   [] { return status::Clock::time_point(std::chrono::milliseconds(kNowMs)); });
  }

  // A device heard of `silent` ago.
  int64_t device(int64_t skavid, const char* category, int64_t parent = 0,
                 std::chrono::hours silent = 1h) {
    return storage::Exec(pool(),
                         "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,"
                         "parent,updated) VALUES ('n1',?,?,2,?,?,?,?)",
                         std::to_string(skavid), "sn" + std::to_string(skavid), category, category,
                         parent, kNowMs - std::chrono::milliseconds(silent).count())
        .LastInsertId();
  }

  // A camera's daily row `ago` days before today: battery and card use in percent, shots rising.
  void camDay(int64_t id, int ago, float power, double used, bool errSd = false) {
    model::a2Heartbeats h;
    h.power.Add(dayStart(ago) + 9 * 3600, power);
    h.disk_cap = 1000;
    h.disk_used = static_cast<int64_t>(used * 10);
    h.photo_num = 1000 - 10 * ago;
    h.err_sd = errSd;
    row(id, ago, h);
  }
  void stationDay(int64_t id, int ago) {
    model::a2Heartbeats h;
    h.voltage.Add(dayStart(ago) + 9 * 3600, 12600);
    h.free_disk = 50000;
    row(id, ago, h);
  }
  static int64_t dayStart(int ago) { return DayStart(forecast::DayKey(kToday - ago)); }
  void row(int64_t id, int ago, const model::a2Heartbeats& h) {
    storage::Exec(pool(),
                  "REPLACE INTO orvo_heartbeats (device_id,props,date,updated) VALUES (?,?,?,?)",
                  id, nlohmann::ordered_json(h).dump(), forecast::DayKey(kToday - ago),
                  (dayStart(ago) + 9 * 3600) * 1000);
  }
  // Twelve days of a camera whose battery is refilled from 30 % to 98 % on the swap day.
  void swapped(int64_t id) {
    for (int ago = 12; ago >= 0; --ago) camDay(id, ago, ago > 3 ? 30 + (ago - 4) : 98, 20);
  }

  json call(const std::string& method, const std::string& path, const std::string& form = "",
            long status = 200) {
    orvo::testing::HttpCall c;
    c.method = method;
    c.path = path;
    c.body = form;
    c.headers = {token_, "Content-Type: application/x-www-form-urlencoded"};
    auto r = server_.Fetch(c);
    EXPECT_EQ(r.status, status) << method << " " << path << " " << form << ": " << r.body;
    return r.status == 200 ? orvo::testing::Envelope(r)["data"] : json();
  }
  json get(const std::string& path, long status = 200) { return call("GET", path, "", status); }
  int propose() { return ProposeAll(pool(), kToday, forecast::Settings{}, kNowMs); }

  const users::Guard guard_ = orvo::testing::TestGuard();
  std::string token_;
  orvo::testing::EndpointServer server_;
};

// Two cameras of one station refilled on one day make one station visit; a camera without a
// station has its own. Passes find nothing new afterwards; a dismissed proposal stays dismissed;
// a confirmed one, filled in, is in the history of the device under the caller's name.
TEST_F(Visits, SwapsBecomeProposalsGroupedByStation) {
  const int64_t station = device(500, "station");
  const int64_t a = device(501, "camera", 500), b = device(502, "camera", 500),
                alone = device(510, "camera");
  stationDay(station, 0);
  for (int64_t id : {a, b}) swapped(id);
  for (int ago = 12; ago >= 0; --ago) camDay(alone, ago, 90, ago > 3 ? 80 - ago : 1);  // a new card

  // The device's history proposes its own swaps at once: the station visit with camera 501.
  json history = get("/api/device/visits/" + std::to_string(a));
  ASSERT_EQ(history.size(), 1u) << history;
  EXPECT_EQ(history[0]["ident"], 500);
  EXPECT_EQ(history[0]["date"], forecast::IsoDate(kSwapDay));
  EXPECT_EQ(history[0]["state"], "proposed");
  EXPECT_EQ(history[0]["proposed"], true);
  EXPECT_EQ(history[0]["swaps"], json::parse(R"([{"ident": 501, "what": "battery",
      "date": ")" + forecast::DayKey(kSwapDay) +
                                             R"(", "before": 30, "after": 98}])"));
  EXPECT_EQ(history[0]["reason"], "sn501: 电池 30→98%");

  EXPECT_EQ(propose(), 2);  // 502 joins the station's visit, 510 gets its own
  EXPECT_EQ(propose(), 0);
  json list = get("/api/network/visits/n1");
  ASSERT_EQ(list.size(), 2u) << list;
  const json& atStation = list[0]["ident"] == 500 ? list[0] : list[1];
  const json& own = list[0]["ident"] == 500 ? list[1] : list[0];
  EXPECT_EQ(atStation["swaps"].size(), 2u);
  EXPECT_EQ(atStation["reason"], "sn501: 电池 30→98%; sn502: 电池 30→98%");
  EXPECT_EQ(own["ident"], 510);
  EXPECT_EQ(own["reason"], "sn510: 存储 76→1%");

  // Dismissed, it stays so; a pass does not propose it again.
  const std::string stationVisit = std::to_string(atStation["id"].get<int64_t>());
  EXPECT_EQ(call("POST", "/api/visit/dismiss", "id=" + stationVisit)["state"], "dismissed");
  EXPECT_EQ(propose(), 0);
  EXPECT_EQ(get("/api/network/visits/n1?state=proposed").size(), 1u);
  call("POST", "/api/visit/confirm", "id=" + stationVisit, 409);

  // Confirmed with the datasheet: kept under the caller, in the camera's history.
  const std::string ownVisit = std::to_string(own["id"].get<int64_t>());
  json confirmed = call("POST", "/api/visit/confirm",
                        "id=" + ownVisit +
                            "&crew=%E5%BC%A0%E4%B8%89&batteries_replaced=1"
                            "&battery_pct=30&working_departure=1&notes=ok");
  EXPECT_EQ(confirmed["state"], "confirmed");
  EXPECT_EQ(confirmed["proposed"], true);
  EXPECT_EQ(confirmed["entered_by"], "13800000001");
  EXPECT_EQ(confirmed["crew"], "张三");
  EXPECT_EQ(confirmed["batteries_replaced"], true);
  EXPECT_EQ(confirmed["sd_replaced"], nullptr);
  EXPECT_EQ(confirmed["battery_pct"], 30);
  history = get("/api/device/visits/" + std::to_string(alone));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["state"], "confirmed");
  EXPECT_EQ(history[0]["date"], forecast::IsoDate(kSwapDay));
  call("POST", "/api/visit/confirm", "id=" + ownVisit, 409);
  call("POST", "/api/visit/dismiss", "id=" + ownVisit, 409);
  // Moved to another day by the ranger, its swap is still known.
  call("POST", "/api/visit/edit", "id=" + ownVisit + "&at=2026-06-18T09:00");
  EXPECT_EQ(propose(), 0);
  EXPECT_EQ(get("/api/network/visits/n1").size(), 2u);
}

// A swap on a day that already has a visit entered by hand joins that visit.
TEST_F(Visits, ASwapJoinsTheVisitOfItsDay) {
  const int64_t cam = device(601, "camera");
  swapped(cam);
  json entered = call("POST", "/api/visit",
                      "device=" + std::to_string(cam) + "&at=" + forecast::IsoDate(kSwapDay) +
                          "T10:30&purpose=service");
  EXPECT_EQ(entered["state"], "confirmed");
  EXPECT_EQ(entered["proposed"], false);
  EXPECT_EQ(propose(), 1);
  const json list = get("/api/network/visits/n1");
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["swaps"].size(), 1u);
  EXPECT_EQ(list[0]["reason"], "");
  EXPECT_EQ(list[0]["at"], (DayStart(forecast::DayKey(kSwapDay)) + 10 * 3600 + 1800) * 1000);
}

// Entering, editing and deleting by hand; every field checked, the caller required.
TEST_F(Visits, WritesCheckTheirFieldsAndCaller) {
  const int64_t cam = device(701, "camera");
  const std::string device_ = "device=" + std::to_string(cam);
  const std::string dev = device_ + "&at=2026-06-19T08:15";
  json v = call("POST", "/api/visit",
                dev +
                    "&purpose=deploy&crew=a&sd_replaced=0&sd_pct=12.5&working_arrival=true"
                    "&damage=lens");
  EXPECT_EQ(v["ident"], 701);
  EXPECT_EQ(v["date"], "2026-06-19");
  EXPECT_EQ(v["purpose"], "deploy");
  EXPECT_EQ(v["sd_replaced"], false);
  EXPECT_EQ(v["sd_pct"], 12.5);
  EXPECT_EQ(v["working_arrival"], true);
  EXPECT_EQ(v["entered_by"], "13800000001");
  const std::string id = "id=" + std::to_string(v["id"].get<int64_t>());

  const std::string longText(256, 'x');
  for (const std::string& bad :
       {std::string("purpose=visit"), std::string("sd_pct=101"), std::string("battery_pct=-1"),
        std::string("sd_pct=abc"), std::string("working_arrival=maybe"),
        std::string("at=2026-06-21T08:00"), std::string("at=1999-12-31T23:59"),
        std::string("at=2026-02-30T08:00"), std::string("at=2026-06-19T24:00"),
        std::string("at=yesterday"), "crew=" + longText, "damage=" + longText,
        "notes=" + std::string(4001, 'y')}) {
    call("POST", "/api/visit", (bad.starts_with("at=") ? device_ : dev) + "&" + bad, 400);
    call("POST", "/api/visit/edit", id + "&" + bad, 400);
  }
  call("POST", "/api/visit", "device=" + std::to_string(cam), 400);  // no time
  call("POST", "/api/visit", "device=999999&at=2026-06-19T08:15", 404);
  // The limits count characters, not bytes: 255 Chinese characters (765 bytes) pass.
  std::string crew;
  for (int i = 0; i < 255; ++i) crew += "%E5%BC%A0";
  EXPECT_EQ(call("POST", "/api/visit/edit", id + "&crew=" + crew)["crew"].get<std::string>().size(),
            765u);

  // An edit changes what it names only; `clear` empties fields.
  v = call("POST", "/api/visit/edit", id + "&notes=%20new%20&clear=sd_pct,damage");
  EXPECT_EQ(v["notes"], "new");
  EXPECT_EQ(v["sd_pct"], nullptr);
  EXPECT_EQ(v["damage"], "");
  EXPECT_EQ(v["purpose"], "deploy");
  EXPECT_EQ(v["working_arrival"], true);
  for (const char* bad : {"clear=at", "clear=purpose", "clear=colour", "clear=notes&notes=x"})
    call("POST", "/api/visit/edit", id + "&" + bad, 400);
  call("POST", "/api/visit/dismiss", id, 409);  // entered by hand: deleted, not dismissed

  // Without a signed-in caller nothing is written: there is no one to keep.
  orvo::testing::HttpCall anonymous;
  anonymous.method = "POST";
  anonymous.path = "/api/visit";
  anonymous.body = dev;
  anonymous.headers = {"Content-Type: application/x-www-form-urlencoded"};
  EXPECT_EQ(server_.Fetch(anonymous).status, 403);

  call("DELETE", "/api/visit?" + id);
  call("DELETE", "/api/visit?" + id, "", 404);
  call("POST", "/api/visit/edit", id + "&crew=b", 404);
  EXPECT_EQ(get("/api/network/visits/n1"), json::array());
}

TEST_F(Visits, NetworkRange) {
  const int64_t cam = device(801, "camera");
  for (const char* at : {"2026-01-10T08:00", "2026-06-01T08:00", "2026-06-19T08:00"})
    call("POST", "/api/visit", "device=" + std::to_string(cam) + "&at=" + at);
  EXPECT_EQ(get("/api/network/visits/n1").size(), 2u);  // the last 90 days
  EXPECT_EQ(get("/api/network/visits/n1?from=20260101&to=20260601").size(), 2u);
  EXPECT_EQ(get("/api/network/visits/n1?from=20260602").size(), 1u);
  get("/api/network/visits/n1?from=20260601&to=20260101", 400);
  get("/api/network/visits/n1?from=20250101&to=20260601", 400);
  get("/api/network/visits/n1?from=2026-06-01", 400);
  get("/api/network/visits/n1?state=gone", 400);
  get("/api/network/visits/nope", 404);
  get("/api/device/visits/999999", 404);
}

// The trip list thirty days after the swap: every device due by then or in trouble now or not
// visited for long, under its station in tree order, with the batteries and cards to bring.
TEST_F(Visits, TripListForADate) {
  const int64_t s1 = device(500, "station"), s2 = device(520, "station");
  const int64_t swappedCam = device(501, "camera", 500), fine = device(502, "camera", 500),
                drain = device(503, "camera", 500), filling = device(504, "camera", 500),
                badSd = device(521, "camera", 520), lost = device(522, "camera", 520, 60h),
                old = device(530, "camera");
  for (int ago = 12; ago >= 0; --ago) {
    stationDay(s1, ago);
    stationDay(s2, ago);
    camDay(fine, ago, 90, 20);
    camDay(drain, ago, 40 + 2 * ago, 20);      // low (20 %) in 10 days
    camDay(filling, ago, 90, 75 - ago / 2.0);  // 90 % used in 30 days
    camDay(badSd, ago, 90, 20, ago == 0);      // a damaged card now
    camDay(lost, ago, 90, 20);
    camDay(old, ago, 90, 20);
  }
  camDay(old, 60, 90, 20);  // reporting for 60 days, never visited
  swapped(swappedCam);
  EXPECT_EQ(propose(), 1);

  const std::string date = forecast::DayKey(kSwapDay + 30);
  const json trip = get("/api/network/trip/n1?date=" + date);
  EXPECT_EQ(trip["date"], forecast::IsoDate(kSwapDay + 30));
  EXPECT_EQ(trip["days"], 27);
  // (station, [device, battery, sd]) in tree order; 503's battery is due on day 10, 504's card
  // not before the date.
  std::vector<std::pair<json, std::vector<std::tuple<int, bool, bool>>>> got;
  for (const json& stop : trip["stations"]) {
    std::vector<std::tuple<int, bool, bool>> devices;
    for (const json& d : stop["devices"])
      devices.emplace_back(d["ident"].get<int>(), d["battery"].get<bool>(), d["sd"].get<bool>());
    got.emplace_back(stop["station"].is_null() ? json() : stop["station"]["ident"], devices);
  }
  const std::vector<std::pair<json, std::vector<std::tuple<int, bool, bool>>>> want = {
      {500, {{503, true, false}}},
      {520, {{521, false, true}, {522, false, false}}},
      {json(), {{530, false, false}}}};
  EXPECT_EQ(got, want) << trip.dump(1);
  const json& stops = trip["stations"];
  EXPECT_EQ(stops[0]["devices"][0]["due"],
            json::parse(R"([{"what": "battery", "date": "2026-06-30"}])"));
  EXPECT_EQ(stops[1]["devices"][0]["problems"], json::parse(R"(["bad_sd"])"));
  EXPECT_EQ(stops[1]["devices"][1]["problems"], json::parse(R"(["lost_contact"])"));
  EXPECT_EQ(stops[2]["devices"][0]["stale"], true);
  EXPECT_EQ(stops[2]["devices"][0]["last_visit"], forecast::IsoDate(kToday - 60));
  EXPECT_EQ(stops[1]["batteries"], 0);
  EXPECT_EQ(stops[1]["sd_cards"], 1);
  EXPECT_EQ(trip["totals"], json::parse(R"({"stations": 3, "devices": 4, "batteries": 1,
      "sd_cards": 1})"));

  // Later the card of 504 is due too; the CSV has one row per device.
  const json later = get("/api/network/trip/n1?date=" + forecast::DayKey(kToday + 35));
  EXPECT_EQ(later["stations"][0]["devices"].size(), 2u);
  EXPECT_EQ(later["stations"][0]["sd_cards"], 1);
  auto csv = server_.Get("/api/network/trip/n1.csv?date=" + date);
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.body,
            "station,station_alias,ident,alias,type,battery_due,sd_due,problems,anomalies,"
            "last_visit,batteries,sd_cards\r\n"
            "500,sn500,503,sn503,camera,2026-06-30,,,,2026-06-17,1,0\r\n"
            "520,sn520,521,sn521,camera,,,bad_sd,,2026-06-08,0,1\r\n"
            "520,sn520,522,sn522,camera,,,lost_contact,,2026-06-08,0,0\r\n"
            ",,530,sn530,camera,,,not_visited,,2026-04-21,0,0\r\n");

  // A listed station takes its cameras off the list.
  status::setIgnore(pool(), "520", true);
  EXPECT_EQ(get("/api/network/trip/n1?date=" + date)["totals"]["devices"], 2) << trip.dump(1);

  get("/api/network/trip/n1?date=" + forecast::DayKey(kToday - 1), 400);
  get("/api/network/trip/n1?date=" + forecast::DayKey(kToday + 366), 400);
  get("/api/network/trip/n1?date=june", 400);
  get("/api/network/trip/nope", 404);
}

// A station below a station has a stop of its own; the upper station's devices walked after it
// still join the upper one.
TEST_F(Visits, NestedStationsEachHaveTheirStop) {
  const int64_t top = device(900, "station"), inner = device(910, "station", 900),
                below = device(911, "camera", 910), after = device(920, "camera", 900);
  for (int ago = 3; ago >= 0; --ago) {
    stationDay(top, ago);
    stationDay(inner, ago);
    camDay(below, ago, 90, 20, true);
    camDay(after, ago, 90, 20, true);
  }
  const json trip = get("/api/network/trip/n1");
  ASSERT_EQ(trip["stations"].size(), 2u) << trip.dump(1);
  EXPECT_EQ(trip["stations"][0]["station"]["ident"], 900);
  EXPECT_EQ(trip["stations"][0]["devices"][0]["ident"], 920);
  EXPECT_EQ(trip["stations"][1]["station"]["ident"], 910);
  EXPECT_EQ(trip["stations"][1]["devices"][0]["ident"], 911);
  EXPECT_EQ(trip["totals"]["sd_cards"], 2);
}

}  // namespace
}  // namespace orvo::visits
