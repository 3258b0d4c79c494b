// Heartbeat collection speed. Fills a fresh database on the private MariaDB with a simulated
// platform (every heartbeat collectable), then times, in this process and on the same data:
//   reference: the bare SQL work of collection runs (the same upload-count and page SELECTs,
//              one device upsert per heartbeat, one stored-row read and one row write per
//              device and day of each page) without decoding or folding anything;
//   collector: fetchHeartbeats until a run writes nothing.
// Each is timed twice, alternately, from empty orvo_ tables; the better time counts. Prints
// heartbeats per second, the collector's time as a multiple of the reference's, and peak
// memory.
//
//   bench_collector [-devices 1100] [-days 4] [-seed 1] [-interval 60]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <unordered_map>

#include "collection/a2_collector.h"
#include "core/failure.h"
#include "core/localtime.h"
#include "storage/store.h"
#include "testing/db/test_database.h"
#include "testing/platform/platform.h"

namespace {

using namespace orvo;
using storage::Pool;
using storage::Record;

// One run of the reference: the statements of a collection run with trivial values.
int64_t referenceRun(Pool& db, const std::string& props) {
  int64_t watermark = 0, total = 0;
  storage::Scan(storage::Query(db, "SELECT IFNULL(MAX(updated),0) FROM orvo_heartbeats"),
                watermark);
  storage::FetchRows(storage::Query(db, collection::a2_sql::kUploadCounts,
                                    watermark < 1 ? 0 : LocalMidnight(watermark / 1000) * 1000));
  std::unordered_map<int64_t, storage::device> devices;
  for (int64_t after = watermark - 1;;) {
    int64_t count = 0, last = 0;
    storage::Scan(
        storage::Query(db, collection::a2_sql::kPageEnd, after, collection::a2_sql::kPageSize),
        count, last);
    if (count == 0) break;
    std::vector<Record> rows =
        storage::FetchRows(storage::Query(db, collection::a2_sql::kHeartbeatPage, after, last));
    std::map<std::pair<int64_t, std::string>, size_t> index;
    std::vector<Record> out;
    for (const Record& r : rows) {
      const int64_t skavid = r.Int("skavid"), updated = r.Int("updated");
      storage::device& d = devices[skavid];
      d.SkavID = skavid;
      d.Network = r.Str("network");
      d.Type = "camera";
      d.Category = "camera";
      d.Gen = 2;
      d.UserSN = r.Str("usersn");
      d.Updated = storage::TimeMs(std::chrono::milliseconds(updated));
      storage::Load(d, db);
      const std::string date = DayText(updated);
      auto [at, fresh] = index.try_emplace({d.ID, date}, out.size());
      if (fresh) {
        storage::Query(db, "SELECT props FROM orvo_heartbeats WHERE device_id=? AND date=?", d.ID,
                       date);
        out.push_back(
            Record{{"device_id", std::to_string(d.ID)}, {"props", props}, {"date", date}});
      }
      out[at->second]["updated"] = std::to_string(updated);
    }
    total += storage::ReplaceRows(db, "orvo_heartbeats", out);
    if (count < collection::a2_sql::kPageSize) break;
    after = last;
  }
  return total;
}

// Wall time and this process's CPU time of `f`, in seconds.
struct Took {
  double wall = 1e300, cpu = 0;
};

template <class F>
Took measure(F&& f) {
  auto cpu = [] { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu() - c0};
}

// Peak resident memory of the process in MB; `reset` starts a new peak from here on.
double peakMB(bool reset = false) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

int run(int argc, char** argv) {
  auto args = testing::ParseArgs(argc, argv);
  testing::PlatformOptions opts;
  opts.devices = 1100;
  opts.days = 4;
  opts.malformed = false;
  testing::TakePlatformArgs(args, opts);
  Assert(args.empty(), "unknown option -%s", args.empty() ? "" : args.begin()->first);

  testing::TestDatabase database;
  Pool& db = *database.pool();
  size_t heartbeats = 0;
  const Took fill = measure([&] {
    testing::Platform platform(opts);
    platform.Write(db);
    heartbeats = platform.heartbeats().size();
  });
  std::printf("platform: %d devices, %zu heartbeats over %d days (seed %llu), filled in %.1f s\n",
              opts.devices, heartbeats, opts.days, static_cast<unsigned long long>(opts.seed),
              fill.wall);
  // Both runs find the platform's pages in the server's memory.
  storage::Query(db,
                 "SELECT COUNT(*),SUM(LENGTH(h.props)) FROM heartbeat h JOIN device d "
                 "ON h.device_id=d.id");

  // The machine may be busy with other work: the better of two rounds counts.
  const std::string props = nlohmann::ordered_json(collection::a2Heartbeats{}).dump();
  const double fillPeak = peakMB();
  const double start = peakMB(true);
  Took ref, collect;
  int64_t refRows = 0, rows = 0;
  for (int round = 0; round < 2; ++round) {
    for (bool reference : {true, false}) {
      for (const char* t : {"orvo_heartbeats", "orvo_devices"}) {
        storage::Exec(db, std::string("TRUNCATE TABLE ") + t);
      }
      int64_t affected = 0;
      const Took took = measure([&] {
        for (int64_t n;
             (n = reference ? referenceRun(db, props) : collection::fetchHeartbeats(db)) > 0;) {
          affected += n;
        }
      });
      Took& best = reference ? ref : collect;
      if (took.wall < best.wall) best = took;
      (reference ? refRows : rows) = affected;
    }
  }
  const double during = peakMB();

  std::printf("reference (bare SQL): %7.2f s (CPU here %5.2f s), %lld rows affected\n", ref.wall,
              ref.cpu, static_cast<long long>(refRows));
  std::printf(
      "collector:            %7.2f s (CPU here %5.2f s), %lld rows affected, %.0f heartbeats/s\n",
      collect.wall, collect.cpu, static_cast<long long>(rows), heartbeats / collect.wall);
  std::printf("collector / reference: %.2f\n", collect.wall / ref.wall);
  std::printf(
      "peak memory: %.1f MB while filling; %.1f MB in the timed runs (%.1f MB at their "
      "start)\n",
      fillPeak, during, start);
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
