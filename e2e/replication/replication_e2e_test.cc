// A collecting instance (a2, over a simulated platform) and a central instance (svr) as two
// orvo processes on loopback, each with its own databases. The collector pushes to the
// central server database; the central instance's fetcher pulls from the collector into a
// second database. Both copies must end up equal to the collector's rows and readings, also
// when the central instance is stopped in the middle and started again, and the central
// instance then finds the faults that only the readings show. And three sites pushing a day of
// their devices into one central instance at once: every row arrives, once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/format.h"
#include "core/localtime.h"
#include "replication/readings.h"
#include "replication/tables.h"
#include "replication/tasks.h"
#include "testing/db/test_database.h"
#include "testing/http/test_http.h"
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
// device identity, the networks, the parameters and the other readings of the days.
struct Snapshot {
  Json heartbeats = Json::array(), networks, params, readings = Json::array();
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
  std::vector<reading> readings = loadReadings(db, 0, 100000);
  std::sort(readings.begin(), readings.end(), [](const reading& a, const reading& b) {
    return std::tie(a.SkavID, a.Date) < std::tie(b.SkavID, b.Date);
  });
  for (const reading& r : readings) s.readings.push_back(r);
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
  opts.faults = true;
  const orvo::testing::Platform platform(opts);
  platform.Write(*collector.pool());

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
  EXPECT_GT(want.readings.size(), 1000u);
  EXPECT_EQ(pushed.readings, want.readings);
  EXPECT_EQ(fetched.readings, want.readings);
  // With the readings there, the central instance finds the faults that only they show.
  for (const auto& d : platform.devices()) {
    if (d.fault != "clock" && d.fault != "moved" && d.fault != "reboot") continue;
    auto r = orvo::testing::Fetch(centralPort, {"GET", "/api/network/anomalies/" + d.network});
    ASSERT_EQ(r.status, 200) << r.body;
    std::set<std::string> rules;
    const Json reply = Json::parse(r.body);
    for (const Json& a : reply["data"])
      if (a["ident"] == d.skavid) rules.insert(a["rule"].get<std::string>());
    EXPECT_EQ(rules, std::set<std::string>{d.fault}) << d.skavid << ": " << r.body;
  }
  // Filed under the remote's name, each device once.
  for (TestDatabase* db : {&central, &pulled}) {
    EXPECT_EQ(count(*db->pool(), "SELECT COUNT(*) FROM orvo_heartbeats WHERE gateway<>'edge'"), 0);
    EXPECT_EQ(count(*db->pool(), "SELECT COUNT(*) FROM orvo_devices"),
              count(*collector.pool(), "SELECT COUNT(*) FROM orvo_devices"));
  }
  EXPECT_TRUE(a2.Running()) << a2.Err();
  EXPECT_TRUE(svr->Running()) << svr->Err();
}

