#pragma once
// The forecast endpoints: what runs out next per device and which devices of a network are
// due for a visit, and the camera anomalies of a network; all read from the daily rows of the
// server database.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/api.h"
#include "endpoint/router.h"
#include "forecast/fit.h"
#include "status/device.h"
#include "storage/db.h"

namespace orvo::forecast {

// The moment forecasts are measured from; empty: the clock. Tests pin it.
using Moment = std::function<status::Clock::time_point()>;

// A device of a network with its days, as the network-wide lists read them.
struct NetworkDevice {
  model::device identity;
  std::vector<Day> days;
  bool ignored = false;  // the device or one of its ancestors is on the ignore list
};

// The days of device row `id` from `first` (a day count) on, oldest first.
std::vector<Day> DeviceDays(storage::Operator& db, int64_t id, int64_t first);

// The devices of `network` with their days from `first` on, in SkavID order; `now_ms` decides
// which ignore listings still hold.
std::vector<NetworkDevice> NetworkDays(storage::Operator& db, const std::string& network,
                                       int64_t first, int64_t now_ms);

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
