// Replication speed. Fills a collecting database on the private MariaDB from a simulated
// platform, then, in one run on this machine:
//   collector: fetchHeartbeats in this process until a run writes nothing: the daily rows it
//              writes per second is the reference;
//   push:      a central orvo process serves its endpoints on an empty database; the reporter's
//              heartbeat cycle runs back to back against it until it has nothing left to send;
//   pull:      a collecting orvo process serves the filled database; the fetcher's heartbeat
//              cycle runs back to back into an empty database until it stores nothing.
// The reporter and the fetcher run here without their pauses between busy cycles (1 s each in
// service), so the rates are those of the wire path: batch encoding, HTTP on loopback, the
// peer's endpoint and the database writes. Prints daily rows per second of each path beside
// the collector's.
//
// -heartbeats N sets the number of days so that the platform holds about N heartbeats (the
// collector benchmark's largest size is -heartbeats 1000000 -devices 10000 -interval 240).
// -cluster host:port,host:port,... (a running cluster, such as scripts/galera's 127.0.0.1:33316,
// 127.0.0.1:33317,127.0.0.1:33318) adds a push to a central orvo process whose database lies on
// that cluster, printed beside the push to the single server.
//
//   bench_replication [-devices 2000] [-days 52] [-interval 360] [-seed 1] [-heartbeats N]
//                     [-cluster nodes]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "collection/a2_collector.h"
#include "core/failure.h"
#include "core/format.h"
#include "replication/tables.h"
#include "replication/tasks.h"
#include "storage/store.h"
#include "testing/db/test_database.h"
#include "testing/platform/platform.h"
#include "testing/process/process.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"

namespace {

using namespace orvo;
using namespace std::chrono_literals;
using orvo::testing::Process;
using orvo::testing::TestDatabase;

int64_t count(storage::Pool& db, const std::string& sql) {
  int64_t n = 0;
  storage::Scan(storage::Query(db, sql), n);
  return n;
}

// Wall seconds of `f`.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `db` as an entry of a configuration file's `database` section: one server on loopback or the
// nodes of a cluster.
std::string yamlOf(const storage::DSN& db) {
  if (db.hosts.empty())
    return Sprintf("{host: 127.0.0.1, port: %d, user: root, name: %s}", db.port, db.name);
  std::string hosts;
  for (const std::string& h : db.hosts) hosts += (hosts.empty() ? "'" : ", '") + h + "'";
  return Sprintf("{hosts: [%s], user: root, name: %s}", hosts, db.name);
}

// An orvo process that serves the replication endpoints on `db` at a free loopback port.
class Instance {
 public:
  Instance(const orvo::testing::TempDir& dir, const std::string& name, const storage::DSN& db,
           const std::string& ums)
      : port_(orvo::testing::FreePort()) {
    std::string conf = dir.Write(name + ".yaml",
                                 Sprintf("port: %d\ntoken_seed: %s\nums: {addr: '%s'}\n"
                                         "database:\n  d: %s\nserver: {db: d, http: true}\n",
                                         port_, orvo::testing::RandomTokenSeed(), ums, yamlOf(db)));
    process_ = std::make_unique<Process>(
        std::vector<std::string>{orvo::testing::OrvoBinary(), "-conf", conf});
    // Ready once the version endpoint answers.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;;) {
      try {
        httpc::ClientResponse r = httpc::SendRequest({.url = url() + "/api/version"});
        if (r.status == 200) break;
      } catch (const std::exception&) {
      }
      if (!process_->Running() || std::chrono::steady_clock::now() > deadline)
        Raisef("%s instance did not start: %s", name, process_->Err());
      std::this_thread::sleep_for(100ms);
    }
  }
  std::string url() const { return Sprintf("http://127.0.0.1:%d", port_); }

 private:
  int port_;
  std::unique_ptr<Process> process_;
};

