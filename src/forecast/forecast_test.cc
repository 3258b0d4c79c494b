// Forecasts, swaps, the due list and the daily-row anomaly rules: the fits on their own, then
// the endpoints over real HTTP on seeded devices in the private MariaDB.

#include "forecast/forecast.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "core/localtime.h"
#include "model/heartbeat.h"
#include "status/ignore.h"
#include "storage/store.h"
#include "testing/collector/collected_platform.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"
#include "testing/platform/platform.h"

namespace orvo::forecast {
namespace {

using nlohmann::json;

constexpr int64_t kToday = 20624;  // 2026-06-20

Day batteryDay(int64_t day, double v) {
  Day d;
  d.day = day;
  d.battery = d.battery_low = d.battery_high = v;
  return d;
}

TEST(Fit, TheilSenIgnoresAnOutlier) {
  auto [slope, intercept] =
      TheilSen({0, 1, 2, 3, 4, 5, 6}, {40, 38, 36, 90, 32, 30, 28});  // a glitch on day 3
  EXPECT_DOUBLE_EQ(slope, -2);
  EXPECT_DOUBLE_EQ(intercept, 40);
  EXPECT_EQ(TheilSen({3}, {7}), std::make_pair(0.0, 7.0));
}

// A camera at 40 % losing 2 % a day reaches the low mark (20 %) in 10 days and empty in 20; a
// glitching reading does not move the fit; too short a basis gives no forecast.
TEST(Fit, BatteryDrainAndItsBasis) {
  std::vector<Day> days;
  for (int k = 12; k >= 0; --k) days.push_back(batteryDay(kToday - k, 40 + 2 * k));
  days[4].battery = 3;  // a bad reading, no refill
  const Forecast f = Predict("camera", days, kToday, Settings{});
  ASSERT_TRUE(f.battery);
  EXPECT_NEAR(*f.battery->days_to_low, 10, 1);
  EXPECT_EQ(*f.battery->low_on, kToday + 10);
  EXPECT_NEAR(*f.battery->days_to_end, 20, 1);
  EXPECT_DOUBLE_EQ(f.battery->trend.per_day, -2);
  EXPECT_EQ(f.battery->trend.since, kToday - 12);
  EXPECT_FALSE(f.solar);
  EXPECT_TRUE(f.swaps.empty());
  EXPECT_FALSE(f.sd);

  // Measured from a later day than the last row: the days left shrink by the gap.
  EXPECT_NEAR(*Predict("camera", days, kToday + 3, Settings{}).battery->days_to_low, 7, 0.01);

  const std::vector<Day> two(days.end() - 2, days.end());
  EXPECT_FALSE(Predict("camera", two, kToday, Settings{}).battery);
  EXPECT_FALSE(Predict("other", days, kToday, Settings{}).battery);
}

// A swap to 98 % starts the basis anew on its day; the history keeps it. A refill within one
// day (low, then a high 25 points above) counts as well.
TEST(Fit, RefillRestartsTheBasis) {
  std::vector<Day> days;
  for (int k = 10; k >= 1; --k) days.push_back(batteryDay(kToday - k, 22 + 2 * k));
  days.push_back(batteryDay(kToday, 98));
  Forecast f = Predict("camera", days, kToday, Settings{});
  ASSERT_EQ(f.swaps.size(), 1u);
  EXPECT_EQ(f.swaps[0].day, kToday);
  EXPECT_EQ(f.swaps[0].what, "battery");
  EXPECT_DOUBLE_EQ(f.swaps[0].before, 24);
  EXPECT_DOUBLE_EQ(f.swaps[0].after, 98);
  EXPECT_FALSE(f.battery);  // one day of basis

  days.push_back(batteryDay(kToday + 1, 97));
  days.push_back(batteryDay(kToday + 2, 96));
  f = Predict("camera", days, kToday + 2, Settings{});
  ASSERT_TRUE(f.battery);
  EXPECT_EQ(f.battery->trend.since, kToday);
  EXPECT_EQ(f.battery->trend.basis_days, 3);
  EXPECT_NEAR(*f.battery->days_to_low, 76, 0.01);

  Day within = batteryDay(kToday + 3, 95);
  within.battery_low = 30;
  within.rose = true;
  days.push_back(within);
  f = Predict("camera", days, kToday + 3, Settings{});
  ASSERT_EQ(f.swaps.size(), 2u);
  EXPECT_EQ(f.swaps[0].day, kToday + 3);  // newest first
  EXPECT_DOUBLE_EQ(f.swaps[0].before, 30);
}

// A new installation time starts both bases anew on its day, even without a reading that day;
// the first time a device reports is none. A day's rise while the device charges is no refill.
TEST(Fit, InstallationsAndCharging) {
  constexpr int64_t kFirst = 1780000000000, kSecond = 1781000000000;
  std::vector<Day> days;
  for (int k = 10; k >= 0; --k) {
    Day d = batteryDay(kToday - k, 40 + 2 * k);
    d.used_pct = 60 - 2 * k;
    d.disk_cap = 32e6;
    if (k <= 8) d.installed = k > 3 ? kFirst : kSecond;
    days.push_back(d);
  }
  Forecast f = Predict("camera", days, kToday, Settings{});
  ASSERT_EQ(f.swaps.size(), 1u);
  EXPECT_EQ(f.swaps[0].day, kToday - 3);
  EXPECT_EQ(f.swaps[0].what, "installed");
  EXPECT_EQ(f.swaps[0].before, kFirst);
  EXPECT_EQ(f.swaps[0].after, kSecond);
  ASSERT_TRUE(f.battery && f.sd);
  EXPECT_EQ(f.battery->trend.since, kToday - 3);
  EXPECT_EQ(f.sd->trend.since, kToday - 3);
  EXPECT_EQ(ToJson(f)["swaps"].dump(),
            R"([{"date":"2026-06-17","what":"installed","before":1780000000000,)"
            R"("after":1781000000000}])");

  // Set up anew today, before any reading of the day: no basis yet.
  days.back().battery.reset();
  days.back().used_pct.reset();
  days.back().installed = kSecond + 1;
  f = Predict("camera", days, kToday, Settings{});
  EXPECT_EQ(f.swaps.size(), 2u);
  EXPECT_FALSE(f.battery);
  EXPECT_FALSE(f.sd);

  // A solar camera: 40 % at dawn, 70 % by the afternoon, 60 % at night, every day.
  std::vector<Day> solar;
  for (int k = 5; k >= 0; --k) {
    Day d = batteryDay(kToday - k, 60);
    d.battery_low = 40, d.battery_high = 70, d.rose = true;
    d.charge_hours = 6;
    solar.push_back(d);
  }
  f = Predict("camera", solar, kToday, Settings{});
  EXPECT_TRUE(f.swaps.empty());
  EXPECT_TRUE(f.solar);
  ASSERT_TRUE(f.battery);
  EXPECT_EQ(f.battery->trend.basis_days, 6);
  for (Day& d : solar) d.charge_hours = 0;  // no charge reported: each day reads as a refill
  EXPECT_EQ(Predict("camera", solar, kToday, Settings{}).swaps.size(), 5u);
}

// Cards: a camera's use rises toward 90 % (low) and 100 % (full), a new card drops it near
// zero; a station's free space falls toward 4000 MB and 0, a new disk raises it. A battery
// that does not fall is self-sustaining, without dates.
TEST(Fit, CardsAndSolar) {
  std::vector<Day> cam;
  for (int k = 6; k >= 0; --k) {
    Day d;
    d.day = kToday - k;
    d.used_pct = 80 - 2 * k;
    d.disk_cap = 32e6;
    cam.push_back(d);
  }
  Forecast f = Predict("camera", cam, kToday, Settings{});
  ASSERT_TRUE(f.sd);
  EXPECT_DOUBLE_EQ(*f.sd->used_pct, 80);
  EXPECT_DOUBLE_EQ(f.sd->trend.per_day, 2);
  EXPECT_NEAR(*f.sd->days_to_low, 5, 0.01);
  EXPECT_NEAR(*f.sd->days_to_end, 10, 0.01);
  cam[5].used_pct = 1;
  cam[6].used_pct = 3;
  f = Predict("camera", cam, kToday, Settings{});
  ASSERT_EQ(f.swaps.size(), 1u);
  EXPECT_EQ(f.swaps[0].what, "sd");
  EXPECT_EQ(f.swaps[0].day, kToday - 1);
  EXPECT_FALSE(f.sd);  // two days on the new card

  std::vector<Day> station;
  for (int k = 5; k >= 0; --k) {
    Day d = batteryDay(kToday - k, 12.6 + 0.01 * (k % 2));
    d.free_mb = 6000 + 500 * k;
    station.push_back(d);
  }
  f = Predict("station", station, kToday, Settings{});
  ASSERT_TRUE(f.battery && f.sd);
  EXPECT_TRUE(f.solar);
  EXPECT_FALSE(f.battery->days_to_low);
  EXPECT_FALSE(f.sd->used_pct);
  EXPECT_DOUBLE_EQ(f.sd->trend.per_day, 500);
  EXPECT_NEAR(*f.sd->days_to_low, 4, 0.01);
  EXPECT_NEAR(*f.sd->days_to_end, 12, 0.01);
}

Day shotDay(int64_t day, double shots) {
  Day d;
  d.day = day;
  d.shots = shots;
  return d;
}

// Silent: counters unchanged for 7 reporting days; storm: a day far above the camera's own
// median with at least 200 shots. A camera that stopped reporting is neither.
TEST(Fit, DailyAnomalyRules) {
  struct Case {
    const char* name;
    std::vector<double> per_day;  // shots per day, oldest first, the last today
    std::vector<std::string> rules;
  };
  const std::vector<Case> cases = {
      {"busy", {5, 8, 3, 9, 4, 6, 7, 5, 2, 6}, {}},
      {"silent 7 days", {5, 8, 3, 0, 0, 0, 0, 0, 0, 0}, {"silent"}},
      {"quiet 6 days", {5, 8, 3, 4, 0, 0, 0, 0, 0, 0}, {}},
      {"storm", {20, 25, 18, 30, 22, 19, 24, 21, 20, 500}, {"storm"}},
      {"many but not 10x", {100, 120, 90, 110, 100, 95, 105, 100, 98, 600}, {}},
      {"10x but few", {2, 3, 1, 2, 2, 3, 2, 1, 2, 150}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Day> days;
    double total = 1000;
    for (size_t i = 0; i < c.per_day.size(); ++i) {
      total += c.per_day[i];
      days.push_back(shotDay(kToday - static_cast<int64_t>(c.per_day.size() - 1 - i), total));
    }
    std::vector<std::string> rules;
    for (const Anomaly& a : DailyAnomalies(days, kToday, Settings{})) rules.push_back(a.rule);
    EXPECT_EQ(rules, c.rules) << c.name;
    EXPECT_TRUE(DailyAnomalies(days, kToday + 2, Settings{}).empty())
        << c.name << ": not reporting";
  }
  Settings off;
  off.silent_on = false;
  std::vector<Day> silent;
  for (int k = 9; k >= 0; --k) silent.push_back(shotDay(kToday - k, 50));
  EXPECT_EQ(DailyAnomalies(silent, kToday, Settings{})[0].since, kToday - 9);
  EXPECT_TRUE(DailyAnomalies(silent, kToday, off).empty());
}

// The reading rules over a week of reading days ending today; each case changes what the
// days report from a device that is fine.
TEST(Fit, ReadingAnomalyRules) {
  const int64_t noonMs = (kToday * 86400 + 12 * 3600) * 1000;
  auto week = [&] {
    std::vector<ReadingDay> days;
    for (int k = 6; k >= 0; --k) {
      ReadingDay d;
      d.day = kToday - k;
      d.at = noonMs - k * 86400000LL;
      d.clock = d.at / 1000 + 30;
      d.clock_at = d.at;
      d.reboots_first = 10 + (6 - k), d.reboots = 10 + (6 - k);
      d.latitude = 30.6612, d.longitude = 103.0371;
      days.push_back(d);
    }
    return days;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<ReadingDay>&)> change;
    bool camera;
    std::vector<std::string> rules;
    int64_t since = 0;  // of the first rule, when one
  };
  const std::vector<Case> cases = {
      {"fine", [](auto&) {}, true, {}},
      {"clock 6 minutes ahead",
       [](auto& d) { d.back().clock = d.back().at / 1000 + 360; },
       true,
       {"clock"},
       kToday},
      {"clock 6 minutes behind, in ms",
       [](auto& d) { d.back().clock = d.back().at - 360000; },
       false,
       {"clock"},
       kToday},
      {"clock 4 minutes off", [](auto& d) { d.back().clock = d.back().at / 1000 + 240; }, true, {}},
      {"clock right, a later heartbeat without one",
       [](auto& d) { d.back().at += 3600000; },
       true,
       {}},
      {"moved 330 m", [](auto& d) { d.back().latitude = 30.6642; }, true, {"moved"}, kToday},
      {"moved 110 m", [](auto& d) { d.back().latitude = 30.6622; }, true, {}},
      {"one odd day before is outvoted", [](auto& d) { d[2].latitude = 31.0; }, true, {}},
      {"no position", [](auto& d) { d.back().latitude.reset(); }, true, {"no_position"}, kToday},
      {"position 0,0",
       [](auto& d) { d.back().latitude = 0, d.back().longitude = 0; },
       true,
       {"no_position"},
       kToday},
      {"a station without position", [](auto& d) { d.back().latitude.reset(); }, false, {}},
      {"reboots: 6 today",
       [](auto& d) { d.back().reboots = *d[d.size() - 2].reboots + 6; },
       false,
       {"reboot"},
       kToday},
      {"reboots: 5 today",
       [](auto& d) { d.back().reboots = *d[d.size() - 2].reboots + 5; },
       false,
       {}},
      {"reboots: 8 a day since yesterday",
       [](auto& d) {
         for (size_t i = d.size() - 2; i < d.size(); ++i) d[i].reboots = *d[i - 1].reboots + 8;
       },
       false,
       {"reboot"},
       kToday - 1},
      {"reboots: counter restarted at 3", [](auto& d) { d.back().reboots = 3; }, false, {}},
      {"reboots: 7 within a day after a gap",
       [](auto& d) {
         d.erase(d.end() - 2);
         d.back().reboots = *d.back().reboots_first + 7;
       },
       false,
       {"reboot"},
       kToday},
      {"nothing since the day before yesterday",
       [](auto& d) {
         d.pop_back(), d.pop_back();
         d.back().latitude.reset();
       },
       true,
       {}},
  };
  for (const Case& c : cases) {
    std::vector<ReadingDay> days = week();
    c.change(days);
    const auto found = ReadingAnomalies(days, kToday, c.camera, Settings{});
    std::vector<std::string> rules;
    for (const Anomaly& a : found) rules.push_back(a.rule);
    EXPECT_EQ(rules, c.rules) << c.name;
    if (!found.empty()) {
      EXPECT_EQ(found[0].since, c.since) << c.name;
    }
  }
  Settings off;
  off.clock_on = off.moved_on = off.reboot_on = false;
  std::vector<ReadingDay> days = week();
  days.back().clock = 0, days.back().latitude.reset(), days.back().reboots = 1000;
  EXPECT_EQ(ReadingAnomalies(days, kToday, true, Settings{}).size(), 3u);
  EXPECT_TRUE(ReadingAnomalies(days, kToday, true, off).empty());
  EXPECT_NEAR(Meters(30.6612, 103.0371, 30.6712, 103.0371), 1112, 2);
}

TEST(Fit, Dates) {
  EXPECT_EQ(DayNumber("20260620"), kToday);
  EXPECT_EQ(IsoDate(kToday), "2026-06-20");
  EXPECT_EQ(DayKey(kToday + 12), "20260702");
  EXPECT_FALSE(DayNumber("2026062"));
  EXPECT_FALSE(DayNumber("2026x620"));
  EXPECT_FALSE(DayNumber("20260231"));
}

// Seeded devices in the server database, answered over HTTP at a pinned moment.
class ForecastEndpoints : public orvo::testing::DatabaseTest {
 protected:
  void SetUp() override {
    for (const char* t :
         {"orvo_devices", "orvo_heartbeats", "orvo_networks", "orvo_ignore", "orvo_readings"})
      storage::Exec(pool(), std::string("DELETE FROM ") + t);
    storage::Exec(pool(), "INSERT INTO orvo_networks (name,title,updated) VALUES ('n1','N1',0)");
    RegisterForecast(
        server_.router(), orvo::testing::TestGuard().Action(), db_->pool(), Settings{}, [] {
          return status::Clock::time_point(std::chrono::seconds(DayStart("20260620") + 12 * 3600));
        });
  }

