#pragma once
// The map: every device of a network (or of every visible network) with a known position, as
// the map page draws it: where it stands (its latest reported position), how it stands (the
// state the dashboard judges, its problem codes, the forecast's next due visit, whether it moved),
// and the devices without a position listed apart.
//
// Positions come from the devices' other readings (orvo_readings): the latest day with a
// latitude and longitude (0,0 counts as none). The state is one word, the worst that holds:
// "lost" (no heartbeat for over 50 hours), "problem" (a health code), "late" (over 40 hours),
// "ok"; "ignored" instead of any of them when the device or a station above it is on the
// ignore list. States and codes come from the server database's device cache, judged at the
// moment of asking exactly as the overview and the device tree judge them. Positions, moved flags
// and due dates change with heartbeats and by the day: what was read of them is used for
// `refresh` (a minute) per network; after that a request is still answered with it while a
// worker of the network reads them again for the requests that follow. They are read before
// answering on a new day, for a device the network's map has not had yet, and with `refresh` 0.
//
// Every method starts with the request guard and reads the server database it was handed.
// Thread-safe: requests share the device cache and the forecast's kept days. A network's worker
// logs a failed read on standard error and leaves the kept values for the next request to try
// again; the workers end (joined) when the endpoints go.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "endpoint/api.h"
#include "endpoint/router.h"
#include "forecast/fit.h"
#include "geo/gcj02.h"
#include "status/device.h"
#include "status/device_cache.h"
#include "storage/db.h"

namespace orvo::geo {

// The configuration section `map:`.
struct Settings {
  std::string tiles;        // tile URL template ({z}, {x}, {y}; {s} for subdomains); empty: none
  std::string attribution;  // credit shown with the tiles
  bool gcj02 = false;       // send positions in GCJ-02, for tile services drawn in it
  int due_days = 14;        // a forecast due within this many days is shown
  // How long a network's positions, moved flags and due dates are used before they are read
  // again in the background (0: read at every request, before answering).
  std::chrono::milliseconds refresh = std::chrono::minutes(1);
};

// The moment states are judged at; empty: the clock. Tests pin it.
using Moment = std::function<status::Clock::time_point()>;

// The state word of an evaluated device (kept without its time part) at `now`.
std::string StateOf(const status::device& d, bool ignored, status::Clock::time_point now);

// One device of the map.
struct MapDevice {
  const status::device* device = nullptr;  // as kept: `Errors` without "lost_contact"
  std::string state;
  std::vector<std::string> problems;  // health codes, "lost_contact" included when lost
  std::optional<LatLon> position;     // as drawn: converted when the settings say so
  std::optional<std::string> due;     // YYYY-MM-DD of the soonest due visit
  std::string due_what;               // "battery" or "sd"
  bool moved = false;
};

// Registers, every method behind `guard` and reading the server database `db` through `cache`:
// GET /api/network/map/{name} (404 for a network that does not exist or is hidden) and
// GET /api/map (every visible network). The reply:
//   {"tiles": {"url", "attribution"} | null, "datum": "wgs84" | "gcj02",
//    "devices": [device...], "unplaced": [device...]}
// with each device {"id", "ident", "alias", "network", "category", "type", "parent",
// "latitude", "longitude" (placed ones only), "state", "problems", "due", "due_what", "moved"},
// in network and SkavID order. Raises when `db` or `cache` is null.
void RegisterMap(endpoint::Router& router, const endpoint::GuardAction& guard,
                 std::shared_ptr<storage::Operator> db, std::shared_ptr<status::DeviceCache> cache,
                 Settings settings, forecast::Settings forecasts, Moment now = {});

}  // namespace orvo::geo
