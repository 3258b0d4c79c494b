// The dashboard endpoints over real HTTP, on the private MariaDB, with the daily rows written
// by the second-generation collector from platform tables filled by hand.

#include "dashboard/dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "core/localtime.h"
#include "core/task.h"
#include "dashboard/csv.h"
#include "dashboard/frontend.h"
#include "metrics/metrics.h"
#include "model/daily.h"
#include "status/ignore.h"
#include "testing/collector/collect.h"
#include "testing/db/test_database.h"
#include "testing/devices/plain_devices.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/faultproxy/fault_proxy.h"
#include "testing/guard/test_guard.h"
#include "testing/platform/platform.h"
#include "testing/support/eventually.h"
#include "testing/ums/fake_ums.h"
#include "users/ums.h"
#include "users/version.h"

namespace orvo::dashboard {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Local noon `k` days back, in milliseconds.
int64_t noon(int k) {
  // For k = 1 this takes today's midnight less 24 hours plus 12, about noon yesterday, and rounds
  // that down to yesterday's midnight before adding 12 hours. Aiming at the middle of the day
  // keeps the right day even where a clock change makes a day an hour shorter or longer.
  const int64_t today = LocalMidnight(NowMs() / 1000);
  return (LocalMidnight(today - k * 86400 + 43200) + 43200) * 1000;
}

struct Answer {
  long status;
  json body;
};

// The dashboard's endpoints on their own server.
class Api : public orvo::testing::EndpointServer {
 public:
  explicit Api(storage::DB db, DeviceLoader load = {}, Moment now = {}, ExportLimit exports = {},
               const users::Guard& guard = orvo::testing::TestGuard()) {
    RegisterDashboard(router(), guard.Action(), db,
                      std::make_shared<status::DeviceCache>(db, nullptr), std::move(load),
                      std::move(now), std::move(exports));
  }
  Answer call(const std::string& method, const std::string& path, std::string form = {},
              std::vector<std::string> headers = {}) const {
    if (!form.empty()) headers.push_back("Content-Type: application/x-www-form-urlencoded");
    auto r = Fetch({method, path, headers, form});
    return {r.status, r.body.empty() ? json() : orvo::testing::Envelope(r)};
  }
  Answer get(const std::string& path) const { return call("GET", path); }
};

// LOCK TABLES `table` WRITE on a connection of its own to `dsn`'s database, until Release or
// destruction: meanwhile every other session's use of the table waits.
class TableLock {
 public:
  TableLock(const storage::DSN& dsn, const std::string& table)
      : pool_(storage::MustConnect(dsn)), tx_(storage::Begin(*pool_)) {
    storage::Exec(*tx_, "LOCK TABLES " + table + " WRITE");
  }
  ~TableLock() { Release(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  void Release() {
    if (!tx_) return;
    storage::Exec(*tx_, "UNLOCK TABLES");
    tx_.reset();
  }

 private:
  storage::DB pool_;
  std::optional<storage::Tx> tx_;  // holds the locking connection
};

// How many sessions on `db`'s database wait for a table lock.
int64_t waitingForLock(storage::Pool& db, const std::string& name) {
  int64_t n = 0;
  storage::Scan(storage::Query(db,
                               "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                               "WHERE DB=? AND STATE LIKE 'Waiting for table%'",
                               name),
                n);
  return n;
}

// A fresh database without any collected network: the count of lost networks is 0 and has level 1
// here, while the overview of the filled suite shows it at level 2 once a network is lost.
TEST(EmptyDashboardTest, OverviewOfNoNetworkIsTheHeadOnly) {
  orvo::testing::TestDatabase db;
  Api api(db.pool());
  auto r = api.get("/api/networks");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"], json::parse(R"([{"label":"网络总数","level":1,"data":0},
      {"label":"失联网络","level":1,"data":0},{"label":"-","level":1}])"));
}

// A network's name may hold any character: the overview's link carries it percent-encoded, so
// that the network page reads back exactly that name (a browser decodes "+" as a blank), and the
// API answers for it.
TEST(OddNameDashboardTest, OverviewLinkCarriesTheWholeName) {
  const std::string name = "rc 测试+网#1&";
  orvo::testing::TestDatabase db;
  orvo::testing::Platform::CreateTables(*db.pool());
  storage::Exec(*db.pool(), "INSERT INTO network (name,title) VALUES (?,'测试网')", name);
  storage::Exec(*db.pool(), "INSERT INTO device (id,network,skavid,props) VALUES (7,?,7,'{}')",
                name);
  storage::Exec(*db.pool(), "INSERT INTO heartbeat (device_id,props,created) VALUES (7,?,?)",
                json{{"type", "station"}, {"parent", "0"}, {"voltage", "12800"}}.dump(),
                NowMs() - 60000);
  orvo::testing::CollectHeartbeats(*db.pool());
  orvo::testing::CollectNetworks(*db.pool());
  Api api(db.pool());

  auto r = api.get("/api/networks");
  ASSERT_EQ(r.status, 200);
  std::set<std::string> uris;
  for (const json& item : r.body["data"])
    if (item.contains("links"))
      for (const json& link : item["links"]) uris.insert(link["uri"].get<std::string>());
  ASSERT_EQ(uris.size(), 1u) << r.body.dump();
  const std::string uri = *uris.begin();
  const std::string prefix = "./network.html?";
  ASSERT_EQ(uri.rfind(prefix, 0), 0u) << uri;
  const http::Values query = http::ParseQuery(uri.substr(prefix.size()));
  ASSERT_EQ(query.size(), 1u) << uri;
  EXPECT_EQ(query.at("network"), std::vector<std::string>{name}) << uri;
  EXPECT_EQ(uri.find_first_of("#&+ "), std::string::npos) << uri;
  EXPECT_EQ(api.get("/api/network/info/" + PercentEncoded(name)).status, 200);
}

class DashboardTest : public orvo::testing::DatabaseTest {
 protected:
  // The order matters: the collectors read the platform tables that writePlatform fills, and the
  // updates need the rows that CollectNetworks has written. Everything is set up once and shared
  // by the tests of the suite, so a test that changes what others read has to put it back.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    writePlatform();
    orvo::testing::CollectHeartbeats(pool());
    orvo::testing::CollectNetworks(pool());
    storage::Exec(pool(), "UPDATE orvo_networks SET seq=2, alias='甲网' WHERE name='N1'");
    storage::Exec(pool(), "UPDATE orvo_networks SET seq=1 WHERE name='N2'");
    storage::Exec(pool(), "UPDATE orvo_networks SET seq=3 WHERE name='N3'");
    storage::Exec(pool(), "UPDATE orvo_networks SET hidden=1 WHERE name='N4'");
    api_ = new Api(db_->pool());
  }
  static void TearDownTestSuite() {
    // The server goes first, because its endpoints read through the pool of the database that is
    // torn down next.
    delete api_;
    DatabaseTest::TearDownTestSuite();
  }

  // N1: station 100 with cameras 101 (low battery for days), 102 (lost), 104 (low battery
  // since today). N2: station 200, heard 90 minutes ago, with twelve cameras. N3: station 300,
  // heard three hours ago. N4 (hidden): station 400.
  static void writePlatform() {
    orvo::testing::Platform::CreateTables(pool());
    storage::Exec(pool(),
                  "INSERT INTO network (name,title) VALUES ('N1','一号'),('N2','二号'),"
                  "('N3','三号'),('N4','四号')");
    // Beats of today are stamped a minute back. In the first minute after midnight that would fall
    // on yesterday, so the stamp is then moved up to one millisecond past midnight and the rows
    // still count for today.
    const int64_t now = NowMs() - 60000;
    const int64_t today = std::max(now, LocalMidnight(NowMs() / 1000) * 1000 + 1);
    // The platform id equals the skavid here, which lets `beat` use the skavid as device_id. The
    // row id in orvo_devices is another number; rowId looks it up.
    auto device = [](int64_t skavid, const char* net) {
      json props = {{"serial", "SN" + std::to_string(skavid)}, {"err_sd", 0}, {"freeDisk", 9000}};
      storage::Exec(pool(), "INSERT INTO device (id,network,skavid,props) VALUES (?,?,?,?)", skavid,
                    net, skavid, props.dump());
    };
    auto beat = [](int64_t skavid, json props, int64_t created) {
      storage::Exec(pool(), "INSERT INTO heartbeat (device_id,props,created) VALUES (?,?,?)",
                    skavid, props.dump(), created);
    };
    // Numbers are given as text, as in the camera's properties below. Parent 0 marks a station
    // that hangs below no other device.
    auto station = [](int64_t parent) {
      return json{{"type", "station"},     {"parent", std::to_string(parent)},
                  {"voltage", "12800"},    {"queueLen", "1"},
                  {"uploadChannel", "wb"}, {"online", "true"}};
    };
    // Photo and video numbers are running counters, not amounts per day; the shots that the tests
    // expect are differences between days. The disk figures leave 2000000 - 500000 = 1500000 free,
    // which the replies show as 1.5G.
    auto camera = [](int64_t parent, const char* power, const char* photos, const char* videos) {
      return json{{"type", "camera"},     {"parent", std::to_string(parent)},
                  {"power", power},       {"photoNum", photos},
                  {"videoNum", videos},   {"uploadChannel", "wb"},
                  {"diskCap", "2000000"}, {"diskUsed", "500000"}};
    };
    for (int64_t s : {100, 101, 102, 104}) device(s, "N1");
    device(200, "N2");
    // The five-digit numbers are there for the paging test: as text, 20010 to 20012 sort between
    // 2001 and 2002.
    for (int64_t s : {2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 20010, 20011, 20012})
      device(s, "N2");
    device(300, "N3");
    device(400, "N4");

    // The only beat of 102. Noon three days ago is at least 60 hours back at any time of today,
    // beyond the 50 hours after which a camera counts as lost, so the result does not depend on
    // the hour at which the tests run.
    beat(102, camera(100, "80", "5", "0"), noon(3));
    // Camera 101 is low on battery on all three days (12, 13, 12), so its problem is an old one
    // today. Its photo counter falls from 500 to 20 and then rises to 50, which gives the tests
    // one reset and one normal step.
    beat(101, camera(100, "12", "500", "5"), noon(2));
    beat(101, camera(100, "13", "20", "1"), noon(1));
    // Yesterday's 60 against today's 15 is what makes the low battery of 104 a new problem; 10
    // photos yesterday and 12 today make two shots for today.
    beat(104, camera(100, "60", "10", "0"), noon(1));
    // Three hours without a beat make the station's network count as lost, while the 90 minutes of
    // station 200 below do not. The two lie on either side of the contact limit of the overview.
    beat(300, station(0), std::min(today, NowMs() - 3 * 3600000));
    beat(200, station(0), std::min(today, NowMs() - 90 * 60000));
    for (int64_t s : {2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 20010, 20011, 20012})
      beat(s, camera(200, "70", "1", "0"), today);
    beat(400, station(0), today);
    beat(101, camera(100, "12", "50", "3"), today);
    beat(104, camera(100, "15", "12", "0"), today);
    beat(100, station(0), today);
  }

  // Translates a skavid into the row id that the device endpoints take in their paths. The ignore
  // endpoint is called with the skavid itself, as in id=100.
  static int64_t rowId(int64_t skavid) {
    int64_t id = 0;
    storage::Scan(storage::Query(pool(), "SELECT id FROM orvo_devices WHERE skavid=?",
                                 std::to_string(skavid)),
                  id);
    return id;
  }

  // Keeps the order of the reply, so ElementsAre checks the sorting as well as the members.
  static std::vector<int64_t> skavids(const json& list) {
    std::vector<int64_t> out;
    for (const json& d : list) out.push_back(d["skavid"].get<int64_t>());
    return out;
  }

  // One pointer for both fixtures: the derived suite runs the same set-up and tear-down, and the
  // suites run one after the other, so each has its own server while its tests run.
  static inline Api* api_;
};

// The networks come in the order of `seq`, N2, N1, N3, and not by name. Hidden N4 appears neither
// in the list nor in the total of 3. Each visible network has a head entry and one line per device
// type it has, so N3, which has no cameras, shows a station line only.
TEST_F(DashboardTest, OverviewListsVisibleNetworksWithStateAndNewProblems) {
  auto r = api_->get("/api/networks");
  ASSERT_EQ(r.status, 200) << r.body;
  // The captions use the alias where there is one: N1 was given an alias in the set-up, N3 was not
  // and shows its title.
  const json link3 = {{"caption", "三号"}, {"uri", "./network.html?network=N3"}};
  const json link1 = {{"caption", "甲网"}, {"uri", "./network.html?network=N1"}};
  const json want = {
      {{"label", "网络总数"}, {"level", 1}, {"data", 3}},
      {{"label", "失联网络"}, {"level", 2}, {"data", 1}, {"links", {link3}}},
      {{"label", "-"}, {"level", 1}},
      // N2: out of contact for 90 minutes only; its cameras all normal.
      {{"label", "二号"},
       {"level", 1},
       {"data", "N2"},
       {"links", {{{"caption", "二号"}, {"uri", "./network.html?network=N2"}}}}},
      {{"label", "<span class=\"fgray\"\n\t\t\t    >基站（1台）</span>"},
       {"level", 0},
       {"data", "正常"},
       {"links", {{{"caption", "二号"}, {"uri", "./network.html?network=N2"}}}}},
      {{"label", "<span class=\"fgray\"\n\t\t\t    >相机（12台）</span>"},
       {"level", 0},
       {"data", "全部正常"},
       {"links", {{{"caption", "二号"}, {"uri", "./network.html?network=N2"}}}}},
      {{"label", "-"}, {"level", 1}},
      // N1 under its alias: camera 104 is low on battery since today.
      {{"label", "甲网"}, {"level", 1}, {"data", "N1"}, {"links", {link1}}},
      {{"label", "<span class=\"fgray\"\n\t\t\t    >基站（1台）</span>"},
       {"level", 0},
       {"data", "正常"},
       {"links", {link1}}},
      {{"label", "<span class=\"fgray\"\n\t\t\t    >相机（3台）</span>"},
       {"level", 2},
       {"data", "1台失联"},
       {"links", {link1}}},
      {{"label", "-"}, {"level", 1}},
      // N3: out of contact for three hours.
      {{"label", "三号"}, {"level", 2}, {"data", "N3"}, {"links", {link3}}},
      {{"label", "<span class=\"fgray\"\n\t\t\t    >基站（1台）</span>"},
       {"level", 0},
       {"data", "正常"},
       {"links", {link3}}},
      {{"label", "-"}, {"level", 1}},
  };
  // One comparison of the whole list, so order, levels, links and the white space inside the
  // labels must all match.
  EXPECT_EQ(r.body["data"], want);
}

// Only 104 is an alert: its battery fell from 60 yesterday to 15 today. Camera 101 is just as low
// but was so yesterday too, and so does not count as new.
TEST_F(DashboardTest, NetworkInfoShowsNewProblemsChoicesAndSummary) {
  auto r = api_->get("/api/network/info/N1");
  ASSERT_EQ(r.status, 200) << r.body;
  const json& d = r.body["data"];
  EXPECT_EQ(d["name"], "甲网");
  // The title serves as the label and as the caption of the link, while the link itself carries
  // the row id and not the skavid 104.
  const std::string title = "<i class=\"bi bi-camera\"></i> 104";
  const json alert = {
      {"label", title},
      {"level", 1},
      {"data", "<i class=\"bi\n\t\t\t        bi-clipboard2-x\"></i>"},
      {"links", {{{"caption", title}, {"uri", "/device.html?id=" + std::to_string(rowId(104))}}}}};
  EXPECT_EQ(d["alerts"], json::array({alert}));
  EXPECT_EQ(d["types"][0], json::parse(R"({"key":"station","label":"基站","icon":"bi-router-fill",
      "level":"0","is_check":"1"})"));
  EXPECT_EQ(d["status"][3]["icon"], "bi-exclamation-triangle");
  EXPECT_EQ(d["summary"][0], json::parse(R"({"label":"网络ID","level":1,"data":"N1"})"));
  EXPECT_EQ(d["summary"][1]["label"], "-");
  EXPECT_EQ(d["summary"][2]["label"], "当天累计拍摄");
  EXPECT_EQ(d["summary"][2]["data"], 34);  // 101: 50-20 photos, 3-1 videos; 104: 12-10

  // A hidden network is found; an unknown one is not.
  EXPECT_EQ(api_->get("/api/network/info/N4").status, 200);
  r = api_->call("GET", "/api/network/info/NX");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["mesg"], "网络'NX'不存在");
}

// Without a filter the tree is empty but the counts are complete: one normal device (station 100),
// one lost (102) and two low on battery (101 and 104), which add up to the three cameras and one
// station.
TEST_F(DashboardTest, TopologyCountsBeforeFiltering) {
  auto r = api_->get("/api/topology?network=N1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["data"]["tree"], json::array());
  EXPECT_EQ(r.body["data"]["waif"], json::array());
  EXPECT_EQ(r.body["data"]["types"], json::parse(R"([{"key":"camera","value":"3"},
      {"key":"station","value":"1"}])"));
  EXPECT_EQ(r.body["data"]["status"], json::parse(R"([{"key":"normal","value":"1"},
      {"key":"lost","value":"1"},{"key":"power","value":"2"},{"key":"other","value":"0"}])"));

  r = api_->get("/api/topology?network=N1&filter=camera,lost");
  // With stations left out of the filter, 102 has no parent in the tree and stands at the top
  // level itself.
  EXPECT_THAT(skavids(r.body["data"]["tree"]), ElementsAre(102));
  EXPECT_EQ(r.body["data"]["status"][1], json::parse(R"({"key":"lost","value":"1"})"));
  // None of the three cameras is normal. The one normal device of N1 is station 100, which the
  // filter by type leaves out of these counts.
  EXPECT_EQ(r.body["data"]["status"][0], json::parse(R"({"key":"normal","value":"0"})"));

  r = api_->get("/api/topology?network=N1&filter=station,camera,power");
  // The station is normal and yet appears, as the parent of the two cameras that match `power`.
  // Lost camera 102 is not among its children.
  ASSERT_EQ(r.body["data"]["tree"].size(), 1u);
  EXPECT_THAT(skavids(r.body["data"]["tree"][0]["children"]), ElementsAre(101, 104));

  // A hidden network has no topology, although its info page answers with 200.
  r = api_->get("/api/topology?network=N4");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["mesg"], "网络'N4'不存在");
}

// The fast device paths (kept devices, set-wise reads) and the plain one, measuring against one
// moment, answer the same bytes, with a station on the ignore list and a hidden network.
TEST_F(DashboardTest, FastAndPlainDevicePathsAnswerTheSameBytes) {
  const auto now = status::Clock::now();
  auto pinned = [now](auto load) -> DeviceLoader {
    return [load, now](storage::Operator& db, const std::vector<std::string>& days,
                       const status::deviceFilter& filter,
                       const status::NetworkDevices& visit) { load(db, days, filter, visit, now); };
  };
  Api plain(db_->pool(), pinned([](auto&&... a) { orvo::testing::visitDevicesEach(a...); }));
  Api fast(db_->pool(), pinned([](auto&&... a) { status::visitDevicesOn(a...); }));
  Api kept(db_->pool(), {}, [now] { return now; });
  for (const char* ignore : {"id=100&ignore=1", "id=100&ignore=0"}) {
    ASSERT_EQ(plain.call("POST", "/api/ignore", ignore).status, 200);
    for (const char* path :
         {"/api/networks", "/api/network/info/N1", "/api/network/info/N4",
          "/api/topology?network=N1&filter=station,camera,normal,lost,power,other",
          "/api/topology?network=N2&filter=camera,lost", "/api/topology?network=N4"}) {
      auto a = plain.Fetch({"GET", path});
      for (const Api* other : {&fast, &kept}) {
        auto b = other->Fetch({"GET", path});
        EXPECT_EQ(a.status, b.status) << path << " " << ignore;
        EXPECT_EQ(a.body, b.body) << path << " " << ignore;
      }
    }
  }
  ASSERT_EQ(plain.call("POST", "/api/ignore", "id=100&ignore=0").status, 200);
}

// The suite's data on a database of its own, for tests that change it.
class ChangingDashboardTest : public DashboardTest {};

// The topology served from the kept devices (whose device texts are kept between requests)
// answers, asked twice, the bytes of the plain path at the same moment after each thing that
// changes a reply: the clock passing a minute, a device row changed, a camera moved off its
// station (which changes the station's count of children, not its evaluation), the clock passing
// the lost threshold, a write of a newer row, a push of a row stamped older than the newest, a row
// deleted, and an ignore listing that ends.
TEST_F(ChangingDashboardTest, KeptTopologyFollowsEveryChange) {
  std::atomic<int64_t> at_ms{NowMs()};
  auto moment = [&] { return status::Clock::time_point(std::chrono::milliseconds(at_ms.load())); };
  DeviceLoader plainLoad = [&](storage::Operator& db, const std::vector<std::string>& days,
                               const status::deviceFilter& filter,
                               const status::NetworkDevices& visit) {
    orvo::testing::visitDevicesEach(db, days, filter, visit, moment());
  };
  Api plain(db_->pool(), plainLoad), kept(db_->pool(), {}, moment);
  const int64_t camera = rowId(101);
  auto rowOf = [](int64_t id) {
    int64_t updated = 0;
    std::string props;
    storage::Scan(storage::Query(pool(),
                                 "SELECT updated,props FROM orvo_heartbeats WHERE device_id=? "
                                 "ORDER BY updated DESC LIMIT 1",
                                 id),
                  updated, props);
    return std::pair(updated, props);
  };
  auto replaceToday = [&](int64_t updated, const std::string& props) {
    storage::Exec(pool(),
                  "REPLACE INTO orvo_heartbeats (device_id,props,date,updated) VALUES (?,?,?,?)",
                  camera, props, DayText(NowMs()), updated);
  };
  // Not structured bindings: lambdas below capture them.
  const auto cameraRow = rowOf(camera);
  const int64_t updated = cameraRow.first;
  const std::string& props = cameraRow.second;
  const std::string otherProps = rowOf(rowId(104)).second;
  ASSERT_NE(props, otherProps);
  const std::string full = "/api/topology?network=N1&filter=station,camera,normal,lost,power,other";
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"as it stands", [] {}},
      {"a minute later", [&] { at_ms += 61000; }},
      {"a camera renamed",
       [&] { storage::Exec(pool(), "UPDATE orvo_devices SET usersn='X' WHERE id=?", rowId(102)); }},
      {"a camera moved off its station",
       [&] { storage::Exec(pool(), "UPDATE orvo_devices SET parent=-1 WHERE id=?", rowId(104)); }},
      {"past the lost threshold", [&] { at_ms += 50 * 3600000; }},
      {"a newer row written", [&] { replaceToday(NowMs() + 1000, otherProps); }},
      {"a row pushed stamped older", [&] { replaceToday(updated - 1000, props); }},
      {"a row deleted",
       [&] {
         storage::Exec(pool(), "DELETE FROM orvo_heartbeats WHERE device_id=? AND date=?", camera,
                       DayText(NowMs()));
       }},
      {"an ignore listed",
       [&] { ASSERT_EQ(kept.call("POST", "/api/ignore", "id=100&ignore=1&until=1").status, 200); }},
      {"the ignore ended", [&] { at_ms += 2 * 3600000; }},
  };
  std::string before;  // the full tree of N1 before the change
  for (const auto& [change, run] : changes) {
    run();
    for (const std::string& path :
         {full, std::string("/api/topology?network=N1&filter=camera,lost"),
          std::string("/api/topology?network=N1&filter=station,normal"),
          std::string("/api/topology?network=N2")}) {
      const std::string want = plain.Fetch({"GET", path}).body;
      if (path == full) {
        EXPECT_NE(want, before) << change;
        before = want;
      }
      for (int ask = 1; ask <= 2; ++ask) {
        EXPECT_EQ(kept.Fetch({"GET", path}).body, want)
            << change << ", " << path << ", ask " << ask;
      }
    }
  }
}

