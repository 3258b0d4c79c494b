// An a1 instance over a simulated first-generation platform, with a central instance among
// its remotes: the rows it collects reach the central server database unchanged.

#include <gtest/gtest.h>

#include "core/format.h"
#include "testing/db/test_database.h"
#include "testing/platform1/platform1.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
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

TEST(A1Instance, CollectsAndPushesToTheCentralInstance) {
  TestDatabase collector, central;
  orvo::testing::Platform1Options o;
  o.days = 1;
  orvo::testing::Platform1(o).Write(*collector.pool());

  orvo::testing::FakeUms ums;
  const std::string common =
      Sprintf("token_seed: 00112233445566778899aabbccddeeff\nums: {addr: '%s'}\n", ums.addr());
  const int collectorPort = orvo::testing::FreePort(), centralPort = orvo::testing::FreePort();
  TempDir dir;
  std::string collectorConf = dir.Write(
      "collector.yaml", Sprintf("port: %d\n%sdatabase:\n  p: %s\nserver: {db: p, http: true}\n"
                                "handlers: [{type: a1, db: p, remotes: {edge: '127.0.0.1:%d'}}]\n"
                                "loops: {idle: 1s, networks: 1s, params: 1s}\n",
                                collectorPort, common, collector.Yaml(), centralPort));
  std::string centralConf = dir.Write(
      "central.yaml", Sprintf("port: %d\n%sdatabase:\n  srv: %s\nserver: {db: srv, http: true}\n"
                              "handlers: []\n",
                              centralPort, common, central.Yaml()));
  Process svr({OrvoBinary(), "-conf", centralConf});
  Process a1({OrvoBinary(), "-conf", collectorConf});

  // The camera task may run once before the lookup is loaded; then it waits its idle pause.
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
      << a1.Err();
  EXPECT_GT(want.size(), 20u);
  EXPECT_EQ(got, want);
  int64_t networks = 0;
  storage::Scan(storage::Query(*collector.pool(),
                               "SELECT COUNT(*) FROM orvo_networks WHERE name LIKE 'A:nnr.%'"),
                networks);
  EXPECT_EQ(networks, 6);
  EXPECT_TRUE(a1.Running()) << a1.Err();
  EXPECT_TRUE(svr.Running()) << svr.Err();
}

}  // namespace
