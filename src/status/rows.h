#pragma once
// Reading devices and their daily rows, as every loader of evaluated devices does: the device
// rows a filter selects, the keys of their latest daily rows, the rows' decoded properties (kept
// per database in a RowCache), and the evaluation of a device from its latest rows.
//
// The two latest rows of a device up to a day are the two with the newest `updated`. The rows
// written since local midnight a few days before the earliest wanted day (the recent rows) are
// read with one statement that the `updated` index answers on its own (device, date, updated:
// no properties). When a device has two such rows dated up to a day, they are its latest two for
// that day, as every older row has an older `updated`; a device with fewer (lost, new, or an old
// day asked for) is looked up among all its rows. A row is known by its `updated`: the collector
// and the replication endpoints stamp a newer one whenever they change a row.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/heartbeat.h"
#include "status/device.h"
#include "storage/db.h"

namespace orvo::status {

// What `getDevices` selects; zero and empty fields are left out. With `ID` set every other
// field but `Serial` is ignored.
struct deviceFilter {
  int64_t ID = 0;         // row id
  std::string Network{};  // network identifier
  int64_t SkavID = 0;
  int Gen = 0;
  std::string Type{};
  int64_t Updated = 0;   // milliseconds: only devices updated later
  std::string Serial{};  // serial number of the heartbeat rows
};

namespace detail {

// One stored daily row as getDevices evaluates it.
struct StoredRow {
  std::string date;
  int64_t updated = 0;
  bool hasProps = false;  // the properties are a JSON object with at least one key
  model::HeartbeatReadings readings;
};
using Row = std::shared_ptr<const StoredRow>;

// Decodes the `props` text of device `id`'s row of `date`; raises when it is not a JSON object
// or null (SQL NULL included).
StoredRow readRow(int64_t id, std::string date, int64_t updated,
                  const std::optional<std::string>& props);

// `day` checked and normalised to YYYYMMDD; empty: today.
std::string dayOf(std::string_view day);
std::vector<std::string> daysOf(const std::vector<std::string>& days);

// The devices `filter` selects, with the fields of their rows and `Ignore` (listed at `now`), in
// the order of their row ids (so that every path lists a network's devices alike).
devices deviceRows(storage::Operator& db, const deviceFilter& filter, Clock::time_point now);
// The same for the condition `where` (" WHERE ..." on the device rows `d`, or empty) with its
// arguments.
devices deviceRows(storage::Operator& db, std::string_view where,
                   std::span<const storage::Value> args, Clock::time_point now);
// The rows of the devices `ids`, a batch per statement.
devices deviceRowsOf(storage::Operator& db, const std::vector<int64_t>& ids, Clock::time_point now);

// Evaluates `base` (a device of deviceRows) for `date` from its latest rows (newest first, at
// most two; rows whose serial `filter` rules out are skipped) with the upload sizes `sizes`;
// nothing when no row is left.
std::optional<device> evaluated(const device& base, std::span<const StoredRow* const> latest,
                                const std::string& date, const deviceFilter& filter,
                                Clock::time_point now, const FileSizes* sizes);
std::optional<device> evaluated(const device& base, std::span<const Row> latest,
                                const std::string& date, const deviceFilter& filter,
                                Clock::time_point now, const FileSizes* sizes);

// A daily row as the key columns name it.
struct RowKey {
  int64_t id = 0;
  std::string date;
  int64_t updated = 0;
};

// Newest `updated` first; of equal ones the later day first.
bool newer(const RowKey& a, const RowKey& b);
// The same rows (dates and `updated`) in the same order.
bool sameKeys(std::span<const RowKey> a, std::span<const RowKey> b);

struct DayKeyHash {
  size_t operator()(const std::pair<int64_t, std::string>& k) const {
    return std::hash<int64_t>()(k.first) * 31 + std::hash<std::string>()(k.second);
  }
};

// Decoded rows of one database by device and date, shared by every request that reads it. A
// row not asked for within an hour is dropped. Thread-safe.
class RowCache {
 public:
  // The decoded row of `k`, null when it is not kept or was kept with another `updated`.
  Row find(const RowKey& k) const;
  void keep(int64_t id, Row row);

 private:
  static constexpr int64_t kIdleMs = 3600000;
  struct Entry {
    Entry(Row r, int64_t t) : row(std::move(r)), used(t) {}
    Row row;
    std::atomic<int64_t> used;  // when last asked for, milliseconds
  };
  mutable std::shared_mutex mu_;
  // guarded by mu_ (an entry's `used` is atomic and set under the shared lock)
  std::unordered_map<std::pair<int64_t, std::string>, std::unique_ptr<Entry>, DayKeyHash> rows_;
  int64_t pruned_ = 0;  // guarded by mu_: the last sweep for idle rows, milliseconds
};

// The latest two row keys of each device of `ids` up to each date of `dates`:
// out[date index][device index], newest first.
using Latest = std::vector<std::vector<std::vector<RowKey>>>;

// `Latest` looked up among the rows of each device of `ids`: a few of its newest rows, read
// through the (device_id, updated) index, however many older ones it has.
Latest latestOwn(storage::Operator& db, const std::vector<int64_t>& ids,
                 const std::vector<std::string>& dates);

// `Latest` from the recent rows where they hold the latest two (for selections large enough to
// make reading the recent rows of all devices worth it), else looked up.
Latest latestKeys(storage::Operator& db, const std::vector<int64_t>& ids,
                  const std::vector<std::string>& dates);

// The start of the recent rows for `dates`, milliseconds.
int64_t recentSince(const std::vector<std::string>& dates);

// The keys of the rows written since `since` (milliseconds).
std::vector<RowKey> recentKeys(storage::Operator& db, int64_t since);

// The count and sum of `updated` of the rows written from `since` to `until`, milliseconds.
std::pair<int64_t, int64_t> recentSum(storage::Operator& db, int64_t since, int64_t until);

// The latest two of a device's recent keys (newest first) dated up to `date`; empty when there
// are fewer: then older rows may be among its latest.
std::vector<RowKey> latestRecent(const std::vector<RowKey>& recent, const std::string& date);

// The decoded rows of `keys`, from `cache` (when given) or read (and kept there with `keep`);
// null for a row whose `updated` is no longer the one of its key.
std::vector<Row> rowsOf(storage::Operator& db, RowCache* cache, const std::vector<RowKey>& keys,
                        bool keep);

}  // namespace detail

}  // namespace orvo::status