// While a database read holds the refresh of the kept devices (their table locked by another
// session), every request that needs them gives up with 503 after the pool's read limit, all of
// them within a few limits rather than one limit after another; /metrics and /api/version answer
// meanwhile. Once the table is free the devices are served again.
TEST_F(DashboardTest, HeldRefreshAnswers503AndMetricsStillAnswer) {
  storage::DSN dsn = db_->dsn();
  dsn.args["readTimeout"] = "5s";
  const storage::DB quick = storage::MustConnect(dsn);
  orvo::testing::EndpointServer server;
  const endpoint::GuardAction guard = orvo::testing::TestGuard().Action();
  RegisterDashboard(server.router(), guard, quick,
                    std::make_shared<status::DeviceCache>(quick, nullptr));
  const collection::CollectorBoard collectors;
  const replication::PeerBoard peers;
  metrics::RegisterMetrics(server.router(), guard, {{"server", quick}}, {collectors, peers});
  users::RegisterVersion(server.router());

  // More than the server's workers, and one read limit after another would take 200 s.
  constexpr int kRequests = 40;
  std::vector<long> statuses(kRequests);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  {
    TableLock lock(db_->dsn(), "orvo_devices");
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&, i] {
        try {
          statuses[i] = server.Get(i % 2 ? "/api/networks" : "/api/network/info/N1").status;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
        ++answered;
      });
    }
    EXPECT_TRUE(orvo::testing::Eventually([&] { return waitingForLock(pool(), db_->name()) > 0; },
                                          20s, "a refresh waiting for the locked table"));
    auto m = server.Get("/metrics");
    EXPECT_EQ(m.status, 200);
    EXPECT_THAT(m.body, HasSubstr("orvo_db_connections_open{db=\"server\"}"));
    EXPECT_EQ(server.Get("/api/version").status, 200);
    // Both answered while every worker still waits: neither queued behind them.
    EXPECT_EQ(answered, 0);
    EXPECT_TRUE(orvo::testing::Eventually([&] { return answered == kRequests; }, 30s,
                                          "every request answered while the table is locked"));
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), kRequests);
  EXPECT_EQ(server.Get("/api/networks").status, 200);
}

