// The visit log and the trip list in headless Chromium at phone size (e2e/web/visits.mjs),
// against the orvo binary on a database seeded with a station, a camera whose battery was
// refilled three days ago, a draining camera and one with a damaged card: the proposal the
// service makes from the refill is confirmed on the device page, a visit is recorded by hand,
// and the trip list of a month ahead is printed to PDF and checked as an image.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/format.h"
#include "core/localtime.h"
#include "model/heartbeat.h"
#include "testing/db/test_database.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"
#include "users/token.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDayMs = 86400000;

int64_t count(storage::Pool& db, const std::string& sql) {
  int64_t n = 0;
  storage::Scan(storage::Query(db, sql), n);
  return n;
}

int64_t device(storage::Pool& db, int64_t skavid, const char* category, int64_t parent) {
  return storage::Exec(db,
                       "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,parent,"
                       "updated) VALUES ('n1',?,?,2,?,?,?,?)",
                       std::to_string(skavid),
                       Sprintf("%s%d", category[0] == 's' ? "站" : "相机", skavid), category,
                       category, parent, NowMs() - 3600000)
      .LastInsertId();
}

// The daily row `ago` days before today: a camera's battery and card in percent, a station's
// voltage.
void day(storage::Pool& db, int64_t id, int ago, float power, int64_t used, bool errSd = false) {
  const int64_t at = NowMs() - ago * kDayMs;
  model::a2Heartbeats h;
  if (power > 0) {
    h.power.Add(at / 1000, power);
    h.disk_cap = 1000;
    h.disk_used = used * 10;
    h.photo_num = 1000 - 10 * ago;
    h.err_sd = errSd;
  } else {
    h.voltage.Add(at / 1000, 12600);
    h.free_disk = 50000;
  }
  storage::Exec(db, "REPLACE INTO orvo_heartbeats (device_id,props,date,updated) VALUES (?,?,?,?)",
                id, nlohmann::ordered_json(h).dump(), DayText(at), at);
}

TEST(Visits, DevicePageAndPrintedTripList) {
  testing::TestDatabase db;
  storage::Pool& pool = *db.pool();
  storage::Exec(pool, "INSERT INTO orvo_networks (name,title,updated) VALUES ('n1','一号网络',0)");
  const int64_t station = device(pool, 500, "station", 0);
  const int64_t swapped = device(pool, 501, "camera", 500);
  const int64_t drain = device(pool, 503, "camera", 500);
  const int64_t badSd = device(pool, 504, "camera", 500);
  for (int ago = 12; ago >= 0; --ago) {
    day(pool, station, ago, 0, 0);
    day(pool, swapped, ago, ago > 3 ? 30 + (ago - 4) : 98, 20);
    day(pool, drain, ago, 40 + 2 * ago, 20);  // low in ten days
    day(pool, badSd, ago, 90, 20, ago == 0);
  }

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
  // The service's first pass proposes the refill at the station.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        return count(pool, "SELECT COUNT(*) FROM orvo_visits WHERE state='proposed'") == 1 ||
               !orvo.Running();
      },
      60s, "the proposed visit"))
      << orvo.Err();
  ASSERT_TRUE(orvo.Running()) << orvo.Err();

  auto run = testing::RunBrowser(
      "e2e/web/visits.mjs",
      {{"ORVO_URL", Sprintf("http://127.0.0.1:%d", port)},
       {"ORVO_TOKEN", users::Token(testing::TokenKey(seed))
                          .New(13800000000, std::chrono::system_clock::now() + 1h)},
       {"ORVO_USER", "13800000000"},
       {"ORVO_DEVICE", std::to_string(swapped)},
       {"ORVO_TRIP_DATE", DayText(NowMs() + 30 * kDayMs)}},
      240s, ORVO_SHOTS_DIR);
  EXPECT_EQ(run.status, 0) << "the browser test failed (output above)\norvo:\n" << orvo.Err();
  EXPECT_EQ(count(pool,
                  "SELECT COUNT(*) FROM orvo_visits WHERE state='confirmed' AND proposed=1 AND "
                  "entered_by='13800000000' AND crew='张三' AND batteries_replaced=1"),
            1);
  EXPECT_EQ(count(pool,
                  "SELECT COUNT(*) FROM orvo_visits WHERE proposed=0 AND purpose='retrieve' AND "
                  "entered_by='13800000000'"),
            1);
}

}  // namespace
}  // namespace orvo