  int64_t device(int64_t skavid, const char* category, int64_t parent = 0) {
    return storage::Exec(pool(),
                         "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,"
                         "parent,updated) VALUES ('n1',?,?,2,?,?,?,0)",
                         std::to_string(skavid), "sn" + std::to_string(skavid), category, category,
                         parent)
        .LastInsertId();
  }

  // A daily row `ago` days before today with the camera's battery, card use and shot count.
  void day(int64_t id, int ago, float power, int64_t used, int64_t shots, int64_t stamp = 0) {
    model::a2Heartbeats h;
    const std::string date = DayKey(kToday - ago);
    h.power.Add(DayStart(date) + 9 * 3600, power);
    h.disk_cap = 1000;
    h.disk_used = used;
    h.photo_num = shots;
    storage::Exec(
        pool(), "REPLACE INTO orvo_heartbeats (device_id,props,date,updated) VALUES (?,?,?,?)", id,
        nlohmann::ordered_json(h).dump(), date, (DayStart(date) + 9 * 3600) * 1000 + stamp);
  }

  // The other readings of a device's day `ago` days before today: its installation time.
  void installed(int64_t id, int ago, int64_t at, int64_t stamp) {
    storage::Exec(pool(),
                  "REPLACE INTO orvo_readings (device_id,date,updated,install_tx) VALUES (?,?,?,?)",
                  id, DayKey(kToday - ago), stamp, at);
  }