// An ignore with an end hides the station until the end passes; then, with no write, every
// reader counts it again: the list, the device detail, the topology and the overview served
// from the kept devices. The clock the endpoints measure against is moved instead of waited for.
TEST_F(DashboardTest, IgnoreWithAnEndCountsTheDeviceAgainAfterIt) {
  std::atomic<int64_t> shift_h{0};
  // The clock stands still at `start` plus whole hours, so the end of the listing can be computed
  // exactly and does not drift with the running time of the test.
  const auto start = status::Clock::now();
  Api api(db_->pool(), {}, [&] { return start + std::chrono::hours(shift_h.load()); });
  const std::string topo = "/api/topology?network=N1&filter=station,camera,normal,lost,power,other";
  const std::string camera = "/api/device/info/" + std::to_string(rowId(101));
  // The filter names all four states, so a device missing from the tree is missing because it is
  // ignored and not because of its state.
  auto treeSize = [&] { return api.get(topo).body["data"]["tree"].size(); };
  // Taken before the ignore, as the size to come back to. It must not be 0, or the later checks
  // for an empty tree would prove nothing.
  const size_t shown = treeSize();
  ASSERT_GT(shown, 0u);

  ASSERT_EQ(api.call("POST", "/api/ignore", "id=100&ignore=1&until=24").status, 200);
  auto list = api.get("/api/ignore?net=N1").body["data"];
  ASSERT_EQ(list.size(), 1u) << list;
  // A bare number in `until` counts hours: 24 * 3600000 = 86400000 milliseconds after the pinned
  // start. It is the endpoint's clock that counts here, not the system's.
  const int64_t end_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count() +
      24 * 3600000;
  // The end as stored: 24 hours from the moment of the request (to the second as listed).
  EXPECT_EQ(list[0]["until"], LocalDateTime(end_ms));
  // Only station 100 was listed, but its cameras go with it and the tree of N1 is empty.
  EXPECT_EQ(treeSize(), 0u);
  EXPECT_EQ(api.get(camera).body["data"]["ignore"], 1);

  // 23 and 25 hours lie on either side of the end at 24, so the listing has to hold before it and
  // be over after it, with nothing written in between.
  shift_h = 23;
  EXPECT_EQ(treeSize(), 0u) << "an hour before the end";
  shift_h = 25;
  EXPECT_EQ(api.get("/api/ignore?net=N1").body["data"], json::array());
  EXPECT_EQ(api.get(camera).body["data"]["ignore"], 0);
  // By a clock 25 hours ahead some devices may be in another state, but the filter takes all
  // states, so the number shown is the same as at the start.
  EXPECT_EQ(treeSize(), shown);
  // The ended listing is still stored until the expiry pass removes it.
  EXPECT_EQ(status::dropEndedIgnores(pool(), NowMs() + 25 * 3600000), 1);
  // Selects directly from the table: the endpoint already hid the ended listing, so its empty
  // reply could not show that the row is gone.
  EXPECT_TRUE(storage::Query(pool(), "SELECT * FROM orvo_ignore").rows.empty());

  // An end as RFC 3339; a plain ignore afterwards lasts until lifted; lifting drops any end.
  shift_h = 0;
  // The plus sign of the zone is sent as %2B, because a bare "+" in a form stands for a blank.
  ASSERT_EQ(
      api.call("POST", "/api/ignore", "id=100&ignore=1&until=2099-01-01T00:00:00%2B08:00").status,
      200);
  // Midnight at +08:00 comes back as midnight, since the list shows local time; the expected text
  // therefore needs a local zone eight hours ahead of UTC.
  EXPECT_EQ(api.get("/api/ignore?net=N1").body["data"][0]["until"], "2099-01-01 00:00:00");
  // Ignoring again without `until` replaces the listing and its end: the entry is still there, and
  // its end is null.
  ASSERT_EQ(api.call("POST", "/api/ignore", "id=100&ignore=1").status, 200);
  EXPECT_EQ(api.get("/api/ignore?net=N1").body["data"][0]["until"], nullptr);
  // An end is set once more so that there is something to drop; the check after the lift would
  // otherwise look at a table that was already empty.
  ASSERT_EQ(api.call("POST", "/api/ignore", "id=100&ignore=1&until=1").status, 200);
  ASSERT_EQ(api.call("POST", "/api/ignore", "id=100&ignore=0").status, 200);
  EXPECT_TRUE(storage::Query(pool(), "SELECT * FROM orvo_ignore_end").rows.empty());

  // Ends that cannot be read or have passed are refused and change nothing.
  for (const char* bad : {"abc", "-3", "0", "1e3", "2026-02-30T00:00:00Z", "2020-01-01T00:00:00Z",
                          "2099-01-01T00:00:00", "900000"}) {
    auto r = api.call("POST", "/api/ignore", std::string("id=100&ignore=1&until=") + bad);
    EXPECT_EQ(r.status, 400) << bad << " " << r.body;
  }
  // The station was lifted before the loop, so an empty list shows that none of the refused
  // requests left a listing behind.
  EXPECT_EQ(api.get("/api/ignore?net=N1").body["data"], json::array());
}

