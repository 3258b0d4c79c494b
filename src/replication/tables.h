#pragma once
// Reading and writing the replicated tables on one database: daily heartbeat rows with
// their devices, network names and statistics parameters. The endpoints serve and accept
// these on the server database; the reporter and the fetcher use them on their role's
// database. Every write of a batch is one transaction: a batch is stored whole or not at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replication/records.h"
#include "storage/db.h"

namespace orvo::replication {

// Up to `count` heartbeat rows with `updated` >= `since` (inclusive), oldest first, each with
// its device's identity. A stored props text that is not a JSON object is served as {}.
// When the rows whose `updated` equals `since` fill a batch alone, all of them come, however
// many, followed by up to `count` newer ones: a reader whose next `since` is the newest time
// stamp it received (the fetcher) gets past a time stamp shared by more rows than one batch
// holds.
// With `until` > 0 only rows with `updated` < `until` (exclusive) come.
std::vector<heartbeat> loadHeartbeats(storage::Pool& db, int64_t since, int64_t count,
                                      int64_t until = 0);

// What a range of heartbeat rows comes to: how many there are and the sum of their `updated`.
// A row is known by its `updated` (every writer stamps a newer one when it changes a row), so
// two copies of a range that agree in both hold the same rows, as far as a puller can tell.
struct Digest {
  int64_t count = 0, sum = 0;
  bool operator==(const Digest&) const = default;
};
// The digest of the rows with `since` <= `updated` < `until` (`until` <= 0: no upper bound):
// every row of the database, or with `gateway` only the rows filed under it.
Digest heartbeatDigest(storage::Operator& db, int64_t since, int64_t until,
                       std::optional<std::string_view> gateway = std::nullopt);

// What a collecting instance pushed to each remote, kept in its role database (table
// orvo_pushed, created when first used, never replicated): for every row of the gateway the
// `updated` that the remote took, and a floor below which rows count as held by the remote
// (its newest time stamp when it was first reached). The rows to push are those at or above
// the floor not taken as they are now, whatever order they were written in: a row written
// with a time stamp below rows pushed before (two collector tasks, each at its own pace) is
// found as surely as a new one. Used by one reporter task per gateway.
class PushRecord {
 public:
  // Reads the record of `gateway`, creating the table when missing.
  PushRecord(storage::Pool& db, std::string gateway);

  // False until the remote's newest time stamp was first learnt.
  bool started() const { return floor_ >= 0; }

  // Rows not pushed as they are now, with `updated` >= max(`from`, floor), oldest first (by
  // updated, device id, date), at most `count`, each with its device id.
  struct Rows {
    std::vector<heartbeat> rows;
    std::vector<int64_t> devices;  // the device id of each row
  };
  Rows load(int64_t from, int64_t count) const;
  // The floor: where a walk over every row still to push begins.
  int64_t floor() const { return floor_; }

  // Notes that the remote took `pushed` and answered with its newest time stamp `remote`.
  // First answer: the floor. An answer below what it took before says that it lost rows: the
  // ones above `remote` are taken as not pushed, and the floor goes down to it. Returns false
  // then.
  bool note(const Rows& pushed, int64_t remote);

  // Drops the notes of rows older than `horizon` (gone by retention).
  void forget(int64_t horizon);

 private:
  storage::Pool& db_;
  const std::string gateway_;
  int64_t floor_ = -1;   // -1 until the remote was first reached
  int64_t newest_ = -1;  // the newest `updated` the remote took; -1 for none
};

// Upserts each record's device and replaces its row of the day, filed under `gateway` (not
// the record's own gateway). Returns the affected-row count (a replaced row counts 2); 0
// without touching the database for an empty list.
int64_t persistHeartbeats(storage::Pool& db, std::string_view gateway,
                          const std::vector<heartbeat>& list);
// The same inside the caller's transaction.
int64_t persistHeartbeats(storage::Tx& tx, std::string_view gateway,
                          const std::vector<heartbeat>& list);

// A push received: `persistHeartbeats` and then `gatewayCursor`, read in the same transaction
// so that the cursor counts the rows just written even where a read on another connection
// could lag behind them (a cluster node that has not applied the commit yet).
int64_t acceptHeartbeats(storage::Pool& db, std::string_view gateway,
                         const std::vector<heartbeat>& list);

// The newest `updated` of the rows filed under `gateway`; 0 when there are none.
int64_t gatewayCursor(storage::Operator& db, std::string_view gateway);

// Up to `count` networks that are not hidden with `updated` > `since` (strict), in display
// order; the title is the alias when one is set.
std::vector<netInfo> loadNetworks(storage::Pool& db, int64_t since, int64_t count);

// Stores each network's name and title, stamped with the receiver's current time; with
// `keepUpdated` the record's own "updated" is kept instead.
void saveNetworks(storage::Pool& db, const std::vector<netInfo>& list, bool keepUpdated = false);

// Up to `count` parameters with `updated` > `since` (strict), oldest first.
std::vector<orvoParam> loadParams(storage::Pool& db, int64_t since, int64_t count);

// Replaces each parameter, keeping the sender's "updated".
void saveParams(storage::Pool& db, const std::vector<orvoParam>& list);

}  // namespace orvo::replication
