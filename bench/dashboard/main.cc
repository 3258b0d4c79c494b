// Dashboard latency, the fast device path against the plain one. Fills a fresh database on the
// private MariaDB through the second-generation collector from a simulated platform whose
// devices are regrouped into `-networks` networks (10 x 1,000 devices by default, two weeks of
// days), then serves the dashboard over real HTTP twice on that one database: with the plain
// device path (testing::visitDevicesEach: one statement per device and day, the reference) and
// with the fast one (the kept devices, status/device_cache.h). It checks that both answer byte for
// byte the same, then prints, for GET /api/networks, GET /api/network/info/{name} and GET
// /api/topology of one network, with one client and the two servers asked in turn:
//   the median and 95th-percentile latency of each, their ratio and the SQL statements per plain
//   request, after the fast server has been asked once per worker thread (the median of those
//   first asks is printed too); the first fast request (nothing kept yet) on its own;
// then the fast overview under `-clients` concurrent connections (wrk, with a Lua script that
// carries an access token): requests/s, p99 and this process's peak resident memory;
// and with `-scale`, the fast overview at each listed device count, as a table.
// With `-keep NAME` the databases are filled once, kept as NAME_<devices>_<networks> and used as
// they stand in later runs; `-plain 0` leaves the plain path out (while working on the fast one),
// `-only TEXT` measures only the paths that contain TEXT and `-clients 0` leaves the load out.
//
//   bench_dashboard [-devices 10000] [-networks 10] [-days 14] [-interval 720] [-seed 1]
//                   [-rounds 10] [-clients 16] [-seconds 10] [-scale 1000,3000,10000,30000]
//                   [-keep NAME] [-plain 0] [-only TEXT]
//
// With `-year`, the year benchmark (year.cc) instead: for each DEVICESxDAYS listed, a central
// database kept as NAME_<devices>_<days> (`-keep`, default "year") holding DEVICES devices in
// networks of 1,000 and DAYS days of daily rows: the last `-collected` days written by the
// collector as above, the older ones bulk-copied from a collected day by the database server,
// with a year of network history and every row recorded as pushed. It checks that the plain and
// the fast path answer the same bytes (`-plain 0` leaves that out), then prints the median and
// 95th percentile of `-rounds` asks of the overview, network info, topology, device info, device
// trend, network history, the calendar over 400 days, the effort CSV over 400 days and the
// device CSV of one 1,000-device network, each against its floor: the statements that read the
// rows the reply is made from, each once, through the same database client; the time from a
// fresh device cache to the first overview; the resident memory; the effort CSV's memory growth;
// and the database server's CPU (from /proc) per minute of the background passes with nothing
// new to do (`-idle 0` leaves that out; `-replies 0` leaves out the replies, `-only TEXT` those
// whose name lacks TEXT). Last a table of all sizes.
//
//   bench_dashboard -year 1000x30,3000x30,10000x365,30000x30 [-collected 2] [-rounds 5]
//                   [-keep year] [-plain 0] [-replies 0] [-only TEXT] [-idle 0]

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "bench/dashboard/kit.h"
#include "core/failure.h"
#include "core/format.h"
#include "server/server.h"

namespace {

using namespace orvo;
using namespace orvo::bench;

// Asks both servers in turn `rounds` times (only the fast one without `ref`); prints the spreads,
// the ratio of the medians and the statements of one plain request. The fast server is first
// asked once per worker thread, and the median of those asks printed apart: the first large
// reply of a worker pays for the fresh memory of its thread (page faults, costly on this
// machine), so the rounds measure a server that has served a while.
void measure(const orvo::testing::TestServer* ref, const orvo::testing::TestServer& fast,
             const orvo::testing::TestServer& refCounted, const CountingDB& counter,
             const std::string& path, int rounds) {
  std::vector<double> a, b, first;
  for (int i = 0; i < server::ServerOptions{}.workers; ++i) first.push_back(timed(fast, path));
  for (int i = 0; i < rounds; ++i) {
    if (ref) a.push_back(timed(*ref, path));
    b.push_back(timed(fast, path));
  }
  const Spread f = spread(b);
  std::printf("%s\n  fast, first ask of each worker: median %.1f ms\n", path.c_str(),
              spread(first).median);
  if (ref) {
    const int64_t before = counter.count();
    get(refCounted, path);
    const Spread p = spread(a);
    std::printf("  plain  median %8.1f ms  p95 %8.1f ms  %6lld statements\n", p.median, p.p95,
                static_cast<long long>(counter.count() - before));
    std::printf("  fast   median %8.1f ms  p95 %8.1f ms  %.1fx faster\n", f.median, f.p95,
                p.median / f.median);
  } else {
    std::printf("  fast   median %8.1f ms  p95 %8.1f ms\n", f.median, f.p95);
  }
  flush();
}

// The fast overview under `clients` connections for `seconds` with wrk; prints its rate, p99
// and the peak resident memory of this process meanwhile.
void load(const orvo::testing::TestServer& fast, int clients, int seconds) {
  const std::string token =
      benchGuard().Tokens().New(1, std::chrono::system_clock::now() + std::chrono::hours(1));
  const std::string script = Sprintf("/tmp/bench_dashboard_%d.lua", getpid());
  std::ofstream(script) << "wrk.headers[\"Cookie\"] = \"t=" << token << "\"\n";
  malloc_trim(0);
  PeakResident resident(std::chrono::milliseconds(50));
  const std::string cmd =
      Sprintf("wrk -t2 -c%d -d%ds --latency -s %s http://127.0.0.1:%d/api/networks 2>&1", clients,
              seconds, script, fast.port());
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  const int64_t peak = resident.stop();
  std::remove(script.c_str());
  std::string rate = "?", p99 = "?", errors;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") rate = second;
    if (first == "99%") p99 = second;
    if (first == "Non-2xx" || first == "Socket") errors += "\n  " + line;
  }
  Assert(rate != "?", "wrk failed: %s", out);
  std::printf(
      "GET /api/networks, %d connections, %d s (wrk -t2): %s requests/s, p99 %s%s\n"
      "  resident memory: %.1f MiB before the load, peak %.1f MiB during it\n",
      clients, seconds, rate.c_str(), p99.c_str(), errors.c_str(), resident.before / 1024.0,
      peak / 1024.0);
  flush();
}

