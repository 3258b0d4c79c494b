// The dashboard in a real browser. An a2 instance collects a simulated platform into the
// database its dashboard reads; the fake user-management service holds the account the browser
// logs in with. When the rows are collected, e2e/web/dashboard.mjs drives headless Chromium
// through the pages and saves phone-size screenshots.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/format.h"
#include "httpc/http_do.h"
#include "testing/db/test_database.h"
#include "testing/hubfake/hub_fake.h"
#include "testing/platform/platform.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"

namespace {

using namespace std::chrono_literals;
using namespace orvo;
using orvo::testing::OrvoBinary;
using orvo::testing::Process;
using orvo::testing::TempDir;
using orvo::testing::TestDatabase;

int64_t count(storage::Pool& db, const std::string& sql) {
  int64_t n = 0;
  storage::Scan(storage::Query(db, sql), n);
  return n;
}

// Whether the instance `orvo` collected its platform into `pool`: the networks are known and
// the number of daily rows has held for three checks (at most five minutes).
::testing::AssertionResult collected(storage::Pool& pool, Process& orvo) {
  int64_t rows = 0, networks = 0;
  int stable = 0;
  const ::testing::AssertionResult waited = orvo::testing::Eventually(
      [&] {
        const int64_t now = count(pool, "SELECT COUNT(*) FROM orvo_heartbeats");
        networks = count(pool, "SELECT COUNT(*) FROM orvo_networks");
        stable = now > 0 && now == rows && networks > 0 ? stable + 1 : 0;
        rows = now;
        return stable == 3 || !orvo.Running();
      },
      300s, "the daily rows to hold still for three checks", 2s);
  if (stable == 3) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << waited.message() << "; collected " << rows << ", networks " << networks << "\n"
         << orvo.Err();
}

// The browser tests' settings (e2e/web/browser.mjs): orvo at `addr`, the account to log in with.
std::vector<std::pair<std::string, std::string>> browserEnv(const std::string& addr,
                                                            const std::string& password) {
  return {{"ORVO_URL", Sprintf("http://%s", addr)},
          {"ORVO_LOGIN", Sprintf(R"({"type":"password","user":"ranger","pass":"%s"})", password)}};
}

TEST(Dashboard, InABrowser) {
  TestDatabase db;
  orvo::testing::PlatformOptions o;
  o.devices = 50;       // two networks, each with a root station of about 20 children
  o.block = 20;         // so the children list pages (15 per page)
  o.malformed = false;  // an undecodable heartbeat would stop the collector for good
  o.faults = true;      // the forecasts' and anomaly rules' seeded devices
  orvo::testing::Platform platform(o);
  platform.Write(*db.pool());

  const std::string password = "web-e2e-pass";
  orvo::testing::FakeUms ums;
  ums.AddAccount({1, "ranger", "护林员", password, "13800000001"});

  // The device-management hub and one scheduler for every network answer remote commands.
  orvo::testing::FakeHub hub("operator", "hub-pass");
  orvo::testing::FakeScheduler scheduler(hub);
  scheduler.SetProps({{"rom ver", "3.2.1.77"}, {"RDT ver", "R2.4"}, {"PTT ver", "P1.9"}});
  for (const auto& net : platform.networks()) hub.AddNetwork(net.name, scheduler.port(), "web");

  // The collector writes its daily rows next to the platform's tables, in the database the
  // dashboard reads (replication between instances has its own end-to-end tests).
  const int port = orvo::testing::FreePort();
  TempDir dir;
  const std::string conf =
      dir.Write("orvo.yaml",
                Sprintf("port: %d\ntoken_seed: %s\nums: {addr: '%s'}\n"
                        "zamp: {addr: '%s', user: operator, pass: hub-pass}\n"
                        "database:\n  plat: %s\nserver: {db: plat, http: true}\n"
                        "handlers:\n  - {type: a2, db: plat}\n  - {type: svr, db: plat}\n"
                        "loops: {networks: 1s, params: 2s, history: 1s, sizes: 2s, hourly: 3s}\n",
                        port, orvo::testing::RandomTokenSeed(), ums.addr(), hub.addr(), db.Yaml()));
  Process orvo({OrvoBinary(), "-conf", conf});

  storage::Pool& pool = *db.pool();
  ASSERT_TRUE(collected(pool, orvo));
  // A young instance charts its networks' stored days at once, not only from today on.
  ASSERT_TRUE(orvo::testing::Eventually(
      [&] { return count(pool, "SELECT COUNT(DISTINCT date) FROM orvo_net_hist") > 1; }, 120s,
      "the network history of the stored days", 1s))
      << orvo.Err();

  // Nothing in the setup raises alarm events; post some as an outside system would.
  const std::string addr = Sprintf("127.0.0.1:%d", port);
  for (const auto& [level, type, title, detail] :
       std::vector<std::tuple<int, std::string, std::string, std::string>>{
           {2, "server", "数据库备份失败", "凌晨备份任务未能连接存储服务器"},
           {1, "device", "基站电压偏低", "第1保护区 基站1 电压连续三小时低于11.5V"},
           {0, "extern", "巡护计划已更新", "本周巡护路线已同步到移动端"},
       }) {
    auto reply = httpc::httpDo("POST", addr, "/api/event",
                               {{"source", {"web-e2e"}},
                                {"level", {std::to_string(level)}},
                                {"type", {type}},
                                {"title", {title}},
                                {"detail", {detail}}});
    ASSERT_EQ(reply.code, 200) << reply.mesg;
  }

  auto run = orvo::testing::RunBrowser("e2e/web/dashboard.mjs", browserEnv(addr, password), 480s,
                                       ORVO_SHOTS_DIR);
  EXPECT_EQ(run.status, 0) << "the browser test failed (output above)\norvo:\n" << orvo.Err();
  EXPECT_TRUE(orvo.Running()) << orvo.Err();
}

// The overview on a phone's slow link (e2e/web/slow_link.mjs): with an empty cache and again,
// the bytes over the wire and the time until it is ready stay within their goals. The page's
// own files are what the link carries; an instance without collected devices serves them.
TEST(Dashboard, OverviewOnASlowLink) {
  TestDatabase db;
  const std::string password = "web-e2e-pass";
  orvo::testing::FakeUms ums;
  ums.AddAccount({1, "ranger", "护林员", password, "13800000001"});
  const int port = orvo::testing::FreePort();
  TempDir dir;
  const std::string conf = dir.Write(
      "orvo.yaml", Sprintf("port: %d\ntoken_seed: %s\nums: {addr: '%s'}\ndatabase:\n  main: %s\n"
                           "server: {db: main, http: true}\n",
                           port, orvo::testing::RandomTokenSeed(), ums.addr(), db.Yaml()));
  Process orvo({OrvoBinary(), "-conf", conf});
  const std::string addr = Sprintf("127.0.0.1:%d", port);
  ASSERT_TRUE(orvo::testing::Eventually(
      [&] {
        try {
          return httpc::httpDo("GET", addr, "/api/version", {}).code == 200 || !orvo.Running();
        } catch (const std::exception&) {
          return !orvo.Running();
        }
      },
      60s, "orvo to serve HTTP", 100ms))
      << orvo.Err();
  ASSERT_TRUE(orvo.Running()) << orvo.Err();

  auto run = orvo::testing::RunBrowser("e2e/web/slow_link.mjs", browserEnv(addr, password), 180s);
  EXPECT_EQ(run.status, 0) << "the slow-link test failed (output above)\norvo:\n" << orvo.Err();
  EXPECT_TRUE(orvo.Running()) << orvo.Err();
}

// The map tab at phone size (e2e/web/map.mjs): an a2 instance collects a simulated platform of a
// thousand devices with its seeded faults, and the browser opens the map on a throttled link.
TEST(Map, OnAPhone) {
  TestDatabase db;
  orvo::testing::PlatformOptions o;
  o.devices = 1000, o.days = 10, o.intervalMinutes = 240, o.block = 20;
  o.malformed = false;  // an undecodable heartbeat would stop the collector for good
  o.faults = true;      // among them the camera that moves on the last day
  orvo::testing::Platform platform(o);
  platform.Write(*db.pool());
  int64_t moved = 0;
  for (const auto& d : platform.devices())
    if (d.fault == "moved") moved = d.skavid;
  ASSERT_NE(moved, 0);

  const std::string password = "map-e2e-pass";
  orvo::testing::FakeUms ums;
  ums.AddAccount({1, "ranger", "护林员", password, "13800000001"});
  const int port = orvo::testing::FreePort();
  TempDir dir;
  const std::string conf = dir.Write(
      "orvo.yaml", Sprintf("port: %d\ntoken_seed: %s\nums: {addr: '%s'}\n"
                           "database:\n  plat: %s\nserver: {db: plat, http: true}\n"
                           "handlers:\n  - {type: a2, db: plat}\n"
                           "loops: {networks: 1s, params: 2s, sizes: 2s}\n",
                           port, orvo::testing::RandomTokenSeed(), ums.addr(), db.Yaml()));
  Process orvo({OrvoBinary(), "-conf", conf});

  storage::Pool& pool = *db.pool();
  ASSERT_TRUE(collected(pool, orvo));
  // The simulator's stations report no position: each stands a little north of its cameras'
  // middle, so that the map draws the lines from its cameras.
  storage::Exec(pool,
                "INSERT INTO orvo_readings (device_id,date,updated,latitude,longitude) SELECT "
                "s.id,r.date,MAX(r.updated),p.lat,p.lon FROM orvo_devices s JOIN (SELECT "
                "c.network,c.parent,AVG(r.latitude)+0.001 lat,AVG(r.longitude) lon FROM "
                "orvo_devices c JOIN orvo_readings r ON r.device_id=c.id WHERE r.latitude IS NOT "
                "NULL GROUP BY c.network,c.parent) p ON p.network=s.network AND p.parent=s.skavid "
                "JOIN orvo_readings r ON r.device_id=s.id WHERE s.category='station' GROUP BY "
                "s.id,r.date ON DUPLICATE KEY UPDATE latitude=VALUES(latitude),"
                "longitude=VALUES(longitude)");

  auto env = browserEnv(Sprintf("127.0.0.1:%d", port), password);
  env.emplace_back("ORVO_MOVED", std::to_string(moved));
  auto run =
      orvo::testing::RunBrowser("e2e/web/map.mjs", env, 240s, std::string(ORVO_SHOTS_DIR) + "/map");
  EXPECT_EQ(run.status, 0) << "the map test failed (output above)\norvo:\n" << orvo.Err();
  EXPECT_TRUE(orvo.Running()) << orvo.Err();
}

}  // namespace
