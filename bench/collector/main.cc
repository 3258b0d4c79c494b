// Heartbeat collection at scale. Fills a fresh database on the private MariaDB with a simulated
// platform of -devices devices (every heartbeat collectable) that reports until the platform
// holds the largest of -sizes heartbeats, printing its progress. Then, for each size from the
// largest down (the newest heartbeats are deleted in between) and from empty orvo_ tables:
//   floor:     the least work collection can do, as bare SQL: one read of the same heartbeat
//              rows (by time, in slices of 50,000) and one multi-row write of the resulting
//              daily rows and device rows, nothing decoded or folded;
//   collector: fetchHeartbeats until a run writes nothing.
// The collector's rows must be the floor's (the same devices and days with the same newest
// time, compared by checksum) and, property by property, what the simulator's heartbeats and
// uploads imply (testing/recompute); a run that differs stops the benchmark.
// Prints, per size, heartbeats per second, the collector's throughput as a share of the
// floor's, the time per heartbeat (the linearity table, with the largest size's time over the
// smallest's) and the collector's peak resident memory (above what the benchmark holds). Beside the
// wall times it prints the CPU seconds of each side: this process, and the server threads of this
// run's connections (from /proc, so a busy machine shows as waiting rather than as work).
//
//   bench_collector [-devices 10000] [-sizes 250000,500000,1000000] [-interval 240] [-seed 1]

#include <gtest/gtest-spi.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "collection/a2_collector.h"
#include "core/failure.h"
#include "core/localtime.h"
#include "storage/schema.h"
#include "storage/store.h"
#include "testing/db/test_database.h"
#include "testing/platform/platform.h"
#include "testing/recompute/a2_rows.h"

namespace {

using namespace orvo;
using storage::Pool;
using storage::Record;
namespace sql = collection::a2_sql;

constexpr int64_t kDayMs = 86400 * 1000;

// The floor of one catch-up from empty tables; returns the daily rows written.
int64_t floorRun(Pool& db, const std::string& props) {
  constexpr int64_t kSlice = 50000;
  std::map<std::pair<int64_t, std::string>, int64_t> days;            // (device, date) to time
  std::unordered_map<int64_t, std::pair<int64_t, std::string>> devs;  // skavid to (no, network)
  for (int64_t after = -1;;) {
    int64_t count = 0, last = 0;
    storage::Scan(storage::Query(db, sql::kPageEnd, after, kSlice), count, last);
    if (count == 0) break;
    storage::FetchRow(storage::Query(db, sql::kHeartbeatPage, after, last), [&](Record& r) {
      auto& dev =
          devs.try_emplace(r.Int("skavid"), devs.size() + 1, r.Str("network")).first->second;
      const int64_t created = r.Int("updated");
      days[{dev.first, DayText(created)}] = created;
      return true;
    });
    if (count < kSlice) break;
    after = last;
  }
  std::vector<std::pair<int64_t, const std::pair<int64_t, std::string>*>> deviceRows;
  for (const auto& [skavid, dev] : devs) deviceRows.emplace_back(skavid, &dev);
  std::vector<std::pair<const std::pair<int64_t, std::string>*, int64_t>> dayRows;
  for (const auto& [key, updated] : days) dayRows.emplace_back(&key, updated);
  storage::Tx tx = storage::Begin(db);
  storage::ExecRows(
      tx, "INSERT INTO orvo_devices (id,network,skavid,usersn,type,gen,parent,updated,category)", 9,
      deviceRows.size(), [&](size_t i, std::vector<storage::Value>& a) {
        const auto& [skavid, dev] = deviceRows[i];
        a.insert(a.end(), {dev->first, dev->second, std::to_string(skavid), "SN", "camera", 2, 0, 0,
                           "camera"});
      });
  storage::ExecRows(tx, "REPLACE INTO orvo_heartbeats (device_id,props,date,updated)", 4,
                    dayRows.size(), [&](size_t i, std::vector<storage::Value>& a) {
                      a.insert(a.end(), {dayRows[i].first->first, props, dayRows[i].first->second,
                                         dayRows[i].second});
                    });
  tx.Commit();
  return static_cast<int64_t>(dayRows.size());
}

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// A field of /proc/self/status in MiB ("VmHWM", "VmRSS").
double statusMiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024;
    }
  }
  return 0;
}

