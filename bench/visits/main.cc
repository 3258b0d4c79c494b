// Visit proposals and the trip list. Fills a fresh database on the private MariaDB through the
// second-generation collector from a simulated platform with its seeded faults (`-devices`
// devices regrouped into `-networks` networks, `-days` days), then prints the median and 95th
// percentile of `-rounds` runs of:
//   the proposal pass over every device (ProposeAll; its first run writes the proposals, later
//   ones find them known), beside the bare read of the same days of every device (one
//   statement per network, through the same pool), so the ratio shows what the per-device reads
//   and the fits add;
//   GET /api/network/trip/{name}?date=<in 30 days> of the largest network over real HTTP, beside
//   the bare read of that network's rows.
//
//   bench_visits [-devices 10000] [-networks 10] [-days 31] [-interval 720] [-rounds 10]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "collection/a2_collector.h"
#include "core/failure.h"
#include "core/localtime.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"
#include "testing/platform/platform.h"
#include "visits/visits.h"

namespace {

using namespace orvo;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double first = 0, median = 0, p95 = 0;
};

// The first run on its own, then the median and 95th percentile of `rounds`.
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

void row(const std::string& what, const Figures& f, const Figures& ref) {
  std::printf(
      "%-44s first %8.1f ms  median %8.1f ms  p95 %8.1f ms  | bare read %7.1f ms  "
      "ratio %.2f\n",
      what.c_str(), f.first, f.median, f.p95, ref.median, f.median / ref.median);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto args = orvo::testing::ParseArgs(argc, argv);
    orvo::testing::PlatformOptions opts;
    opts.devices = 10000, opts.days = 31, opts.intervalMinutes = 720, opts.block = 20;
    opts.malformed = false, opts.faults = true;
    int networks = 10, rounds = 10;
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
    int64_t devices = 0, rows = 0, largest = 0;
    std::string net;
    storage::Scan(storage::Query(pool, "SELECT COUNT(*) FROM orvo_devices"), devices);
    storage::Scan(storage::Query(pool, "SELECT COUNT(*) FROM orvo_heartbeats"), rows);
    storage::Scan(storage::Query(pool,
                                 "SELECT network,COUNT(*) n FROM orvo_devices GROUP BY "
                                 "network ORDER BY n DESC LIMIT 1"),
                  net, largest);
    std::printf("filled in %.0f s: %lld devices, %lld daily rows; network %s has %lld devices\n",
                ms(Clock::now() - t0) / 1000, static_cast<long long>(devices),
                static_cast<long long>(rows), net.c_str(), static_cast<long long>(largest));

    const forecast::Settings fs;
    const int64_t today = *forecast::DayNumber(DayText(NowMs()));
    std::vector<std::string> names;
    for (const storage::Record& r : storage::FetchRows(
             storage::Query(pool, "SELECT DISTINCT network FROM orvo_devices ORDER BY network")))
      names.push_back(r.Str("network"));
    auto bareRead = [&](const std::vector<std::string>& of) {
      return [&pool, of, today, &fs] {
        for (const std::string& n : of) forecast::NetworkRows(pool, n, today - fs.window_days + 1);
      };
    };

    int written = 0;
    const Figures pass =
        timed(rounds, [&] { written += visits::ProposeAll(pool, today, fs, NowMs()); });
    row("proposal pass (" + std::to_string(devices) + " devices)", pass,
        timed(rounds, bareRead(names)));
    int64_t made = 0, battery = 0, sd = 0;
    storage::Scan(storage::Query(pool,
                                 "SELECT COUNT(*),SUM(swaps LIKE '%\"battery\"%'),"
                                 "SUM(swaps LIKE '%\"sd\"%') FROM orvo_visits"),
                  made, battery, sd);
    std::printf("  %d swaps proposed in %lld visits (%lld with a battery, %lld with a card)\n",
                written, static_cast<long long>(made), static_cast<long long>(battery),
                static_cast<long long>(sd));

    orvo::testing::EndpointServer server;
    visits::RegisterVisits(server.router(), orvo::testing::TestGuard(), db.pool(),
                           std::make_shared<status::DeviceCache>(db.pool(), nullptr), fs, {});
    const std::string path = "/api/network/trip/" + net + "?date=" + forecast::DayKey(today + 30);
    row("GET /api/network/trip (" + std::to_string(largest) + " devices)",
        timed(rounds,
              [&] {
                const auto r = server.Get(path);
                Assert(r.status == 200, "%s: %d %s", path, r.status, r.body.substr(0, 200));
              }),
        timed(rounds, bareRead({net})));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_visits: %s\n", e.what());
    return 1;
  }
}