// Three sites, each with a day of 10,000 devices of its own (a station heading every eight
// cameras), push into one central orvo process at the same time through the reporter, while the
// dashboard is asked. Every row arrives filed under its site, each once, and each device once.
TEST(Replication, ThreeSitesPushADayOfTenThousandDevicesAtOnce) {
  constexpr int kSites = 3, kDevices = 10000;
  orvo::testing::FakeUms ums;
  TestDatabase central;
  const int port = orvo::testing::FreePort();
  TempDir dir;
  const std::string conf = dir.Write(
      "central.yaml", Sprintf("port: %d\ntoken_seed: %s\nums: {addr: '%s'}\ndatabase:\n  srv: %s\n"
                              "server: {db: srv, http: true}\n",
                              port, orvo::testing::RandomTokenSeed(), ums.addr(), central.Yaml()));
  Process svr({OrvoBinary(), "-conf", conf});
  auto overview = [&] {
    try {
      return orvo::testing::Fetch(static_cast<uint16_t>(port),
                                  orvo::testing::HttpCall("GET", "/api/networks"))
          .status;
    } catch (const std::exception&) {
      return 0L;
    }
  };
  ASSERT_TRUE(Eventually([&] { return overview() == 200; }, 60s, "the central instance to serve"))
      << svr.Err();

  TestDatabase sites[kSites];
  const int64_t stamp = NowMs() - 3600 * 1000;
  for (int k = 0; k < kSites; ++k) {
    storage::ExecRows(
        *sites[k].pool(),
        "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,parent,updated)", 8,
        kDevices, [&](size_t i, std::vector<storage::Value>& args) {
          const int64_t skavid = 1000000 * (k + 1) + static_cast<int64_t>(i);
          const bool station = i % 9 == 0;
          args.insert(args.end(),
                      {Sprintf("A:nnr.%d", 3400 + k * 10 + static_cast<int>(i) / 1000),
                       std::to_string(skavid), station ? "" : Sprintf("SN%d", skavid), 2,
                       station ? "station" : "camera", station ? "station" : "camera",
                       station ? 0 : skavid - static_cast<int64_t>(i % 9), stamp});
        });
    // The day's rows, their stamps spread over the last hour as a collector leaves them.
    storage::Exec(
        *sites[k].pool(),
        "INSERT INTO orvo_heartbeats (gateway,device_id,props,date,updated) "
        "SELECT '', id, JSON_OBJECT('photo_num', id % 50, 'serial', CONCAT('S', skavid)), "
        "?, ? + (id * 7919) % 3600000 FROM orvo_devices",
        DayText(stamp), stamp);
  }

  std::atomic<bool> pushing = true;
  std::atomic<int> asked = 0, refused = 0;
  std::jthread dashboard([&] {
    while (pushing) {
      ++asked;
      if (overview() != 200) ++refused;
      std::this_thread::sleep_for(50ms);
    }
  });
  const std::string url = Sprintf("http://127.0.0.1:%d", port);
  std::vector<std::string> stuck;
  std::mutex mu;
  {
    std::vector<std::jthread> reporters;
    for (int k = 0; k < kSites; ++k) {
      reporters.emplace_back([&, k] {
        Reporter r(Sprintf("site%d", k + 1), url, sites[k].pool());
        r.heartbeatCycle();  // learns that the central side holds nothing of it
        int cycles = 0;
        while (r.heartbeatCycle() == 1s && ++cycles < 100) {
        }
        if (cycles >= 100) {
          std::lock_guard lock(mu);
          stuck.push_back(Sprintf("site%d", k + 1));
        }
      });
    }
  }
  pushing = false;
  dashboard.join();
  EXPECT_THAT(stuck, ::testing::IsEmpty()) << "reporters still busy after 100 batches";
  EXPECT_GT(asked.load(), 0);
  EXPECT_EQ(refused.load(), 0) << "of " << asked.load() << " overview requests while pushing";

  for (int k = 0; k < kSites; ++k) {
    const std::string gateway = Sprintf("site%d", k + 1);
    const std::string rowsOf =
        "SELECT d.network,d.skavid,d.usersn,d.type,d.parent,h.date,h.updated,h.props FROM "
        "orvo_heartbeats h JOIN orvo_devices d ON d.id=h.device_id ";
    // The rows with their properties as JSON values (each side writes its own spacing).
    auto read = [](storage::Rows rows) {
      std::vector<storage::Record> out = storage::FetchRows(std::move(rows));
      for (storage::Record& r : out) r["props"] = Json::parse(r.Str("props")).dump();
      return out;
    };
    const auto want = read(storage::Query(*sites[k].pool(), rowsOf + "ORDER BY d.skavid"));
    const auto got = read(
        storage::Query(*central.pool(), rowsOf + "WHERE h.gateway=? ORDER BY d.skavid", gateway));
    EXPECT_EQ(want.size(), static_cast<size_t>(kDevices));
    EXPECT_TRUE(got == want) << gateway << ": " << got.size() << " rows centrally, " << want.size()
                             << " at the site";
  }
  EXPECT_EQ(count(*central.pool(), "SELECT COUNT(*) FROM orvo_devices"), kSites * kDevices);
  EXPECT_EQ(count(*central.pool(), "SELECT COUNT(*) FROM orvo_heartbeats"), kSites * kDevices);
  EXPECT_TRUE(svr.Running()) << svr.Err();
}

}  // namespace
}  // namespace orvo::replication