int run(int argc, char** argv) {
  auto args = orvo::testing::ParseArgs(argc, argv);
  orvo::testing::PlatformOptions opts;
  opts.devices = 2000;
  opts.days = 52;
  opts.intervalMinutes = 360;
  opts.malformed = false;
  int64_t heartbeats = 0;
  if (auto it = args.find("heartbeats"); it != args.end()) {
    heartbeats = std::stoll(it->second);
    args.erase(it);
  }
  storage::DSN cluster;  // the central database on a cluster, when asked for
  if (auto it = args.find("cluster"); it != args.end()) {
    for (size_t from = 0; from <= it->second.size();) {
      const size_t comma = std::min(it->second.find(',', from), it->second.size());
      cluster.hosts.push_back(it->second.substr(from, comma - from));
      from = comma + 1;
    }
    cluster.name = Sprintf("bench_cluster_%d", static_cast<int>(::getpid()));
    args.erase(it);
  }
  orvo::testing::TakePlatformArgs(args, opts);
  Assert(args.empty(), "unknown option -%s", args.empty() ? "" : args.begin()->first);
  if (heartbeats > 0) {
    const int64_t perDay = int64_t{opts.devices} * 1440 / opts.intervalMinutes;
    opts.days = static_cast<int>((heartbeats + perDay - 1) / perDay);
  }

  TestDatabase collecting, central, pulled;
  storage::Pool& source = *collecting.pool();
  std::printf("simulating %d devices over %d days\n", opts.devices, opts.days);
  std::fflush(stdout);
  size_t simulated = 0;
  const double fill = seconds([&] {
    orvo::testing::Platform platform(opts);
    simulated = platform.heartbeats().size();
    platform.Write(source, orvo::testing::Platform::PrintedProgress());
  });
  std::printf("platform: %d devices over %d days (seed %llu), %zu heartbeats, filled in %.1f s\n",
              opts.devices, opts.days, static_cast<unsigned long long>(opts.seed), simulated, fill);

  int64_t written = 0;
  const double collect = seconds([&] {
    for (int64_t n; (n = collection::fetchHeartbeats(source)) > 0;) {
      written += n;
      std::printf("collecting: %lld daily rows written\n", static_cast<long long>(written));
      std::fflush(stdout);
    }
  });
  const int64_t rows = count(source, "SELECT COUNT(*) FROM orvo_heartbeats");
  if (rows < 100000)
    std::printf("note: %lld daily rows; raise -devices or -days for 100000\n",
                static_cast<long long>(rows));

  orvo::testing::FakeUms ums;
  orvo::testing::TempDir dir;
  Instance centralInstance(dir, "central", central.dsn(), ums.addr());
  Instance collectingInstance(dir, "collecting", collecting.dsn(), ums.addr());

  // Both loops end when their side holds the newest row (the batches' lower bound is
  // inclusive, so a finished side keeps sending that row) or when a cycle fails.
  const int64_t newest = count(source, "SELECT MAX(updated) FROM orvo_heartbeats");
  // Seconds to push everything to `url` under the gateway name `gateway`.
  auto pushAll = [&](const std::string& gateway, const std::string& url) {
    replication::Reporter reporter(gateway, url, collecting.pool());
    return seconds([&] {
      for (int64_t before = -2; reporter.heartbeatCursor() != before;) {
        before = reporter.heartbeatCursor();
        if (reporter.heartbeatCycle() != 1s && before >= 0) break;
        if (reporter.heartbeatCursor() == newest) break;
      }
    });
  };
  const double push = pushAll("edge", centralInstance.url());
  const int64_t pushed = count(*central.pool(), "SELECT COUNT(*) FROM orvo_heartbeats");

  double pushCluster = 0;
  int64_t pushedCluster = 0;
  if (!cluster.hosts.empty()) {
    storage::DSN nodes = cluster;
    nodes.name.clear();
    storage::DB admin = storage::MustConnect(nodes);
    storage::Exec(*admin, "CREATE DATABASE " + cluster.name);
    {
      Instance clusterInstance(dir, "cluster", cluster, ums.addr());
      pushCluster = pushAll("edge-cluster", clusterInstance.url());
      pushedCluster = count(*storage::MustConnect(cluster), "SELECT COUNT(*) FROM orvo_heartbeats");
    }
    storage::Exec(*admin, "DROP DATABASE " + cluster.name);
  }

  replication::Fetcher fetcher("edge", collectingInstance.url(), pulled.pool());
  const double pull = seconds([&] {
    while (fetcher.heartbeatCycle() > 0 &&
           replication::gatewayCursor(*pulled.pool(), "edge") != newest) {
    }
  });
  const int64_t fetched = count(*pulled.pool(), "SELECT COUNT(*) FROM orvo_heartbeats");

  std::printf("daily rows: %lld (collector wrote %lld rows affected)\n",
              static_cast<long long>(rows), static_cast<long long>(written));
  std::printf("collector: %8.2f s, %8.0f rows/s\n", collect, rows / collect);
  std::printf("push:      %8.2f s, %8.0f rows/s (%lld rows), %.2f x the collector's rate\n", push,
              pushed / push, static_cast<long long>(pushed), (pushed / push) / (rows / collect));
  std::printf("pull:      %8.2f s, %8.0f rows/s (%lld rows), %.2f x the collector's rate\n", pull,
              fetched / pull, static_cast<long long>(fetched), (fetched / pull) / (rows / collect));
  if (!cluster.hosts.empty()) {
    std::printf(
        "push, cluster (%zu nodes): %8.2f s, %8.0f rows/s (%lld rows), %.2f x the push to one "
        "server\n",
        cluster.hosts.size(), pushCluster, pushedCluster / pushCluster,
        static_cast<long long>(pushedCluster), (pushedCluster / pushCluster) / (pushed / push));
  }
  if (pushed != rows || fetched != rows || (!cluster.hosts.empty() && pushedCluster != rows)) {
    std::fprintf(stderr, "bench_replication: copies incomplete (see the log above)\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_replication: %s\n", e.what());
    return 1;
  }
}