// Resident memory of the process above what it held at the last `reset` (which first returns
// freed memory to the system and starts a new peak), at its peak, in MiB: the benchmark keeps
// the simulated heartbeats for checking, and that is not the collector's.
double peakMiB(bool reset = false) {
  static double base = 0;
  if (reset) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    base = statusMiB("VmRSS");
  }
  return statusMiB("VmHWM") - base;
}

// CPU seconds of this process.
double ownCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the server's threads, by thread id, from /proc (empty when the server is not
// on this machine or not readable): of every thread, or of those serving this database's
// connections.
std::map<int64_t, double> serverThreadCpu(Pool& db, bool all) {
  std::map<int64_t, double> out;
  std::string pidFile;
  storage::Scan(storage::Query(db, "SELECT @@pid_file"), pidFile);
  if (!pidFile.starts_with("/")) {
    std::string dir;
    storage::Scan(storage::Query(db, "SELECT @@datadir"), dir);
    pidFile = dir + "/" + pidFile;
  }
  std::string pid;
  if (!(std::ifstream(pidFile) >> pid)) return out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<std::string> tids;
  if (all) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task")) {
      tids.push_back(task.path().filename());
    }
  } else {
    for (const Record& r : storage::FetchRows(storage::Query(
             db, "SELECT TID FROM information_schema.PROCESSLIST WHERE DB=DATABASE()"))) {
      tids.push_back(r.Str("TID"));
    }
  }
  for (const std::string& tid : tids) {
    std::ifstream stat("/proc/" + pid + "/task/" + tid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // Fields after the command name (which ends with the last ')'): utime and stime are the
    // 12th and 13th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    out[std::stoll(tid)] = ticks / tick;
  }
  return out;
}

// CPU seconds of both sides while `f` runs: (this process, the server threads of this
// database's connections, also those opened meanwhile on threads the server kept from earlier
// connections).
template <class F>
std::pair<double, double> cpuOf(Pool& db, F&& f) {
  const std::map<int64_t, double> before = serverThreadCpu(db, true);
  const double own = ownCpu();
  f();
  const double ownUsed = ownCpu() - own;
  double server = 0;
  for (const auto& [tid, cpu] : serverThreadCpu(db, false)) {
    auto it = before.find(tid);
    server += cpu - (it == before.end() ? 0 : it->second);
  }
  return {ownUsed, server};
}

// Waits (at most five minutes each) until the server has purged the rows deleted before and
// written out the pages the filling and deleting left dirty, so that its background work does
// not slow the floor or the collector, whichever runs first. The server flushes at its full pace
// meanwhile (its dirty-page limit set to 0, then put back).
void awaitQuietServer(Pool& db) {
  auto status = [&](const char* name) {
    std::string key;
    int64_t value = 0;
    storage::Scan(storage::Query(db, std::string("SHOW GLOBAL STATUS LIKE '") + name + "'"), key,
                  value);
    return value;
  };
  auto await = [&](const char* what, const std::function<int64_t()>& left) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t n = left(); n > 0; n = left()) {
      if (seconds(start) > 300) {
        std::printf("the server still has %lld %s; going on\n", static_cast<long long>(n), what);
        return;
      }
      std::printf("waiting for the server: %lld %s\n", static_cast<long long>(n), what);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  };
  await("undo records to purge", [&] { return status("Innodb_history_list_length"); });
  double limit = 0;
  storage::Scan(storage::Query(db, "SELECT @@innodb_max_dirty_pages_pct"), limit);
  storage::Exec(db, "SET GLOBAL innodb_max_dirty_pages_pct=0");
  await("dirty pages over 1,000 to write", [&] {
    return std::max<int64_t>(0, status("Innodb_buffer_pool_pages_dirty") - 1000);
  });
  storage::Exec(db, "SET GLOBAL innodb_max_dirty_pages_pct=" + std::to_string(limit));
}

