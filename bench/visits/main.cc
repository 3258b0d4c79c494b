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

#include "bench/dashboard/kit.h"
#include "core/failure.h"
#include "core/localtime.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"
#include "testing/platform/platform.h"
#include "visits/visits.h"

namespace {

using namespace orvo;

using bench::Figures;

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
    const bench::Month month = bench::monthOf(argc, argv, 10);
    const int rounds = month.rounds;

    orvo::testing::TestDatabase db;
    storage::Pool& pool = *db.pool();
    const bench::Filled filled = bench::fillMonth(pool, month);
    const std::string& net = filled.net;
    const int64_t devices = filled.devices, largest = filled.largest;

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
    const Figures pass = bench::firstThenRounds(
        rounds, [&] { written += visits::ProposeAll(pool, today, fs, NowMs()); });
    row("proposal pass (" + std::to_string(devices) + " devices)", pass,
        bench::firstThenRounds(rounds, bareRead(names)));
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
        bench::firstThenRounds(rounds,
                               [&] {
                                 const auto r = server.Get(path);
                                 Assert(r.status == 200, "%s: %d %s", path, r.status,
                                        r.body.substr(0, 200));
                               }),
        bench::firstThenRounds(rounds, bareRead({net})));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_visits: %s\n", e.what());
    return 1;
  }
}
