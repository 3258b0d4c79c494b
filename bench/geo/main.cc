// Map latency. Fills a fresh database on the private MariaDB through the second-generation
// collector from a simulated platform with its seeded faults (10,000 devices regrouped into 10
// networks of about 1,000, `-days` days), serves the map, the device tree and the due list on one
// device cache over real HTTP and prints the first call and the median and 95th percentile of
// `-rounds` requests, one client, of:
//   GET /api/network/map/{name} of a 1,000-device network and of the whole platform regrouped
//   into one network (as it is and gzip-compressed, as phones take it), and GET /api/map over the
//   10 networks; and the map reading the positions and forecasts again at every request (what
//   one request a minute pays, `map.refresh`),
// each beside its floors: the whole device tree of the same devices (GET /api/topology with
// every filter word, what the network page draws from the same kept devices) and the
// forecast's due list of the same network (GET /api/network/due, whose dates the map carries).
//
//   bench_geo [-devices 10000] [-networks 10] [-days 31] [-interval 720] [-rounds 20]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "bench/dashboard/kit.h"
#include "core/failure.h"
#include "dashboard/dashboard.h"
#include "forecast/forecast.h"
#include "geo/map.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"
#include "testing/platform/platform.h"

namespace {

using namespace orvo;
using bench::Clock;
using bench::ms;

using bench::Figures;

void row(const std::string& what, const Figures& f) {
  std::printf("%-46s first %7.1f ms  median %7.1f ms  p95 %7.1f ms\n", what.c_str(), f.first,
              f.median, f.p95);
  std::fflush(stdout);
}

void ratio(const char* floor, const Figures& map, const Figures& ref) {
  std::printf("    ratio to %-30s %.2f (median %.1f ms)\n", floor, map.median / ref.median,
              ref.median);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const bench::Month month = bench::monthOf(argc, argv, 20);
    const int networks = month.networks, rounds = month.rounds;

    orvo::testing::TestDatabase db;
    storage::Pool& pool = *db.pool();
    const bench::Filled filled = bench::fillMonth(pool, month);
    const std::string& net = filled.net;
    const int64_t devices = filled.devices, largest = filled.largest;

    orvo::testing::EndpointServer server;
    const auto guard = orvo::testing::TestGuard().Action();
    auto cache = std::make_shared<status::DeviceCache>(db.pool(), nullptr);
    dashboard::RegisterDashboard(server.router(), guard, db.pool(), cache);
    forecast::RegisterForecast(server.router(), guard, db.pool(), {});
    geo::RegisterMap(server.router(), guard, db.pool(), cache, {}, {});
    // The same map reading positions and forecasts again at every request (refresh 0).
    orvo::testing::EndpointServer again;
    geo::Settings everyTime;
    everyTime.refresh = {};
    geo::RegisterMap(again.router(), guard, db.pool(), cache, everyTime, {});
    auto getOn = [](const orvo::testing::EndpointServer& on, const std::string& path,
                    std::vector<std::string> headers = {}) {
      return [&on, path, headers] {
        const auto r = on.Get(path, headers);
        Assert(r.status == 200, "%s: %d %s", path, r.status, r.body.substr(0, 200));
      };
    };
    auto get = [&](const std::string& path, std::vector<std::string> headers = {}) {
      return getOn(server, path, std::move(headers));
    };
    const std::string words = "&filter=station,camera,normal,lost,power,other";
    auto measure = [&](const std::string& name, int64_t n) {
      const std::string size = " (" + std::to_string(n) + " devices)";
      const Figures map = bench::firstThenRounds(rounds, get("/api/network/map/" + name));
      row("GET /api/network/map" + size, map);
      row("  the same, gzip-compressed",
          bench::firstThenRounds(rounds,
                                 get("/api/network/map/" + name, {"Accept-Encoding: gzip"})));
      row("  reading positions and forecasts each time",
          bench::firstThenRounds(rounds, getOn(again, "/api/network/map/" + name)));
      const Figures tree =
          bench::firstThenRounds(rounds, get("/api/topology?network=" + name + words));
      ratio("GET /api/topology (whole tree)", map, tree);
      const Figures due = bench::firstThenRounds(rounds, get("/api/network/due/" + name));
      ratio("GET /api/network/due", map, due);
    };
    measure(net, largest);
    row("GET /api/map (" + std::to_string(devices) + " devices, " + std::to_string(networks) +
            " networks)",
        bench::firstThenRounds(rounds, get("/api/map")));

    storage::Exec(pool, "INSERT INTO orvo_networks (name,title,updated) VALUES ('all','all',0)");
    storage::Exec(pool, "UPDATE orvo_devices SET network='all'");
    measure("all", devices);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_geo: %s\n", e.what());
    return 1;
  }
}