// The local day `k` days back as YYYYMMDD and as YYYY-MM-DD.
std::string dayBack(int k) { return DayText(noon(k)); }
// Inserts from the back so that the first insertion does not shift the place of the second:
// 20260131 becomes 202601-31 and then 2026-01-31.
std::string dashedBack(int k) {
  std::string d = dayBack(k);
  return d.insert(6, "-").insert(4, "-");
}

// Camera 104 reported the day before yesterday not at all, yesterday at noon without a problem,
// today with a low battery: three entries of a calendar of three days, oldest first.
TEST_F(DashboardTest, CalendarListsReportedSilentAndTroubledDays) {
  auto r = api_->get("/api/device/calendar/" + std::to_string(rowId(104)) + "?days=3");
  ASSERT_EQ(r.status, 200) << r.body;
  const json& data = r.body["data"];
  EXPECT_EQ(data["ident"], 104);
  EXPECT_EQ(data["type"], "camera");
  ASSERT_EQ(data["days"].size(), 3u) << data;
  EXPECT_EQ(data["days"][0], json::parse(Sprintf(R"({"date":"%s","reported":false,"first":null,
      "last":null,"shots":null,"uploads":0,"problems":[]})",
                                                 dashedBack(2))));
  // Its first stored day: 10 photos taken since it was made, not that day.
  EXPECT_EQ(data["days"][1], json::parse(Sprintf(R"({"date":"%s","reported":true,
      "first":"12:00:00","last":"12:00:00","shots":null,"uploads":0,"problems":[]})",
                                                 dashedBack(1))));
  const json& today = data["days"][2];
  EXPECT_EQ(today["date"], dashedBack(0));
  EXPECT_EQ(today["reported"], true);
  EXPECT_EQ(today["shots"], 2) << "grown from 10 to 12 photos";
  EXPECT_EQ(today["problems"], json::parse(R"(["low_battery"])"));
  EXPECT_TRUE(today["first"].is_string()) << today;

  // A counter that went down was reset: 101 stood at 500+5 on its first day, took 20+1 after a
  // reset, then 30+2.
  r = api_->get("/api/device/calendar/" + std::to_string(rowId(101)) + "?days=3");
  std::vector<json> shots;
  for (const json& d : r.body["data"]["days"]) shots.push_back(d["shots"]);
  EXPECT_THAT(shots, ElementsAre(json(), 21, 32));

  // Bounds of `days`; the default is 90.
  const std::string base = "/api/device/calendar/" + std::to_string(rowId(104));
  EXPECT_EQ(api_->get(base).body["data"]["days"].size(), 90u);
  EXPECT_EQ(api_->get(base + "?days=400").body["data"]["days"].size(), 400u);
  for (const char* bad : {"?days=0", "?days=401", "?days=-1", "?days=x"})
    EXPECT_EQ(api_->get(base + bad).status, 400) << bad;
  r = api_->get("/api/device/calendar/999999");
  EXPECT_EQ(r.status, 404);
}

// Each case gives a text and the cell it must become. The formula guard comes first and the
// quoting second, so the HYPERLINK text gets its apostrophe and is then quoted with its inner
// quotes doubled. "+86 138 0000" starts like a number but holds blanks, and "-" has no digit, so
// both are guarded, while "-5" and "+3.5" stay as they are.
TEST(CsvTextTest, QuotesAndDisarmsHostileCells) {
  struct Case {
    const char* text;
    const char* cell;
  } cases[] = {
      {"相机 一号", "相机 一号"},
      {"", ""},
      {"=1+2", "'=1+2"},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"+86 138 0000", "'+86 138 0000"},
      {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
      {"-cmd|' /C calc'!A0", "'-cmd|' /C calc'!A0"},
      {"\tx", "'\tx"},
      {"-5", "-5"},  // a plain number stays a number
      {"+3.5", "+3.5"},
      {"-", "'-"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"it's", "it's"},
  };
  for (const Case& c : cases) EXPECT_EQ(CsvText(c.text), c.cell) << c.text;
}

