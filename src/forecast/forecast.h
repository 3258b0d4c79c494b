#pragma once
// The forecast endpoints: what runs out next per device and which devices of a network are
// due for a visit, and the camera anomalies of a network; all read from the daily rows of the
// server database.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "endpoint/api.h"
#include "endpoint/router.h"
#include "forecast/fit.h"
#include "status/device.h"
#include "storage/db.h"

namespace orvo::forecast {

// The moment forecasts are measured from; empty: the clock. Tests pin it.
using Moment = std::function<status::Clock::time_point()>;

// How a device's daily rows read: a camera's battery in percent, a station's voltage as
// reported, in volts (first generation) or millivolts (second); days hold volts for stations.
enum class Kind : uint8_t { kCamera, kVolts, kMillivolts };
Kind KindOf(const model::device& d);

// A device of a network with its days, as the network-wide lists read them.
struct NetworkDevice {
  model::device identity;
  std::vector<Day> days;
  bool ignored = false;  // the device or one of its ancestors is on the ignore list
};

// The days of device row `id` from `first` (a day count) on, oldest first.
std::vector<Day> DeviceDays(storage::Operator& db, int64_t id, int64_t first);

// The refills, card swaps and new installations of device `d` found in its days from `first` to
// `today`, newest first (Predict's swaps over those days).
std::vector<Swap> DeviceSwaps(storage::Operator& db, const model::device& d, int64_t first,
                              int64_t today, const Settings& s);

// The other readings (orvo_readings) of the devices of `network` from day `first` on, by
// device row id, oldest first.
std::unordered_map<int64_t, std::vector<ReadingDay>> NetworkReadings(storage::Operator& db,
                                                                     const std::string& network,
                                                                     int64_t first);

// The daily rows of the devices of `network` from `first` on, as NetworkDays reads them: the
// device row id, the date and the readings, by device and date.
storage::Rows NetworkRows(storage::Operator& db, const std::string& network, int64_t first);

// The readings of the daily rows that the network lists read, kept between requests: each
// request reads only the rows' `updated` stamps (and those of their days' other readings) and the
// readings of the rows that are new or changed since (all of them when that is most). Thread-safe;
// requests take turns.
class DayCache {
 public:
  // The days of the devices of `network` from `first` on by device row id, oldest first;
  // `kinds` tells how each device's rows read, by row id (devices not in it are passed over).
  std::unordered_map<int64_t, std::vector<Day>> Days(
      storage::Operator& db, const std::string& network, int64_t first,
      const std::unordered_map<int64_t, Kind>& kinds);

 private:
  // The `updated` stamps of a daily row and of its day's other readings (0: none).
  using Stamp = std::pair<int64_t, int64_t>;
  // A device's rows in date order: their days, stamps and readings (none for a row that holds
  // none).
  struct Series {
    Kind kind = Kind::kCamera;
    std::vector<int64_t> days;
    std::vector<Stamp> stamps;
    std::vector<std::optional<Day>> read;
  };
  std::mutex mu_;
  std::unordered_map<int64_t, Series> rows_;  // by device row id
};

// The devices of `network` with their days from `first` on, in SkavID order, read through
// `cache`; `now_ms` decides which ignore listings still hold.
std::vector<NetworkDevice> NetworkDays(storage::Operator& db, const std::string& network,
                                       int64_t first, int64_t now_ms, DayCache& cache);

// One due visit: a device whose battery or card reaches its low mark within the horizon.
struct Due {
  const NetworkDevice* device = nullptr;
  std::string what;  // "battery" or "sd"
  int64_t on = 0;    // the day it reaches the low mark
  double days = 0;   // days from today
};

// The due visits of `devices` within `horizon` days of `today`, soonest first; listed devices
// are left out.
std::vector<Due> DueWithin(const std::vector<NetworkDevice>& devices, int64_t today, int horizon,
                           const Settings& s);

// Registers with `router`, every method behind `guard` and reading the server database `db`:
// /api/device/forecast/{id}, /api/network/due/{name} (and {name}.csv) and
// /api/network/anomalies/{name}.
void RegisterForecast(endpoint::Router& router, const endpoint::GuardAction& guard,
                      std::shared_ptr<storage::Operator> db, Settings settings, Moment now = {});

}  // namespace orvo::forecast
