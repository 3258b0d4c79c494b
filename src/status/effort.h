#pragma once
// Deployment effort: for each device and local day, whether the device reported, the times of
// day of its first and last reading, what it shot and uploaded, and the problems its day's row
// shows. Read from the daily heartbeat rows, a few devices at a time, so that a network's whole
// history never sits in memory at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "status/device.h"
#include "storage/db.h"

namespace orvo::status {

// One device's effort on one local day.
struct EffortDay {
  std::string date;       // YYYYMMDD
  bool reported = false;  // the day has a daily row
  // Seconds since local midnight of the day's first and last battery (camera) or voltage
  // (station) reading; absent when the row carries none.
  std::optional<int64_t> first, last;
  // Photos and videos taken that day; absent on a silent day and on a device's first stored
  // day, whose counters hold all it ever took and so tell nothing of that day.
  std::optional<int64_t> shots;
  int64_t uploads = 0;             // files uploaded that day
  std::set<std::string> problems;  // health codes of the day's row, contact not included
  bool card_full = false;          // cameras: the SD card had no free space left
  std::string serial;              // the hardware serial the day's row reports; "" when none
};

// The local days from `from` to `to` (YYYYMMDD) inclusive, oldest first; empty when `to` is
// before `from`. Raises on a malformed day.
std::vector<std::string> daysBetween(std::string_view from, std::string_view to);

// How many days daysBetween lists for `from` and `to`, counted from the two dates alone: a
// range is judged before any of its days is listed. Raises on a malformed day.
int64_t daysSpanned(std::string_view from, std::string_view to);

// Calls `visit` for each device of `devs`, in order, with its effort on each of `days`
// (ascending, consecutive). Shots are the day's growth of the cumulative counters over the
// device's previous stored row (the one before `days` included); a counter that went down was
// reset and counts from zero, and a device's first row has no shots. `visit` returns false to
// stop. Raises on a database failure. The rows of the next few devices are read on a second
// thread while `visit` runs, so `db` must take statements from two threads at once (a `Pool`,
// not a `Tx`).
using EffortVisit = std::function<bool(const device& d, const std::vector<EffortDay>& days)>;
void visitEffort(storage::Operator& db, const devices& devs, const std::vector<std::string>& days,
                 const EffortVisit& visit);

}  // namespace orvo::status