// A network's device list as CSV: the header, one row per device of today with the values the
// device pages show, aliases written safely; the guard and unknown names as for the API.
TEST_F(DashboardTest, DeviceStatesExportAsCsv) {
  // An alias that needs all of the treatment at once: it starts with "=", and holds a comma and
  // quotes.
  storage::Exec(pool(), "UPDATE orvo_devices SET usersn=? WHERE skavid='101'", "=1+2,\"x\"");
  auto r = api_->Fetch({"GET", "/api/network/export/N1.csv"});
  // Put back before the first assertion: an ASSERT that fails leaves the test at once, and the
  // alias would then stay for the tests that follow.
  storage::Exec(pool(), "UPDATE orvo_devices SET usersn='' WHERE skavid='101'");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_THAT(r.header.Get("Content-Disposition"),
              HasSubstr("attachment; filename=\"devices-N1-" + dayBack(0) + ".csv\""));
  std::vector<std::string> lines;
  // Cuts the body at each CRLF. The assertion on `end` also keeps the loop sound, since npos + 2
  // would wrap round to 1 and send it back to the start.
  for (size_t at = 0; at < r.body.size();) {
    size_t end = r.body.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends with CRLF";
    lines.push_back(r.body.substr(at, end - at));
    at = end + 2;
  }
  // The header and the four devices of N1: station 100 and cameras 101, 102 and 104.
  ASSERT_EQ(lines.size(), 5u) << r.body;
  EXPECT_EQ(lines[0],
            "ident,alias,type,category,parent,state,level,problems,last_report,battery,"
            "free_disk_gb");
  // The comma belongs to the search text, so that 100 cannot match a row that merely starts with
  // the same digits. An unknown device gives an empty string, which then fails the comparison.
  auto row = [&](int64_t skavid) {
    for (const std::string& l : lines)
      if (l.starts_with(std::to_string(skavid) + ",")) return l;
    return std::string();
  };
  // Reads the stamp from the database, as the beats are placed relative to the running clock and
  // their times cannot be written down here.
  auto updated = [](int64_t skavid) {
    int64_t ms = 0;
    storage::Scan(storage::Query(pool(), "SELECT updated FROM orvo_devices WHERE skavid=?",
                                 std::to_string(skavid)),
                  ms);
    return LocalDateTime(ms);
  };
  // State and level describe the contact only: 104 has reported today and counts as normal with
  // level 0, while its low battery stands in the problems column. The free disk space is 2000000 -
  // 500000, shown as 1.5.
  EXPECT_EQ(row(104), "104,,camera,camera,100,正常,0,low_battery," + updated(104) + ",15,1.5");
  EXPECT_EQ(row(101), "101,\"'=1+2,\"\"x\"\"\",camera,camera,100,正常,0,low_battery," +
                          updated(101) + ",12,1.5");
  // Camera 102 has not reported today, so battery and free disk stay empty instead of showing the
  // 80 of three days ago.
  EXPECT_EQ(row(102), "102,,camera,camera,100,失联,2,lost_contact," + updated(102) + ",,");
  // For a station the battery column holds its voltage, 12800, and the disk column is empty
  // because its beats carry no disk figures.
  EXPECT_EQ(row(100), "100,,station,station,0,正常,0,," + updated(100) + ",12800,");

  EXPECT_EQ(api_->get("/api/network/export/N9.csv").status, 404);
  // N1 exists, but without the ending .csv the path names no export.
  EXPECT_EQ(api_->get("/api/network/export/N1").status, 404);
}

// The effort of a network per device and day as CSV, for a date range of at most 400 days; a
// long export is sent in chunks while it is read.
TEST_F(DashboardTest, EffortExportsPerDeviceAndDay) {
  auto r =
      api_->Fetch({"GET", "/api/network/effort/N1.csv?from=" + dayBack(2) + "&to=" + dayBack(0)});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_THAT(r.header.Get("Content-Disposition"),
              HasSubstr("filename=\"effort-N1-" + dayBack(2) + "-" + dayBack(0) + ".csv\""));
  const std::string header =
      "ident,alias,type,category,date,reported,first_report,last_report,shots,uploads,problems\r\n";
  ASSERT_THAT(r.body, ::testing::StartsWith(header));
  EXPECT_THAT(r.body, HasSubstr("\r\n104,,camera,camera," + dashedBack(2) + ",0,,,,,\r\n"));
  EXPECT_THAT(r.body, HasSubstr("\r\n104,,camera,camera," + dashedBack(1) +
                                ",1,12:00:00,12:00:00,,0,\r\n"));
  EXPECT_THAT(r.body, HasSubstr("\r\n102,,camera,camera," + dashedBack(2) + ",0,,,,,\r\n"));
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1 + 4 * 3) << r.body;

  // 13 devices of N2 over 400 days: well beyond what is held before it is sent.
  const std::string from = dayBack(399), to = dayBack(0);
  r = api_->Fetch({"GET", "/api/network/effort/N2.csv?from=" + from + "&to=" + to});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.header.Get("Content-Length"), "");
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1 + 13 * 400);

  for (const auto& [query, message] : std::vector<std::pair<std::string, std::string>>{
           {"from=" + dayBack(400) + "&to=" + to, "日期范围最多400天"},
           {"from=" + to + "&to=" + from, "早于开始日期"},
           {"from=20261301&to=" + to, "20261301不是合法的日期"},
           {"from=2026121&to=" + to, "不是合法的日期"},
           {"to=" + to, ""}}) {
    auto bad = api_->get("/api/network/effort/N2.csv?" + query);
    EXPECT_EQ(bad.status, 400) << query;
    EXPECT_THAT(bad.body.dump(), HasSubstr(message)) << query;
  }
  EXPECT_EQ(api_->get("/api/network/effort/N9.csv?from=" + from + "&to=" + to).status, 404);
}

// A camera's counters hold all it ever took: its first stored day has no basis to count that
// day's shots from, so that day's shots are empty, in the export and in the calendar alike,
// while a later first day of a range counts from the row before the range.
TEST(FirstDayEffortTest, LifetimeCountersAreNoShotsOfTheFirstDay) {
  orvo::testing::TestDatabase db;
  orvo::testing::Platform::CreateTables(*db.pool());
  storage::Exec(*db.pool(), "INSERT INTO network (name,title) VALUES ('N','网')");
  storage::Exec(*db.pool(), "INSERT INTO device (id,network,skavid,props) VALUES (7,'N',7,?)",
                json{{"serial", "SN7"}, {"err_sd", 0}, {"freeDisk", 9000}}.dump());
  for (auto [k, photos] : {std::pair(3, "5697"), {2, "5743"}, {1, "5791"}}) {
    json props = {{"type", "camera"},   {"parent", "0"},   {"power", "80"},
                  {"photoNum", photos}, {"videoNum", "0"}, {"uploadChannel", "wb"}};
    storage::Exec(*db.pool(), "INSERT INTO heartbeat (device_id,props,created) VALUES (7,?,?)",
                  props.dump(), noon(k));
  }
  orvo::testing::CollectHeartbeats(*db.pool());
  orvo::testing::CollectNetworks(*db.pool());
  Api api(db.pool());

  struct Case {
    int from, to;                    // days back
    std::vector<std::string> shots;  // the shots column, oldest day first
  };
  for (const Case& c : std::vector<Case>{
           {3, 1, {"", "46", "48"}},
           {2, 1, {"46", "48"}},
           {4, 3, {"", ""}},  // a silent day, then the first day
       }) {
    SCOPED_TRACE(dayBack(c.from) + ".." + dayBack(c.to));
    auto r = api.Fetch(
        {"GET", "/api/network/effort/N.csv?from=" + dayBack(c.from) + "&to=" + dayBack(c.to)});
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> shots;
    std::istringstream lines(r.body);
    std::string header;
    std::getline(lines, header);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream cells(line);
      for (std::string f; std::getline(cells, f, ',');) fields.push_back(f);
      ASSERT_GT(fields.size(), 8u) << line;
      shots.push_back(fields[8]);
    }
    EXPECT_EQ(shots, c.shots) << r.body;
  }

  int64_t id = 0;
  storage::Scan(storage::Query(*db.pool(), "SELECT id FROM orvo_devices WHERE skavid=7"), id);
  auto r = api.get("/api/device/calendar/" + std::to_string(id) + "?days=4");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<json> shots;
  for (const json& d : r.body["data"]["days"]) shots.push_back(d["shots"]);
  EXPECT_THAT(shots, ElementsAre(json(), 46, 48, json())) << r.body;
}

// With the front end bound, its catch-all route answers every path that no other route serves,
// and such requests count under it; the router's own answers (redirects) count under "".
TEST(FrontendMetricsTest, UnknownPathsCountUnderTheCatchAll) {
  orvo::testing::EndpointServer server;
  RegisterFrontend("", server.router());
  for (const char* path : {"/no/such/file.js", "/api/undeclared"})
    EXPECT_EQ(server.Get(path).status, 404) << path;
  EXPECT_EQ(server.Get("//login.html").status, 301);
  const collection::CollectorBoard collectors;
  const replication::PeerBoard peers;
  const std::string text = metrics::Render(server.router(), {}, {collectors, peers});
  EXPECT_THAT(text, HasSubstr("orvo_http_requests_total{route=\"/\",status=\"404\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("orvo_http_requests_total{route=\"\",status=\"301\"} 1\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("route=\"\",status=\"404\"")));
}

// Kilobytes of the field `name` of /proc/self/status ("VmRSS", "VmHWM").
int64_t statusKiB(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
  }
  ADD_FAILURE() << name << " is not in /proc/self/status";
  return 0;
}

