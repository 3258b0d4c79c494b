// A collecting instance (a2) pushing to a central instance (svr), which also pulls from it into
// a second database. The central database is killed (SIGKILL) and restarted five times while
// rows travel both ways; then the central instance stops (SIGTERM) in the middle of a push,
// stays away while the platform reports for a simulated day, and comes back; the collecting
// instance is also stopped with SIGTERM in the middle of a push and started again. In the end
// the collecting side equals the recomputation from the platform, and both central copies
// equal the collecting side, row for row.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "core/format.h"
#include "core/localtime.h"
#include "testing/db/test_database.h"
#include "testing/mariadb/private_mariadb.h"
#include "testing/platform/platform.h"
#include "testing/process/process.h"
#include "testing/recompute/a2_rows.h"
#include "testing/recompute/daily_rows.h"
#include "testing/support/eventually.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"

namespace orvo::testing {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kHourMs = 3600 * 1000;

// The daily rows of `db`; empty while the database does not answer.
std::vector<storage::Record> rowsOf(storage::Pool& db) {
  try {
    return DailyRows(db);
  } catch (const std::exception&) {
    return {};
  }
}

// Stops `p` with SIGTERM and expects a clean stop.
void terminate(Process& p) {
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.Wait(60s), 0) << p.Err();
  EXPECT_NE(p.Err().find("received SIGTERM, stopping"), std::string::npos) << p.Err();
}

std::unique_ptr<Process> start(const std::string& conf) {
  return std::make_unique<Process>(std::vector<std::string>{OrvoBinary(), "-conf", conf});
}

