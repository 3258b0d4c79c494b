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

// The readings of the daily rows that the network lists read, and the forecasts fitted on them,
// kept between requests. Each request reads what each device's rows come to (how many, the sum
// of their `updated` stamps: a changed row gets a newer one) and the other readings stamped in
// the last two days before the newest one seen, and reads again the rows of the devices where
// either differs (all of the network's rows when that is most). Other readings stored more than
// two days behind the newest, after their day's row was read, are taken with that row's next
// change. Thread-safe; requests take turns.
class DayCache {
 public:
  // The days of the devices of `network` from `first` on by device row id, oldest first;
  // `kinds` tells how each device's rows read, by row id (devices not in it are passed over).
  std::unordered_map<int64_t, std::vector<Day>> Days(
      storage::Operator& db, const std::string& network, int64_t first,
      const std::unordered_map<int64_t, Kind>& kinds);

  // The forecasts of the same devices as of `today`, each over its days of the forecast window
  // (`s.window_days` up to today), as the device forecast reads them. A device's forecast is
  // fitted again only when its rows changed since it was last fitted, `today` moved or the
  // settings differ; the others are handed out as they were.
  std::unordered_map<int64_t, std::shared_ptr<const Forecast>> Forecasts(
      storage::Operator& db, const std::string& network, int64_t first,
      const std::unordered_map<int64_t, Kind>& kinds, int64_t today, const Settings& s);

 private:
  // What a device's rows from `first` on come to.
  struct Digest {
    int64_t count = 0, sum = 0, last = 0;  // rows, sum of their `updated`, the last date
    bool operator==(const Digest&) const = default;
  };
  // A device's rows from `first` on as last read.
  struct Series {
    Kind kind = Kind::kCamera;
    int64_t first = 0;
    Digest digest;
    std::vector<Day> days;                              // oldest first
    std::vector<std::pair<int64_t, int64_t>> readings;  // (day, `updated` of its other readings)
    std::shared_ptr<const Forecast> fit;  // over the rows as they are; none: not fitted
    int64_t fitted = 0;                   // the day `fit` is measured from
  };
  // Brings the kept rows of the devices of `kinds` in `network` up to date; returns the ids of
  // those with rows. Holds `mu_`.
  std::vector<int64_t> refresh(storage::Operator& db, const std::string& network, int64_t first,
                               const std::unordered_map<int64_t, Kind>& kinds);

  std::mutex mu_;
  std::unordered_map<int64_t, Series> rows_;  // by device row id; guarded by mu_
  int64_t readingsSeen_ = 0;                  // the newest readings stamp read; guarded by mu_
  Settings settings_;                         // what the kept fits used; guarded by mu_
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

// The same for the devices of `network` (into `devices`, without their days, which the entries
// point into), with their forecasts kept in `cache` between calls (`DayCache::Forecasts`); the
// rows from `first` on are kept, `now_ms` decides which ignore listings still hold.
std::vector<Due> CachedDue(storage::Operator& db, const std::string& network, int64_t first,
                           int64_t now_ms, int64_t today, int horizon, const Settings& s,
                           DayCache& cache, std::vector<NetworkDevice>& devices);

// Registers with `router`, every method behind `guard` and reading the server database `db`:
// /api/device/forecast/{id}, /api/device/sd/{id} (the card's days and fitted line as a chart),
// /api/network/due/{name} (and {name}.csv) and /api/network/anomalies/{name}.
void RegisterForecast(endpoint::Router& router, const endpoint::GuardAction& guard,
                      std::shared_ptr<storage::Operator> db, Settings settings, Moment now = {});

}  // namespace orvo::forecast
