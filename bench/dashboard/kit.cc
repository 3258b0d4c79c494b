/*
 * Fills a database with simulated devices through the real collector, serves the dashboard on it
 * in this process, and asks that server over loopback HTTP to compare or time its replies. A
 * benchmark first gets its data from `fillAgain`, `kept` or `fillMonth`, then passes the pool to
 * `serve`, and hands the server to `compare` or `timed`. Both of those go through `exchange`,
 * which keeps one reply buffer per thread, so a raw reply lasts only until that thread's next
 * request. Failed checks raise, which ends the measurement instead of printing figures for a wrong
 * answer.
 */
#include "bench/dashboard/kit.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>

#include "collection/a2_collector.h"
#include "core/failure.h"
#include "core/format.h"
#include "server/server.h"
#include "storage/schema.h"

namespace orvo::bench {

// Converts to floating point, so fractions survive: 1,500 microseconds give 1.5.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Without this, progress lines stay in the buffer when stdout goes to a pipe or file.
void flush() { std::fflush(stdout); }

void fill(storage::Pool& pool, orvo::testing::PlatformOptions opts, int networks) {
  const auto t0 = Clock::now();
  std::printf("simulating %d devices over %d days\n", opts.devices, opts.days);
  flush();
  size_t heartbeats = 0;
  {
    // The simulator lives only in this block: its heartbeats are counted and released before
    // collection starts.
    orvo::testing::Platform platform(opts);
    platform.Write(pool, orvo::testing::Platform::PrintedProgress());
    heartbeats = platform.heartbeats().size();
  }
  // The simulator makes networks of about 25 devices; regroup them, whole, into `networks`.
  storage::Exec(pool,
                "UPDATE device SET network=CONCAT('nnr.',6101+MOD(CAST(SUBSTRING(network,5) AS "
                "UNSIGNED)-6101,?))",
                networks);
  // Regrouping leaves no device in the networks numbered from 6101+`networks` up. With 10
  // networks, nnr.6113 became nnr.6103 (12 modulo 10 is 2), so nnr.6101 to nnr.6110 stay and the
  // rest go.
  storage::Exec(pool, "DELETE FROM network WHERE CAST(SUBSTRING(name,5) AS UNSIGNED)>=6101+?",
                networks);
  // One call need not take everything; a call that writes no rows marks the end.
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
  // An empty result would otherwise let every later benchmark time a dashboard with nothing to
  // show.
  Assert(devices > 0 && rows > 0, "the collector wrote %d devices and %d daily rows", devices,
         rows);
  std::printf("filled in %.0f s: %zu heartbeats, %lld devices, %lld daily rows, %d networks\n",
              ms(Clock::now() - t0) / 1000, heartbeats, static_cast<long long>(devices),
              static_cast<long long>(rows), networks);
  flush();
}

dashboard::DeviceLoader loader(decltype(orvo::testing::visitDevicesEach)* load,
                               std::optional<status::Clock::time_point> at) {
  // `at` is captured by value. When it is empty, the clock is read at each load, not once when the
  // loader is made.
  return [load, at](storage::Operator& db, const std::vector<std::string>& days,
                    const status::deviceFilter& filter, const status::NetworkDevices& visit) {
    load(db, days, filter, visit, at.value_or(status::Clock::now()), nullptr);
  };
}

Data fillAgain(const orvo::testing::PlatformOptions& opts, int networks) {
  for (int attempt = 1;; ++attempt) {
    // Each attempt gets its own database, so rows left by a failed filling cannot mix with the
    // second one's.
    auto tdb = std::make_unique<orvo::testing::TestDatabase>();
    try {
      fill(*tdb->pool(), opts, networks);
      // Taken before `tdb` is moved into the result, since the pointer is null after the move.
      storage::DB pool = tdb->pool();
      return {std::move(tdb), std::move(pool)};
    } catch (const std::exception& e) {
      if (attempt == 2) throw;
      std::printf("filling failed (%s); once more\n", e.what());
    }
  }
}

Data kept(const std::string& name, const std::function<void(storage::Pool&)>& fill) {
  storage::DSN dsn = orvo::testing::TestDatabase::ServerDSN();
  // Connected before `dsn.name` is set below, because the named database may not exist yet.
  storage::DB admin = storage::MustConnect(dsn);
  int64_t exists = 0;
  storage::Scan(storage::Query(*admin,
                               "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                               "SCHEMA_NAME=?",
                               name),
                exists);
  dsn.name = name;
  if (exists) {
    std::printf("using the kept database %s, its tables brought up to date\n", name.c_str());
    flush();
  } else {
    // An identifier cannot be bound as a parameter, so the name is written into the statement.
    storage::Exec(*admin, Sprintf("CREATE DATABASE `%s` CHARACTER SET utf8mb4", name));
  }
  // A database kept by an earlier version gains what start-up adds since: tables, indexes and the
  // unique device key.
  storage::DB pool = storage::MustConnect(dsn);
  storage::prepareTables(*pool, false);
  // Rows are not refilled here, so changed platform options have no effect on a database that
  // already exists. `fresh` stays null because no test database object owns this one.
  if (exists) return {nullptr, std::move(pool)};
  try {
    // This is the parameter, which hides the function `fill` of this namespace.
    fill(*pool);
  } catch (...) {
    // Existence is the only test for reuse, so a half-filled database left behind would pass for a
    // complete one in the next run.
    storage::Exec(*admin, Sprintf("DROP DATABASE `%s`", name));
    throw;
  }
  return {nullptr, std::move(pool)};
}

const users::Guard& benchGuard() {
  // Allocated once and never deleted, so the reference stays valid for servers that are still
  // running during static destruction.
  static const auto* guard = new users::Guard(orvo::testing::TestGuard());
  return *guard;
}

std::unique_ptr<orvo::testing::TestServer> serve(storage::DB pool, dashboard::DeviceLoader load,
                                                 std::optional<status::Clock::time_point> at,
                                                 std::shared_ptr<storage::Operator> db) {
  // Only the dashboard's own reads go through `db`. The device cache below is given `pool`, so a
  // counting `db` does not see its statements.
  if (!db) db = pool;
  auto router = std::make_shared<endpoint::Router>();
  dashboard::Moment moment;
  if (at) moment = [at] { return *at; };
  dashboard::RegisterDashboard(*router, benchGuard().Action(), db,
                               std::make_shared<status::DeviceCache>(pool, nullptr),
                               std::move(load), std::move(moment));
  // The lambda holds the router as well as its handler, which keeps the routes alive as long as
  // the handler can be called.
  return std::make_unique<orvo::testing::TestServer>(
      [router, handler = router->AsHandler()](http::ResponseWriter& w, http::Request& r) {
        handler(w, r);
      });
}

// Read as a browser reads, in large pieces into a buffer kept between requests, so that the
// client's own copying does not count as the server's time. The plain path takes long on a large
// network, so this waits for up to ten minutes.
const std::string& exchange(const orvo::testing::TestServer& server, const std::string& path) {
  namespace net = boost::asio;
  // The returned reference points here, and the next call on the same thread overwrites it; a
  // caller that needs two replies must copy the first. Clearing keeps the capacity, so later
  // requests rarely allocate.
  static thread_local std::string raw;
  raw.clear();
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
  const timeval wait{600, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Asking the server to close makes the end of the connection mark the end of the reply, so no
  // length has to be parsed.
  net::write(socket, net::buffer("GET " + path +
                                 " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  constexpr size_t kPiece = 1 << 18;
  for (boost::system::error_code ec; !ec;) {
    // The buffer grows by 256 KiB, then is cut back to what arrived. With 1,000 bytes held and 500
    // read, it goes to 263,144 and back to 1,500. A read that ends in an error adds 0 bytes and
    // leaves the loop.
    const size_t at = raw.size();
    raw.resize(at + kPiece);
    raw.resize(at + socket.read_some(net::buffer(raw.data() + at, kPiece), ec));
  }
  return raw;
}

std::string get(const orvo::testing::TestServer& server, const std::string& path) {
  const std::string& raw = exchange(server, path);
  const size_t end = raw.find("\r\n\r\n");
  Assert(raw.rfind("HTTP/1.1 200 ", 0) == 0 && end != std::string::npos, "%s answered: %s", path,
         raw.substr(0, 300));
  // Skips the four bytes of the blank line and copies the body, which frees the shared buffer for
  // the next request.
  return raw.substr(end + 4);
}

// The device paths of both measure the time since each device's last heartbeat against one
// pinned moment.
void compare(const orvo::testing::TestServer& ref, const orvo::testing::TestServer& fast,
             const std::string& path, int times) {
  // The reference is asked once, however often `fast` is, as its path can be slow.
  const std::string a = get(ref, path);
  for (int i = 0; i < times; ++i) {
    const std::string b = get(fast, path);
    // When one body is a prefix of the other, this is the shorter length. The excerpts start up to
    // 80 bytes earlier for context: a difference at byte 500 shows bytes 420 to 619.
    const size_t at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
    Assert(a == b, "%s: reply %d differs from byte %d:\n  plain: %s\n  fast:  %s", path, i + 1, at,
           a.substr(at > 80 ? at - 80 : 0, 200), b.substr(at > 80 ? at - 80 : 0, 200));
  }
  std::printf("%-58s same bytes (%zu)\n", path.c_str(), a.size());
}

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // `v` must not be empty. The median is the upper middle for an even count, and the percentile is
  // the nearest rank rounded up: of 20 values, the 11th and the 19th; of 10, the 6th and the
  // largest.
  return {v[v.size() / 2], v[std::min(v.size() - 1, (v.size() * 95 + 99) / 100 - 1)]};
}

Figures firstThenRounds(int rounds, const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  const double first = ms(Clock::now() - t0);
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    t0 = Clock::now();
    fn();
    t.push_back(ms(Clock::now() - t0));
  }
  // Without further rounds, the first call stands for all three figures, as `spread` needs at
  // least one value.
  if (t.empty()) return {first, first, first};
  const Spread s = spread(std::move(t));
  return {first, s.median, s.p95};
}

double timed(const orvo::testing::TestServer& server, const std::string& path) {
  const auto t0 = Clock::now();
  const std::string& raw = exchange(server, path);
  // The clock stops before the status check, and `exchange` is used rather than `get` so that
  // copying the body is not timed.
  const double took = ms(Clock::now() - t0);
  Assert(raw.rfind("HTTP/1.1 200 ", 0) == 0, "%s answered: %s", path, raw.substr(0, 300));
  return took;
}

int64_t residentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The number follows the label after blanks, which the conversion skips, and it stops at the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

PeakResident::PeakResident(std::chrono::milliseconds every)
    : before(residentKiB()), peak_(before), sampler_([this, every] {
        while (!done_) {
          // Only this thread writes the peak once it runs, so a separate load and store lose
          // nothing. A spike between two samples goes unseen.
          peak_ = std::max(peak_.load(), residentKiB());
          std::this_thread::sleep_for(every);
        }
      }) {}

int64_t PeakResident::stop() {
  done_ = true;
  // The destructor calls this again after an explicit stop, hence the check. Joining can take up
  // to one sampling interval, and the peak is final afterwards.
  if (sampler_.joinable()) sampler_.join();
  return peak_;
}

Month monthOf(int argc, char** argv, int rounds) {
  auto args = orvo::testing::ParseArgs(argc, argv);
  Month m;
  // Set before the platform's arguments are read, so that the command line can override them.
  m.platform.devices = 10000, m.platform.days = 31, m.platform.intervalMinutes = 720;
  m.platform.block = 20, m.platform.malformed = false, m.platform.faults = true;
  m.networks = std::stoi(take(args, "networks", "10"));
  m.rounds = std::stoi(take(args, "rounds", std::to_string(rounds)));
  orvo::testing::TakePlatformArgs(args, m.platform);
  // Whatever is left was recognized by nobody. The message's arguments are evaluated even when the
  // check holds, so the empty map must not be dereferenced.
  Assert(args.empty(), "unknown argument -%s", args.empty() ? "" : args.begin()->first);
  return m;
}

Filled fillMonth(storage::Pool& pool, const Month& month) {
  fill(pool, month.platform, month.networks);
  Filled f;
  storage::Scan(storage::Query(pool, "SELECT COUNT(*) FROM orvo_devices"), f.devices);
  storage::Scan(storage::Query(pool, "SELECT COUNT(*) FROM orvo_heartbeats"), f.rows);
  storage::Scan(storage::Query(pool, "SELECT COUNT(*) FROM orvo_readings"), f.readings);
  // `fill` has already raised if there were no devices, so there is a largest network to read.
  storage::Scan(storage::Query(pool,
                               "SELECT network,COUNT(*) n FROM orvo_devices GROUP BY network ORDER "
                               "BY n DESC LIMIT 1"),
                f.net, f.largest);
  std::printf("%lld devices, %lld daily rows, %lld reading rows; network %s has %lld devices\n",
              static_cast<long long>(f.devices), static_cast<long long>(f.rows),
              static_cast<long long>(f.readings), f.net.c_str(), static_cast<long long>(f.largest));
  std::fflush(stdout);
  return f;
}

std::string take(std::map<std::string, std::string>& args, const char* name, std::string fallback) {
  auto it = args.find(name);
  if (it == args.end()) return fallback;
  std::string v = it->second;
  // Removing the argument is what lets the caller report the leftovers as unknown.
  args.erase(it);
  return v;
}

}  // namespace orvo::bench