TEST(ReplicationFaults, CentralRestartsAndAbsence) {
  PlatformOptions o;
  o.devices = 150;
  o.days = 3;
  o.intervalMinutes = 30;
  o.seed = 20261216;
  o.malformed = false;
  o.endMs = LocalMidnight(NowMs() / 1000) * 1000 - 43 * kHourMs;
  Platform platform(o);

  TestDatabase collecting;  // on the shared private server, never killed
  PrivateMariaDB centralServer;
  for (const char* name : {"srv", "pulled"})
    storage::Exec(*storage::MustConnect(centralServer.DSN()), Sprintf("CREATE DATABASE %s", name));
  storage::DB collector = collecting.pool();
  storage::DB pushed = storage::MustConnect(centralServer.DSN("srv"));
  storage::DB pulled = storage::MustConnect(centralServer.DSN("pulled"));
  Platform::CreateTables(*collector);
  platform.WriteDevices(*collector);

  FakeUms ums;
  TempDir dir;
  const std::string common = Sprintf(
      "token_seed: %s\nums: {addr: '%s'}\n"
      "loops: {busy: 50ms, idle: 300ms, networks: 1s, params: 1s, dbwait: 200ms}\n",
      orvo::testing::RandomTokenSeed(), ums.addr());
  const int collectorPort = FreePort(), centralPort = FreePort();
  const std::string collectorConf = dir.Write(
      "collector.yaml", Sprintf("port: %d\n%sdatabase:\n  p: %s\nserver: {db: p, http: true}\n"
                                "handlers: [{type: a2, db: p, remotes: {edge: '127.0.0.1:%d'}}]\n",
                                collectorPort, common, collecting.Yaml(), centralPort));
  const std::string centralConf = dir.Write(
      "central.yaml",
      Sprintf("port: %d\n%sdatabase:\n  srv: %s\n  pulled: %s\nserver: {db: srv, http: true}\n"
              "handlers: [{type: svr, db: pulled, remotes: {edge: 'http://127.0.0.1:%d/'}}]\n",
              centralPort, common, centralServer.Yaml("srv"), centralServer.Yaml("pulled"),
              collectorPort));
  auto a2 = start(collectorConf);
  auto svr = start(centralConf);

  std::vector<int64_t> phaseEnds;
  size_t compared = 0;
  // Writes the platform's activity up to `to` and waits until both central copies equal the
  // collecting side, which holds every heartbeat written.
  auto phase = [&](int64_t from, int64_t to) {
    SCOPED_TRACE(Sprintf("phase ending at %d", to));
    platform.WriteActivity(*collector, from, to);
    phaseEnds.push_back(to);
    int64_t last = 0;
    for (const SimHeartbeat& h : platform.heartbeats())
      if (h.created < to && Collectable(platform, h)) last = std::max(last, h.created);
    std::vector<storage::Record> want;
    ASSERT_TRUE(Eventually(
        [&] {
          want = rowsOf(*collector);
          int64_t newest = 0;
          for (const auto& r : want) newest = std::max(newest, r.Int("updated"));
          return newest >= last && rowsOf(*pushed) == want && rowsOf(*pulled) == want;
        },
        180s, "both central copies equal to the collecting side", 500ms))
        << "collector:\n"
        << a2->Err() << "\ncentral:\n"
        << svr->Err();
    compared = want.size();
  };

  // Rows travel while the central database is killed five times.
  {
    RandomRestarts chaos(centralServer, {.seed = 29, .count = 5, .min_gap = 1s, .max_gap = 3s});
    int64_t from = platform.startMs();
    for (int64_t to = from + 12 * kHourMs; from < platform.endMs();
         from = to, to = std::min(to + 12 * kHourMs, platform.endMs()))
      phase(from, to);
    ASSERT_TRUE(Eventually([&] { return chaos.Done() || !chaos.failure().empty(); }, 120s,
                           "five restarts of the central database"));
    ASSERT_EQ(chaos.failure(), "");
  }
  EXPECT_EQ(centralServer.kills(), 5);

  // The central instance stops in the middle of a push and stays away for a simulated day; the
  // collecting side goes on alone. Then the collecting instance stops in the middle of a push.
  SimActivity day = platform.Advance(platform.endMs() + 24 * kHourMs);
  ASSERT_FALSE(day.heartbeats.empty());
  platform.WriteActivity(*collector, day);
  terminate(*svr);
  ASSERT_TRUE(Eventually(
      [&] {
        int64_t n = -1;
        storage::Scan(storage::Query(*collector,
                                     "SELECT IFNULL(MAX(updated),0) FROM "
                                     "orvo_heartbeats"),
                      n);
        return n >= day.heartbeats.back().created;
      },
      120s, "the collecting side caught up alone"));
  // The recomputation of everything written so far: the span and the day away.
  std::vector<SimHeartbeat> beats = platform.heartbeats();
  beats.insert(beats.end(), day.heartbeats.begin(), day.heartbeats.end());
  std::vector<SimUpload> uploads = platform.uploads();
  uploads.insert(uploads.end(), day.uploads.begin(), day.uploads.end());
  phaseEnds.push_back(platform.endMs() + 24 * kHourMs);
  const A2Comparison c = ExpectA2Collected(*collector, platform, beats, phaseEnds, uploads);
  EXPECT_EQ(c.missing + c.duplicates, 0u);

  svr = start(centralConf);
  ASSERT_TRUE(Eventually([&] { return rowsOf(*pushed).size() > compared; }, 120s,
                         "the first push after the central instance came back"));
  terminate(*a2);
  a2 = start(collectorConf);
  std::vector<storage::Record> want = rowsOf(*collector), gotPushed, gotPulled;
  EXPECT_TRUE(Eventually(
      [&] {
        gotPushed = rowsOf(*pushed);
        gotPulled = rowsOf(*pulled);
        return gotPushed == want && gotPulled == want;
      },
      180s, "both central copies equal to the collecting side after the day away", 500ms))
      << "collector:\n"
      << a2->Err() << "\ncentral:\n"
      << svr->Err();
  EXPECT_EQ(gotPushed.size(), want.size());
  EXPECT_EQ(gotPulled.size(), want.size());
  EXPECT_TRUE(a2->Running()) << a2->Err();
  EXPECT_TRUE(svr->Running()) << svr->Err();
  std::printf(
      "replication: %d central database kills, SIGTERM of each instance; %zu daily rows "
      "compared in each central copy (%zu recomputed), %zu missing, %zu doubled\n",
      centralServer.kills(), want.size(), c.rows, c.missing, c.duplicates);
}

}  // namespace
}  // namespace orvo::testing
