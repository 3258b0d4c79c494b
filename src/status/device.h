#pragma once
// Device status evaluation: the health verdict of one device from its latest daily heartbeat
// row (error codes, contact level, icon, alert icons, elapsed-time text, shot counts and the
// upload estimate), the JSON form of the `device` record every dashboard endpoint emits, and
// `getDevices`, the one path that loads evaluated devices from the server database.
//
// Health codes: "lost_contact" (every device, more than 50 hours without heartbeat),
// "low_battery", "nb_xfer", "bad_sd", "low_storage" (cameras), "low_storage", "long_queue"
// (stations). Contact levels: 0 normal, 1 late (over 40 hours), 2 lost (over 50 hours).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/device.h"
#include "model/heartbeat.h"
#include "model/json_text.h"
#include "status/set.h"
#include "storage/db.h"

namespace orvo::status {

using model::device;
using devices = std::vector<device>;
using Clock = std::chrono::system_clock;

// The icon class of a device: stations "bi-robot" (generation 1), "bi-router-fill"
// (generation 2), "bi-android" (type "pistation", whatever the generation); cameras
// "bi-camera2" (1), "bi-camera" (2); any other category "bi-hdd"; empty for a station or
// camera of another generation.
std::string iconOf(std::string_view category, std::string_view type, int gen);

// Milliseconds since the epoch of `t`.
inline int64_t msOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The contact level of a device last heard of at `updated`: 2 when more than 50 hours ago,
// 1 when more than 40 hours, else 0.
uint8_t contactLevel(Clock::time_point updated, Clock::time_point now = Clock::now());

// The time since `t` as the dashboard shows it: "45s" under a minute, "59m" under an hour,
// "23h 0m" under a day, "2d 3h 3m" from a day on (a time in the future gives a negative text).
std::string elapsed(Clock::time_point t, Clock::time_point now = Clock::now());

// Evaluates `d` in place from its heartbeat properties (a JSON object; null or an empty object
// means none): resets `Errors`, `Alerts` and `Level`, sets `Icon`, and with properties the
// category's readings (stations: `Voltage`, "low_storage", "long_queue"; cameras: `Uploads`,
// `Shoots`, `Power`, `DiskCap`, `DiskUsed` and their codes). For every device `LastHB` and the
// contact level follow from `Updated`, measured against `now`. A `Daily` that cannot be read
// leaves its reading at 0 and writes one log entry. Property values of an unexpected JSON type
// count as absent (an "up24_" counter as 0 files).
void setProps(device& d, const nlohmann::json& props = nullptr,
              Clock::time_point now = Clock::now());

// Appends the alert icons of `d`'s error codes: nothing for a lost device, otherwise
// ["bi-clipboard2-x", 2] for "low_battery", ["bi-1-circle", 1] for "nb_xfer", ["bi-3-circle", 1]
// for "bad_sd", ["bi-2-circle", 1] for "low_storage", ["bi-4-circle", 1] for "long_queue".
void setAlerts(device& d);

// The devices of `today` that have errors and either have no device with the same SkavID in
// `yesterday` or have an error code that it lacks; in the order of `today`.
devices NewErrors(const devices& today, const devices& yesterday);
// `NewErrors` pointing into `today`; with `now`, of devices kept without the time part of their
// evaluation (applyTime): a device has "lost_contact" when it lost contact by `now`.
std::vector<const device*> NewErrors(const devices& today, const devices& yesterday,
                                     std::optional<Clock::time_point> now);

// Whether a device last heard of at its `Updated` lost contact by `now` (more than 50 hours).
bool lostAt(const device& d, Clock::time_point now);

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

// Loads the devices of the server database with their latest heartbeat row up to `day`
// (YYYYMMDD; empty: today, local time), evaluates them and sets their alerts; returns them per
// network, each network's list in the order of the device rows. A device without a heartbeat
// row up to that day is left out. The latest rows are the two with the newest `updated`; shot
// counts are those of `day`: the latest row's cumulative counters minus those of the row before
// it (unchanged when there is none); when the latest row is of an earlier day they are 0, or -1
// when that row is the device's only one.
// Raises on a malformed day, a database failure and stored properties that are not a JSON
// object (SQL NULL included; JSON null counts as no properties).
std::map<std::string, devices> getDevices(storage::Operator& db, std::string_view day = {},
                                          const deviceFilter& filter = {});

// `getDevices` for several days at once, one result per day of `days`, all read together: the
// device rows once, the recent daily rows of every selected device with one statement, and the
// properties only of rows that the process has not decoded before (or that changed since; a
// row is known by device, date and `updated`). On a pool the reads share one snapshot, so a
// device never shows parts of two states. Rows decoded for today or yesterday are kept for later
// calls while they are asked for within the hour; a device whose two latest rows up to a day
// are not both recent is looked up on its own.
// Contact levels and elapsed-time texts are measured against `now`.
std::vector<std::map<std::string, devices>> getDevicesOn(storage::Operator& db,
                                                         const std::vector<std::string>& days,
                                                         const deviceFilter& filter = {},
                                                         Clock::time_point now = Clock::now());

// The plain form of `getDevicesOn`: per day, the device rows, then one statement per device
// for its two latest rows. Replies built on either are the same; this one is the reference
// that tests and the dashboard benchmark hold the fast path to.
std::vector<std::map<std::string, devices>> getDevicesEach(storage::Operator& db,
                                                           const std::vector<std::string>& days,
                                                           const deviceFilter& filter = {},
                                                           Clock::time_point now = Clock::now());

// Receives the devices of one network, one list per asked day.
using NetworkDevices = std::function<void(const std::string& network, std::vector<devices>& days)>;

// `getDevicesOn` handing the devices to `visit` a network at a time, in name order: only one
// network's records exist at once. A network without devices on any of the days is not visited.
void visitDevicesOn(storage::Operator& db, const std::vector<std::string>& days,
                    const deviceFilter& filter, const NetworkDevices& visit,
                    Clock::time_point now = Clock::now());

// `visitDevicesOn` on the plain path (getDevicesEach).
void visitDevicesEach(storage::Operator& db, const std::vector<std::string>& days,
                      const deviceFilter& filter, const NetworkDevices& visit,
                      Clock::time_point now = Clock::now());

namespace detail {

// One stored daily row as getDevices evaluates it.
struct StoredRow {
  std::string date;
  int64_t updated = 0;
  bool hasProps = false;  // the properties are a JSON object with at least one key
  model::HeartbeatReadings readings;
};

// Decodes the `props` text of device `id`'s row of `date`; raises when it is not a JSON object
// or null (SQL NULL included).
StoredRow readRow(int64_t id, std::string date, int64_t updated,
                  const std::optional<std::string>& props);

// `day` checked and normalised to YYYYMMDD; empty: today.
std::string dayOf(std::string_view day);

// The devices `filter` selects, with the fields of their rows and `Ignore` (listed at `now`), in
// the order of their row ids (so that every path lists a network's devices alike).
devices deviceRows(storage::Operator& db, const deviceFilter& filter, Clock::time_point now);
// The same for the condition `where` (" WHERE ..." on the device rows `d`, or empty) with its
// arguments.
devices deviceRows(storage::Operator& db, std::string_view where,
                   std::span<const storage::Value> args, Clock::time_point now);

// Evaluates `base` (a device of deviceRows) for `date` from its latest rows (newest first, at
// most two; rows whose serial `filter` rules out are skipped) and adds it to its network's list
// in `out`; adds nothing when no row is left.
void addDevice(std::map<std::string, devices>& out, const device& base,
               std::span<const StoredRow* const> latest, const std::string& date,
               const deviceFilter& filter, Clock::time_point now);

}  // namespace detail

}  // namespace orvo::status

// The JSON form of `device`, keys in their declared order:
//   updated (RFC 3339 with the zone offset and the fraction it needs), errors ([] when empty),
//   type, network, usersn, category, serial, icon, last_hb, date, alerts ([[icon, level]...],
//   [] when empty), children (left out when empty), uploads {chan, items (null when the row
//   has no counters), count, bytes}, shoots {photo, video}, disk_cap, disk_used, voltage, id,
//   power, count, parent, skavid, ignore, in_use, level, gen.
// Whole numbers are written without a fraction.
namespace nlohmann {
template <>
struct adl_serializer<orvo::model::device> {
  static void to_json(ordered_json& j, const orvo::model::device& d);
  static void to_json(json& j, const orvo::model::device& d);
  // The same text as `ordered_json(d).dump(4)` at the writer's depth, without building the tree.
  static void write(orvo::model::JsonText& w, const orvo::model::device& d);
};
}  // namespace nlohmann
