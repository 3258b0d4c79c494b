// The year benchmark (bench_dashboard -year): central databases holding a year of daily rows,
// each figure against its floor. See main.cc for the options.

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/dashboard/kit.h"
#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"
#include "replication/endpoints.h"
#include "replication/tables.h"
#include "replication/tasks.h"
#include "status/ignore.h"
#include "storage/schema.h"
#include "testing/endpoint/endpoint_server.h"

namespace orvo::bench {

namespace {

constexpr int64_t kDayMs = 86400000;
// The gateway under which the reporter of a collecting instance would push this database's rows,
// and the remote the fetcher pulls from; both have nothing new to move.
constexpr const char* kCentral = "bench-central";
constexpr const char* kSite = "bench-site";

int64_t one(storage::Pool& db, const std::string& sql) {
  int64_t n = 0;
  storage::Scan(storage::Query(db, sql), n);
  return n;
}

// The days before the collected ones, `days` in all, as copies of the collected day `pattern`
// (its rows moved back a day at a time, time stamps with them), written by the database server
// ten days per statement; then a year of network history per network. Finally every row is
// recorded as pushed to kCentral, as a reporter that has pushed since the first day finds it.
void addHistory(storage::Pool& db, int days) {
  const auto t0 = Clock::now();
  std::vector<std::string> dates;
  for (const auto& r :
       storage::Query(db, "SELECT DISTINCT date FROM orvo_heartbeats ORDER BY date").rows) {
    dates.push_back(*r[0]);
  }
  Assert(!dates.empty(), "no collected rows to copy");
  // The oldest collected day is partial (the simulation starts within it): copy the next one.
  const std::string pattern = dates.size() > 1 ? dates[1] : dates[0];
  const int before = static_cast<int>(dates.size() > 1);  // days of the pattern after the oldest
  const int missing = days - static_cast<int>(dates.size());
  // Read from a copy: a statement that reads the table it writes goes through a temporary one.
  storage::Exec(db, "DROP TABLE IF EXISTS bench_pattern");
  storage::Exec(db, "CREATE TABLE bench_pattern AS SELECT * FROM orvo_heartbeats WHERE date=?",
                pattern);
  for (int done = 0; done < missing;) {
    const int n = std::min(10, missing - done);
    // Day `pattern` - (before + done + seq) for seq in 1..n.
    storage::Exec(db,
                  Sprintf("INSERT INTO orvo_heartbeats (gateway,device_id,props,date,updated) "
                          "SELECT h.gateway,h.device_id,h.props,DATE_FORMAT(STR_TO_DATE(h.date,"
                          "'%%Y%%m%%d')-INTERVAL (s.seq+?) DAY,'%%Y%%m%%d'),h.updated-(s.seq+?)*? "
                          "FROM bench_pattern h JOIN seq_1_to_%d s",
                          n),
                  before + done, before + done, kDayMs);
    done += n;
    std::printf("history: %d of %d older days written (%.0f s)\n", done, missing,
                ms(Clock::now() - t0) / 1000);
    flush();
  }
  storage::Exec(db, "DROP TABLE bench_pattern");
  storage::Exec(db,
                Sprintf("INSERT IGNORE INTO orvo_net_hist (net,date,prop,val) SELECT n.name,"
                        "DATE_FORMAT(CURDATE()-INTERVAL s.seq DAY,'%%Y%%m%%d'),p.prop,"
                        "CAST(MOD(s.seq*7+LENGTH(n.name),23) AS CHAR) FROM orvo_networks n JOIN "
                        "seq_1_to_%d s JOIN (SELECT 'LOST_STATION' prop UNION ALL SELECT "
                        "'LOST_CAMERA') p",
                        days));
  replication::PushRecord record(db, kCentral);  // makes its table
  storage::Exec(db,
                "INSERT INTO orvo_pushed (gateway,device_id,date,updated) SELECT ?,device_id,date,"
                "updated FROM orvo_heartbeats",
                kCentral);
  storage::Exec(db,
                "INSERT INTO orvo_pushed (gateway,device_id,date,updated) SELECT ?,0,'',"
                "MIN(updated) FROM orvo_heartbeats",
                kCentral);
  std::printf(
      "history: %lld daily rows, %lld network history rows, recorded as pushed, in %.0f s\n",
      static_cast<long long>(one(db, "SELECT COUNT(*) FROM orvo_heartbeats")),
      static_cast<long long>(one(db, "SELECT COUNT(*) FROM orvo_net_hist")),
      ms(Clock::now() - t0) / 1000);
  flush();
}

// The CPU time of the database server so far, in ms (its process, from /proc).
double serverCpuMs() {
  const char* dir = std::getenv("ORVO_DB_DIR");
  const char* port = std::getenv("ORVO_DB_PORT");
  const std::string pidFile =
      dir ? std::string(dir) + "/mysqld.pid"
          : Sprintf("/tmp/orvo-mariadb-%s/mysqld.pid", port ? port : "33306");
  std::string pid;
  std::ifstream(pidFile) >> pid;
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  Assert(!text.empty(), "cannot read the database server's CPU time (%s)", pidFile);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
    if (i == 15) break;
  }
  return ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

// The database server's CPU time and the wall time of one `pass`, each the mean of `times`.
struct Cost {
  double cpu = 0, wall = 0;
};
Cost cost(int times, const std::function<void()>& pass) {
  const double c0 = serverCpuMs();
  const auto t0 = Clock::now();
  for (int i = 0; i < times; ++i) pass();
  return {(serverCpuMs() - c0) / times, ms(Clock::now() - t0) / times};
}

// One reply against its floor, for the table.
struct Figure {
  std::string name, path;
  Spread reply;
  double floor = 0;
  // One HTTP exchange of the reply's bytes on loopback, answered from memory by a server of the
  // same HTTP stack: a cost that every reply pays and that the database floor leaves out.
  double exchange = 0;
  size_t bytes = 0;
};

struct SizeFigures {
  int devices = 0, days = 0;
  std::vector<Figure> figures;
  double startup = 0, idleCpu = 0, residentMiB = 0, exportGrowthMiB = 0;
};

// The idle cost of the background work of a central instance on `db`, and of the reporter of a
// collecting instance holding the same rows, every one pushed: the database server's CPU per
// minute at the passes' own pace (reporter and fetcher cycles every minute, the reporter's sweep
// over every row once a day, the hourly passes once an hour). Returns the sum in ms per minute.
double idleWork(storage::DB db) {
  orvo::testing::TestDatabase centralDB, siteDB;
  // The remote that took every row: it answers the newest time stamp pushed.
  storage::Exec(*centralDB.pool(),
                "INSERT INTO orvo_heartbeats (gateway,device_id,props,date,updated) VALUES "
                "(?,1,'{}','20000101',?)",
                kCentral, one(*db, "SELECT MAX(updated) FROM orvo_heartbeats"));
  orvo::testing::EndpointServer central, site;
  replication::RegisterReplication(central.router(), benchGuard().Action(), centralDB.pool());
  replication::RegisterReplication(site.router(), benchGuard().Action(), siteDB.pool());
  replication::Reporter reporter(kCentral, central.url(), db);
  replication::Fetcher fetcher(kSite, site.url(), db);
  const std::string today = DayText(NowMs());
  struct Pass {
    const char* name;
    double perMinute;
    std::function<void()> run;
  };
  const std::vector<Pass> passes = {
      // The first cycle of a reporter with a record sweeps every row (the record of the pushed
      // rows holds the remote's floor), as it does once a day.
      {"reporter, whole sweep", 1.0 / 1440, [&] { reporter.heartbeatCycle(); }},
      {"reporter heartbeats", 1, [&] { reporter.heartbeatCycle(); }},
      {"reporter networks", 1, [&] { reporter.networkCycle(); }},
      {"reporter parameters", 1, [&] { reporter.paramCycle(); }},
      {"fetcher heartbeats", 1, [&] { fetcher.heartbeatCycle(); }},
      {"fetcher networks", 1, [&] { fetcher.networkCycle(); }},
      {"fetcher parameters", 1, [&] { fetcher.paramCycle(); }},
      {"network history", 1.0 / 60,
       [&] {
         dashboard::fillNetworkHistory(*db, *db, today, 30);
         dashboard::recordNetworkHistory(*db, *db, today);
       }},
      {"retention", 1.0 / 60, [&] { storage::removeObsoleteHeartbeats(*db); }},
      {"ignore expiry", 1.0 / 60, [&] { status::dropEndedIgnores(*db, NowMs()); }},
  };
  const Cost quiet = cost(1, [] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
  const double quietPerMs = quiet.cpu / quiet.wall;
  std::printf("idle background work (database server CPU, less its own %.2f ms/s when quiet)\n",
              quietPerMs * 1000);
  double total = 0;
  for (const Pass& p : passes) {
    const Cost c = cost(p.perMinute < 1.0 / 60 ? 1 : 3, p.run);
    const double cpu = std::max(0.0, c.cpu - quietPerMs * c.wall);
    total += cpu * p.perMinute;
    std::printf("  %-22s %8.1f ms CPU %8.1f ms wall per pass, %7.1f ms CPU per minute\n", p.name,
                cpu, c.wall, cpu * p.perMinute);
  }
  std::printf("  in all: %.0f ms of database CPU per minute\n", total);
  flush();
  return total;
}

// The reply to `path` on `fast` (rounds times) against `floor`, the statements that read the rows
// the reply is made from, each once (rounds times).
Figure measure(const orvo::testing::TestServer& fast, storage::Pool& db, const std::string& name,
               const std::string& path,
               const std::vector<std::pair<std::string, std::vector<storage::Value>>>& floor,
               int rounds) {
  Figure f;
  f.name = name;
  f.path = path;
  f.bytes = get(fast, path).size();
  std::vector<double> replies, floors;
  for (int i = 0; i < rounds; ++i) {
    replies.push_back(timed(fast, path));
    const auto t0 = Clock::now();
    for (const auto& [sql, args] : floor) storage::Query(db, sql, args);
    floors.push_back(ms(Clock::now() - t0));
  }
  f.reply = spread(replies);
  f.floor = spread(floors).median;
  std::printf("%-22s median %8.2f ms  p95 %8.2f ms  floor %8.2f ms  %5.2fx  %zu bytes\n",
              name.c_str(), f.reply.median, f.reply.p95, f.floor, f.reply.median / f.floor,
              f.bytes);
  flush();
  return f;
}

// Sets `f.exchange`: the median of `rounds` exchanges of the bytes `fast` answers to `f.path`,
// answered from memory by a server of the same HTTP stack.
void measureExchange(const orvo::testing::TestServer& fast, Figure& f, int rounds) {
  const std::string body = get(fast, f.path);
  const orvo::testing::TestServer echo([&body](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(body);
  });
  std::vector<double> exchanges;
  for (int i = 0; i < rounds; ++i) exchanges.push_back(timed(echo, f.path));
  f.exchange = spread(exchanges).median;
  std::printf("%-22s one HTTP exchange of its bytes %6.2f ms, the reply %5.2fx of both floors\n",
              f.name.c_str(), f.exchange, f.reply.median / (f.floor + f.exchange));
}

// The peak growth of this process's resident memory while `fast` answers `path`, in MiB. Asked
// after `path` was measured: the client's buffer already holds a reply of its size.
double growth(const orvo::testing::TestServer& fast, const std::string& path) {
  malloc_trim(0);
  PeakResident resident(std::chrono::milliseconds(5));
  exchange(fast, path);
  return (resident.stop() - resident.before) / 1024.0;
}

SizeFigures runSize(const std::string& keep, int devices, int days, int collected, int rounds,
                    bool plain, bool replies, bool idle, const std::string& only) {
  SizeFigures out;
  out.devices = devices;
  out.days = days;
  const int networks = std::max(1, devices / 1000);
  std::printf("\n== %d devices x %d days, %d networks ==\n", devices, days, networks);
  flush();
  const Data data = kept(Sprintf("%s_%d_%d", keep, devices, days), [&](storage::Pool& pool) {
    orvo::testing::PlatformOptions opts;
    opts.devices = devices;
    opts.days = collected;
    opts.intervalMinutes = 720;
    opts.malformed = false;
    fill(pool, opts, networks);
    addHistory(pool, days);
  });
  storage::Pool& db = *data.pool;
  const int64_t rows = one(db, "SELECT COUNT(*) FROM orvo_heartbeats");
  std::printf("%lld devices, %lld daily rows\n",
              static_cast<long long>(one(db, "SELECT COUNT(*) FROM orvo_devices")),
              static_cast<long long>(rows));

  // Today's pass of the network history, as a running central instance has made it: the network
  // charts are kept under the stamps it leaves.
  const auto passed = Clock::now();
  dashboard::recordNetworkHistory(db, db, DayText(NowMs()));
  std::printf("network history: today's pass in %.1f s\n", ms(Clock::now() - passed) / 1000);

  malloc_trim(0);
  const int64_t base = residentKiB();
  const auto t0 = Clock::now();
  auto fast = serve(data.pool, {});
  get(*fast, "/api/networks");
  out.startup = ms(Clock::now() - t0) / 1000;
  std::printf("start-up to the first overview (fresh device cache): %.2f s\n", out.startup);

  const std::string net = "nnr.6101", today = DayText(NowMs());
  const std::string first = DayText(NowMs() - 399 * kDayMs), yesterday = DayText(NowMs() - kDayMs);
  const int64_t camera = one(db,
                             "SELECT MIN(id) FROM orvo_devices WHERE network='nnr.6101' AND "
                             "category='camera'");
  const std::string id = std::to_string(camera);
  const std::string topology =
      "/api/topology?network=" + net + "&filter=station,camera,normal,lost,power,other";
  const std::string effort = "/api/network/effort/" + net + ".csv?from=" + first + "&to=" + today;
  using Floor = std::vector<std::pair<std::string, std::vector<storage::Value>>>;
  // The device rows that `where` selects, then their daily rows from `from` to `to` by key, as
  // the service reads them.
  auto rowsOf = [&](const std::string& where, std::vector<storage::Value> args,
                    const std::string& from, const std::string& to) {
    const std::string devices =
        "SELECT id,network,skavid,usersn,gen,type,category,parent,updated FROM orvo_devices" +
        where;
    std::vector<storage::Value> ids;
    for (const auto& r : storage::Query(db, devices, args).rows)
      ids.emplace_back(std::stoll(*r[0]));
    std::string marks;
    for (size_t i = 0; i < ids.size(); ++i) marks += i ? ",?" : "?";
    ids.emplace_back(from);
    ids.emplace_back(to);
    return Floor{{devices, args},
                 {"SELECT device_id,date,updated,props FROM orvo_heartbeats WHERE device_id IN (" +
                      marks + ") AND date>=? AND date<=?",
                  ids}};
  };
  auto with = [](Floor floor, std::string sql, std::vector<storage::Value> args) {
    floor.emplace(floor.begin(), std::move(sql), std::move(args));
    return floor;
  };
  // The device row a device reply reads first, by key.
  const std::pair<std::string, std::vector<storage::Value>> deviceRow = {
      "SELECT id,network,skavid,usersn,gen,type,category,parent,updated FROM orvo_devices WHERE "
      "id=?",
      {camera}};
  const Floor netRecent = with(rowsOf(" WHERE network=?", {net}, yesterday, today),
                               "SELECT * FROM orvo_networks WHERE name=?", {net});
  struct Case {
    const char* name;
    std::string path;
    Floor floor;
  };
  const std::vector<Case> cases = {
      {"overview", "/api/networks",
       with(rowsOf("", {}, yesterday, today), "SELECT * FROM orvo_networks", {})},
      {"network info", "/api/network/info/" + net, netRecent},
      {"topology", topology, netRecent},
      {"device info", "/api/device/info/" + id, rowsOf(" WHERE id=?", {camera}, yesterday, today)},
      {"device trend",
       "/api/device/trend/" + id + "?chart=power",
       {deviceRow,
        {"SELECT props,date FROM orvo_heartbeats WHERE device_id=? ORDER BY date", {camera}}}},
      {"network history",
       "/api/network/trend?net=" + net + "&chart=lost",
       {{"SELECT prop,val,date FROM orvo_net_hist WHERE net=? ORDER BY date", {net}}}},
      // The calendar's first day shows the shots since the device's last row before it.
      {"calendar 400 days",
       "/api/device/calendar/" + id + "?days=400",
       {deviceRow,
        {"SELECT props FROM orvo_heartbeats WHERE device_id=? AND date<? ORDER BY date DESC "
         "LIMIT 1",
         {camera, first}},
        {"SELECT date,updated,props FROM orvo_heartbeats WHERE device_id=? AND date>=?",
         {camera, first}}}},
      {"effort CSV 400 days", effort, rowsOf(" WHERE network=?", {net}, first, today)},
      {"device CSV", "/api/network/export/" + net + ".csv", netRecent},
  };

  if (plain && replies) {
    const auto now = status::Clock::now();
    auto pinnedRef = serve(data.pool, loader(orvo::testing::visitDevicesEach, now));
    auto pinnedFast = serve(data.pool, {}, now);
    for (const Case& c : cases) compare(*pinnedRef, *pinnedFast, c.path, 2);
  }
  if (replies) {
    for (const Case& c : cases) {
      if (std::string_view(c.name).find(only) == std::string_view::npos) continue;
      out.figures.push_back(measure(*fast, db, c.name, c.path, c.floor, rounds));
    }
    out.exportGrowthMiB = growth(*fast, effort);
    std::printf("effort CSV: resident memory grew by %.1f MiB while it was sent\n",
                out.exportGrowthMiB);
  }
  malloc_trim(0);
  out.residentMiB = residentKiB() / 1024.0;
  std::printf("resident memory: %.1f MiB (%.1f MiB before the service started)\n", out.residentMiB,
              base / 1024.0);
  // After the resident memory: the servers answering from memory keep their buffers.
  for (Figure& f : out.figures) measureExchange(*fast, f, rounds);
  flush();
  if (idle) out.idleCpu = idleWork(data.pool);
  return out;
}

}  // namespace

void runYear(std::map<std::string, std::string>& args) {
  auto take = [&](const char* name, std::string fallback) {
    return bench::take(args, name, std::move(fallback));
  };
  const std::string sizes = take("year", "");
  const std::string keep = take("keep", "year");
  const int collected = std::stoi(take("collected", "2"));
  const int rounds = std::stoi(take("rounds", "5"));
  const bool plain = take("plain", "1") != "0", idle = take("idle", "1") != "0";
  const bool replies = take("replies", "1") != "0";
  const std::string only = take("only", "");
  Assert(args.empty(), "unknown argument -%s", args.empty() ? "" : args.begin()->first);

  std::vector<SizeFigures> table;
  std::istringstream list(sizes);
  for (std::string size; std::getline(list, size, ',');) {
    const size_t x = size.find('x');
    Assert(x != std::string::npos, "-year takes DEVICESxDAYS,... (not %s)", size);
    table.push_back(runSize(keep, std::stoi(size.substr(0, x)), std::stoi(size.substr(x + 1)),
                            collected, rounds, plain, replies, idle, only));
  }

  std::printf(
      "\nmedian ms (ratio to the floor / to the floor and one HTTP exchange), %d rounds\n%-22s",
      rounds, "");
  for (const SizeFigures& s : table)
    std::printf(" %24s", Sprintf("%dx%d", s.devices, s.days).c_str());
  std::printf("\n");
  for (size_t i = 0; !table.empty() && i < table[0].figures.size(); ++i) {
    std::printf("%-22s", table[0].figures[i].name.c_str());
    for (const SizeFigures& s : table) {
      const Figure& f = s.figures[i];
      std::printf(" %24s", Sprintf("%.2f (%.2fx / %.2fx)", f.reply.median, f.reply.median / f.floor,
                                   f.reply.median / (f.floor + f.exchange))
                               .c_str());
    }
    std::printf("\n");
  }
  auto row = [&](const char* name, auto value) {
    std::printf("%-22s", name);
    for (const SizeFigures& s : table) std::printf(" %24s", value(s).c_str());
    std::printf("\n");
  };
  row("start-up s", [](const SizeFigures& s) { return Sprintf("%.2f", s.startup); });
  row("resident MiB", [](const SizeFigures& s) { return Sprintf("%.0f", s.residentMiB); });
  row("idle DB CPU ms/min", [](const SizeFigures& s) { return Sprintf("%.0f", s.idleCpu); });
  if (!replies || !only.empty()) return;
  row("effort CSV growth MiB",
      [](const SizeFigures& s) { return Sprintf("%.1f", s.exportGrowthMiB); });
  row("overview ms/1000 dev", [](const SizeFigures& s) {
    return Sprintf("%.2f", s.figures[0].reply.median * 1000 / s.devices);
  });
}

}  // namespace orvo::bench
