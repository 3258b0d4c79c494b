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
#include <string>
#include <string_view>

#include "collection/daily.h"
#include "storage/db.h"

namespace orvo::collection {

// The day's properties of one second-generation device, stored as JSON in `props` of
// orvo_heartbeats. Every key is always written, in the declared order. Keys that a device's
// category does not report keep the stored value of the day (zero, or an empty `Daily`).
// `up24_<type>` counts the device's uploads of that data type on the day.
struct a2Heartbeats {
  std::string upload_via;  // upload channel ("nb" narrow band, "wb" wide band)
  std::string serial;      // the device's hardware serial
  Daily voltage;           // stations: battery voltage as reported
  Daily power;             // cameras: remaining battery, percent
  int64_t up24_photo = 0;
  int64_t nb_noise = 0;  // narrow-band noise floor
  int64_t nb_rssi = 0;
  int64_t video_num = 0;  // cameras: videos taken, cumulative
  int64_t up24_thumbnail = 0;
  int64_t parent = 0;     // the parent station's device identifier
  int64_t photo_num = 0;  // cameras: photos taken, cumulative
  int64_t nb_snr = 0;
  int64_t wb_noise = 0;  // wide-band noise floor
  int64_t up24_video = 0;
  int64_t up24_iot = 0;
  int64_t up24_log = 0;
  int64_t disk_cap = 0;   // cameras: SD capacity, KB
  int64_t disk_used = 0;  // cameras: SD used, KB
  int64_t free_disk = 0;  // stations: free disk, MB
  int64_t queue_len = 0;  // stations: upload queue length
  bool err_sd = false;    // cameras: SD card damaged
};

// Keys in the declared order.
void to_json(nlohmann::ordered_json& j, const a2Heartbeats& h);
// Reads the keys present (others are ignored; absent ones keep their value). A value of the
// wrong type raises.
void from_json(const nlohmann::json& j, a2Heartbeats& h);

// Starts the three background loops on the platform database `db` and returns:
//   "a2 heartbeats": `fetchHeartbeats` at once, then `timing.busy` (1 s) after a run that
//                    wrote rows, else `timing.idle` (60 s);
//   "a2 networks":   `fetchNetworks` after `timing.networks` (23 s), then every 2220 s;
//   "a2 file sizes": `calcFileSizeByType` after `timing.params` (37 s), then every 39600 s.
// Each run first waits with `checkDB` until the database answers; a failed run is logged and
// the loop keeps its rhythm.
void startA2Processor(storage::DB db, const LoopTiming& timing = {});

// One heartbeat run. Reads the platform heartbeats from the newest `updated` in
// orvo_heartbeats (the watermark) on, in time order, in pages of 1000 that never end inside a
// millisecond, and folds each into its device's row of the local day, starting from the
// stored row; a heartbeat no newer than its stored row is in it already and is passed over.
// Pages are written in batches of up to 20,000 day rows, each batch in one transaction: its
// devices with one multi-row statement, then its rows. A heartbeat whose properties cannot
// be decoded is logged and skipped. Returns the affected-row count of the rows written
// (REPLACE counts 2 for a replaced row), including batches written before a failure, which
// is logged and ends the run. A run of a loop being stopped ends after the batch it writes.
int64_t fetchHeartbeats(storage::Pool& db);

// One network run: upserts every platform network that has devices into orvo_networks,
// stamped now, and deletes the networks not seen for 365 days, in one transaction.
void fetchNetworks(storage::Pool& db);

// One file-size run: for "iot", "photo", "thumbnail", "video", "log" and every data type of
// the 1000 newest uploads, stores the average size of the type's 1000 newest uploads (0 when
// there are none) as "size.<type>", in one transaction.
void calcFileSizeByType(storage::Pool& db);

namespace a2_sql {
// The statements of a heartbeat run that read the platform, also used by the benchmark.
// kPageEnd takes a time and the page size and gives the number of heartbeats after that time
// (at most the page size) and the time of the last of them; kHeartbeatPage takes the time
// after which the page starts and the last time it holds; kUploadCounts the first millisecond
// counted.
constexpr int64_t kPageSize = 1000;
extern const std::string_view kPageEnd;
extern const std::string_view kHeartbeatPage;
extern const std::string_view kUploadCounts;
}  // namespace a2_sql

}  // namespace orvo::collection