  json get(const std::string& path, long status = 200) {
    auto r = server_.Get(path);
    EXPECT_EQ(r.status, status) << path << ": " << r.body;
    return status == 200 ? orvo::testing::Envelope(r)["data"] : json();
  }

  orvo::testing::EndpointServer server_;
};

TEST_F(ForecastEndpoints, DeviceForecast) {
  const int64_t cam = device(101, "camera");
  for (int ago = 12; ago >= 0; --ago)
    day(cam, ago, 40 + 2 * ago, 500 + 20 * (12 - ago), 10 * (12 - ago));
  const json f = get("/api/device/forecast/" + std::to_string(cam));
  EXPECT_EQ(f["battery"], json::parse(R"({"level": 40, "per_day": -2, "days_to_low": 10,
      "low_on": "2026-06-30", "days_to_empty": 20, "empty_on": "2026-07-10",
      "since": "2026-06-08", "basis_days": 13})"));
  EXPECT_EQ(f["sd"], json::parse(R"({"used_pct": 74, "per_day": 2, "days_to_low": 8,
      "low_on": "2026-06-28", "days_to_full": 13, "full_on": "2026-07-03",
      "since": "2026-06-08", "basis_days": 13})"));
  EXPECT_EQ(f["solar"], false);
  EXPECT_EQ(f["swaps"], json::array());

  // The card chart: each day's use and the fitted line through the basis.
  const json card = get("/api/device/sd/" + std::to_string(cam));
  ASSERT_EQ(card["x"].size(), 13u);
  EXPECT_EQ(card["x"][0], "2026/06/08");
  EXPECT_EQ(card["x"][12], "2026/06/20");
  EXPECT_EQ(card["y"][0][0], 50);
  EXPECT_EQ(card["y"][0][12], 74);
  EXPECT_EQ(card["y"][1][0], 50);
  EXPECT_EQ(card["y"][1][6], 62);
  EXPECT_EQ(card["unit"], "%");
  get("/api/device/sd/999999", 404);

  const int64_t fresh = device(102, "camera");
  day(fresh, 0, 90, 0, 0);
  EXPECT_EQ(get("/api/device/forecast/" + std::to_string(fresh)),
            json::parse(R"({"battery": null, "sd": null, "solar": false, "swaps": []})"));
  get("/api/device/forecast/999999", 404);
}

// A second-generation station reports millivolts: the forecast is in volts, and the day's
// charge of a few hundred millivolts is no refill; its free disk falls toward 4000 MB.
TEST_F(ForecastEndpoints, StationInVolts) {
  const int64_t st = device(150, "station");
  for (int ago = 5; ago >= 0; --ago) {
    model::a2Heartbeats h;
    const std::string date = DayKey(kToday - ago);
    const float base = 12000 + 50 * ago;
    h.voltage.Add(DayStart(date) + 6 * 3600, base - 300);
    h.voltage.Add(DayStart(date) + 14 * 3600, base + 300);
    h.voltage.Add(DayStart(date) + 20 * 3600, base);
    h.free_disk = 6000 + 500 * ago;
    storage::Exec(pool(),
                  "INSERT INTO orvo_heartbeats (device_id,props,date,updated) VALUES (?,?,?,1)", st,
                  nlohmann::ordered_json(h).dump(), date);
  }
  const json f = get("/api/device/forecast/" + std::to_string(st));
  EXPECT_EQ(f["battery"]["level"], 12);
  EXPECT_EQ(f["battery"]["per_day"], -0.05);
  EXPECT_EQ(f["battery"]["days_to_low"], nullptr);  // no voltage mark set
  EXPECT_EQ(f["swaps"], json::array());
  EXPECT_EQ(f["sd"]["used_pct"], nullptr);
  EXPECT_EQ(f["sd"]["per_day"], 500);
  EXPECT_EQ(f["sd"]["low_on"], "2026-06-24");
  // Free disk falls 500 MB a day from 8500 to 6000 MB: so does the fitted line.
  const json card = get("/api/device/sd/" + std::to_string(st));
  EXPECT_EQ(card["y"][0], json::parse("[8500, 8000, 7500, 7000, 6500, 6000]"));
  EXPECT_EQ(card["y"][1], card["y"][0]);
  EXPECT_EQ(card["unit"], "MB");
}

// The due list: soonest first, within the horizon, without listed devices (nor those below a
// listed station); as CSV too.
TEST_F(ForecastEndpoints, DueList) {
  const int64_t station = device(200, "station");
  const int64_t a = device(201, "camera", 200), b = device(202, "camera"),
                c = device(203, "camera");
  (void)station;
  for (int ago = 6; ago >= 0; --ago) {
    day(a, ago, 40 + 2 * ago, 100, 0);   // battery low in 10 days
    day(b, ago, 90, 800 - 20 * ago, 0);  // card low in 5 days
    day(c, ago, 90, 100, 0);             // nothing due
  }
  json due = get("/api/network/due/n1");
  ASSERT_EQ(due.size(), 2u) << due;
  EXPECT_EQ(due[0]["ident"], 202);
  EXPECT_EQ(due[0]["what"], "sd");
  EXPECT_EQ(due[0]["date"], "2026-06-25");
  EXPECT_EQ(due[1], json::parse(R"({"id": )" + std::to_string(a) + R"(, "ident": 201,
      "alias": "sn201", "type": "camera", "category": "camera", "parent": 200,
      "what": "battery", "date": "2026-06-30", "days": 10})"));
  EXPECT_EQ(get("/api/network/due/n1?days=7").size(), 1u);

  auto csv = server_.Get("/api/network/due/n1.csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.body,
            "ident,alias,type,category,parent,what,date,days\r\n"
            "202,sn202,camera,camera,0,sd,2026-06-25,5.0\r\n"
            "201,sn201,camera,camera,200,battery,2026-06-30,10.0\r\n");

  status::setIgnore(pool(), "200", true);
  due = get("/api/network/due/n1");
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["ident"], 202);

