// An a1 instance over a simulated first-generation platform, with a central instance among
// its remotes: the rows it collects reach the central server database unchanged.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/format.h"
#include "testing/db/test_database.h"
#include "testing/platform1/platform1.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"

namespace {

using namespace std::chrono_literals;
using namespace orvo;
using orvo::testing::Eventually;
using orvo::testing::OrvoBinary;
using orvo::testing::Process;
using orvo::testing::TempDir;
using orvo::testing::TestDatabase;

// The heartbeat rows with their device identity, gateway left out, in a fixed order.
std::vector<storage::Record> rows(storage::Pool& db) {
  return storage::FetchRows(storage::Query(
      db,
      "SELECT d.network,d.skavid,d.type,d.usersn,d.parent,h.date,h.updated,h.props FROM "
      "orvo_heartbeats h JOIN orvo_devices d ON h.device_id=d.id ORDER BY d.type,d.skavid,"
      "h.date"));
}

// A central instance and an a1 instance over `collector` that pushes to it as "edge".
struct Pair {
  orvo::testing::FakeUms ums;
  TempDir dir;
  std::unique_ptr<Process> svr, a1;

  Pair(TestDatabase& collector, TestDatabase& central) {
    const std::string common = Sprintf("token_seed: %s\nums: {addr: '%s'}\n",
                                       orvo::testing::RandomTokenSeed(), ums.addr());
    const int collectorPort = orvo::testing::FreePort(), centralPort = orvo::testing::FreePort();
    std::string collectorConf = dir.Write(
        "collector.yaml", Sprintf("port: %d\n%sdatabase:\n  p: %s\nserver: {db: p, http: true}\n"
                                  "handlers: [{type: a1, db: p, remotes: {edge: '127.0.0.1:%d'}}]\n"
                                  "loops: {idle: 1s, networks: 1s, params: 1s}\n",
                                  collectorPort, common, collector.Yaml(), centralPort));
    std::string centralConf = dir.Write(
        "central.yaml", Sprintf("port: %d\n%sdatabase:\n  srv: %s\nserver: {db: srv, http: true}\n"
                                "handlers: []\n",
                                centralPort, common, central.Yaml()));
    svr = std::make_unique<Process>(std::vector<std::string>{OrvoBinary(), "-conf", centralConf});
    a1 = std::make_unique<Process>(std::vector<std::string>{OrvoBinary(), "-conf", collectorConf});
  }
};

// Waits until the central rows equal the collector's, cameras among them, three checks running.
void expectSameRows(TestDatabase& collector, TestDatabase& central, Pair& p) {
  std::vector<storage::Record> want, got;
  int stable = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        want = rows(*collector.pool());
        got = rows(*central.pool());
        bool cameras = false;
        for (const auto& r : want) cameras = cameras || r.Str("type") == "camera";
        stable = cameras && want == got ? stable + 1 : 0;
        return stable == 3;
      },
      180s, "the central rows to equal the collector's, cameras among them, three checks running",
      2s))
      << p.a1->Err();
  EXPECT_GT(want.size(), 20u);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(p.a1->Running()) << p.a1->Err();
  EXPECT_TRUE(p.svr->Running()) << p.svr->Err();
}

int64_t number(storage::Pool& db, const std::string& sql) {
  int64_t n = 0;
  storage::Scan(storage::Query(db, sql), n);
  return n;
}

TEST(A1Instance, CollectsAndPushesToTheCentralInstance) {
  TestDatabase collector, central;
  orvo::testing::Platform1Options o;
  o.days = 1;
  orvo::testing::Platform1(o).Write(*collector.pool());
  Pair p(collector, central);
  // The camera task may run once before the lookup is loaded; then it waits its idle pause.
  expectSameRows(collector, central, p);
  EXPECT_EQ(
      number(*collector.pool(), "SELECT COUNT(*) FROM orvo_networks WHERE name LIKE 'A:nnr.%'"), 6);
}

// The station task runs ahead: its rows are pushed before any camera entry is in the log. The
// camera rows, collected after, carry time stamps below what the central side already holds,
// and reach it all the same.
TEST(A1Instance, CameraRowsCollectedAfterNewerStationRowsWerePushed) {
  TestDatabase collector, central;
  orvo::testing::Platform1Options o;
  o.days = 1;
  orvo::testing::Platform1 platform(o);
  platform.Write(*collector.pool(), 0);  // everything but the log
  std::vector<orvo::testing::Sim1Entry> stations, cameras;
  for (const auto& e : platform.entries())
    (platform.devices()[e.device].camera ? cameras : stations).push_back(e);
  platform.WriteEntries(*collector.pool(), stations);
  Pair p(collector, central);

  const std::string newest = "SELECT IFNULL(MAX(updated),0) FROM orvo_heartbeats";
  int64_t pushed = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        pushed = number(*central.pool(), newest + " WHERE gateway='edge'");
        return pushed > 0 && pushed == number(*collector.pool(), newest);
      },
      120s, "the station rows pushed"))
      << p.a1->Err();
  platform.WriteEntries(*collector.pool(), cameras);
  expectSameRows(collector, central, p);
  EXPECT_LT(number(*collector.pool(),
                   "SELECT MIN(h.updated) FROM orvo_heartbeats h JOIN orvo_devices d ON "
                   "h.device_id=d.id WHERE d.type='camera'"),
            pushed);  // the fault this shows: camera rows behind the central side's newest
}

}  // namespace
