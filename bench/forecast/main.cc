// Forecast latency. Fills a fresh database on the private MariaDB through the second-generation
// collector from a simulated platform with its seeded faults (10,000 devices regrouped into 10
// networks of about 1,000, `-days` days), serves the forecast endpoints over real HTTP and prints
// the median and 95th percentile of `-rounds` requests, one client, of:
//   GET /api/device/forecast/{id} of a camera,
//   GET /api/network/anomalies/{name} and GET /api/network/due/{name} of a 1,000-device network,
//   GET /api/network/due/{name} of the whole platform regrouped into one network,
// each beside the reference: the bare read of the same daily rows (the statement the
// endpoint runs, through the same pool), so the ratio shows what the fits and the reply add.
//
//   bench_forecast [-devices 10000] [-networks 10] [-days 31] [-interval 720] [-rounds 20]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "collection/a2_collector.h"
#include "core/failure.h"
#include "core/localtime.h"
#include "forecast/forecast.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"
#include "testing/platform/platform.h"

namespace {

using namespace orvo;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double first = 0, median = 0, p95 = 0;
};

// The first call on its own (nothing kept yet), then the median and 95th percentile of `rounds`.
Figures timed(int rounds, const std::function<void()>& fn) {
  const auto t1 = Clock::now();
  fn();
  const double first = ms(Clock::now() - t1);
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    fn();
    t.push_back(ms(Clock::now() - t0));
  }
  std::sort(t.begin(), t.end());
  return {first, t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 95 / 100)]};
}

// The rows the network endpoints read, read bare.
void readRows(storage::Operator& db, const std::string& network) {
  const int64_t today = *forecast::DayNumber(DayText(NowMs()));
  forecast::NetworkRows(db, network, today - forecast::Settings{}.storm_median_days - 1);
}

// One line of figures; with `ref`, beside the bare read of the rows.
void row(const char* what, const Figures& f, const Figures* ref = nullptr) {
  std::printf("%-42s first %7.1f ms  median %7.1f ms  p95 %7.1f ms", what, f.first, f.median,
              f.p95);
  if (ref) std::printf("  | bare read %6.1f ms  ratio %.2f", ref->median, f.median / ref->median);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto args = orvo::testing::ParseArgs(argc, argv);
    orvo::testing::PlatformOptions opts;
    opts.devices = 10000, opts.days = 31, opts.intervalMinutes = 720, opts.block = 20;
    opts.malformed = false, opts.faults = true;
    int networks = 10, rounds = 20;
    if (auto it = args.find("networks"); it != args.end())
      networks = std::stoi(it->second), args.erase(it);
    if (auto it = args.find("rounds"); it != args.end())
      rounds = std::stoi(it->second), args.erase(it);
    orvo::testing::TakePlatformArgs(args, opts);
    Assert(args.empty(), "unknown argument -%s", args.empty() ? "" : args.begin()->first);

    orvo::testing::TestDatabase db;
    storage::Pool& pool = *db.pool();
    const auto t0 = Clock::now();
    {
      orvo::testing::Platform platform(opts);
      platform.Write(pool, orvo::testing::Platform::PrintedProgress());
    }
    storage::Exec(pool,
                  "UPDATE device SET network=CONCAT('nnr.',6101+MOD(CAST(SUBSTRING(network,5) AS "
                  "UNSIGNED)-6101,?))",
                  networks);
    storage::Exec(pool, "DELETE FROM network WHERE CAST(SUBSTRING(name,5) AS UNSIGNED)>=6101+?",
                  networks);
    while (collection::fetchHeartbeats(pool) > 0) {
    }
    collection::fetchNetworks(pool);
    int64_t devices = 0, rows = 0, readings = 0, camera = 0, largest = 0;
    std::string net;
    storage::Scan(storage::Query(pool, "SELECT COUNT(*) FROM orvo_devices"), devices);
    storage::Scan(storage::Query(pool, "SELECT COUNT(*) FROM orvo_heartbeats"), rows);
    storage::Scan(storage::Query(pool, "SELECT COUNT(*) FROM orvo_readings"), readings);
    storage::Scan(storage::Query(pool,
                                 "SELECT network,COUNT(*) n FROM orvo_devices GROUP BY "
                                 "network ORDER BY n DESC LIMIT 1"),
                  net, largest);
    storage::Scan(storage::Query(pool, "SELECT MIN(id) FROM orvo_devices WHERE category='camera'"),
                  camera);
    std::printf(
        "filled in %.0f s: %lld devices, %lld daily rows, %lld reading rows; network %s has %lld "
        "devices\n",
        ms(Clock::now() - t0) / 1000, static_cast<long long>(devices), static_cast<long long>(rows),
        static_cast<long long>(readings), net.c_str(), static_cast<long long>(largest));

    orvo::testing::EndpointServer server;
    forecast::RegisterForecast(server.router(), orvo::testing::TestGuard().Action(), db.pool(), {});
    auto get = [&](const std::string& path) {
      return [&server, path] {
        const auto r = server.Get(path);
        Assert(r.status == 200, "%s: %d %s", path, r.status, r.body.substr(0, 200));
      };
    };
    const Figures bare = timed(rounds, [&] { readRows(pool, net); });
    row("GET /api/device/forecast/{id}",
        timed(rounds, get("/api/device/forecast/" + std::to_string(camera))));
    row(("GET /api/network/anomalies (" + std::to_string(largest) + " devices)").c_str(),
        timed(rounds, get("/api/network/anomalies/" + net)), &bare);
    row(("GET /api/network/due (" + std::to_string(largest) + " devices)").c_str(),
        timed(rounds, get("/api/network/due/" + net)), &bare);

    storage::Exec(pool, "INSERT INTO orvo_networks (name,title,updated) VALUES ('all','all',0)");
    storage::Exec(pool, "UPDATE orvo_devices SET network='all'");
    const Figures all = timed(rounds, [&] { readRows(pool, "all"); });
    row(("GET /api/network/due (" + std::to_string(devices) + " devices)").c_str(),
        timed(rounds, get("/api/network/due/all")), &all);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_forecast: %s\n", e.what());
    return 1;
  }
}