  get("/api/network/due/n1?days=0", 400);
  get("/api/network/due/n1?days=366", 400);
  get("/api/network/due/nope", 404);
  get("/api/network/due/nope.csv", 404);
}

// The network lists keep the readings between requests and read again what changed: a row
// rewritten with a new stamp, a new day, a day removed.
TEST_F(ForecastEndpoints, ListsFollowChangedRows) {
  const int64_t a = device(401, "camera");
  for (int ago = 8; ago >= 0; --ago) day(a, ago, 40 + 2 * ago, 100, 0);
  json due = get("/api/network/due/n1");
  ASSERT_EQ(due.size(), 1u) << due;
  EXPECT_EQ(due[0]["date"], "2026-06-30");
  day(a, 0, 30, 100, 0, 1);  // today's row rewritten alone
  due = get("/api/network/due/n1");
  ASSERT_EQ(due.size(), 1u) << due;
  EXPECT_EQ(due[0]["date"], "2026-06-25");
  storage::Exec(pool(), "DELETE FROM orvo_heartbeats WHERE device_id=? AND date<?", a,
                DayKey(kToday - 1));
  EXPECT_EQ(get("/api/network/due/n1"), json::array());  // two days left: no basis
  day(a, 2, 44, 100, 0);
  EXPECT_EQ(get("/api/network/due/n1").size(), 1u);
}

// A camera set up anew (its installation time changed, its daily rows alone do not show it):
// the device forecast, its swaps and the due list agree, also when the readings arrive after
// the daily rows were read (as from a peer).
TEST_F(ForecastEndpoints, NewInstallationRestartsTheForecast) {
  const int64_t cam = device(501, "camera");
  for (int ago = 8; ago >= 0; --ago) {
    day(cam, ago, 40 + 2 * ago, 100, 0);
    installed(cam, ago, 1780000000000, 1);
  }
  const std::string path = "/api/device/forecast/" + std::to_string(cam);
  ASSERT_EQ(get("/api/network/due/n1").size(), 1u);
  EXPECT_EQ(get(path)["battery"]["since"], "2026-06-12");

  for (int ago = 1; ago >= 0; --ago) installed(cam, ago, 1781000000000, 2);
  EXPECT_EQ(get("/api/network/due/n1"), json::array());
  const json f = get(path);
  EXPECT_EQ(f["battery"], nullptr);
  EXPECT_EQ(f["sd"], nullptr);
  EXPECT_EQ(f["swaps"], json::parse(R"([{"date": "2026-06-19", "what": "installed",
      "before": 1780000000000, "after": 1781000000000}])"));

