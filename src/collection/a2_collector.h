#pragma once
// The second-generation collector. A collecting instance of role a2 sits beside a device
// platform's MySQL database (which also holds the orvo_ tables) and keeps three things
// current there:
//   - orvo_heartbeats and orvo_devices: every platform heartbeat is folded into one row per
//     device and local day (`fetchHeartbeats`);
//   - orvo_networks: the platform's networks that have devices (`fetchNetworks`);
//   - orvo_params: the average upload size per data type, "size.<type>"
//     (`calcFileSizeByType`).
// The platform tables are only read: heartbeat (device_id, props, created), device (id,
// network, skavid, props), network (name, title), recvlog (props, received, size); all times
// are milliseconds since the Unix epoch.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "collection/stats.h"
#include "model/heartbeat.h"
#include "storage/db.h"

namespace orvo::collection {

// Starts the three background loops on the platform database `db` and returns:
//   "a2 heartbeats": `fetchHeartbeats` at once, then `timing.busy` (1 s) after a run that
//                    wrote rows, else `timing.idle` (60 s);
//   "a2 networks":   `fetchNetworks` after `timing.networks` (23 s), then every 2220 s;
//   "a2 file sizes": `calcFileSizeByType` after `timing.params` (37 s), then every 39600 s.
// Each run first waits with `checkDB` until the database answers; a failed run is logged and
// the loop keeps its rhythm. The heartbeat loop's statistics are listed on `board`.
void startA2Processor(Background& loops, storage::DB db, CollectorBoard& board,
                      const LoopTiming& timing = {});

// One heartbeat run. Reads the platform heartbeats from the newest `updated` in
// orvo_heartbeats (the watermark) on, in time order, in pages of 1000 that never end inside a
// millisecond, and folds each into its device's row of the local day, starting from the
// stored row; a heartbeat no newer than its stored row is in it already and is passed over.
// A row's upload counts are the device's uploads in recvlog on the row's local day (the
// process's zone decides the day of an upload, never the database session's).
// Pages are written in batches of up to 20,000 day rows, each batch in one transaction: its
// devices with one multi-row statement, then its rows, then the day's other readings of
// those rows (`rtcTime`, `rebootCount`, `latitude`, `longitude`, `scState`, `scTime`,
// `install_tx`: the latest of the day, and the day's first reboot count) upserted into
// orvo_readings with one statement, a reading absent from the batch keeping its stored value.
// A heartbeat whose properties cannot be decoded is logged and skipped. Returns the affected-row
// count of the rows written (REPLACE counts 2 for a replaced row), including batches written before
// a failure, which is logged and ends the run. A run of a loop being stopped ends after the batch
// it writes. `stats`, when given, learns the watermark and counts what each batch wrote.
int64_t fetchHeartbeats(storage::Pool& db, CollectorStats* stats = nullptr);

// One network run: upserts every platform network that has devices into orvo_networks,
// stamped now, and deletes the networks not seen for 365 days, in one transaction.
void fetchNetworks(storage::Pool& db);

// One file-size run: for "iot", "photo", "thumbnail", "video", "log" and every data type of
// the 1000 newest uploads, stores the average size of the type's 1000 newest uploads (0 when
// there are none) as "size.<type>", in one transaction.
void calcFileSizeByType(storage::Pool& db);

// The stored text of a second-generation day row's properties: exactly what
// `nlohmann::ordered_json(p).dump()` gives with invalid UTF-8 replaced (keys in the declared
// order), written without building a JSON value.
std::string PropsText(const model::a2Heartbeats& p);

// The device and data type that the properties of an upload name, as
// JSON_UNQUOTE(JSON_EXTRACT(props, '$.skavid')) and '$.data_type' give them; nullopt for a key
// that is absent.
struct UploadKeys {
  std::optional<std::string_view> skavid, type;
};

// The keys of an upload's properties, read here when the text is a JSON object whose values are
// strings without escapes, numbers, true, false or null and whose two keys appear at most once
// each (what platforms write); nullopt for any other text, which the collector asks the server
// to read.
std::optional<UploadKeys> ScanUpload(std::string_view props);

namespace a2_sql {
// The statements of a heartbeat run that read the platform, also used by the benchmark.
// kPageEnd takes a time and the page size and gives the number of heartbeats after that time
// (at most the page size) and the time of the last of them; kHeartbeatPage takes the time
// after which the page starts and the last time it holds.
constexpr int64_t kPageSize = 1000;
extern const std::string_view kPageEnd;
extern const std::string_view kHeartbeatPage;
}  // namespace a2_sql

}  // namespace orvo::collection