// A range far beyond the limit is refused from its two dates: the refusal never holds a list of
// the days it spans (millions here), so the process's peak resident memory stays where it was.
TEST_F(DashboardTest, EffortRangeIsJudgedBeforeItsDaysAreListed) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident
  const int64_t before = statusKiB("VmRSS");
  auto r = api_->get("/api/network/effort/N2.csv?from=00010101&to=99991231");
  const int64_t grown = statusKiB("VmHWM") - before;
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body.dump(), HasSubstr("日期范围最多400天"));
  EXPECT_LT(grown, 32 << 10) << "the peak resident memory grew by " << grown << " KiB";
}

// CSV exports run at most as many at once as the limit says. With two held by a locked table, a
// third of either kind is refused at once with 503 and a message; the places come back as exports
// end, also those that fail.
TEST_F(DashboardTest, ExportsBeyondTheLimitAreRefused) {
  Api api(db_->pool(), {}, {}, [] { return 2; });
  const std::string effort = "/api/network/effort/N1.csv?from=" + dayBack(2) + "&to=" + dayBack(0);
  auto fetch = [&api](std::string path) {
    return std::async(std::launch::async, [&api, path] { return api.Fetch({"GET", path}); });
  };
  std::vector<std::future<orvo::testing::HttpResult>> held, beyond;
  {
    TableLock lock(db_->dsn(), "orvo_heartbeats");
    for (int i = 0; i < 2; ++i) held.push_back(fetch(effort));
    ASSERT_TRUE(orvo::testing::Eventually([&] { return waitingForLock(pool(), db_->name()) >= 2; },
                                          20s, "two exports waiting for the locked table"));
    beyond.push_back(fetch(effort));
    beyond.push_back(fetch("/api/network/export/N1.csv"));
    for (auto& f : beyond) {
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready)
          << "an export beyond the limit waits for the table instead of being refused";
    }
  }
  for (auto& f : beyond) {
    auto r = f.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(orvo::testing::Envelope(r)["mesg"], "同时进行的导出已达上限（2个），请稍后再试");
  }
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(api.get("/api/network/effort/N9.csv?from=" + dayBack(2) + "&to=" + dayBack(0)).status,
              404);
  }
  EXPECT_EQ(api.Fetch({"GET", effort}).status, 200);
  EXPECT_EQ(api.Fetch({"GET", "/api/network/export/N1.csv"}).status, 200);
}

// As text the cameras sort 2001, 20010, 20011, 20012, 2002, 2003 and so on. With five to a page
// those first five fill page 1, and page 2 starts at 2003; sorted as numbers it would start at
// 2006.
TEST_F(DashboardTest, ChildrenArePagedInTextualOrder) {
  const std::string base = "/api/device/children?id=" + std::to_string(rowId(200));
  auto r = api_->get(base + "&page=2&limit=5");
  ASSERT_EQ(r.status, 200) << r.body;
  // The total counts all children of the station, not those on the page.
  EXPECT_EQ(r.body["data"]["total"], 12);
  EXPECT_THAT(skavids(r.body["data"]["list"]), ElementsAre(2003, 2004, 2005, 2006, 2007));
  // A camera is a known device without children: an empty list and no error, unlike the unknown id
  // below.
  r = api_->get("/api/device/children?id=" + std::to_string(rowId(2001)));
  EXPECT_EQ(r.body["data"], json::parse(R"({"total":0,"list":[]})"));
  // Values just outside the bounds: the smallest limit is 1 and the largest 1000, and pages count
  // from 1.
  for (const char* bad : {"&limit=0", "&limit=1001", "&page=0"})
    EXPECT_EQ(api_->get(base + bad).status, 400) << bad;
  r = api_->get("/api/device/children?id=999999");
  EXPECT_EQ(r.status, 404);
  // The message shows the id with a thousands separator, so 999999 reads 999,999.
  EXPECT_EQ(r.body["mesg"], "设备999,999不存在");
}

TEST_F(DashboardTest, DeviceDetailByCategoryAndState) {
  // Turns each entry into "label=data@level", with nothing after the equals sign when there is no
  // data. The data is written as JSON, so text keeps its quotes and a number has none: a battery
  // of 15 at level 2 reads 15@2, and the text "-" stays distinct from a missing value.
  auto lines = [](const json& info) {
    std::vector<std::string> out;
    for (const json& l : info) {
      out.push_back(l["label"].get<std::string>() + "=" +
                    (l.contains("data") ? l["data"].dump() : "") + "@" + l["level"].dump());
    }
    return out;
  };
  auto r = api_->get("/api/device/info/" + std::to_string(rowId(104)));
  ASSERT_EQ(r.status, 200) << r.body;
  const json& d = r.body["data"];
  EXPECT_EQ(d["network"], "N1");
  // The field holds the parent's row id, for links, while the line of text about the parent
  // station below shows its skavid, 100.
  EXPECT_EQ(d["parent"], rowId(100));
  EXPECT_EQ(d["ident"], 104);
  EXPECT_EQ(d["type"], "camera");
  EXPECT_EQ(d["cmd"], false);
  EXPECT_EQ(d["ignore"], 0);
  // ElementsAre fixes the order and the number of lines. Just the last one is matched by its
  // beginning, because the time of the last beat depends on when the test runs.
  EXPECT_THAT(
      lines(d["info"]),
      ElementsAre("别名=\"未设置\"@1", "上级基站=100@1", "序列号=\"SN104\"@0", "-=@1",
                  "24小时拍摄=2@1", "&nbsp;&nbsp;图片=2@1", "24小时上传=\"0/0KB\"@1",
                  "上传通道=\"宽带\"@1", "电量=15@2", "磁盘(可用/总容量)=\"1.5G / 2.0G\"@1", "-=@1",
                  "在线状态=\"正常\"@0", ::testing::StartsWith("最后心跳时间=\"20")));

  // The lost camera has no row for today, so shots and battery show "-" and not old values.
  // IsSupersetOf checks these three lines and leaves the others and the order open.
  r = api_->get("/api/device/info/" + std::to_string(rowId(102)));
  EXPECT_THAT(
      lines(r.body["data"]["info"]),
      ::testing::IsSupersetOf({"24小时拍摄=\"-\"@1", "电量=\"-\"@1", "在线状态=\"失联\"@2"}));

  r = api_->get("/api/device/info/" + std::to_string(rowId(100)));
  // The station has `cmd` set, which the camera above does not, and its parent is 0, as it hangs
  // below no other device.
  EXPECT_EQ(r.body["data"]["cmd"], true);
  EXPECT_EQ(r.body["data"]["parent"], 0);
  EXPECT_THAT(lines(r.body["data"]["info"]),
              ElementsAre("别名=\"未设置\"@1", "序列号=\"SN100\"@0", "-=@1",
                          "24小时上传=\"0/0KB\"@1", "基站电压=12800@1", "-=@1",
                          "在线状态=\"正常\"@0", ::testing::StartsWith("最后心跳时间=")));

  // Id 0 is treated as an unknown device and is not refused as a malformed number.
  r = api_->get("/api/device/info/0");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["mesg"], "设备'0'不存在");
}

