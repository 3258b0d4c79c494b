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

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "collection/a2_collector.h"
#include "core/failure.h"
#include "core/format.h"
#include "dashboard/dashboard.h"
#include "server/server.h"
#include "storage/schema.h"
#include "testing/db/test_database.h"
#include "testing/devices/plain_devices.h"
#include "testing/guard/test_guard.h"
#include "testing/http/test_http.h"
#include "testing/platform/platform.h"

namespace {

using namespace orvo;
using Clock = std::chrono::steady_clock;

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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void flush() { std::fflush(stdout); }

// Fills `pool` with `devices` simulated devices in `networks` networks through the collector.
void fill(storage::Pool& pool, orvo::testing::PlatformOptions opts, int networks) {
  const auto t0 = Clock::now();
  std::printf("simulating %d devices over %d days\n", opts.devices, opts.days);
  flush();
  size_t heartbeats = 0;
  {
    orvo::testing::Platform platform(opts);
    platform.Write(pool, orvo::testing::Platform::PrintedProgress());
    heartbeats = platform.heartbeats().size();
  }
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
    flush();
  }
  collection::fetchNetworks(pool);
  collection::calcFileSizeByType(pool);
  int64_t devices = 0, rows = 0;
  storage::Scan(storage::Query(pool, "SELECT COUNT(*) FROM orvo_devices"), devices);
  storage::Scan(storage::Query(pool, "SELECT COUNT(*) FROM orvo_heartbeats"), rows);
  Assert(devices > 0 && rows > 0, "the collector wrote %d devices and %d daily rows", devices,
         rows);
  std::printf("filled in %.0f s: %zu heartbeats, %lld devices, %lld daily rows, %d networks\n",
              ms(Clock::now() - t0) / 1000, heartbeats, static_cast<long long>(devices),
              static_cast<long long>(rows), networks);
  flush();
}

// The data of one run: a fresh database that goes with it, or a kept one (`-keep`).
struct Data {
  std::unique_ptr<orvo::testing::TestDatabase> fresh;
  storage::DB pool;
};

// `load` measuring against `at`, or against the clock when it is not given.
dashboard::DeviceLoader loader(decltype(orvo::testing::visitDevicesEach)* load,
                               std::optional<status::Clock::time_point> at = {}) {
  return [load, at](storage::Operator& db, const std::vector<std::string>& days,
                    const status::deviceFilter& filter, const status::NetworkDevices& visit) {
    load(db, days, filter, visit, at.value_or(status::Clock::now()), nullptr);
  };
}

// A fresh database filled by `fill`, once more when that fails: a loaded shared server now and
// then fails a collector statement.
Data fillAgain(const orvo::testing::PlatformOptions& opts, int networks) {
  for (int attempt = 1;; ++attempt) {
    auto tdb = std::make_unique<orvo::testing::TestDatabase>();
    try {
      fill(*tdb->pool(), opts, networks);
      storage::DB pool = tdb->pool();
      return {std::move(tdb), std::move(pool)};
    } catch (const std::exception& e) {
      if (attempt == 2) throw;
      std::printf("filling failed (%s); once more\n", e.what());
    }
  }
}

// The database `name` on the private server, kept between runs: filled by `fill` when it does
// not exist yet, used as it stands when it does.
Data kept(const std::string& name, const orvo::testing::PlatformOptions& opts, int networks) {
  storage::DSN dsn = orvo::testing::TestDatabase::ServerDSN();
  storage::DB admin = storage::MustConnect(dsn);
  int64_t exists = 0;
  storage::Scan(storage::Query(*admin,
                               "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                               "SCHEMA_NAME=?",
                               name),
                exists);
  dsn.name = name;
  // The tables a version added since the database was kept are made as a start makes them.
  auto tables = [](storage::DB pool, const char* folder) {
    storage::proc(folder,
                  [&](std::string_view, std::string_view text) { storage::Exec(*pool, text); });
    return pool;
  };
  if (exists) {
    std::printf("using the kept database %s as it stands\n", name.c_str());
    return {nullptr, tables(storage::MustConnect(dsn), "added")};
  }
  storage::Exec(*admin, Sprintf("CREATE DATABASE `%s` CHARACTER SET utf8mb4", name));
  storage::DB pool = tables(tables(storage::MustConnect(dsn), "schema"), "added");
  try {
    fill(*pool, opts, networks);
  } catch (...) {
    storage::Exec(*admin, Sprintf("DROP DATABASE `%s`", name));
    throw;
  }
  return {nullptr, std::move(pool)};
}

// The guard of every dashboard this benchmark serves: loopback passes, and so do its tokens.
const users::Guard& benchGuard() {
  static const auto* guard = new users::Guard(orvo::testing::TestGuard());
  return *guard;
}

