// Dashboard request latency. Fills a fresh database on the private MariaDB through the
// second-generation collector from a simulated platform whose devices are regrouped into
// `-networks` networks (10 x 1,000 devices by default, two weeks of days), then serves the
// dashboard over real HTTP and measures, one request at a time:
//   GET /api/networks, GET /api/network/info/{name} and GET /api/topology for one network:
// the median and 95th-percentile latency and the number of SQL statements each request runs.
//
//   bench_dashboard [-devices 10000] [-networks 10] [-days 14] [-interval 720] [-seed 1]
//                   [-rounds 10]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "collection/a2_collector.h"
#include "core/failure.h"
#include "core/format.h"
#include "dashboard/dashboard.h"
#include "testing/db/test_database.h"
#include "testing/http/test_http.h"
#include "testing/platform/platform.h"

namespace {

using namespace orvo;

// Forwards to a pool and counts the statements.
class CountingDB : public storage::Operator {
 public:
  explicit CountingDB(storage::DB pool) : pool_(std::move(pool)) {}
  storage::Rows query(std::string_view sql, std::span<const storage::Value> args) override {
    ++count_;
    return pool_->query(sql, args);
  }
  storage::Result exec(std::string_view sql, std::span<const storage::Value> args) override {
    ++count_;
    return pool_->exec(sql, args);
  }
  int64_t count() const { return count_; }

 private:
  storage::DB pool_;
  std::atomic<int64_t> count_{0};
};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void measure(const orvo::testing::TestServer& server, CountingDB& db, const std::string& path,
             int rounds) {
  std::vector<double> ms;
  int64_t statements = 0;
  for (int i = 0; i < rounds; ++i) {
    const int64_t before = db.count();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = server.Get(path);
    ms.push_back(seconds(std::chrono::steady_clock::now() - t0) * 1000);
    Assert(r.status == 200, "%s answered %d: %s", path, r.status, r.body);
    statements = db.count() - before;
  }
  std::sort(ms.begin(), ms.end());
  const double p50 = ms[ms.size() / 2];
  const double p95 = ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
  std::printf("%-34s median %9.1f ms   p95 %9.1f ms   %7lld SQL statements\n", path.c_str(), p50,
              p95, static_cast<long long>(statements));
}

void run(int argc, char** argv) {
  auto args = orvo::testing::ParseArgs(argc, argv);
  orvo::testing::PlatformOptions opts;
  opts.devices = 10000;
  opts.days = 14;
  opts.intervalMinutes = 720;
  opts.malformed = false;
  orvo::testing::TakePlatformArgs(args, opts);
  auto take = [&](const char* name, int fallback) {
    auto it = args.find(name);
    if (it == args.end()) return fallback;
    int v = std::stoi(it->second);
    args.erase(it);
    return v;
  };
  const int networks = take("networks", 10), rounds = take("rounds", 10);
  Assert(args.empty(), "unknown argument -%s", args.empty() ? "" : args.begin()->first);

  orvo::testing::TestDatabase tdb;
  storage::Pool& pool = *tdb.pool();
  const auto t0 = std::chrono::steady_clock::now();
  std::printf("simulating %d devices over %d days\n", opts.devices, opts.days);
  std::fflush(stdout);
  orvo::testing::Platform platform(opts);
  platform.Write(pool, orvo::testing::Platform::PrintedProgress());
  // The simulator makes networks of about 25 devices; regroup them, whole, into `networks`.
  storage::Exec(pool,
                "UPDATE device SET network=CONCAT('nnr.',6101+MOD(CAST(SUBSTRING(network,5) AS "
                "UNSIGNED)-6101,?))",
                networks);
  storage::Exec(pool, "DELETE FROM network WHERE CAST(SUBSTRING(name,5) AS UNSIGNED)>=6101+?",
                networks);
  int64_t written = 0;
  while (int64_t n = collection::fetchHeartbeats(pool)) {
    written += n;
    std::printf("collecting: %lld daily rows written\n", static_cast<long long>(written));
    std::fflush(stdout);
  }
  collection::fetchNetworks(pool);
  collection::calcFileSizeByType(pool);
  int64_t devices = 0, rows = 0;
  storage::Scan(storage::Query(pool, "SELECT COUNT(*) FROM orvo_devices"), devices);
  storage::Scan(storage::Query(pool, "SELECT COUNT(*) FROM orvo_heartbeats"), rows);
  std::printf("filled in %.0f s: %zu heartbeats, %lld devices, %lld daily rows, %d networks\n",
              seconds(std::chrono::steady_clock::now() - t0), platform.heartbeats().size(),
              static_cast<long long>(devices), static_cast<long long>(rows), networks);

  auto db = std::make_shared<CountingDB>(tdb.pool());
  endpoint::Router router;
  dashboard::RegisterDashboard(router, [db] { return db; });
  orvo::testing::TestServer server(router.AsHandler());
  const std::string net = "nnr.6101";
  measure(server, *db, "/api/networks", rounds);
  measure(server, *db, "/api/network/info/" + net, rounds);
  measure(server, *db, "/api/topology?network=" + net + "&filter=station,camera,normal,lost",
          rounds);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_dashboard: %s\n", e.what());
    return 1;
  }
}