TEST_F(DashboardTest, AliasIsStoredAndUnknownDeviceRefused) {
  // The alias is left in place afterwards. Camera 2003 is chosen because no other test of the
  // suite looks at its alias.
  const std::string path = "/api/device/info/" + std::to_string(rowId(2003));
  // The form carries the UTF-8 bytes of the alias percent-encoded; the read that follows must
  // return the characters.
  EXPECT_EQ(api_->call("POST", path, "usersn=%E5%8D%97%E5%9D%A1").status, 200);
  EXPECT_EQ(api_->get(path).body["data"]["info"][0]["data"], "南坡");
  auto r = api_->call("POST", "/api/device/info/999999", "usersn=x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["mesg"], "设备'999,999'不存在");
  // The form must not be empty, or `call` would send no form content type; so another field is
  // sent in place of usersn.
  EXPECT_EQ(api_->call("POST", path, "t=x").status, 400);  // usersn missing
}

// Level 2 stands for lost contact, so 102 is the only hit, although 101 and 104 have a battery
// problem: the query goes by contact, not by problems.
TEST_F(DashboardTest, QueryByContactLevel) {
  auto r = api_->get("/api/device/query?network=N1&status=2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(skavids(r.body["data"]), ElementsAre(102));
  r = api_->get("/api/device/query?network=N1");  // no status: every level
  EXPECT_EQ(r.body["data"].size(), 4u);
  r = api_->get("/api/device/query?network=NX&status=0");
  EXPECT_EQ(r.status, 200);
  // An unknown network is no error here: the reply is 200 with null data, not an empty list and
  // not a 404 as on the network pages.
  EXPECT_TRUE(r.body["data"].is_null());
  r = api_->get("/api/device/query?sn=SN104&status=0,1");
  EXPECT_THAT(skavids(r.body["data"]), ElementsAre(104));
  // The message must name the part that cannot be read and not the whole list: for "0,a" that is
  // "a", since 0 is valid.
  for (const char* bad : {"3", "0,a"}) {
    r = api_->get(std::string("/api/device/query?status=") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body.dump(),
                HasSubstr(std::string(bad == std::string("3") ? "3" : "a") + "不是合法的状态"));
  }
  EXPECT_EQ(api_->get("/api/device/query?gen=3").status, 400);
}

TEST_F(DashboardTest, IgnoreListHidesAStationAndItsCameras) {
  // Needs a list that earlier tests have left empty; the tests that ignore station 100 lift it
  // again for this reason.
  EXPECT_EQ(api_->get("/api/ignore?net=N1").body["data"], json::array());
  EXPECT_EQ(api_->call("POST", "/api/ignore", "id=100&ignore=1").status, 200);
  // "true" is taken like "1", and ignoring a second time adds no second listing: the list read
  // next has one entry.
  EXPECT_EQ(api_->call("POST", "/api/ignore", "id=100&ignore=true").status, 200);
  auto r = api_->get("/api/ignore?net=N1");
  ASSERT_EQ(r.body["data"].size(), 1u) << r.body;
  EXPECT_EQ(r.body["data"][0]["skavid"], 100);
  // Counts the cameras that go with the station, 101, 102 and 104, without the station itself.
  EXPECT_EQ(r.body["data"][0]["count"], 3);
  // Camera 101 has no listing of its own; it counts as ignored because its station is.
  EXPECT_EQ(api_->get("/api/device/info/" + std::to_string(rowId(101))).body["data"]["ignore"], 1);
  EXPECT_EQ(api_->get("/api/topology?network=N1&filter=station,camera,normal,lost,power,other")
                .body["data"]["tree"],
            json::array());
  EXPECT_EQ(api_->call("POST", "/api/ignore", "id=100&ignore=0").status, 200);
  EXPECT_EQ(api_->get("/api/ignore?net=N1").body["data"], json::array());
  // The network is required for reading the list, so a call without `net` is refused.
  EXPECT_EQ(api_->get("/api/ignore").status, 400);
}

TEST_F(DashboardTest, DeviceCharts) {
  const std::string cam = "/api/device/trend/" + std::to_string(rowId(101));
  // Without a `chart` parameter the reply names the charts that the device offers; a camera has
  // two, and the station below has one.
  EXPECT_EQ(api_->get(cam).body["data"], json::parse(R"([{"name":"power","desc":"电量"},
      {"name":"power_sheet","desc":"电量和累计拍摄数量关系图"}])"));
  auto r = api_->get(cam + "?chart=power_sheet");
  ASSERT_EQ(r.status, 200) << r.body;
  const json& power = r.body["data"][0];
  EXPECT_EQ(power["chart"], json::parse(R"(["line","line"])"));
  EXPECT_EQ(power["x"].size(), 3u);
  EXPECT_EQ(power["x"][2], json(DayText(NowMs()).insert(6, "/").insert(4, "/")));
  // The two lines are the lowest and the highest reading of each day. With one beat a day they are
  // equal: 12, 13 and 12.
  EXPECT_EQ(power["y"], json::parse("[[12,13,12],[12,13,12]]"));
  EXPECT_EQ(power["legend"], json::parse(R"(["低电量","高电量"])"));
  // The axis leaves room of 1 on either side of the readings, which lie between 12 and 13.
  EXPECT_EQ(power["range"], json::parse("[11,14]"));
  // The photo counter went from 500 down to 20: that day shows 20.
  EXPECT_EQ(r.body["data"][1]["y"], json::parse("[[500,20,30],[5,1,2]]"));
  // The largest value is 500, so the axis ends 10 above it, and it starts at 0.
  EXPECT_EQ(r.body["data"][1]["range"], json::parse("[0,510]"));

  const std::string station = "/api/device/trend/" + std::to_string(rowId(100));
  EXPECT_EQ(api_->get(station).body["data"], json::parse(R"([{"name":"power","desc":"电压"}])"));
  EXPECT_EQ(api_->get(station + "?chart=power").body["data"]["legend"],
            json::parse(R"(["低电压","高电压"])"));
  struct Case {
    std::string path;
    std::string mesg;
  };
  // The third case asks for a chart of an unknown device and is refused for its type, whereas the
  // same device without a chart name gets an empty list of charts, as checked below.
  for (const Case& c : {Case{station + "?chart=power_sheet", "只有相机支持此类图表"},
                        Case{cam + "?chart=bogus", "'bogus'不是合法的图表类型"},
                        Case{"/api/device/trend/999999?chart=power", "不是合法的设备类型"}}) {
    r = api_->get(c.path);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body["mesg"], c.mesg) << c.path;
  }
  EXPECT_EQ(api_->get("/api/device/trend/999999").body["data"], json::array());
  // The chart has points only for days with a row: camera 2001 has reported today only, which
  // gives one point and no gaps before it.
  r = api_->get("/api/device/trend/" + std::to_string(rowId(2001)) + "?chart=power");
  EXPECT_EQ(r.body["data"]["x"].size(), 1u);
}

// Rows written by peers may hold any float reading; the value axis of their chart stays within
// bounds instead of converting the float to an integer out of range.
TEST_F(DashboardTest, ChartAxisOfReadingsBeyondEveryInteger) {
  const int64_t id = rowId(101);
  // The original properties of the newest row. The three statements pick the row by the same order
  // and limit, so the row that is changed is the one that is restored.
  std::string saved;
  storage::Scan(storage::Query(pool(),
                               "SELECT props FROM orvo_heartbeats WHERE device_id=? "
                               "ORDER BY date DESC LIMIT 1",
                               id),
                saved);
  model::Daily huge;
  // Add returns null when it has taken the reading. 3e38 lies just below the largest float, and
  // far beyond the range of a 64-bit integer.
  ASSERT_EQ(huge.Add(1714539845, 3e38f), nullptr);
  storage::Exec(pool(),
                "UPDATE orvo_heartbeats SET props=JSON_SET(props,'$.power',?) WHERE device_id=? "
                "ORDER BY date DESC LIMIT 1",
                huge.Base64(), id);
  auto r = api_->get("/api/device/trend/" + std::to_string(id) + "?chart=power");
  // Restored before the assertions, so that a failure here does not leave the huge reading to the
  // other chart tests.
  storage::Exec(pool(),
                "UPDATE orvo_heartbeats SET props=? WHERE device_id=? ORDER BY date DESC LIMIT 1",
                saved, id);
  ASSERT_EQ(r.status, 200) << r.body;
  // The upper end is 10 above 1000000000000000, a fixed limit that takes the place of the reading
  // of 3e38.
  EXPECT_EQ(r.body["data"]["range"], json::parse("[0,1000000000000010]"));
}

TEST_F(DashboardTest, NetworkHistoryAndItsChart) {
  std::string day = DayText(NowMs());
  EXPECT_EQ(recordNetworkHistory(pool(), pool(), day), 8);
  EXPECT_EQ(recordNetworkHistory(pool(), pool(), day), 8);  // the day's rows are replaced
  // The rows written by hand below are read as they stand: without a stamp nothing is kept.
  storage::Exec(pool(), "DELETE FROM orvo_net_hist_stamp");
  // Rows of other properties are no part of the chart, nor is a day that has only them.
  storage::Exec(pool(),
                "INSERT INTO orvo_net_hist (net,date,prop,val) VALUES "
                "('N1','20200101','LOST_STATION','1.1'),('N1','20200101','LOST_CAMERA','x'),"
                "('N1','20200101','ACTIVE','3'),('N1','20200102','ACTIVE','4')");
  EXPECT_EQ(api_->get("/api/network/trend").body["data"],
            json::parse(R"([{"name":"lost","desc":"失联设备数"}])"));
  auto r = api_->get("/api/network/trend?net=N1&chart=lost");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["data"]["x"], json::array({"2020/01/01", day.insert(6, "/").insert(4, "/")}));
  EXPECT_EQ(r.body["data"]["y"], json::parse("[[1.1,0],[0,1]]"));  // "x" reads as 0
  EXPECT_EQ(r.body["data"]["legend"], json::parse(R"(["基站失联数","相机失联数"])"));

  EXPECT_EQ(api_->get("/api/network/trend?chart=lost").body["mesg"], "网络标识不能为空");
  EXPECT_EQ(api_->get("/api/network/trend?net=N1&chart=LOST").body["mesg"],
            "'LOST'不是合法的图表类型");
  // A station count without its camera count is a broken history.
  storage::Exec(pool(),
                "INSERT INTO orvo_net_hist (net,date,prop,val) VALUES "
                "('N1','20200102','LOST_STATION','1')");
  EXPECT_EQ(api_->get("/api/network/trend?net=N1&chart=lost").status, 500);
  storage::Exec(pool(), "DELETE FROM orvo_net_hist WHERE net='N1' AND date LIKE '2020%'");
}

