// Two central instances share one server database on a three-node Galera cluster
// (scripts/galera), each listing the nodes in its own order; two collecting instances (a2, over
// simulated platforms with distinct devices) push to one central instance each. While the
// platforms report, one node is killed with SIGKILL and later rejoins, then another. The
// dashboard is asked throughout; in the end the central rows of each gateway equal its
// collecting side, row for row, and both central instances, on different nodes, give the same
// overview.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/format.h"
#include "core/localtime.h"
#include "core/task.h"
#include "replication/tables.h"
#include "storage/db.h"
#include "storage/schema.h"
#include "testing/db/test_database.h"
#include "testing/http/test_http.h"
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
using Clock = std::chrono::steady_clock;
constexpr int64_t kHourMs = 3600 * 1000;
constexpr const char kProvider[] = "/usr/lib/galera/libgalera_smm.so";
// Node 1's SQL port; the cluster's other ports follow from it (scripts/galera, up to +1023).
// ORVO_GALERA_PORT moves it, as it moves the script's. The default is apart from the cluster a
// developer starts by hand (33316), and below the kernel's range of ephemeral ports (32768 up):
// a node that rejoins binds its state-transfer port again, which an outgoing connection of this
// machine could otherwise hold at that moment.
int basePort() {
  static const int port = [] {
    const char* env = std::getenv("ORVO_GALERA_PORT");
    return env && *env ? std::atoi(env) : 23346;
  }();
  return port;
}

// The cluster of scripts/galera in a folder of its own, stopped when the object dies.
class Cluster {
 public:
  Cluster() {
    ::chmod(dir_.path().c_str(), 0755);  // the nodes run as the mysql account under root
  }
  ~Cluster() { run({"stop"}, 180s); }

  // Runs scripts/galera with `args`; its exit status, or -1 when it outlived `timeout`.
  int run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {"/usr/bin/env", Sprintf("ORVO_GALERA_PORT=%d", basePort()),
                                     "ORVO_GALERA_DIR=" + dir_.path() + "/cluster", "bash",
                                     ORVO_SOURCE_DIR "/scripts/galera"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv);
    const int status = p.Wait(timeout);
    output_ = p.Out() + p.Err();
    return status;
  }
  const std::string& output() const { return output_; }

  static int port(int node) { return basePort() + node - 1; }
  static std::string addr(int node) { return Sprintf("127.0.0.1:%d", port(node)); }
  // Database `name` through the nodes in the order given.
  static storage::DSN DSN(const std::string& name, std::vector<int> order) {
    storage::DSN d;
    d.name = name;
    for (int n : order) d.hosts.push_back(addr(n));
    return d;
  }
  static std::string Yaml(const std::string& name, std::vector<int> order) {
    std::string hosts;
    for (int n : order) hosts += (hosts.empty() ? "'" : ", '") + addr(n) + "'";
    return Sprintf("{hosts: [%s], name: %s}", hosts, name);
  }

 private:
  TempDir dir_;
  std::string output_;
};