int64_t count(Pool& db, const char* table) {
  int64_t n = 0;
  storage::Scan(storage::Query(db, std::string("SELECT COUNT(*) FROM ") + table), n);
  return n;
}

// What the floor and the collector must agree on: the daily rows (device network and
// identifier, date, newest time) and the devices (network, identifier), as counts and sums of
// checksums, so that a collector that loses, doubles or misfiles rows differs from the floor.
std::string rowsChecksum(Pool& db) {
  std::string days, devices;
  storage::Scan(storage::Query(db,
                               "SELECT CONCAT(COUNT(*),'/',IFNULL(SUM(CRC32(CONCAT_WS(',',"
                               "d.network,d.skavid,h.date,h.updated))),0)) FROM orvo_heartbeats h "
                               "JOIN orvo_devices d ON d.id=h.device_id"),
                days);
  storage::Scan(storage::Query(db,
                               "SELECT CONCAT(COUNT(*),'/',IFNULL(SUM(CRC32(CONCAT_WS(',',"
                               "network,skavid))),0)) FROM orvo_devices"),
                devices);
  return "day rows " + days + ", devices " + devices;
}

// Checks every stored row and device against what the platform's heartbeats up to `lastMs`
// and its uploads imply; raises with the first differences.
void expectCollected(Pool& db, const orvo::testing::Platform& platform,
                     const std::vector<orvo::testing::SimHeartbeat>& beats,
                     const std::vector<orvo::testing::SimUpload>& uploads, int64_t lastMs) {
  const auto end = std::upper_bound(
      beats.begin(), beats.end(), lastMs,
      [](int64_t t, const orvo::testing::SimHeartbeat& h) { return t < h.created; });
  const std::vector<orvo::testing::SimHeartbeat> kept(beats.begin(), end);
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    orvo::testing::ExpectA2Collected(db, platform, kept, {lastMs + 1}, uploads);
  }
  if (failures.size() == 0) return;
  std::string first;
  for (int i = 0; i < std::min(failures.size(), 3); ++i) {
    first += "\n" + std::string(failures.GetTestPartResult(i).message());
  }
  Raisef("the collector's rows differ from the heartbeats' in %d places:%s", failures.size(),
         first);
}