// A network chart is kept until the history pass writes the network's rows again (on any
// instance: the stamp is in the database); rows written by anything else show once the kept
// chart is a minute old. A server reading devices through a loader keeps nothing.
TEST_F(DashboardTest, NetworkChartsAreKeptUntilTheirHistoryIsWrittenAgain) {
  const std::string day = DayText(NowMs());
  status::Clock::time_point at = status::Clock::now();
  const Api kept(db_->pool(), {}, [&at] { return at; });
  const Api plain(db_->pool(), [](auto&&... a) { status::visitDevicesOn(a...); });
  auto days = [](const Api& api) {
    auto r = api.get("/api/network/trend?net=N2&chart=lost");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body["data"]["x"].size();
  };
  recordNetworkHistory(pool(), pool(), day);
  const size_t before = days(kept);
  storage::Exec(pool(),
                "INSERT INTO orvo_net_hist (net,date,prop,val) VALUES "
                "('N2','20200101','LOST_STATION','1'),('N2','20200101','LOST_CAMERA','2')");
  EXPECT_EQ(days(kept), before) << "kept";
  EXPECT_EQ(days(plain), before + 1);
  at += 59s;
  EXPECT_EQ(days(kept), before);
  at += 2s;
  EXPECT_EQ(days(kept), before + 1) << "a minute old";

  storage::Exec(pool(), "DELETE FROM orvo_net_hist WHERE net='N2' AND date='20200101'");
  EXPECT_EQ(days(kept), before + 1) << "kept again";
  recordNetworkHistory(pool(), pool(), day);
  EXPECT_EQ(days(kept), before) << "written again";
  // Another network's write leaves the chart kept.
  storage::Exec(pool(),
                "INSERT INTO orvo_net_hist (net,date,prop,val) VALUES "
                "('N2','20200101','LOST_STATION','1'),('N2','20200101','LOST_CAMERA','2')");
  storage::Exec(pool(), "UPDATE orvo_net_hist_stamp SET stamp=stamp+1 WHERE net<>'N2'");
  EXPECT_EQ(days(kept), before);
  storage::Exec(pool(), "DELETE FROM orvo_net_hist WHERE net='N2' AND date='20200101'");
}

// A stored count reads as the 32-bit float its whole text is, as strtof reads it, and 0 when the
// text is no number or more than one.
TEST_F(DashboardTest, NetworkHistoryValuesReadAsTheirWholeText) {
  const struct {
    const char* val;  // at most the column's eight characters
    float want;
  } cases[] = {
      {"12", 12},
      {"0012", 12},
      {"-3", -3},
      {" 7", 7},
      {"+3", 3},
      {"1e2", 100},
      {"2.5", 2.5f},
      {"abc", 0},
      {"7 ", 0},
      {"", 0},
      {"16777217", 16777216.0f},
      {"99999999", 1e8f},
      {"1e20", 1e20f},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string date = Sprintf("201901%02d", i + 1);
    storage::Exec(pool(),
                  "INSERT INTO orvo_net_hist (net,date,prop,val) VALUES "
                  "('N9',?,'LOST_STATION',?),('N9',?,'LOST_CAMERA','0')",
                  date, cases[i].val, date);
  }
  auto r = api_->get("/api/network/trend?net=N9&chart=lost");
  storage::Exec(pool(), "DELETE FROM orvo_net_hist WHERE net='N9'");
  ASSERT_EQ(r.status, 200) << r.body;
  const json& stations = r.body["data"]["y"][0];
  ASSERT_EQ(stations.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(stations[i].get<double>(), static_cast<double>(cases[i].want)) << cases[i].val;
}

// A young instance has no history of the stored days; they are filled as their last hourly pass
// would have found them. Camera 102 of N1 was last heard at noon three days ago: lost (more
// than 50 hours) only at the end of yesterday.
TEST_F(DashboardTest, PastDaysWithoutHistoryAreFilledFromTheStoredDays) {
  // Another test may have left the rows of today; the counts below need an empty history.
  storage::Exec(pool(), "DELETE FROM orvo_net_hist");
  const std::string today = DayText(NowMs());
  // Of the 30 days asked for only three have daily rows, the days of the beats at noon(3), noon(2)
  // and noon(1). Today is not filled here.
  EXPECT_EQ(fillNetworkHistory(pool(), pool(), today, 30), 3);
  auto lost = [](const char* net, const char* prop) {
    std::vector<std::string> out;
    for (const storage::Record& r : storage::FetchRows(storage::Query(
             pool(), "SELECT val FROM orvo_net_hist WHERE net=? AND prop=? ORDER BY date", net,
             prop))) {
      out.push_back(r.Str("val"));
    }
    return out;
  };
  // Seen from the end of each day, the last beat of 102 is 12, 36 and 60 hours old, and only 60 is
  // more than 50.
  EXPECT_THAT(lost("N1", "LOST_CAMERA"), ElementsAre("0", "0", "1"));
  EXPECT_THAT(lost("N1", "LOST_STATION"), ElementsAre("0", "0", "0"));
  // A hidden network gets its history as well, with zeros where nothing was lost.
  EXPECT_THAT(lost("N4", "LOST_CAMERA"), ElementsAre("0", "0", "0"));
  auto r = api_->get("/api/network/trend?net=N1&chart=lost");
  ASSERT_EQ(r.status, 200) << r.body;
  // The three filled days and no point for today, since no pass for today has run on the emptied
  // table.
  EXPECT_EQ(r.body["data"]["x"].size(), 3u);

  EXPECT_EQ(fillNetworkHistory(pool(), pool(), today, 30), 0) << "charted days are kept";
  // A day stored after the first pass (the collector catching up) is filled by a later one.
  storage::Exec(pool(),
                "DELETE FROM orvo_net_hist WHERE date=(SELECT MIN(date) FROM "
                "(SELECT date FROM orvo_net_hist) d)");
  // Only the oldest day, deleted just now, lacks its history, so one day is filled and the other
  // two are left alone.
  EXPECT_EQ(fillNetworkHistory(pool(), pool(), today, 30), 1);
  EXPECT_THAT(lost("N1", "LOST_CAMERA"), ElementsAre("0", "0", "1"));
  storage::Exec(pool(), "DELETE FROM orvo_net_hist");
  // The window of two days covers yesterday and the day before, so the stored day three days back
  // stays without history.
  EXPECT_EQ(fillNetworkHistory(pool(), pool(), today, 2), 2) << "at most the days asked for";
  storage::Exec(pool(), "DELETE FROM orvo_net_hist");
}

TEST_F(DashboardTest, GuardedMethodsRefuseAnOutsideClientWithoutToken) {
  orvo::testing::FakeUms ums;
  const Api guarded(db_->pool(), {}, {}, {}, orvo::testing::TestGuard(users::UMS(ums.addr())));
  const std::vector<std::string> outside = {"X-Forwarded-For: 203.0.113.9"};
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/networks"},
                                                        {"GET", "/api/network/info/N1"},
                                                        {"GET", "/api/device/children?id=1"},
                                                        {"GET", "/api/device/info/1"},
                                                        {"POST", "/api/device/info/1"},
                                                        {"GET", "/api/device/query"},
                                                        {"GET", "/api/topology?network=N1"},
                                                        {"GET", "/api/ignore?net=N1"},
                                                        {"POST", "/api/ignore"},
                                                        {"GET", "/api/device/trend/1"},
                                                        {"GET", "/api/network/trend"}}) {
    const std::string form = method == "POST" ? "usersn=x&id=1&ignore=1" : "";
    EXPECT_EQ(guarded.call(method, path, form, outside).status, 401) << method << " " << path;
  }
}

// A failed history pass is retried after the pass's own interval (shortened here), and the
// first pass after the database's return records the day.
TEST_F(DashboardTest, AFailedHistoryPassIsRetriedAfterItsInterval) {
  const std::string today = DayText(NowMs());
  storage::Exec(pool(), "DELETE FROM orvo_net_hist");
  const storage::DSN server = orvo::testing::TestDatabase::ServerDSN();
  orvo::testing::FaultProxy proxy(server.host, server.port);
  proxy.Hang();
  Background loops;
  startNetworkHistory(loops, "t", storage::MustConnect(db_->Through(proxy.port())), db_->pool(),
                      0ms, 300ms);
  EXPECT_TRUE(orvo::testing::Eventually([&] { return proxy.accepted() >= 3; }, 30s,
                                        "three history passes against the hung database"));
  proxy.Pass();
  auto recorded = [&] {
    int64_t n = 0;
    storage::Scan(storage::Query(pool(), "SELECT COUNT(*) FROM orvo_net_hist WHERE date=?", today),
                  n);
    return n;
  };
  EXPECT_TRUE(orvo::testing::Eventually([&] { return recorded() == 8; }, 30s,
                                        "the day recorded once the database answers"));
  loops.Stop();
  storage::Exec(pool(), "DELETE FROM orvo_net_hist");
}

// Without a server database there is nothing to count: said once, no loop.
TEST_F(DashboardTest, NoHistoryWithoutAServerDatabase) {
  ::testing::internal::CaptureStderr();
  Background loops;
  startNetworkHistory(loops, "t", db_->pool(), nullptr, 0ms, 300ms);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("network history t: no server database configured"));
  EXPECT_TRUE(loops.Names().empty());
}

}  // namespace
}  // namespace orvo::dashboard
