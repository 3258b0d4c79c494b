#pragma once
// Device status evaluation: the health verdict of one device from its latest daily heartbeat
// row (error codes, contact level, icon, alert icons, elapsed-time text, shot counts and the
// upload estimate), and the JSON form of the `device` record every dashboard endpoint emits
// (written from one field list, status/device_json.h).
//
// Health codes: "lost_contact" (every device, more than 50 hours without heartbeat),
// "low_battery", "nb_xfer", "bad_sd", "low_storage" (cameras), "low_storage", "long_queue"
// (stations). Contact levels: 0 normal, 1 late (over 40 hours), 2 lost (over 50 hours).

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/device.h"
#include "model/heartbeat.h"
#include "model/json_text.h"
#include "status/set.h"
#include "storage/db.h"

namespace orvo::status {

struct FileSizes;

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
// count as absent (an "up24_" counter as 0 files). The upload estimate multiplies the counters
// with `sizes` (none: 0 bytes).
void setProps(device& d, const nlohmann::json& props = nullptr,
              Clock::time_point now = Clock::now(), const FileSizes* sizes = nullptr);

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

// Adds to `d` and everything below it the part of the evaluation that depends on `now`: the
// elapsed-time text, the contact level with "lost_contact", and the alerts.
void applyTime(device& d, Clock::time_point now);
void applyTime(devices& list, Clock::time_point now);

// `setProps` from readings already taken; null means none.
void evaluate(device& d, const model::HeartbeatReadings* props, Clock::time_point now,
              const FileSizes* sizes);

// The codes `evaluate` finds in a day's readings of a device of `d`'s category, without those of
// contact and time (a day of history is judged by its row alone).
std::set<std::string> readingErrors(const device& d, const model::HeartbeatReadings& props);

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