// Asks GET /api/networks of one instance every 100 ms from its own thread and keeps the
// longest time between two answers of 200 (counted from the first one) and the other answers.
class DashboardWatch {
 public:
  explicit DashboardWatch(int port)
      : thread_([this, port](std::stop_token stop) {
          std::optional<Clock::time_point> lastOk;
          while (!stop.stop_requested()) {
            long status = 0;
            try {
              status = Fetch(static_cast<uint16_t>(port), HttpCall("GET", "/api/networks")).status;
            } catch (const std::exception&) {
            }
            const auto now = Clock::now();
            {
              std::lock_guard lock(mu_);
              ++asked_;
              if (status == 200) {
                if (lastOk) longest_ = std::max(longest_, now - *lastOk);
                lastOk = now;
              } else if (lastOk) {
                ++failed_[status];
              }
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}

  std::chrono::milliseconds longest() const {
    std::lock_guard lock(mu_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }
  std::string failures() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& [status, n] : failed_) s += Sprintf(" %d×%d", n, status);
    return Sprintf("%d asked,%s", asked_, s.empty() ? " all 200" : s);
  }

 private:
  mutable std::mutex mu_;
  Clock::duration longest_{0};  // guarded by mu_
  std::map<long, int> failed_;  // guarded by mu_, by status (0: no answer)
  int asked_ = 0;               // guarded by mu_
  std::jthread thread_;         // last: starts after the members above
};

// The central rows filed under `gateway`, in the form of DailyRows; empty while the cluster
// does not answer.
std::vector<storage::Record> centralRows(storage::Pool& db, const std::string& gateway) {
  try {
    return storage::FetchRows(storage::Query(
        db,
        "SELECT d.network,d.skavid,d.type,d.usersn,d.parent,h.date,h.updated,h.props FROM "
        "orvo_heartbeats h JOIN orvo_devices d ON h.device_id=d.id WHERE h.gateway=? ORDER BY "
        "d.type,d.skavid,h.date",
        gateway));
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<storage::Record> rowsOf(storage::Pool& db) {
  try {
    return DailyRows(db);
  } catch (const std::exception&) {
    return {};
  }
}

int64_t scalar(storage::Pool& db, const std::string& sql) {
  int64_t n = 0;
  storage::Scan(storage::Query(db, sql), n);
  return n;
}

// How `got` differs from `want`: the sizes and the first row that is not the same.
std::string difference(const std::vector<storage::Record>& got,
                       const std::vector<storage::Record>& want) {
  std::string s = Sprintf("%d central rows, %d on the collecting side", got.size(), want.size());
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    if (i < got.size() && i < want.size() && got[i] == want[i]) continue;
    s += Sprintf("; first difference at row %d: central %s, collecting side %s", i,
                 i < got.size() ? nlohmann::json(got[i]).dump() : "none",
                 i < want.size() ? nlohmann::json(want[i]).dump() : "none");
    break;
  }
  return s;
}

// How many runs of work refused by the cluster `log` (standard error) says were run again.
int refusals(const std::string& log) {
  int n = 0;
  for (size_t at = log.find("running it again"); at != std::string::npos;
       at = log.find("running it again", at + 1)) {
    ++n;
  }
  return n;
}

// One collecting side: its platform, database and orvo process.
struct Site {
  std::string gateway;
  std::unique_ptr<Platform> platform;
  std::unique_ptr<TestDatabase> db;
  std::unique_ptr<Process> orvo;
};

// Each case starts the whole cluster with a database `name` of its own.
class Galera : public ::testing::Test {
 protected:
  void start(const std::string& name) {
    if (!std::filesystem::exists(kProvider)) {
      GTEST_SKIP() << "galera-4 is not installed (" << kProvider
                   << " missing): scripts/setup installs it";
    }
    ASSERT_EQ(cluster.run({"start"}, 300s), 0) << cluster.output();
    storage::Exec(*storage::MustConnect(Cluster::DSN("", {1, 2, 3})),
                  "CREATE DATABASE IF NOT EXISTS " + name);
  }

  Cluster cluster;
};

TEST_F(Galera, NodesKilledWhileCentralInstancesServe) {
  start("srv");
  if (IsSkipped() || HasFatalFailure()) return;
  storage::DB central = storage::MustConnect(Cluster::DSN("srv", {3, 2, 1}));

  FakeUms ums;
  TempDir dir;
  const std::string common = Sprintf(
      "token_seed: %s\nums: {addr: '%s'}\n"
      "loops: {busy: 50ms, idle: 300ms, networks: 1s, params: 1s, dbwait: 200ms}\n",
      orvo::testing::RandomTokenSeed(), ums.addr());
  // Central instance k serves on ports[k] from the nodes in orders[k].
  const int ports[] = {FreePort(), FreePort()};
  const std::vector<int> orders[] = {{1, 2, 3}, {2, 1, 3}};
  std::unique_ptr<Process> svr[2];
  for (int k = 0; k < 2; ++k) {
    const std::string conf =
        dir.Write(Sprintf("central%d.yaml", k),
                  Sprintf("port: %d\n%sdatabase:\n  srv: %s\nserver: {db: srv, http: true}\n",
                          ports[k], common, Cluster::Yaml("srv", orders[k])));
    svr[k] = std::make_unique<Process>(std::vector<std::string>{OrvoBinary(), "-conf", conf});
    ASSERT_TRUE(Eventually(
        [&] {
          try {
            return Fetch(static_cast<uint16_t>(ports[k]), HttpCall("GET", "/api/networks"))
                       .status == 200;
          } catch (const std::exception&) {
            return false;
          }
        },
        60s, "the central instance to serve"))
        << svr[k]->Err();
  }
  DashboardWatch watch[] = {DashboardWatch(ports[0]), DashboardWatch(ports[1])};

  // Two sites with their own devices, each pushing to one central instance.
  Site sites[2];
  const int64_t end = LocalMidnight(NowMs() / 1000) * 1000 - 43 * kHourMs;
  for (int k = 0; k < 2; ++k) {
    Site& s = sites[k];
    s.gateway = Sprintf("edge%d", k + 1);
    PlatformOptions o;
    o.devices = 100;
    o.days = 2;
    o.intervalMinutes = 30;
    o.seed = 20261222 + k;
    o.malformed = false;
    o.endMs = end;
    o.firstNetwork = 10 * k;
    s.platform = std::make_unique<Platform>(o);
    s.db = std::make_unique<TestDatabase>();
    Platform::CreateTables(*s.db->pool());
    s.platform->WriteDevices(*s.db->pool());
    const std::string conf =
        dir.Write(s.gateway + ".yaml",
                  Sprintf("port: %d\n%sdatabase:\n  p: %s\nserver: {db: p, http: true}\n"
                          "handlers: [{type: a2, db: p, remotes: {%s: '127.0.0.1:%d'}}]\n",
                          FreePort(), common, s.db->Yaml(), s.gateway, ports[k]));
    s.orvo = std::make_unique<Process>(std::vector<std::string>{OrvoBinary(), "-conf", conf});
  }
  auto logs = [&] {
    std::string s;
    for (int k = 0; k < 2; ++k) {
      s += Sprintf("\n--- central %d:\n%s\n--- %s:\n%s", k + 1, svr[k]->Err(), sites[k].gateway,
                   sites[k].orvo->Err());
    }
    return s;
  };

  // Writes both platforms' activity from `from` to `to` and, unless `settle` is false, waits
  // until the central rows of each gateway equal its collecting side, which holds every
  // heartbeat written.
  size_t compared = 0;
  auto phase = [&](int64_t from, int64_t to, bool settle) {
    for (Site& s : sites) s.platform->WriteActivity(*s.db->pool(), from, to);
    if (!settle) return;
    size_t rows = 0;
    for (Site& s : sites) {
      SCOPED_TRACE(s.gateway);
      int64_t last = 0;
      for (const SimHeartbeat& h : s.platform->heartbeats())
        if (h.created < to && Collectable(*s.platform, h)) last = std::max(last, h.created);
      std::vector<storage::Record> want;
      ASSERT_TRUE(Eventually(
          [&] {
            want = rowsOf(*s.db->pool());
            int64_t newest = 0;
            for (const auto& r : want) newest = std::max(newest, r.Int("updated"));
            return newest >= last && centralRows(*central, s.gateway) == want;
          },
          150s, "the central rows equal to the collecting side", 500ms))
          << difference(centralRows(*central, s.gateway), want) << logs();
      rows += want.size();
    }
    compared = rows;
  };
  auto kill = [&](int node) {
    ASSERT_EQ(cluster.run({"kill", std::to_string(node)}, 30s), 0) << cluster.output();
  };
  auto rejoin = [&](int node) {
    ASSERT_EQ(cluster.run({"start", std::to_string(node)}, 240s), 0) << cluster.output();
  };

  // A first span with every node up; node 1 dies in the second span (central 1 is on it) and
  // comes back; node 2 dies in the third (central 2 and, by then, central 1 are on it: they
  // move to nodes 3 and 1) and comes back; the fourth runs on the mended cluster.
  const int64_t start = sites[0].platform->startMs(), step = 12 * kHourMs;
  int kills = 0;
  phase(start, start + step, true);
  if (HasFatalFailure()) return;
  for (int node : {1, 2}) {
    const int64_t from = start + node * step;
    phase(from, from + step / 2, false);
    kill(node);
    ++kills;
    phase(from + step / 2, from + step, true);
    if (HasFatalFailure()) return;
    rejoin(node);
    if (HasFatalFailure()) return;
  }
  phase(start + 3 * step, end, true);
  if (HasFatalFailure()) return;

  // Nothing lost or doubled: the rows of each gateway equal its side (checked above, once
  // more here on the mended cluster), and no device or row is there twice.
  size_t lost = 0;
  for (Site& s : sites) {
    const std::vector<storage::Record> want = rowsOf(*s.db->pool()),
                                       got = centralRows(*central, s.gateway);
    const std::set<storage::Record> have(got.begin(), got.end());
    for (const storage::Record& r : want) lost += have.contains(r) ? 0 : 1;
    EXPECT_EQ(got.size(), want.size()) << s.gateway;
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(scalar(*central, "SELECT COUNT(*) FROM orvo_heartbeats"),
            static_cast<int64_t>(compared));
  EXPECT_EQ(scalar(*central,
                   "SELECT COUNT(*) FROM (SELECT 1 FROM orvo_devices GROUP BY network,skavid "
                   "HAVING COUNT(*)>1) d"),
            0)
      << "devices stored twice";

  // Both central instances, now on different nodes, give the same overview.
  std::string overview[2];
  EXPECT_TRUE(Eventually(
      [&] {
        for (int k = 0; k < 2; ++k) {
          overview[k] =
              Fetch(static_cast<uint16_t>(ports[k]), HttpCall("GET", "/api/networks")).body;
        }
        return overview[0] == overview[1];
      },
      30s, "identical overview replies"))
      << overview[0] << "\n"
      << overview[1];
  EXPECT_NE(overview[0].find("nnr.6111"), std::string::npos) << "both sites' networks";
  // Central 1 went from node 1 to 2 and then to 3, central 2 from node 2 to 1.
  const std::pair<int, std::vector<std::pair<int, int>>> moves[] = {{0, {{1, 2}, {2, 3}}},
                                                                    {1, {{2, 1}}}};
  for (const auto& [k, list] : moves) {
    const std::string err = svr[k]->Err();
    for (const auto& [from, to] : list) {
      EXPECT_NE(err.find(Sprintf("moves from node %s to node %s", Cluster::addr(from),
                                 Cluster::addr(to))),
                std::string::npos)
          << "central " << k + 1 << ":\n"
          << err;
    }
  }

  // The dashboard answered throughout: no gap between answers longer than a few seconds.
  const std::chrono::milliseconds gap = std::max(watch[0].longest(), watch[1].longest());
  EXPECT_LE(gap, 10s) << "central 1: " << watch[0].failures()
                      << "; central 2: " << watch[1].failures();
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(svr[k]->Running()) << svr[k]->Err();

  // Every orvo_ table of every database here has a primary key (the cluster replicates rows by
  // it).
  for (storage::Pool* db : {central.get(), sites[0].db->pool().get()}) {
    EXPECT_THAT(TablesWithoutPrimaryKey(*db), ::testing::IsEmpty());
  }
  std::printf(
      "galera: %d node kills (SIGKILL) and rejoins; %zu daily rows compared, %zu lost; longest "
      "dashboard gap %lld ms (central 1: %s; central 2: %s); overview replies identical\n",
      kills, compared, lost, static_cast<long long>(gap.count()), watch[0].failures().c_str(),
      watch[1].failures().c_str());
}

// Two central instances on two nodes taking the first push of the same devices at the same
// moment: the cluster refuses one of the two transactions (certification, 1213), which runs
// again and takes the device rows the other made. Every device ends with one row and its day's
// row, however often the two raced.
TEST_F(Galera, TwoNodesTakingTheFirstPushOfADeviceMakeOneRow) {
  start("race");
  if (IsSkipped() || HasFatalFailure()) return;
  storage::DB nodes[] = {storage::MustConnect(Cluster::DSN("race", {1})),
                         storage::MustConnect(Cluster::DSN("race", {2}))};
  storage::proc("schema", [&](auto, std::string_view text) { storage::Exec(*nodes[0], text); });

  constexpr int kRounds = 30, kDevices = 20;
  std::mt19937 random(34);
  std::vector<std::string> failures;
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<replication::heartbeat> list;
    for (int i = 0; i < kDevices; ++i) {
      replication::heartbeat h;
      h.Props = nlohmann::json{{"photo_num", i}};
      h.Network = "A:nnr.34";
      h.Type = i == 0 ? "station" : "camera";
      h.UserSn = i == 0 ? "" : Sprintf("SN%d-%d", round, i);
      h.Date = "20270101";
      h.SkavID = 340000 + round * 100 + i;
      h.Parent = i == 0 ? 0 : 340000 + round * 100;
      h.Updated = NowMs();
      h.Gen = 2;
      list.push_back(h);
    }
    std::latch start(2);
    std::vector<std::jthread> pushes;
    std::mutex mu;
    for (storage::DB& node : nodes) {
      std::vector<replication::heartbeat> mine = list;
      std::shuffle(mine.begin(), mine.end(), random);  // each side in its own order
      pushes.emplace_back([&, mine = std::move(mine)] {
        start.arrive_and_wait();
        try {
          replication::acceptHeartbeats(*node, "edge", mine);
        } catch (const std::exception& e) {
          std::lock_guard lock(mu);
          failures.push_back(e.what());
        }
      });
    }
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  // The transactions did meet: the cluster refused some and they ran again.
  const int retries = refusals(log);
  EXPECT_GT(retries, 0) << "no transaction was refused: the pushes did not race";
  std::printf("%d transactions refused by the cluster and run again in %d rounds\n", retries,
              kRounds);
  ASSERT_TRUE(Eventually(
      [&] {
        return scalar(*nodes[1], "SELECT COUNT(*) FROM orvo_heartbeats") >= kRounds * kDevices;
      },
      30s, "every day's row on node 2"));
  EXPECT_EQ(scalar(*nodes[1], "SELECT COUNT(*) FROM orvo_heartbeats"), kRounds * kDevices);
  EXPECT_EQ(scalar(*nodes[1], "SELECT COUNT(*) FROM orvo_devices"), kRounds * kDevices);
  EXPECT_EQ(scalar(*nodes[1],
                   "SELECT COUNT(*) FROM (SELECT 1 FROM orvo_devices GROUP BY network,skavid "
                   "HAVING COUNT(*)>1) x"),
            0);
  EXPECT_EQ(scalar(*nodes[1],
                   "SELECT COUNT(*) FROM orvo_heartbeats h LEFT JOIN orvo_devices d ON "
                   "d.id=h.device_id WHERE d.id IS NULL"),
            0)
      << "rows of a device row that is not there";
}

// Two central instances starting on two nodes at the same moment over a database whose device
// rows are not unique yet: both merge the duplicates and make the key unique; the cluster refuses
// what one did against the other (certification, 1213), which runs its schema step again. Both
// start, every device ends with one row and every daily row is kept, however often they raced.
TEST_F(Galera, TwoInstancesMakingTheDeviceKeyUniqueAtOnceBothStart) {
  start("merge");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::map<std::string, storage::DSN> dsns[] = {{{"main", Cluster::DSN("merge", {1})}},
                                                      {{"main", Cluster::DSN("merge", {2})}}};
  storage::DB node = storage::MustConnect(Cluster::DSN("merge", {1}));
  constexpr int kRounds = 8, kDevices = 40, kDays = 3;
  std::vector<std::string> failures;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < kRounds; ++round) {
    // The tables as a version before the unique key made them, each device in two rows.
    for (const char* table : {"orvo_heartbeats", "orvo_devices"})
      storage::Exec(*node, std::string("DROP TABLE IF EXISTS ") + table);
    storage::proc("schema", [&](auto, std::string_view text) { storage::Exec(*node, text); });
    storage::Exec(*node,
                  "ALTER TABLE orvo_devices DROP KEY `idx_dev`, ADD KEY `idx_dev` "
                  "(`network`,`skavid`)");
    for (int copy = 0; copy < 2; ++copy) {
      storage::Exec(*node,
                    Sprintf("INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,"
                            "parent,updated) SELECT 'A:nnr.34',CAST(seq AS CHAR),'',2,'camera',"
                            "'camera',0,%d FROM seq_1_to_%d",
                            copy + 1, kDevices));
    }
    // Each row its own days: the merge keeps them all.
    storage::Exec(*node,
                  Sprintf("INSERT INTO orvo_heartbeats (gateway,device_id,props,date,updated) "
                          "SELECT 'edge',d.id,'{}',CAST(20270100+(d.updated-1)*%d+s.seq AS CHAR),"
                          "d.id FROM orvo_devices d JOIN seq_1_to_%d s",
                          kDays, kDays));
    {
      std::latch go(2);
      std::vector<std::jthread> starts;
      std::mutex mu;
      for (const auto& dsn : dsns) {
        starts.emplace_back([&] {
          Background loops;
          go.arrive_and_wait();
          try {
            storage::initDB(loops, dsn, "main");
          } catch (const std::exception& e) {
            std::lock_guard lock(mu);
            failures.push_back(Sprintf("round %d: %s", round, e.what()));
          }
        });
      }
    }
    EXPECT_EQ(scalar(*node, "SELECT COUNT(*) FROM orvo_devices"), kDevices) << "round " << round;
    EXPECT_EQ(scalar(*node, "SELECT COUNT(*) FROM orvo_heartbeats"), 2 * kDevices * kDays)
        << "round " << round;
    EXPECT_EQ(scalar(*node,
                     "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE "
                     "TABLE_SCHEMA='merge' AND TABLE_NAME='orvo_devices' AND "
                     "INDEX_NAME='idx_dev' AND NON_UNIQUE=0"),
              2)
        << "round " << round << ": the key over network and identifier is unique";
  }
  ::testing::internal::GetCapturedStdout();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  const int retries = refusals(log);
  EXPECT_GT(retries, 0) << "no schema step was refused: the starts did not race";
  std::printf("%d schema steps refused by the cluster and run again in %d rounds\n", retries,
              kRounds);
}

}  // namespace
}  // namespace orvo::testing