// The dashboard on `pool`, its requests reading through `db` (none: the pool itself), loading
// devices with `load` (none: the kept devices of its own device cache, measured against `at` or
// the clock).
std::unique_ptr<orvo::testing::TestServer> serve(storage::DB pool, dashboard::DeviceLoader load,
                                                 std::optional<status::Clock::time_point> at = {},
                                                 std::shared_ptr<storage::Operator> db = {}) {
  if (!db) db = pool;
  auto router = std::make_shared<endpoint::Router>();
  dashboard::Moment moment;
  if (at) moment = [at] { return *at; };
  dashboard::RegisterDashboard(*router, benchGuard().Action(), db,
                               std::make_shared<status::DeviceCache>(pool, nullptr),
                               std::move(load), std::move(moment));
  return std::make_unique<orvo::testing::TestServer>(
      [router, handler = router->AsHandler()](http::ResponseWriter& w, http::Request& r) {
        handler(w, r);
      });
}

// The reply to GET `path` on `server`, whole (status line, header and body). Read as a browser
// reads, in large pieces into a buffer kept between requests, so that the client's own copying
// does not count as the server's time. The plain path takes long on a large network, so this
// waits for up to ten minutes.
const std::string& exchange(const orvo::testing::TestServer& server, const std::string& path) {
  namespace net = boost::asio;
  static thread_local std::string raw;
  raw.clear();
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
  const timeval wait{600, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  net::write(socket, net::buffer("GET " + path +
                                 " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  constexpr size_t kPiece = 1 << 18;
  for (boost::system::error_code ec; !ec;) {
    const size_t at = raw.size();
    raw.resize(at + kPiece);
    raw.resize(at + socket.read_some(net::buffer(raw.data() + at, kPiece), ec));
  }
  return raw;
}

// The body of GET `path`; raises unless the answer is 200.
std::string get(const orvo::testing::TestServer& server, const std::string& path) {
  const std::string& raw = exchange(server, path);
  const size_t end = raw.find("\r\n\r\n");
  Assert(raw.rfind("HTTP/1.1 200 ", 0) == 0 && end != std::string::npos, "%s answered: %s", path,
         raw.substr(0, 300));
  return raw.substr(end + 4);
}

// Raises unless both servers answer `path` with the same bytes. Their device paths measure the
// time since each device's last heartbeat against one pinned moment.
void compare(const orvo::testing::TestServer& ref, const orvo::testing::TestServer& fast,
             const std::string& path) {
  const std::string a = get(ref, path), b = get(fast, path);
  const size_t at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
  Assert(a == b, "%s: the replies differ from byte %d:\n  plain: %s\n  fast:  %s", path, at,
         a.substr(at > 80 ? at - 80 : 0, 200), b.substr(at > 80 ? at - 80 : 0, 200));
  std::printf("%-58s same bytes (%zu)\n", path.c_str(), a.size());
}

struct Spread {
  double median = 0, p95 = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, (v.size() * 95 + 99) / 100 - 1)]};
}

// The time to GET `path` whole; raises unless the answer is 200.
double timed(const orvo::testing::TestServer& server, const std::string& path) {
  const auto t0 = Clock::now();
  const std::string& raw = exchange(server, path);
  const double took = ms(Clock::now() - t0);
  Assert(raw.rfind("HTTP/1.1 200 ", 0) == 0, "%s answered: %s", path, raw.substr(0, 300));
  return took;
}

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

int64_t residentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// The fast overview under `clients` connections for `seconds` with wrk; prints its rate, p99
// and the peak resident memory of this process meanwhile.
void load(const orvo::testing::TestServer& fast, int clients, int seconds) {
  const std::string token =
      benchGuard().Tokens().New(1, std::chrono::system_clock::now() + std::chrono::hours(1));
  const std::string script = Sprintf("/tmp/bench_dashboard_%d.lua", getpid());
  std::ofstream(script) << "wrk.headers[\"Cookie\"] = \"t=" << token << "\"\n";
  malloc_trim(0);
  const int64_t before = residentKiB();
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), residentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const std::string cmd =
      Sprintf("wrk -t2 -c%d -d%ds --latency -s %s http://127.0.0.1:%d/api/networks 2>&1", clients,
              seconds, script, fast.port());
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  done = true;
  sampler.join();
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
      clients, seconds, rate.c_str(), p99.c_str(), errors.c_str(), before / 1024.0, peak / 1024.0);
  flush();
}

void run(int argc, char** argv) {
  auto args = orvo::testing::ParseArgs(argc, argv);
  orvo::testing::PlatformOptions opts;
  opts.devices = 10000;
  opts.days = 14;
  opts.intervalMinutes = 720;
  opts.malformed = false;
  orvo::testing::TakePlatformArgs(args, opts);
  auto take = [&](const char* name, std::string fallback) {
    auto it = args.find(name);
    if (it == args.end()) return fallback;
    std::string v = it->second;
    args.erase(it);
    return v;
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
                        : kept(Sprintf("%s_%d_%d", keep, devices, networks), opts, networks);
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