  const model::device d = storage::getDevice(cam, pool());
  const std::vector<Swap> swaps = DeviceSwaps(pool(), d, kToday - 30, kToday, Settings{});
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(swaps[0].day, kToday - 1);
  EXPECT_EQ(swaps[0].what, "installed");
  // Measured from a day before the change: none yet.
  EXPECT_TRUE(DeviceSwaps(pool(), d, kToday - 30, kToday - 2, Settings{}).empty());
}

// The kept forecasts: fitted again for a device whose rows changed, or on another day, and
// handed out as they were otherwise; the cached due list agrees with the one fitted afresh.
TEST_F(ForecastEndpoints, KeptForecastsFollowChangedRowsOnly) {
  const int64_t a = device(601, "camera"), b = device(602, "camera");
  for (int ago = 8; ago >= 0; --ago) {
    day(a, ago, 40 + 2 * ago, 100, 0);
    day(b, ago, 60 + 2 * ago, 500 + 30 * (8 - ago), 0);
  }
  DayCache cache;
  const std::unordered_map<int64_t, Kind> kinds = {{a, Kind::kCamera}, {b, Kind::kCamera}};
  const Settings s;
  auto fits = [&](int64_t today) {
    return cache.Forecasts(pool(), "n1", today - 31, kinds, today, s);
  };
  const auto first = fits(kToday);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(*first.at(a)->battery->low_on, kToday + 10);
  EXPECT_EQ(fits(kToday).at(a), first.at(a));

  day(a, 0, 30, 100, 0, 1);  // today's row rewritten
  const auto second = fits(kToday);
  EXPECT_NE(second.at(a), first.at(a));
  EXPECT_EQ(*second.at(a)->battery->low_on, kToday + 5);
  EXPECT_EQ(second.at(b), first.at(b));
  EXPECT_NE(fits(kToday + 1).at(b), first.at(b));

  std::vector<NetworkDevice> devices;
  const auto cached = CachedDue(pool(), "n1", kToday - 31, 0, kToday, 30, s, cache, devices);
  DayCache fresh;
  const auto all = NetworkDays(pool(), "n1", kToday - s.window_days + 1, 0, fresh);
  const auto afresh = DueWithin(all, kToday, 30, s);
  ASSERT_EQ(cached.size(), 3u);
  ASSERT_EQ(afresh.size(), cached.size());
  for (size_t i = 0; i < cached.size(); ++i) {
    EXPECT_EQ(cached[i].device->identity.ID, afresh[i].device->identity.ID);
    EXPECT_EQ(cached[i].what, afresh[i].what);
    EXPECT_EQ(cached[i].on, afresh[i].on);
  }
}