void run(int argc, char** argv) {
  auto args = orvo::testing::ParseArgs(argc, argv);
  if (args.count("year")) return runYear(args);
  orvo::testing::PlatformOptions opts;
  opts.devices = 10000;
  opts.days = 14;
  opts.intervalMinutes = 720;
  opts.malformed = false;
  orvo::testing::TakePlatformArgs(args, opts);
  auto take = [&](const char* name, std::string fallback) {
    return bench::take(args, name, std::move(fallback));
  };
  int networks = std::stoi(take("networks", "10"));
  const int rounds = std::stoi(take("rounds", "10"));
  const int clients = std::stoi(take("clients", "16")), seconds = std::stoi(take("seconds", "10"));
  const std::string scale = take("scale", ""), keep = take("keep", "");
  const bool plain = take("plain", "1") != "0";
  const std::string only = take("only", "");
  Assert(args.empty(), "unknown argument -%s", args.empty() ? "" : args.begin()->first);

  auto data = [&](int devices) {
    return keep.empty() ? fillAgain(opts, networks)
                        : kept(Sprintf("%s_%d_%d", keep, devices, networks),
                               [&](storage::Pool& pool) { fill(pool, opts, networks); });
  };
  {
    const Data tdb = data(opts.devices);
    auto counter = std::make_shared<CountingDB>(tdb.pool);
    auto ref = serve(tdb.pool, loader(orvo::testing::visitDevicesEach));
    auto fast = serve(tdb.pool, {});
    auto refCounted = serve(tdb.pool, loader(orvo::testing::visitDevicesEach), {}, counter);
    const std::string net = "nnr.6101";
    const std::vector<std::string> paths = {
        "/api/networks", "/api/network/info/" + net,
        "/api/topology?network=" + net + "&filter=station,camera,normal,lost,power,other"};
    std::printf("first fast overview (nothing kept yet): %.1f ms\n", timed(*fast, "/api/networks"));
    if (plain) {
      const auto now = status::Clock::now();
      auto pinnedRef = serve(tdb.pool, loader(orvo::testing::visitDevicesEach, now));
      auto pinnedFast = serve(tdb.pool, {}, now);
      for (const std::string& path : paths) compare(*pinnedRef, *pinnedFast, path);
    }
    for (const std::string& path : paths) {
      if (path.find(only) == std::string::npos) continue;
      measure(plain ? ref.get() : nullptr, *fast, *refCounted, *counter, path, rounds);
    }
    if (clients > 0) load(*fast, clients, seconds);
  }

  if (scale.empty()) return;
  std::vector<std::pair<int, Spread>> table;
  std::istringstream sizes(scale);
  for (std::string size; std::getline(sizes, size, ',');) {
    opts.devices = std::stoi(size);
    networks = std::max(1, opts.devices / 1000);
    const Data tdb = data(opts.devices);
    auto fast = serve(tdb.pool, {});
    get(*fast, "/api/networks");
    std::vector<double> v;
    for (int i = 0; i < rounds; ++i) v.push_back(timed(*fast, "/api/networks"));
    table.emplace_back(opts.devices, spread(v));
    std::printf("%d devices: overview median %.1f ms\n", opts.devices, table.back().second.median);
    flush();
  }
  std::printf("\nGET /api/networks, fast path, 1,000 devices per network, %d rounds\n", rounds);
  std::printf("%10s %12s %12s %18s\n", "devices", "median ms", "p95 ms", "median ms/1000 dev");
  for (const auto& [n, s] : table) {
    std::printf("%10d %12.1f %12.1f %18.2f\n", n, s.median, s.p95, s.median * 1000 / n);
  }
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
