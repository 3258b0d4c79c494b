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

#include "bench/dashboard/kit.h"
#include "core/failure.h"
#include "core/localtime.h"
#include "forecast/forecast.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"
#include "testing/platform/platform.h"

namespace {

using namespace orvo;

using bench::Figures;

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
    const bench::Month month = bench::monthOf(argc, argv, 20);
    const int rounds = month.rounds;

    orvo::testing::TestDatabase db;
    storage::Pool& pool = *db.pool();
    const bench::Filled filled = bench::fillMonth(pool, month);
    const std::string& net = filled.net;
    const int64_t devices = filled.devices, largest = filled.largest;
    int64_t camera = 0;
    storage::Scan(storage::Query(pool, "SELECT MIN(id) FROM orvo_devices WHERE category='camera'"),
                  camera);

    orvo::testing::EndpointServer server;
    forecast::RegisterForecast(server.router(), orvo::testing::TestGuard().Action(), db.pool(), {});
    auto get = [&](const std::string& path) {
      return [&server, path] {
        const auto r = server.Get(path);
        Assert(r.status == 200, "%s: %d %s", path, r.status, r.body.substr(0, 200));
      };
    };
    const Figures bare = bench::firstThenRounds(rounds, [&] { readRows(pool, net); });
    row("GET /api/device/forecast/{id}",
        bench::firstThenRounds(rounds, get("/api/device/forecast/" + std::to_string(camera))));
    row(("GET /api/network/anomalies (" + std::to_string(largest) + " devices)").c_str(),
        bench::firstThenRounds(rounds, get("/api/network/anomalies/" + net)), &bare);
    row(("GET /api/network/due (" + std::to_string(largest) + " devices)").c_str(),
        bench::firstThenRounds(rounds, get("/api/network/due/" + net)), &bare);

    storage::Exec(pool, "INSERT INTO orvo_networks (name,title,updated) VALUES ('all','all',0)");
    storage::Exec(pool, "UPDATE orvo_devices SET network='all'");
    const Figures all = bench::firstThenRounds(rounds, [&] { readRows(pool, "all"); });
    row(("GET /api/network/due (" + std::to_string(devices) + " devices)").c_str(),
        bench::firstThenRounds(rounds, get("/api/network/due/all")), &all);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_forecast: %s\n", e.what());
    return 1;
  }
}
