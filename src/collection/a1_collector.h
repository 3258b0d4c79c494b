#pragma once
// The first-generation collector. A collecting instance of role a1 sits beside a
// first-generation device platform's MySQL database (which also holds the orvo_ tables) and
// folds the platform's heartbeat log into one orvo_heartbeats row per device and local day.
// The platform tables are only read:
//   device_heartbeat_log (gen, type: 2 station / 1 camera, create_ts in seconds, log_content)
//   station (station_no, reserve_id: a reserve id or the negated id of a location)
//   auth_hierarchy (id: network id, idx, fqdn "reserve.*" or "location.*")
//   reserve, location (id, number)
//   identification (id: file name, biotope_no: habitat code, created: date-time)
// Networks are named "A:nnr." followed by their hierarchy id.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "collection/stats.h"
#include "model/heartbeat.h"
#include "storage/db.h"

namespace orvo::collection {

// Reserve or location number (text) to network id (text). Written by the lookup task, read
// by the camera task; entries are added or replaced, never removed. Thread-safe.
class NetLookup {
 public:
  // Reads every reserve and location of the platform hierarchy and stores number -> id; the
  // first load that succeeds marks the lookup loaded. A failure raises and changes nothing.
  void load(storage::Pool& db);
  void set(const std::string& number, const std::string& id);
  std::optional<std::string> find(const std::string& number) const;
  // Waits until a `load` has succeeded; false when `stop` is requested first.
  bool waitLoaded(const std::stop_token& stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any loadedCv_;      // signalled by the first load
  std::unordered_map<std::string, std::string> ids_;  // guarded by mu_
  bool loaded_ = false;                               // guarded by mu_
};

// Starts the lookup task ("a1 lookup"): waits with `checkDB` until the database answers and
// loads `lookup`, at once and then every 3600 s; until a load has succeeded (the database
// restarting), again after the pool's retry pause, since the camera task waits for it.
void initNetLookup(Background& loops, storage::DB db, std::shared_ptr<NetLookup> lookup);

// Starts the lookup task, writes the fixed networks once, then starts the station and
// camera tasks ("a1 stations", "a1 cameras"): each runs at once, then `timing.busy` (1 s)
// after a run that collected records or stopped at its page cap, else `timing.idle` (60 s),
// first waiting with `checkDB` until the database answers. The camera task first waits until
// `lookup` (null: one of the tasks' own, for the database) has loaded: before, no camera entry
// could be matched to its network. The two tasks' statistics are listed on `board`.
void startA1Processor(Background& loops, storage::DB db, CollectorBoard& board,
                      const LoopTiming& timing = {}, std::shared_ptr<NetLookup> lookup = nullptr);

// Writes the six first-generation networks with their titles, stamped now, in one
// transaction.
void fetchNetworksA1(storage::Pool& db);

// Where the runs of one task read their part of the log when they collect nothing. Entries
// that are never collected (of stations without a `station` row, of cameras of unknown
// habitat numbers) leave the watermark behind them; so that every run does not walk them
// again from the watermark, a run that collects nothing stops after `maxPages` pages (with a
// log line) or at the end of the log, and the next run of the task goes on from the last
// second it read. A run that collects lets the watermark lead again. A task keeps one for the
// life of the process.
struct A1Paging {
  int maxPages = 100;   // pages a run reads at most; at least 2, so that a run always advances
  int64_t after = -1;   // the next run reads the seconds after this one; -1: from the watermark
  bool capped = false;  // the last run stopped at `maxPages` with log left to read
};

// One station run, in one transaction: reads the station entries from the second of the
// newest station row on, or from where `paging` says (oldest first, in pages of 1000 that
// never end inside a second; a page none of whose entries is collected is passed over),
// folds every entry into its device's row of the local day and writes the devices and rows.
// An entry no newer than its stored row is in it already and is passed over. Returns the
// number of entries collected; 0 when the run failed (it is logged and rolled back). Without
// `paging`, a run of its own from the watermark. `stats`, when given, learns the watermark and
// counts what a run wrote.
int64_t fetchStationHeartbeats(storage::Pool& db, A1Paging& paging,
                               CollectorStats* stats = nullptr);
int64_t fetchStationHeartbeats(storage::Pool& db);

// One camera run, in one transaction: reads the camera entries as for stations, until a page
// gives records, the log ends or the page cap is reached. Entries whose habitat number
// `lookup` does not know are skipped, and so are entries no newer than their stored row.
// Every entry is folded into its device's row of the local day, with the photo and video
// files identified on that day; the devices and rows are written. Returns the number of
// entries collected; 0 when the run failed (logged, rolled back).
int64_t fetchCameraHeartbeats(storage::Pool& db, const NetLookup& lookup, A1Paging& paging,
                              CollectorStats* stats = nullptr);
int64_t fetchCameraHeartbeats(storage::Pool& db, const NetLookup& lookup);

// Local midnight (seconds since the epoch) of the day `seconds` falls on.
int64_t dateOf(int64_t seconds);

}  // namespace orvo::collection
