#pragma once
// Private to src/visits: the trip list of a network for a date.

#include <memory>

#include "endpoint/router.h"
#include "forecast/forecast.h"
#include "status/device_cache.h"
#include "visits/internal.h"
#include "visits/visits.h"

namespace orvo::visits {

// A battery or card that reaches its low mark by the trip's date.
struct Low {
  std::string what;  // "battery" or "sd"
  int64_t on = 0;    // the day it reaches the mark
};

// One device on the trip list and why.
struct TripDevice {
  model::device identity;
  std::vector<Low> due;
  std::vector<std::string> problems;  // health codes now: lost_contact, low_battery, bad_sd,
                                      // low_storage
  std::vector<forecast::Anomaly> anomalies;
  std::optional<int64_t> last_visit;  // day of the last visit (or first reported day)
  bool stale = false;                 // last visit longer ago than the setting allows
  bool battery = false, sd = false;   // a battery set, a card to bring
};

// The devices visited at one station (or, with no station, the unplaced ones).
struct TripStop {
  std::optional<model::device> station;
  std::vector<TripDevice> devices;
  int batteries = 0, cards = 0;
};

// The trip list of `network` for day `date`, as of `today` and `now`: the stops in tree order.
std::vector<TripStop> TripList(storage::Operator& db, status::DeviceCache& devices,
                               forecast::DayCache& days, const std::string& network, int64_t date,
                               int64_t today, status::Clock::time_point now,
                               const forecast::Settings& fs, const Settings& s);

// GET /api/network/trip/{name} (and {name}.csv).
void RegisterTrip(endpoint::Router& router, const endpoint::GuardAction& guard, storage::DB db,
                  std::shared_ptr<status::DeviceCache> devices,
                  std::shared_ptr<const forecast::Settings> fs, Settings settings,
                  forecast::Moment now);

}  // namespace orvo::visits
