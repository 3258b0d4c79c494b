// Deployments cut from days and visits, the check of a Camtrap DP deployments table, then the
// three downloads over real HTTP on devices, daily rows, readings and visits seeded in the
// private MariaDB.

#include "deployments/deployments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/localtime.h"
#include "model/heartbeat.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"
#include "testing/ums/fake_ums.h"

namespace orvo::deployments {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kDayMs = 86400000;

// A 30-day range from 2026-05-01; days `silent` have no row, days `badSd` report a damaged card.
std::vector<status::EffortDay> range(std::set<int> silent = {}, std::set<int> badSd = {},
                                     int first = 1, int last = 30) {
  std::vector<status::EffortDay> days;
  for (const std::string& date : status::daysBetween("20260501", "20260530")) {
    status::EffortDay& d = days.emplace_back();
    d.date = date;
    const int n = std::stoi(date.substr(6));
    d.reported = n >= first && n <= last && !silent.contains(n);
    if (d.reported) d.first = 8 * 3600, d.last = 18 * 3600;
    if (badSd.contains(n)) d.problems.insert("bad_sd");
  }
  return days;
}

// Milliseconds of 2026-05-<day> at `hour`, local time.
int64_t at(int day, int hour) {
  return (DayStart(Sprintf("202605%02d", day)) + hour * 3600) * 1000;
}

std::string span(const Deployment& d) {
  return LocalDateTime(d.start) + " - " + LocalDateTime(d.end);
}

TEST(Cut, VisitsAndTelemetry) {
  const int64_t never = INT64_MAX;
  struct Case {
    const char* what;
    std::vector<status::EffortDay> days;
    std::vector<Visit> visits;
    std::vector<std::string> want;
  } cases[] = {
      {"install and retrieval from the rows",
       range({}, {}, 3, 27),
       {},
       {"2026-05-03 08:00:00 - 2026-05-27 18:00:00"}},
      {"no rows, no visits", range({}, {}, 31, 31), {}, {}},
      {"a service visit splits",
       range(),
       {{at(15, 10), "service", "li"}},
       {"2026-05-01 08:00:00 - 2026-05-15 10:00:00", "2026-05-15 10:00:00 - 2026-05-30 18:00:00"}},
      {"rows before a deploy visit are no deployment",
       range(),
       {{at(5, 9), "deploy", ""}},
       {"2026-05-05 09:00:00 - 2026-05-30 18:00:00"}},
      {"nothing from a retrieve to the next deploy",
       range(),
       {{at(10, 9), "retrieve", ""}, {at(20, 9), "deploy", ""}},
       {"2026-05-01 08:00:00 - 2026-05-10 09:00:00", "2026-05-20 09:00:00 - 2026-05-30 18:00:00"}},
      {"silent after the last visit: to the end of the range",
       range({}, {}, 1, 12),
       {{at(14, 9), "service", ""}},
       {"2026-05-01 08:00:00 - 2026-05-14 09:00:00", "2026-05-14 09:00:00 - 2026-05-30 23:59:59"}},
      {"two visits at one moment",
       range(),
       {{at(15, 10), "service", ""}, {at(15, 10), "service", ""}},
       {"2026-05-01 08:00:00 - 2026-05-15 10:00:00", "2026-05-15 10:00:00 - 2026-05-30 18:00:00"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Deployment& d : Cut(c.days, c.visits, never)) got.push_back(span(d));
    EXPECT_EQ(got, c.want) << c.what;
  }

  // A range that reaches today ends a silent deployment now; the crew of the visit that starts
  // a deployment is its setup.
  const auto cut = Cut(range({}, {}, 1, 12), {{at(14, 9), "service", "li, wang"}}, at(20, 12));
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(span(cut[1]), "2026-05-14 09:00:00 - 2026-05-20 12:00:00");
  EXPECT_EQ(cut[1].setup_by, "li, wang");
  EXPECT_EQ(cut[0].setup_by, "");
  EXPECT_EQ(cut[1].first, 13u);
}

TEST(Cut, ProblemPeriods) {
  auto periods = [](const std::vector<Problem>& ps) {
    std::vector<std::string> out;
    for (const Problem& p : ps) {
      std::string why;
      for (const std::string& w : p.why) why += "," + w;
      out.push_back(p.from + "-" + p.to + why);
    }
    return out;
  };
  // Offline days 5 to 9 and a bad card days 20 to 22: exactly those two.
  const auto days = range({5, 6, 7, 8, 9}, {20, 21, 22});
  const auto cut = Cut(days, {}, INT64_MAX);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_THAT(periods(cut[0].problems),
              ElementsAre("20260505-20260509,no heartbeat", "20260520-20260522,SD card error"));
  // Days that touch make one period with every reason; a full card is one too.
  auto touching = range({5, 6}, {7});
  touching[7].card_full = true;  // day 8
  EXPECT_THAT(periods(Problems(touching, 0, 29)),
              ElementsAre("20260505-20260508,no heartbeat,SD card error,SD card full"));
  // Only the days of the deployment count.
  EXPECT_THAT(periods(Problems(days, 10, 18)), IsEmpty());  // days 11 to 19
  EXPECT_THAT(NotWorking(days[0]), IsEmpty());
}

// A conforming table, then one fault of each kind.
TEST(CamtrapCheck, ColumnsAndValues) {
  std::string header;
  for (const Field& f : CamtrapFields())
    header += (header.empty() ? "" : ",") + std::string(f.name);
  ASSERT_EQ(CamtrapFields().size(), 24u);
  auto row = [](std::map<std::string, std::string> set) {
    std::string out;
    for (const Field& f : CamtrapFields()) {
      if (!out.empty() || &f != &CamtrapFields()[0]) out += ",";
      out += set.contains(f.name) ? set[f.name] : "";
    }
    return out;
  };
  const std::map<std::string, std::string> good = {
      {"deploymentID", "d1"},
      {"latitude", "30.5"},
      {"longitude", "-120.25"},
      {"deploymentStart", "2026-05-01T08:00:00+08:00"},
      {"deploymentEnd", "2026-05-30T18:00:00Z"},
      {"timestampIssues", "false"},
      {"deploymentComments", "\"a, b \"\"quoted\"\"\r\nline\""},
  };
  EXPECT_THAT(CheckCamtrapTable(header + "\r\n" + row(good) + "\r\n"), IsEmpty());

  struct Case {
    const char* field;
    const char* value;
    const char* fault;
  } cases[] = {
      {"latitude", "", "row 1: latitude: required"},
      {"latitude", "NaN", "row 1: latitude: required"},
      {"latitude", "91", "row 1: latitude: \"91\" above 90"},
      {"longitude", "east", "row 1: longitude: \"east\" not a number"},
      {"deploymentStart", "2026-05-01 08:00:00",
       "row 1: deploymentStart: \"2026-05-01 08:00:00\" "
       "not a datetime with a zone"},
      {"deploymentEnd", "2026-05-30T18:00:00",
       "row 1: deploymentEnd: \"2026-05-30T18:00:00\" "
       "not a datetime with a zone"},
      {"timestampIssues", "yes", "row 1: timestampIssues: \"yes\" not a boolean"},
      {"cameraTilt", "-91", "row 1: cameraTilt: \"-91\" below -90"},
      {"cameraDelay", "1.5", "row 1: cameraDelay: \"1.5\" not an integer"},
      {"featureType", "road", "row 1: featureType: \"road\" not an allowed value"},
  };
  for (const Case& c : cases) {
    auto bad = good;
    bad[c.field] = c.value;
    EXPECT_THAT(CheckCamtrapTable(header + "\n" + row(bad)), ElementsAre(c.fault)) << c.field;
  }
  EXPECT_THAT(CheckCamtrapTable(header + "\n" + row(good) + "\n" + row(good)),
              ElementsAre("row 2: deploymentID: \"d1\" repeated"));
  EXPECT_THAT(CheckCamtrapTable(header + ",extra\n"),
              ElementsAre("header column 25: \"extra\", not \"\""));
  EXPECT_THAT(CheckCamtrapTable(header + "\nd1,x\n"), ElementsAre("row 1: 2 fields, not 24"));
}

// Seeded network: station 500 with camera 501; camera 502 without a station.
class Downloads : public orvo::testing::DatabaseTest {
 protected:
  void SetUp() override {
    for (const char* t :
         {"orvo_devices", "orvo_heartbeats", "orvo_networks", "orvo_readings", "orvo_visits"})
      storage::Exec(pool(), std::string("DELETE FROM ") + t);
    storage::Exec(pool(), "INSERT INTO orvo_networks (name,title,updated) VALUES ('n1','Hills',0)");
    forecast::Settings clock;
    RegisterDeployments(server_.router(),
                        orvo::testing::TestGuard(users::UMS(ums_.addr())).Action(), db_->pool(),
                        clock);
    device(500, "station", 0, "North ridge");
    a_ = device(501, "camera", 500, "");
    b_ = device(502, "camera", 0, "");
  }

  int64_t device(int64_t skavid, const char* category, int64_t parent, const char* alias) {
    return storage::Exec(pool(),
                         "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,"
                         "parent,updated) VALUES ('n1',?,?,2,?,?,?,0)",
                         std::to_string(skavid), alias, category, category, parent)
        .LastInsertId();
  }

  // Camera row `id` reports on 2026-05-<day> from 08:00 to 18:00, with its card and position;
  // its clock is `clockOff` minutes off.
  void report(int64_t id, int day, bool badSd, double lat, double lon, int clockOff = 0) {
    model::a2Heartbeats h;
    const std::string date = Sprintf("202605%02d", day);
    h.power.Add(DayStart(date) + 8 * 3600, 90);
    h.power.Add(DayStart(date) + 18 * 3600, 89);
    h.serial = "SN" + std::to_string(id);
    h.disk_cap = 1000;
    h.disk_used = 100;
    h.err_sd = badSd;
    storage::Exec(pool(),
                  "INSERT INTO orvo_heartbeats (device_id,props,date,updated) VALUES (?,?,?,?)", id,
                  nlohmann::ordered_json(h).dump(), date, at(day, 18));
    storage::Exec(pool(),
                  "INSERT INTO orvo_readings (device_id,date,updated,rtc_time,rtc_at,latitude,"
                  "longitude) VALUES (?,?,?,?,?,?,?)",
                  id, date, at(day, 18), at(day, 18) / 1000 + clockOff * 60, at(day, 18), lat, lon);
  }

  void visit(const char* skavid, int64_t when, const char* purpose, const char* state) {
    storage::Exec(pool(),
                  "INSERT INTO orvo_visits (network,skavid,at,date,purpose,state,crew,updated) "
                  "VALUES ('n1',?,?,?,?,?,'li',0)",
                  skavid, when, DayText(when), purpose, state);
  }

  // Camera 501 offline days 5-9 and with a bad card days 20-22, its clock 30 minutes off on day
  // 12; camera 502 every day, its station visited on day 15 (confirmed) and day 25 (proposed).
  void seed() {
    for (int day = 1; day <= 30; ++day) {
      if (day < 5 || day > 9)
        report(a_, day, day >= 20 && day <= 22, 30.1 + (day == 2 ? 0.5 : 0), 120.2,
               day == 12 ? 30 : 0);
      report(b_, day, false, 31, 121);
    }
    visit("502", at(15, 10), "service", "confirmed");
    visit("502", at(25, 10), "service", "proposed");
    visit("500", at(26, 10), "service", "dismissed");
  }

  std::string get(const std::string& path, long status = 200) {
    auto r = server_.Get(path);
    EXPECT_EQ(r.status, status) << path << ": " << r.body;
    return r.body;
  }

  int64_t a_ = 0, b_ = 0;
  orvo::testing::FakeUms ums_;  // refuses every token: outside clients need one of their own
  orvo::testing::EndpointServer server_;
};

const char* kRange = "?from=20260501&to=20260530";

TEST_F(Downloads, CamtrapDeployments) {
  seed();
  auto r = server_.Get(std::string("/api/network/deployments/n1.csv") + kRange);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(CheckCamtrapTable(r.body), IsEmpty()) << r.body;
  std::string header;
  for (const Field& f : CamtrapFields())
    header += (header.empty() ? "" : ",") + std::string(f.name);
  // cameraModel to detectionDistance, then baitUse to deploymentTags.
  const std::string empty7 = ",,,,,,,,", empty5 = ",,,,,";
  EXPECT_EQ(
      r.body,
      header + "\r\n" +
          // The median position, the clock off on one day, the two problem periods.
          "501-20260501,500,North ridge,30.100000,120.200000,,2026-05-01T08:00:00+08:00,"
          "2026-05-30T18:00:00+08:00,,SN" +
          std::to_string(a_) + empty7 + "true" + empty5 +
          ",not working: 2026-05-05/2026-05-09 (no heartbeat); 2026-05-20/2026-05-22 (SD card "
          "error)\r\n"
          // The confirmed visit on day 15 starts a new deployment; the others do not count.
          "502-20260501,502,502,31.000000,121.000000,,2026-05-01T08:00:00+08:00,"
          "2026-05-15T10:00:00+08:00,,SN" +
          std::to_string(b_) + empty7 + "false" + empty5 +
          ",\r\n"
          "502-20260515,502,502,31.000000,121.000000,,2026-05-15T10:00:00+08:00,"
          "2026-05-30T18:00:00+08:00,li,SN" +
          std::to_string(b_) + empty7 + "false" + empty5 + ",\r\n");
  EXPECT_THAT(r.header.Get("Content-Disposition"),
              ::testing::HasSubstr("filename=\"deployments.csv\""));

  // A visit to the station covers its camera.
  visit("500", at(10, 9), "service", "confirmed");
  const std::string body = get(std::string("/api/network/deployments/n1.csv") + kRange);
  EXPECT_THAT(body, ::testing::HasSubstr("\r\n501-20260510,500,North ridge,"));
  EXPECT_THAT(CheckCamtrapTable(body), IsEmpty());
}

TEST_F(Downloads, CameraOperation) {
  seed();
  visit("501", at(24, 9), "retrieve", "confirmed");
  visit("501", at(27, 9), "deploy", "confirmed");
  EXPECT_EQ(get(std::string("/api/network/camop/n1.csv") + kRange),
            "Station,Camera,Setup_date,Retrieval_date,Problem1_from,Problem1_to,Problem2_from,"
            "Problem2_to,Problem3_from,Problem3_to\r\n"
            // Offline, bad card, and out of the field between the retrieve and the deploy.
            "500,501,2026-05-01,2026-05-30,2026-05-05,2026-05-09,2026-05-20,2026-05-22,"
            "2026-05-25,2026-05-26\r\n"
            "502,502,2026-05-01,2026-05-30,,,,,,\r\n");
}

TEST_F(Downloads, PackageAndRequests) {
  seed();
  const auto pkg =
      nlohmann::json::parse(get(std::string("/api/network/datapackage/n1.json") + kRange));
  EXPECT_EQ(pkg["profile"],
            "https://raw.githubusercontent.com/tdwg/camtrap-dp/1.0/camtrap-dp-profile.json");
  EXPECT_EQ(pkg["name"], "n1");
  EXPECT_EQ(pkg["title"], "Hills");
  EXPECT_EQ(pkg["temporal"], nlohmann::json::parse(R"({"start":"2026-05-01","end":"2026-05-30"})"));
  EXPECT_EQ(pkg["spatial"]["bbox"], nlohmann::json::parse("[120.2, 30.1, 121, 31]"));
  ASSERT_EQ(pkg["resources"].size(), 1u);
  EXPECT_EQ(pkg["resources"][0]["path"], "deployments.csv");
  EXPECT_EQ(pkg["resources"][0]["schema"],
            "https://raw.githubusercontent.com/tdwg/camtrap-dp/1.0/deployments-table-schema.json");
  for (const char* key : {"created", "contributors", "project", "taxonomic"})
    EXPECT_TRUE(pkg.contains(key)) << key;

  // A range without rows has no deployments; refused ranges and unknown networks.
  EXPECT_EQ(get("/api/network/camop/n1.csv?from=20250101&to=20250110"),
            "Station,Camera,Setup_date,Retrieval_date\r\n");
  EXPECT_EQ(nlohmann::json::parse(
                get("/api/network/datapackage/n1.json?from=20250101&to=20250110"))["spatial"],
            nullptr);
  get("/api/network/deployments/n1.csv?from=20260510&to=20260501", 400);
  get("/api/network/deployments/n1.csv?from=20250101&to=20260301", 400);
  get("/api/network/deployments/n1.csv?from=20260230&to=20260301", 400);
  get("/api/network/deployments/n1.csv?to=20260301", 400);
  get(std::string("/api/network/deployments/n9.csv") + kRange, 404);
  get(std::string("/api/network/deployments/n1.json") + kRange, 404);
  get(std::string("/api/network/datapackage/n1.csv") + kRange, 404);
  // From outside without a token: refused before anything is read.
  for (const char* path : {"/api/network/deployments/n1.csv", "/api/network/datapackage/n1.json",
                           "/api/network/camop/n1.csv"})
    EXPECT_EQ(server_.Get(path + std::string(kRange), {"X-Forwarded-For: 203.0.113.9"}).status, 401)
        << path;
}

}  // namespace
}  // namespace orvo::deployments
