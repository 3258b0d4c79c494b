// The deployment downloads of the network page in headless Chromium at phone size
// (e2e/web/deployments.mjs), served by the real orvo binary: a camera that was offline for five
// days and had a bad card for three, under a station visited once, downloads as two deployments
// with exactly those problem periods, and as one camera operation line with them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/format.h"
#include "core/localtime.h"
#include "model/heartbeat.h"
#include "storage/db.h"
#include "testing/db/test_database.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"
#include "users/token.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

int64_t device(storage::Pool& db, int64_t skavid, const char* category, int64_t parent,
               const char* alias) {
  return storage::Exec(db,
                       "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,parent,"
                       "updated) VALUES ('n1',?,?,2,?,?,?,?)",
                       std::to_string(skavid), alias, category, category, parent, NowMs())
      .LastInsertId();
}

TEST(Deployments, DownloadsFromTheNetworkPage) {
  testing::TestDatabase db;
  storage::Pool& pool = *db.pool();
  storage::Exec(pool, "INSERT INTO orvo_networks (name,title,updated) VALUES ('n1','Hills',0)");
  device(pool, 500, "station", 0, "North ridge");
  const int64_t cam = device(pool, 501, "camera", 500, "c501");
  // The 30 days up to yesterday: silent on days 5 to 9, a damaged card on days 20 to 22.
  const int64_t today = LocalMidnight(NowMs() / 1000);
  auto dayStart = [&](int n) { return LocalMidnight(today - (31 - n) * 86400 + 43200); };
  for (int n = 1; n <= 30; ++n) {
    if (n >= 5 && n <= 9) continue;
    model::a2Heartbeats h;
    h.power.Add(dayStart(n) + 8 * 3600, 90);
    h.power.Add(dayStart(n) + 18 * 3600, 88);
    h.serial = "SN501";
    h.disk_cap = 1000;
    h.disk_used = 200;
    h.err_sd = n >= 20 && n <= 22;
    const std::string date = DayText(dayStart(n) * 1000);
    storage::Exec(pool,
                  "INSERT INTO orvo_heartbeats (device_id,props,date,updated) VALUES (?,?,?,?)",
                  cam, nlohmann::ordered_json(h).dump(), date, (dayStart(n) + 18 * 3600) * 1000);
    storage::Exec(pool,
                  "INSERT INTO orvo_readings (device_id,date,updated,latitude,longitude) VALUES "
                  "(?,?,?,30.25,120.5)",
                  cam, date, (dayStart(n) + 18 * 3600) * 1000);
  }
  // The station visited on day 15: the camera's second deployment starts there.
  const int64_t visit = (dayStart(15) + 10 * 3600) * 1000;
  storage::Exec(pool,
                "INSERT INTO orvo_visits (network,skavid,at,date,purpose,state,crew,updated) "
                "VALUES ('n1','500',?,?,'service','confirmed','li',0)",
                visit, DayText(visit));

  testing::FakeUms ums;
  testing::TempDir dir;
  const std::string seed = testing::RandomTokenSeed();
  const int port = testing::FreePort();
  const std::string conf =
      dir.Write("orvo.yaml", Sprintf("port: %d\ntoken_seed: %s\nums: {addr: '%s'}\n"
                                     "database:\n  srv: {host: 127.0.0.1, port: %d, name: %s}\n"
                                     "server: {db: srv, http: true}\n",
                                     port, seed, ums.addr(), db.dsn().port, db.name()));
  testing::Process orvo({testing::OrvoBinary(), "-conf", conf});
  ASSERT_TRUE(testing::Eventually(
      [&] { return orvo.Out().find("init table: orvo_visits.sql") != std::string::npos; }, 60s,
      "the tables made"))
      << orvo.Err();

  auto iso = [&](int n) {
    const std::string d = DayText(dayStart(n) * 1000);
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6);
  };
  auto run = testing::RunBrowser(
      "e2e/web/deployments.mjs",
      {{"ORVO_URL", Sprintf("http://127.0.0.1:%d", port)},
       {"ORVO_TOKEN", users::Token(testing::TokenKey(seed))
                          .New(13800000000, std::chrono::system_clock::now() + 1h)},
       {"DEP_FROM", iso(1)},
       {"DEP_TO", iso(30)},
       {"DEP_VISIT", iso(15)},
       {"DEP_PROBLEMS", Sprintf("%s,%s,%s,%s", iso(5), iso(9), iso(20), iso(22))}},
      180s, ORVO_SHOTS_DIR);
  EXPECT_EQ(run.status, 0) << "the browser test failed (output above)\norvo:\n" << orvo.Err();
}

}  // namespace
}  // namespace orvo
