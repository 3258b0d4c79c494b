/*
 * Generates a reproducible set of networks, devices, log entries and identified files in the
 * constructor, then copies it into MySQL tables on request. Entries refer to devices by index and
 * devices to networks by index, so the order of those lists must not change once built. Write
 * creates the tables, commits the fixed facts and then hands the log entries to WriteEntries,
 * which can also be called alone to add further slices. Times are kept in seconds here, although
 * the end option is given in milliseconds.
 */
#include "testing/platform1/platform1.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "core/failure.h"
#include "core/localtime.h"

namespace orvo::testing {

namespace {

using storage::Value;
using Rng = std::mt19937_64;

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;

// Both bounds are included. Each call advances the shared generator, so adding, removing or
// reordering a call changes the data that a given seed produces from there on.
int64_t between(Rng& rng, int64_t lo, int64_t hi) {
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

// Sunlight from 0 (night) to 1 (noon) at local time `t`.
double sun(int64_t t) {
  // The sine rises from 0 at 06:00 to 1 at 12:00 and is back at 0 at 18:00; 15:00 gives about
  // 0.71. Outside those hours it is negative and is cut to 0.
  std::tm tm = LocalTm(t);
  double hour = tm.tm_hour + tm.tm_min / 60.0;
  return std::max(0.0, std::sin((hour - 6) / 12 * M_PI));
}

}  // namespace

Platform1::Platform1(const Platform1Options& o) {
  Assert(o.days > 0 && o.stationsPerNetwork > 0 && o.camerasPerStation > 0,
         "platform1: days, stations and cameras must be positive");
  Rng rng(o.seed);
  // Reserve 3 and location 3 share an id: the sign of a station's reserve_id decides.
  networks_ = {
      {"A:nnr.5001", 5001, false, 3, "61"},
      {"A:nnr.7113", 7113, false, 8, "62"},
      {"A:nnr.5009", 5009, true, 3, "3307"},
  };
  // Incremented before use, so the first station becomes 1100201, the id that the
  // second-generation row in Write names. With three cameras per station the next ids are its
  // cameras, 1100202 to 1100204, and then station 1100205.
  int64_t skavid = 1100200;
  std::set<std::string> serials;
  auto addCameras = [&](int64_t parent, int network, const std::string& number) {
    for (int c = 0; c < o.camerasPerStation; ++c) {
      Sim1Device d;
      d.camera = true;
      d.skavid = ++skavid;
      d.parent = parent;
      do {  // serial numbers are unique, as a platform hands them out
        // Four random digits followed by the camera's position below its station, such as C48211
        // for position 1. A repeat draws again, so the loop relies on the 9000 numbers per
        // position not being used up.
        d.serial = "C" + std::to_string(between(rng, 1000, 9999)) + std::to_string(c);
      } while (!serials.insert(d.serial).second);
      // Odd positions get a trailing part: 61-C48210 for camera 0, but 61-C48211-1 for camera 1.
      // Parsers thus meet both forms below each station that has at least two cameras.
      d.habitat = number + "-" + d.serial + (c % 2 ? "-" + std::to_string(c) : "");
      d.network = network;
      devices_.push_back(d);
    }
  };
  for (int n = 0; n < static_cast<int>(networks_.size()); ++n) {
    for (int s = 0; s < o.stationsPerNetwork; ++s) {
      Sim1Device st;
      st.skavid = ++skavid;
      st.network = n;
      devices_.push_back(st);
      addCameras(st.skavid, n, networks_[n].number);
    }
  }
  // A station with cameras whose habitat number no hierarchy row knows.
  Sim1Device orphan;
  // `network` keeps its default of -1, which makes Write leave this station out of the `station`
  // table.
  orphan.skavid = ++skavid;
  devices_.push_back(orphan);
  addCameras(orphan.skavid, -1, "9900");

  const int64_t end = (o.endMs > 0 ? o.endMs : NowMs()) / 1000;
  const int64_t start = end - o.days * kDay;
  std::set<std::pair<bool, int64_t>> taken;  // (camera, create_ts), kept distinct per type
  // Moves a taken time forward second by second. If cameras hold 1000 and 1001, a camera at 1000
  // gets 1002, while a station may still take 1000.
  auto freeTime = [&](bool camera, int64_t t) {
    while (!taken.insert({camera, t}).second) ++t;
    return t;
  };
  for (int i = 0; i < o.strayStationEntries; ++i) {
    // Entries of stations with no `station` row, before any other entry.
    Sim1Device stray;
    // Ids from 9000000 on mark these devices, and the loop below skips them by that limit, so
    // regular ids must stay under it. With five strays the times run from start - 5 to start - 1.
    stray.skavid = 9000000 + i;
    devices_.push_back(stray);
    entries_.push_back(
        {devices_.size() - 1, freeTime(false, start - o.strayStationEntries + i), 12000});
  }
  for (size_t i = 0; i < devices_.size(); ++i) {
    // The reference stays valid because the loop adds entries and files but no devices.
    const Sim1Device& d = devices_[i];
    if (d.skavid >= 9000000) continue;
    const int64_t interval = d.camera ? o.interval : o.interval / 2;
    double battery = static_cast<double>(between(rng, 40, 100));
    int64_t photos = between(rng, 0, 5000), videos = between(rng, 0, 500);
    // A random first offset keeps devices from reporting in step. The step varies by 300 seconds
    // either way: with the default interval, 3300 to 3900 for cameras and 1500 to 2100 for
    // stations. Time moves forward for certain only while the halved station interval is above
    // 300.
    for (int64_t t = start + between(rng, 0, interval); t < end;
         t += interval + between(rng, -300, 300)) {
      Sim1Entry e;
      e.device = i;
      e.createTs = freeTime(d.camera, t);
      if (d.camera) {
        // Each entry costs 0.8 points and gains up to 2.5 at noon, so the charge rises once the
        // sun factor exceeds 0.32. The change is per entry, not per hour, so a shorter interval
        // makes the daily swing larger. The lower limit of 1 means these cameras never report 0.
        battery = std::clamp(battery - 0.8 + 2.5 * sun(t), 1.0, 100.0);
        photos += between(rng, 0, 6);
        videos += between(rng, 0, 2);
        e.photoNum = photos;
        e.videoNum = videos;
        e.powerLeft = std::lround(battery);
      } else {
        // About 11800 at night and 13100 at noon, with noise of up to 40 either way.
        e.batVoltage = 11800 + std::lround(1300 * sun(t)) + between(rng, -40, 40);
      }
      entries_.push_back(e);
      // Roughly one camera entry in three yields files. Stations stop at the first condition and
      // draw no random number here.
      if (d.camera && between(rng, 0, 2) == 0) {
        // The files the camera's shots became, identified a little later.
        static const char* kTypes[] = {"jpg", "jpeg", "png", "mp4", "avi",
                                       "mov", "mpg",  "txt", "JPG"};
        for (int64_t k = between(rng, 1, 3); k > 0; --k) {
          // The running list size makes the file name unique, as the primary key of
          // `identification` requires. The time is capped at `end - 1` to keep late files inside
          // the span.
          files_.push_back({"F" + std::to_string(files_.size()) + "." +
                                kTypes[between(rng, 0, std::size(kTypes) - 1)],
                            d.habitat, std::min(end - 1, t + between(rng, 0, 600))});
        }
      }
    }
  }
  // Entries were added device by device, but WriteEntries slices by index and needs time order.
  // The stable sort leaves a station and a camera with equal times in device order, so the result
  // stays reproducible.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Sim1Entry& a, const Sim1Entry& b) { return a.createTs < b.createTs; });
  // Files that count for no camera.
  files_.push_back({"X1.jpg", "61", start + kHour});
  // Well formed, with a hyphen, but 9900 is the number that no network carries.
  files_.push_back({"X2.mp4", "9900-C1", start + kHour});
  files_.push_back({"X3.jpg", "", start + kHour});
}

void Platform1::CreateTables(storage::Pool& db) {
  for (const char* sql : {
           "CREATE TABLE IF NOT EXISTS auth_hierarchy (id bigint NOT NULL, idx bigint NOT NULL, "
           "fqdn varchar(128) NOT NULL, PRIMARY KEY (id)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
           "CREATE TABLE IF NOT EXISTS reserve (id bigint NOT NULL, number varchar(32) NOT NULL, "
           "PRIMARY KEY (id)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
           "CREATE TABLE IF NOT EXISTS location (id bigint NOT NULL, number varchar(32) NOT "
           "NULL, PRIMARY KEY (id)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
           "CREATE TABLE IF NOT EXISTS station (id bigint NOT NULL AUTO_INCREMENT, station_no "
           "varchar(32) NOT NULL, reserve_id bigint NOT NULL, PRIMARY KEY (id), KEY idx_station_no "
           "(station_no)) ENGINE=InnoDB "
           "DEFAULT CHARSET=utf8mb4",
           "CREATE TABLE IF NOT EXISTS device_heartbeat_log (id bigint NOT NULL AUTO_INCREMENT, "
           "gen int NOT NULL, type int NOT NULL, create_ts bigint NOT NULL, log_content json, "
           "PRIMARY KEY (id), KEY idx_create_ts (create_ts)) ENGINE=InnoDB DEFAULT "
           "CHARSET=utf8mb4",
           "CREATE TABLE IF NOT EXISTS identification (id varchar(128) NOT NULL, biotope_no "
           "varchar(64) NOT NULL, created datetime NOT NULL, PRIMARY KEY (id)) ENGINE=InnoDB "
           "DEFAULT CHARSET=utf8mb4",
       }) {
    storage::Exec(db, sql);
  }
}

// Table creation comes before the transaction because MySQL commits implicitly on such statements.
// Existing rows are kept while the network ids are fixed, so a second Write to the same database
// would repeat primary keys.
void Platform1::Write(storage::Pool& db, size_t entries) const {
  CreateTables(db);
  storage::Tx tx = storage::Begin(db);
  for (const Sim1Network& n : networks_) {
    storage::Exec(tx, "INSERT INTO auth_hierarchy (id,idx,fqdn) VALUES (?,?,?)", n.id, n.idx,
                  std::string(n.location ? "location." : "reserve.") + n.number);
    // Reserves and locations live in separate tables, which lets id 3 occur in both.
    storage::Exec(tx,
                  n.location ? "INSERT INTO location (id,number) VALUES (?,?)"
                             : "INSERT INTO reserve (id,number) VALUES (?,?)",
                  n.idx, n.number);
  }
  // A hierarchy row of another kind pointing at reserve 8.
  storage::Exec(tx, "INSERT INTO auth_hierarchy (id,idx,fqdn) VALUES (6000,8,'region.north')");
  std::vector<const Sim1Device*> stations;
  for (const Sim1Device& d : devices_) {
    // Cameras get no row of their own; they show up only through log entries and habitat codes.
    // Stations without a network, the strays among them, are left out on purpose.
    if (!d.camera && d.network >= 0) stations.push_back(&d);
  }
  storage::ExecRows(
      tx, "INSERT INTO station (station_no,reserve_id)", 2, stations.size(),
      [&](size_t i, std::vector<Value>& args) {
        const Sim1Network& n = networks_[stations[i]->network];
        // Network 5001 gives 3 and network 5009 gives -3, so dropping the sign would assign the
        // location's stations to the reserve.
        args.insert(args.end(), {std::to_string(stations[i]->skavid), n.location ? -n.idx : n.idx});
      });
  storage::ExecRows(tx, "INSERT INTO identification (id,biotope_no,created)", 3, files_.size(),
                    [&](size_t i, std::vector<Value>& args) {
                      const Sim1File& f = files_[i];
                      args.insert(args.end(), {f.id, f.biotope, LocalDateTime(f.created * 1000)});
                    });
  // A second-generation entry the collectors never read.
  storage::Exec(tx,
                "INSERT INTO device_heartbeat_log (gen,type,create_ts,log_content) VALUES "
                "(2,2,?,'{\"source\":\"1100201\"}')",
                entries_.empty() ? 0 : entries_.back().createTs);
  // WriteEntries opens its own transaction, so the facts are committed first; a failure there
  // leaves them in place without the log entries.
  tx.Commit();
  WriteEntries(db, 0, entries);
}

void Platform1::WriteEntries(storage::Pool& db, size_t from, size_t to) const {
  // Bounds past the end are cut: with 30 entries, (10, SIZE_MAX) writes the last 20. A `from`
  // beyond `to` is lowered to it and gives an empty slice, not an invalid range.
  to = std::min(to, entries_.size());
  WriteEntries(
      db, std::vector<Sim1Entry>(entries_.begin() + std::min(from, to), entries_.begin() + to));
}

void Platform1::WriteEntries(storage::Pool& db, const std::vector<Sim1Entry>& entries) const {
  storage::Tx tx = storage::Begin(db);
  storage::ExecRows(tx, "INSERT INTO device_heartbeat_log (gen,type,create_ts,log_content)", 4,
                    entries.size(), [&](size_t i, std::vector<Value>& args) {
                      const Sim1Entry& e = entries[i];
                      // The index is resolved against this platform's devices, so entries taken
                      // from a platform with other options would be attributed to the wrong ones.
                      const Sim1Device& d = devices_[e.device];
                      nlohmann::json log;
                      if (d.camera) {
                        log = {{"cams_info",
                                {{"PhotoNum", e.photoNum},
                                 {"VideoNum", e.videoNum},
                                 {"PowerLeft", e.powerLeft},
                                 {"HabitatCode", d.habitat},
                                 {"BsId", d.parent},
                                 {"DevId", d.skavid}}}};
                      } else {
                        // The station's id is written as text, whereas the camera branch writes
                        // `DevId` and `BsId` as numbers; readers must handle both.
                        log = {{"source", std::to_string(d.skavid)},
                               {"station_info", {{"BatVoltage", e.batVoltage}, {"Temp", 21}}}};
                      }
                      // The leading 1 is the generation, which sets these rows apart from the
                      // generation 2 row added by Write.
                      args.insert(args.end(), {1, d.camera ? 1 : 2, e.createTs, log.dump()});
                    });
  tx.Commit();
}

}  // namespace orvo::testing