TEST_F(ForecastEndpoints, AnomaliesAndTheIgnoreList) {
  const int64_t silent = device(301, "camera"), storm = device(302, "camera"),
                fine = device(303, "camera");
  int64_t s1 = 0, s2 = 0, s3 = 0;
  for (int ago = 10; ago >= 0; --ago) {
    if (ago > 8) s1 += 5;
    s2 += ago == 0 ? 400 : 15;
    s3 += 15;
    day(silent, ago, 90, 100, s1);
    day(storm, ago, 90, 100, s2);
    day(fine, ago, 90, 100, s3);
  }
  json list = get("/api/network/anomalies/n1");
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["ident"], 301);
  EXPECT_EQ(list[0]["rule"], "silent");
  EXPECT_EQ(list[0]["since"], "2026-06-11");
  EXPECT_EQ(list[1]["ident"], 302);
  EXPECT_EQ(list[1]["rule"], "storm");
  EXPECT_EQ(list[1]["since"], "2026-06-20");
  EXPECT_FALSE(list[1]["detail"].get<std::string>().empty());

  status::setIgnore(pool(), "301", true);
  list = get("/api/network/anomalies/n1");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["ident"], 302);
  get("/api/network/anomalies/nope", 404);
}

// The demo's platform with its seeded faults, collected into daily rows: each fault is found on
// its own camera and on no other device.
class SeededPlatform : public orvo::testing::CollectedPlatformTest {
 protected:
  static void SetUpTestSuite() {
    orvo::testing::PlatformOptions o;
    o.devices = 460, o.days = 10, o.intervalMinutes = 120, o.block = 20, o.malformed = false;
    o.faults = true;
    o.endMs = kEndMs;
    SetUpPlatform(o);
  }

