// The deployment exports of a year against their floor. A database on the private MariaDB holds
// `-devices` devices (networks of 1,000: a station per 20 devices, the others its cameras) with
// `-days` days of daily rows and readings written by the database server (a few silent days and
// days with a damaged card per camera), and a confirmed service visit per station every 90 days.
// It is kept as NAME_<devices>_<days> (`-keep`, default "deployments") and used as it stands in
// later runs. For each network in turn, over every stored day, it prints the median of `-rounds`
// downloads over real HTTP of deployments.csv and of the camera operation table, each against
// the floor: the statements that read the same daily rows and readings once, through the same
// database client (rows read in full); before that, the peak growth of this process's resident
// memory during the exports of the first network over the whole range and over its last 30 days.
// Every deployments.csv is checked against the Camtrap DP field list (outside the time measured).
//
//   bench_deployments [-devices 10000] [-days 365] [-rounds 3] [-keep deployments] [-networks N]

#include <malloc.h>

#include <algorithm>
#include <cstdio>

#include "bench/dashboard/kit.h"
#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"
#include "deployments/deployments.h"
#include "model/heartbeat.h"
#include "testing/endpoint/endpoint_server.h"

namespace {

using namespace orvo;
using namespace orvo::bench;

constexpr int kPerNetwork = 1000;
constexpr int kPerStation = 20;

// A camera's day: 90 % to 88 % from 08:00 to 18:00, a card a fifth full; `badSd` damaged.
std::string cameraProps(bool badSd) {
  model::a2Heartbeats h;
  const int64_t midnight = LocalMidnight(NowMs() / 1000);
  h.power.Add(midnight + 8 * 3600, 90);
  h.power.Add(midnight + 18 * 3600, 88);
  h.serial = "SN-BENCH";
  h.upload_via = "wb";
  h.photo_num = 1200;
  h.video_num = 40;
  h.up24_photo = 30;
  h.disk_cap = 32000000;
  h.disk_used = 6400000;
  h.err_sd = badSd;
  return nlohmann::ordered_json(h).dump();
}

std::string stationProps() {
  model::a2Heartbeats h;
  const int64_t midnight = LocalMidnight(NowMs() / 1000);
  h.voltage.Add(midnight + 6 * 3600, 12100);
  h.voltage.Add(midnight + 14 * 3600, 12600);
  h.free_disk = 9000;
  return nlohmann::ordered_json(h).dump();
}

void fillYear(storage::Pool& db, int devices, int days) {
  const auto t0 = Clock::now();
  const int networks = (devices + kPerNetwork - 1) / kPerNetwork;
  storage::Exec(db,
                Sprintf("INSERT INTO orvo_networks (name,title,updated) SELECT CONCAT('bench',seq),"
                        "CONCAT('Bench ',seq),0 FROM seq_1_to_%d",
                        networks));
  // Device k (from 0) is in network k/1000; every 20th is a station, the next 19 its cameras.
  storage::Exec(db,
                Sprintf("INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,"
                        "parent,updated) SELECT CONCAT('bench',(seq-1) DIV %d+1),seq,'',2,"
                        "IF((seq-1)%%%d=0,'station','camera'),IF((seq-1)%%%d=0,'station',"
                        "'camera'),IF((seq-1)%%%d=0,0,seq-(seq-1)%%%d),0 FROM seq_1_to_%d",
                        kPerNetwork, kPerStation, kPerStation, kPerStation, kPerStation, devices));
  // Day s back from today, ten days per statement: a camera is silent when (id*31+s)%41 is 0 and
  // has a damaged card when (id*7+s)%53 is 0.
  for (int done = 0; done < days;) {
    const int n = std::min(10, days - done);
    storage::Exec(
        db,
        Sprintf("INSERT INTO orvo_heartbeats (gateway,device_id,props,date,updated) SELECT "
                "'',d.id,IF(d.category='station',?,IF((d.id*7+s.seq)%%53=0,?,?)),"
                "DATE_FORMAT(CURDATE()-INTERVAL s.seq DAY,'%%Y%%m%%d'),"
                "UNIX_TIMESTAMP(CURDATE()-INTERVAL s.seq DAY)*1000+64800000 FROM orvo_devices d "
                "JOIN seq_%d_to_%d s WHERE d.category='station' OR (d.id*31+s.seq)%%41<>0",
                done + 1, done + n),
        stationProps(), cameraProps(true), cameraProps(false));
    storage::Exec(db, Sprintf("INSERT INTO orvo_readings (device_id,date,updated,rtc_time,rtc_at,"
                              "latitude,longitude) SELECT h.device_id,h.date,h.updated,"
                              "h.updated DIV 1000+IF((h.device_id+s.seq)%%97=0,900,3),h.updated,"
                              "30+h.device_id/100000,120+h.device_id/100000 FROM orvo_heartbeats h "
                              "JOIN seq_%d_to_%d s ON h.date=DATE_FORMAT(CURDATE()-INTERVAL s.seq "
                              "DAY,'%%Y%%m%%d')",
                              done + 1, done + n));
    done += n;
    std::printf("fill: %d of %d days written (%.0f s)\n", done, days, ms(Clock::now() - t0) / 1000);
    flush();
  }
  storage::Exec(db,
                "INSERT INTO orvo_visits (network,skavid,at,date,purpose,state,crew,updated) "
                "SELECT d.network,d.skavid,UNIX_TIMESTAMP(CURDATE()-INTERVAL s.seq*90 DAY)*1000+"
                "36000000,DATE_FORMAT(CURDATE()-INTERVAL s.seq*90 DAY,'%Y%m%d'),'service',"
                "'confirmed','bench',0 FROM orvo_devices d JOIN seq_1_to_4 s WHERE "
                "d.category='station'");
  std::printf("fill: done (%.0f s)\n", ms(Clock::now() - t0) / 1000);
  flush();
}

// The floor of a network's export over `from`..`to`: its daily rows and its readings, each read
// once in full.
void readFloor(storage::Pool& db, const std::string& network, const std::string& from,
               const std::string& to) {
  storage::Query(db,
                 "SELECT h.device_id,h.date,h.props FROM orvo_heartbeats h JOIN orvo_devices d ON "
                 "d.id=h.device_id WHERE d.network=? AND h.date>=? AND h.date<=?",
                 network, from, to);
  storage::Query(db,
                 "SELECT r.device_id,r.date,r.updated,r.rtc_time,r.rtc_at,r.latitude,r.longitude "
                 "FROM orvo_readings r JOIN orvo_devices d ON d.id=r.device_id WHERE d.network=? "
                 "AND r.date>=? AND r.date<=?",
                 network, from, to);
}

double median(std::vector<double> v) { return spread(std::move(v)).median; }

}  // namespace