int run(int argc, char** argv) {
  auto args = orvo::testing::ParseArgs(argc, argv);
  std::vector<int64_t> sizes = {250000, 500000, 1000000};
  if (auto it = args.find("sizes"); it != args.end()) {
    sizes.clear();
    std::stringstream list(it->second);
    for (std::string s; std::getline(list, s, ',');) sizes.push_back(std::stoll(s));
    args.erase(it);
  }
  std::sort(sizes.rbegin(), sizes.rend());
  orvo::testing::PlatformOptions opts;
  opts.devices = 10000;
  opts.days = 1;
  opts.intervalMinutes = 240;
  opts.malformed = false;
  opts.endMs = (NowMs() / kDayMs - 400) * kDayMs;
  orvo::testing::TakePlatformArgs(args, opts);
  Assert(args.empty(), "unknown option -%s", args.empty() ? "" : args.begin()->first);

  orvo::testing::TestDatabase database;
  Pool& db = *database.pool();
  db.SetLimits(storage::ServiceLimits());  // as the service runs its pools
  const auto fillStart = std::chrono::steady_clock::now();
  orvo::testing::Platform platform(opts);
  std::vector<orvo::testing::SimHeartbeat> beats = platform.heartbeats();  // oldest first
  std::vector<orvo::testing::SimUpload> uploads = platform.uploads();
  {
    platform.Write(db);
    for (int64_t to = platform.endMs() + kDayMs; static_cast<int64_t>(beats.size()) < sizes.front();
         to += kDayMs) {
      orvo::testing::SimActivity day = platform.Advance(to);
      platform.WriteActivity(db, day);
      beats.insert(beats.end(), day.heartbeats.begin(), day.heartbeats.end());
      uploads.insert(uploads.end(), day.uploads.begin(), day.uploads.end());
      const int64_t written = static_cast<int64_t>(beats.size());
      std::printf("filling: %lld of %lld heartbeats (%.0f s)\n", static_cast<long long>(written),
                  static_cast<long long>(sizes.front()), seconds(fillStart));
      std::fflush(stdout);
    }
  }
  std::printf("platform: %d devices, seed %llu, filled in %.0f s\n", opts.devices,
              static_cast<unsigned long long>(opts.seed), seconds(fillStart));

  const std::string props = nlohmann::ordered_json(model::a2Heartbeats{}).dump();
  struct Line {
    int64_t heartbeats = 0, rows = 0;
    double floor = 0, collector = 0, peak = 0;
    std::pair<double, double> floorCpu, collectorCpu;  // this process, server
  };
  std::vector<Line> lines;
  for (int64_t size : sizes) {
    // Keep the oldest `size` heartbeats (and every one sharing the last one's time).
    int64_t last = 0;
    storage::Scan(
        storage::Query(db, "SELECT created FROM heartbeat ORDER BY created LIMIT 1 OFFSET ?",
                       size - 1),
        last);
    storage::Exec(db, "DELETE FROM heartbeat WHERE created>?", last);
    storage::Exec(db, "DELETE FROM recvlog WHERE received>?", last);
    awaitQuietServer(db);
    Line line;
    line.heartbeats = count(db, "heartbeat");
    std::string floorSum;
    for (bool floor : {true, false}) {
      for (const char* t : {"orvo_heartbeats", "orvo_devices"}) {
        storage::Exec(db, std::string("TRUNCATE TABLE ") + t);
      }
      peakMiB(true);
      const auto start = std::chrono::steady_clock::now();
      if (floor) {
        line.floorCpu = cpuOf(db, [&] { line.rows = floorRun(db, props); });
        line.floor = seconds(start);
        floorSum = rowsChecksum(db);
      } else {
        line.collectorCpu = cpuOf(db, [&] {
          while (collection::fetchHeartbeats(db) > 0) {
          }
        });
        line.collector = seconds(start);
        line.peak = peakMiB();
        const std::string sum = rowsChecksum(db);
        Assert(sum == floorSum, "the collector wrote %s, the floor %s", sum, floorSum);
        expectCollected(db, platform, beats, uploads, last);
      }
    }
    std::printf(
        "%lld heartbeats, %lld daily rows: floor %.1f s (CPU: here %.1f s, server %.1f s), "
        "collector %.1f s (CPU: here %.1f s, server %.1f s)\n",
        static_cast<long long>(line.heartbeats), static_cast<long long>(line.rows), line.floor,
        line.floorCpu.first, line.floorCpu.second, line.collector, line.collectorCpu.first,
        line.collectorCpu.second);
    std::fflush(stdout);
    lines.push_back(line);
  }

  std::printf("\n%12s %12s %12s %14s %14s %12s\n", "heartbeats", "floor s", "collector s",
              "heartbeats/s", "us/heartbeat", "vs floor");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::printf("%12lld %12.1f %12.1f %14.0f %14.1f %12.2f\n",
                static_cast<long long>(it->heartbeats), it->floor, it->collector,
                it->heartbeats / it->collector, it->collector / it->heartbeats * 1e6,
                it->floor / it->collector);
  }
  const Line& big = lines.front();
  const Line& small = lines.back();
  std::printf("time per heartbeat, largest over smallest: %.2f\n",
              (big.collector / big.heartbeats) / (small.collector / small.heartbeats));
  std::printf("collector throughput as a share of the floor's at %lld: %.2f\n",
              static_cast<long long>(big.heartbeats), big.floor / big.collector);
  std::printf("collector peak resident memory at %lld heartbeats: %.1f MiB\n",
              static_cast<long long>(big.heartbeats), big.peak);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_collector: %s\n", e.what());
    return 1;
  }
}