  void SetUp() override {
    storage::Exec(pool(), "DELETE FROM orvo_ignore");
    RegisterForecast(server_.router(), orvo::testing::TestGuard().Action(), db_->pool(), Settings{},
                     [] { return status::Clock::time_point(std::chrono::milliseconds(kEndMs)); });
  }

  static const orvo::testing::SimDevice& faulty(const std::string& fault) {
    for (const auto& d : platform_->devices())
      if (d.fault == fault) return d;
    throw std::runtime_error("no device with fault " + fault);
  }
  static int64_t rowId(int64_t skavid) {
    int64_t id = 0;
    storage::Scan(storage::Query(pool(), "SELECT id FROM orvo_devices WHERE skavid=?",
                                 std::to_string(skavid)),
                  id);
    return id;
  }

  // Every anomaly of the platform as (SkavID, rule).
  std::set<std::pair<int64_t, std::string>> anomalies() {
    std::set<std::pair<int64_t, std::string>> out;
    for (const auto& n : platform_->networks()) {
      auto r = server_.Get("/api/network/anomalies/" + n.name);
      if (r.status == 404) continue;  // a network without devices is not collected
      EXPECT_EQ(r.status, 200) << n.name;
      const json list = orvo::testing::Envelope(r)["data"];
      for (const json& a : list)
        out.emplace(a["ident"].get<int64_t>(), a["rule"].get<std::string>());
    }
    return out;
  }