int main(int argc, char** argv) {
  try {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    const int devices = std::stoi(take(args, "-devices", "10000"));
    const int days = std::stoi(take(args, "-days", "365"));
    const int rounds = std::stoi(take(args, "-rounds", "3"));
    const std::string keep = take(args, "-keep", "deployments");
    int networks = std::stoi(take(args, "-networks", "0"));
    Assert(args.empty(), "unknown option %s", args.empty() ? "" : args.begin()->first);

    const Data data = kept(Sprintf("%s_%d_%d", keep, devices, days),
                           [&](storage::Pool& pool) { fillYear(pool, devices, days); });
    storage::Pool& db = *data.pool;
    std::string from, to;
    int64_t rows = 0;
    storage::Scan(storage::Query(db, "SELECT MIN(date),MAX(date),COUNT(*) FROM orvo_heartbeats"),
                  from, to, rows);
    const int all = (devices + kPerNetwork - 1) / kPerNetwork;
    if (networks <= 0 || networks > all) networks = all;
    std::printf("%d devices, %lld daily rows from %s to %s; %d of %d networks, %d rounds\n",
                devices, static_cast<long long>(rows), from.c_str(), to.c_str(), networks, all,
                rounds);

    orvo::testing::EndpointServer server;
    deployments::RegisterDeployments(server.router(), benchGuard().Action(), data.pool,
                                     forecast::Settings{});
    auto download = [&](const std::string& path) {
      const auto t = Clock::now();
      const auto r = server.Get(path);
      Assert(r.status == 200, "GET %s: %d %s", path, r.status, r.body.substr(0, 200));
      const double took = ms(Clock::now() - t);
      if (path.find("/deployments/") != std::string::npos) {
        const auto faults = deployments::CheckCamtrapTable(r.body);
        Assert(faults.empty(), "%s does not conform: %s", path, faults.empty() ? "" : faults[0]);
      }
      return std::make_pair(took, r.body.size());
    };
    const std::string year = "?from=" + from + "&to=" + to;
    const std::string last30 =
        "?from=" + DayText((DayStart(to) - 29 * 86400 + 43200) * 1000) + "&to=" + to;

    // Memory first, before the floor's reads in full leave their heap behind: the peak growth of
    // each export of the first network, after one export that warms the threads and the pools.
    auto growth = [&](const std::string& path) {
      malloc_trim(0);
      PeakResident peak(std::chrono::milliseconds(5));
      download(path);
      return peak.stop() - peak.before;
    };
    download("/api/network/deployments/bench1.csv" + year);
    std::printf(
        "peak resident growth (KiB), bench1: deployments.csv %lld over the range, %lld over "
        "its last 30 days; camop %lld, %lld\n",
        static_cast<long long>(growth("/api/network/deployments/bench1.csv" + year)),
        static_cast<long long>(growth("/api/network/deployments/bench1.csv" + last30)),
        static_cast<long long>(growth("/api/network/camop/bench1.csv" + year)),
        static_cast<long long>(growth("/api/network/camop/bench1.csv" + last30)));

    std::printf("%-10s %10s %12s %7s %12s %7s %10s %10s\n", "network", "floor ms", "csv ms",
                "ratio", "camop ms", "ratio", "csv KiB", "camop KiB");
    std::vector<double> csvRatio, camopRatio;
    for (int n = 1; n <= networks; ++n) {
      const std::string net = Sprintf("bench%d", n);
      std::vector<double> floor, csv, camop;
      size_t csvBytes = 0, camopBytes = 0;
      for (int r = 0; r < rounds; ++r) {
        auto t = Clock::now();
        readFloor(db, net, from, to);
        floor.push_back(ms(Clock::now() - t));
        auto [c, cb] = download("/api/network/deployments/" + net + ".csv" + year);
        auto [o, ob] = download("/api/network/camop/" + net + ".csv" + year);
        csv.push_back(c);
        camop.push_back(o);
        csvBytes = cb;
        camopBytes = ob;
      }
      const double f = median(floor), c = median(csv), o = median(camop);
      csvRatio.push_back(c / f);
      camopRatio.push_back(o / f);
      std::printf("%-10s %10.0f %12.0f %7.2f %12.0f %7.2f %10zu %10zu\n", net.c_str(), f, c, c / f,
                  o, o / f, csvBytes / 1024, camopBytes / 1024);
      flush();
    }
    std::printf(
        "median ratio to the floor: deployments.csv %.2f, camop %.2f; resident now %lld "
        "KiB\n",
        median(csvRatio), median(camopRatio), static_cast<long long>(residentKiB()));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_deployments: %s\n", e.what());
    return 1;
  }
}
