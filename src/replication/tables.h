#pragma once
// Reading and writing the replicated tables on one database: daily heartbeat rows with
// their devices, network names and statistics parameters. The endpoints serve and accept
// these on the server database; the reporter and the fetcher use them on their role's
// database. Every write of a batch is one transaction: a batch is stored whole or not at all.

#include <cstdint>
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
std::vector<heartbeat> loadHeartbeats(storage::Pool& db, int64_t since, int64_t count);

// A place in the order (updated, device_id, date) in which a reader walks the heartbeat rows
// of its own database. The default place comes before every row.
struct RowKey {
  int64_t updated = 0;
  int64_t device = 0;  // device ids start at 1: 0 comes before every row of `updated`
  std::string date;
};

// Up to `count` heartbeat rows after `after`, in that order, and the place of the last one
// (`after` when there are none).
struct HeartbeatPage {
  std::vector<heartbeat> rows;
  RowKey last;
};
HeartbeatPage loadHeartbeatsAfter(storage::Pool& db, const RowKey& after, int64_t count);

// Upserts each record's device and replaces its row of the day, filed under `gateway` (not
// the record's own gateway). Returns the affected-row count (a replaced row counts 2); 0
// without touching the database for an empty list.
int64_t persistHeartbeats(storage::Pool& db, std::string_view gateway,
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
