// A collecting instance (a2, over a simulated platform) and a central instance (svr) as two
// orvo processes on loopback, each with its own databases. The collector pushes to the
// central server database; the central instance's fetcher pulls from the collector into a
// second database. Both copies must end up equal to the collector's rows, also when the
// central instance is stopped in the middle and started again.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/format.h"
#include "replication/tables.h"
#include "testing/db/test_database.h"
#include "testing/platform/platform.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"

namespace orvo::replication {
namespace {

using namespace std::chrono_literals;
using orvo::testing::Eventually;
using orvo::testing::OrvoBinary;
using orvo::testing::Process;
using orvo::testing::TempDir;
using orvo::testing::TestDatabase;

// Everything the central side must hold, gateway left out: the heartbeat rows with their
// device identity, the networks and the parameters.
struct Snapshot {
  Json heartbeats = Json::array(), networks, params;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(storage::Pool& db) {
  Snapshot s;
  std::vector<heartbeat> list = loadHeartbeats(db, 0, 100000);
  std::sort(list.begin(), list.end(), [](const heartbeat& a, const heartbeat& b) {
    return std::tie(a.SkavID, a.Date) < std::tie(b.SkavID, b.Date);
  });
  for (heartbeat& h : list) {
    h.Gateway.clear();
    s.heartbeats.push_back(h);
  }
  s.networks = Json::array();
  for (const netInfo& n : loadNetworks(db, 0, 10000)) s.networks.push_back({n.Name, n.Title});
  s.params = Json(loadParams(db, 0, 10000));
  return s;
}

int64_t count(storage::Pool& db, const std::string& sql) {
  int64_t n = 0;
  storage::Scan(storage::Query(db, sql), n);
  return n;
}

TEST(Replication, BothDirectionsSurviveACentralRestart) {
  TestDatabase collector, central, pulled;
  orvo::testing::PlatformOptions opts;
  opts.devices = 120;
  opts.days = 10;
  opts.malformed = false;
  orvo::testing::Platform(opts).Write(*collector.pool());

  orvo::testing::FakeUms ums;
  const std::string common =
      Sprintf("token_seed: %s\nums: {addr: '%s'}\nloops: {idle: 1s, networks: 2s, params: 3s}\n",
              orvo::testing::RandomTokenSeed(), ums.addr());
  const int collectorPort = orvo::testing::FreePort(), centralPort = orvo::testing::FreePort();
  TempDir dir;
  std::string collectorConf = dir.Write(
      "collector.yaml", Sprintf("port: %d\n%sdatabase:\n  p: %s\nserver: {db: p, http: true}\n"
                                "handlers: [{type: a2, db: p, remotes: {edge: '127.0.0.1:%d'}}]\n",
                                collectorPort, common, collector.Yaml(), centralPort));
  std::string centralConf = dir.Write(
      "central.yaml",
      Sprintf("port: %d\n%sdatabase:\n  srv: %s\n  pulled: %s\nserver: {db: srv, http: true}\n"
              "handlers: [{type: svr, db: pulled, remotes: {edge: 'http://127.0.0.1:%d/'}}]\n",
              centralPort, common, central.Yaml(), pulled.Yaml(), collectorPort));

  Process a2({OrvoBinary(), "-conf", collectorConf});
  auto svr =
      std::make_unique<Process>(std::vector<std::string>{OrvoBinary(), "-conf", centralConf});

  // Stop the central instance while rows are on their way, then start it again.
  ASSERT_TRUE(
      Eventually([&] { return count(*pulled.pool(), "SELECT COUNT(*) FROM orvo_heartbeats") > 0; },
                 150s, "a first row fetched by the central instance"))
      << svr->Err();
  svr->Kill();
  std::this_thread::sleep_for(2s);
  svr = std::make_unique<Process>(std::vector<std::string>{OrvoBinary(), "-conf", centralConf});

  // Idle: the collector's networks and parameters exist (their tasks start late), and both
  // copies have stayed equal to the collector's rows for a while.
  int stable = 0;
  Snapshot want, pushed, fetched;
  EXPECT_TRUE(Eventually(
      [&] {
        want = snapshot(*collector.pool());
        pushed = snapshot(*central.pool());
        fetched = snapshot(*pulled.pool());
        bool done =
            !want.networks.empty() && !want.params.empty() && want == pushed && want == fetched;
        stable = done ? stable + 1 : 0;
        return stable == 3;
      },
      240s, "both central copies to equal the collector's rows, three checks running", 2s));
  EXPECT_GT(want.heartbeats.size(), 1000u);
  EXPECT_EQ(pushed.heartbeats, want.heartbeats);
  EXPECT_EQ(fetched.heartbeats, want.heartbeats);
  EXPECT_EQ(pushed.networks, want.networks);
  EXPECT_EQ(fetched.networks, want.networks);
  EXPECT_EQ(pushed.params, want.params);
  EXPECT_EQ(fetched.params, want.params);
  // Filed under the remote's name, each device once.
  for (TestDatabase* db : {&central, &pulled}) {
    EXPECT_EQ(count(*db->pool(), "SELECT COUNT(*) FROM orvo_heartbeats WHERE gateway<>'edge'"), 0);
    EXPECT_EQ(count(*db->pool(), "SELECT COUNT(*) FROM orvo_devices"),
              count(*collector.pool(), "SELECT COUNT(*) FROM orvo_devices"));
  }
  EXPECT_TRUE(a2.Running()) << a2.Err();
  EXPECT_TRUE(svr->Running()) << svr->Err();
}

}  // namespace
}  // namespace orvo::replication