  // 2026-06-20 18:00 local.
  static inline const int64_t kEndMs = (DayStart("20260620") + 18 * 3600) * 1000;
  orvo::testing::EndpointServer server_;
};

TEST_F(SeededPlatform, EachAnomalyOnItsDeviceOnly) {
  const std::set<std::pair<int64_t, std::string>> seeded = {
      {faulty("silent_sensor").skavid, "silent"},
      {faulty("storm").skavid, "storm"},
      {faulty("clock").skavid, "clock"},
      {faulty("moved").skavid, "moved"},
      {faulty("reboot").skavid, "reboot"}};
  EXPECT_EQ(anomalies(), seeded);
  for (const auto& [skavid, rule] : seeded) status::setIgnore(pool(), std::to_string(skavid), true);
  EXPECT_TRUE(anomalies().empty());
}

// A panel's daily charge (reported as charging hours) is no refill: the platform's swaps are
// its two seeded ones.
TEST_F(SeededPlatform, SwapsOnTheSeededDevicesOnly) {
  const int64_t today = *DayNumber("20260620");
  std::set<std::pair<int64_t, std::string>> found;
  for (const auto& d : platform_->devices()) {
    const model::device row = storage::getDevice(rowId(d.skavid), pool());
    if (row.ID == 0) continue;  // a network without devices is not collected
    for (const Swap& s : DeviceSwaps(pool(), row, today - 30, today, Settings{}))
      found.emplace(d.skavid, s.what);
  }
  const std::set<std::pair<int64_t, std::string>> seeded = {
      {faulty("swap").skavid, "battery"}, {faulty("reinstalled").skavid, "installed"}};
  EXPECT_EQ(found, seeded);
}

TEST_F(SeededPlatform, DrainAndSwap) {
  const json drain = orvo::testing::Envelope(
      server_.Get("/api/device/forecast/" + std::to_string(rowId(faulty("drain").skavid))))["data"];
  ASSERT_TRUE(drain["battery"].is_object()) << drain;
  EXPECT_NEAR(drain["battery"]["level"].get<double>(), 40, 1) << drain;
  EXPECT_NEAR(drain["battery"]["per_day"].get<double>(), -2, 0.2) << drain;
  EXPECT_NEAR(drain["battery"]["days_to_low"].get<double>(), 10, 1) << drain;
  EXPECT_EQ(drain["swaps"], json::array());

  const json swap = orvo::testing::Envelope(
      server_.Get("/api/device/forecast/" + std::to_string(rowId(faulty("swap").skavid))))["data"];
  ASSERT_EQ(swap["swaps"].size(), 1u) << swap;
  EXPECT_EQ(swap["swaps"][0]["date"], "2026-06-17");
  EXPECT_EQ(swap["swaps"][0]["what"], "battery");
  EXPECT_NEAR(swap["swaps"][0]["after"].get<double>(), 98, 1);
  EXPECT_EQ(swap["battery"]["since"], "2026-06-17");

  // Set up anew two days before the end: both forecasts start from that day.
  const json again = orvo::testing::Envelope(server_.Get(
      "/api/device/forecast/" + std::to_string(rowId(faulty("reinstalled").skavid))))["data"];
  ASSERT_FALSE(again["swaps"].empty()) << again;
  EXPECT_EQ(again["swaps"][0]["what"], "installed") << again;
  EXPECT_EQ(again["swaps"][0]["date"], "2026-06-18");
  EXPECT_EQ(again["swaps"][0]["after"], kEndMs - 2 * 86400000);
  for (const char* what : {"battery", "sd"}) {
    if (again[what].is_object()) EXPECT_GE(again[what]["since"], "2026-06-18") << what;
  }

  const std::string net = faulty("drain").network;
  bool listed = false;
  const json due = orvo::testing::Envelope(server_.Get("/api/network/due/" + net))["data"];
  for (const json& d : due)
    listed = listed || (d["ident"] == faulty("drain").skavid && d["what"] == "battery");
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace orvo::forecast
