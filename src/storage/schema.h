#pragma once
// Schema bootstrap and retention: at start-up every configured database gets the system's
// eight tables (created when missing; a table made by an earlier version only gains the
// indexes added since) and an hourly task that removes
// heartbeat rows older than a year. The open pools are handed to the caller (`Pools`).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "storage/db.h"

namespace orvo::storage {

// Calls `fn` with the path and the full text of every schema file built into the program
// under `folder` ("schema" holds the eight table texts, "added" the tables added to them since,
// which start-up creates without a line of output), sub-folders included, in ascending path
// order.
void proc(std::string_view folder,
          const std::function<void(std::string_view path, std::string_view text)>& fn);

// The schema step of start-up on the database `op` works on: runs each schema text (creating
// the tables that are missing), printing "init table: <file name>" on standard output before each
// when `announce`, then the added tables; a table made by an earlier version gains the indexes
// added since, and device rows sharing a network and identifier are merged (each merge logged)
// before that pair is made unique. Raises on the first failing statement.
void prepareTables(Operator& op, bool announce = true);

// The limits of the service's database pools: life 180 s, 32 open, 8 idle, idle 120 s.
ConnCtrl ServiceLimits();

// The pools of the configured databases by name, and which of them is the server database.
// Copies share the pools; built by `initDB`.
class Pools {
 public:
  using ByName = std::map<std::string, DB, std::less<>>;
  Pools() = default;
  Pools(ByName pools, std::string_view server_db);

  // The pool of the configured database `name`; null when there is none.
  DB Of(std::string_view name) const;
  // The pool of the server database; null when there is none.
  const DB& Server() const { return server_; }
  const ByName& All() const { return pools_; }
  // Closes every pool (`Pool::Close`): the last step of a clean stop.
  void Close() const;

 private:
  ByName pools_;
  DB server_;
};

// The start-up database step. For every entry of `databases`: opens its pool with the service's
// limits and runs `prepareTables` in one transaction per database, run again as `Retrying` says
// when a cluster refuses it (two instances starting at once). The transactions commit together
// once every database is ready, then each database gets its retention task (a background loop,
// first pass at once, then every `every`, also after a failed pass) and the pools are returned; the
// server database is the one named `server_db`, none when no configured database has that name.
// Raises, naming the database, when one cannot be reached or its schema fails; passwords never
// appear in the text.
Pools initDB(Background& loops, const std::map<std::string, DSN>& databases,
             std::string_view server_db, std::chrono::milliseconds every = std::chrono::hours(1));

// One retention pass: deletes the heartbeat rows whose `updated` lies more than 365 days
// (31536000 s) back, logs "removed {{cnt}} obsoleted heartbeats" and returns the count.
int64_t removeObsoleteHeartbeats(Operator& db);

// The same for the rows of orvo_readings: deletes those whose `updated` lies more than 365
// days back, logs "removed {{cnt}} obsoleted readings" and returns the count.
int64_t removeObsoleteReadings(Operator& db);

}  // namespace orvo::storage
