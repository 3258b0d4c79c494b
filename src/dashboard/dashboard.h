#pragma once
// The dashboard API: the networks overview, one network's head and device tree, the device
// pages (children, detail, alias, query), the ignore list, the device and network charts; and
// the hourly network-history task of a central instance that feeds the network charts.
//
// Every method starts with the request guard and reads the server database it was handed.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/api.h"
#include "endpoint/router.h"
#include "status/device_cache.h"
#include "status/load.h"
#include "storage/db.h"

namespace orvo::dashboard {

// How the networks overview, network info and topology load evaluated devices: a network at a
// time, one list per day of `days`. Empty: the kept devices of the device cache, or
// status::visitDevicesOn without one. Benchmarks and tests swap in the plain form
// (testing/devices) to compare replies.
using DeviceLoader =
    std::function<void(storage::Operator&, const std::vector<std::string>& days,
                       const status::deviceFilter&, const status::NetworkDevices&)>;

// The moment that the kept devices' contact and the ends of ignore listings are measured
// against; empty: the clock. Tests and benchmarks pin it to compare replies with a loader's and
// to pass an ignore's end without waiting.
using Moment = std::function<status::Clock::time_point()>;

// How many CSV exports may run at once, asked as each one begins; empty: kExports. An export beyond
// it is answered 503.
using ExportLimit = std::function<int()>;
inline constexpr int kExports = 4;

// Registers /api/networks, /api/network/info/{name}, /api/device/children,
// /api/device/info/{id}, /api/device/query, /api/topology, /api/ignore,
// /api/device/trend/{id} and /api/network/trend with `router`; and the operators' additions:
// /api/device/calendar/{id} (a device's days: reported or silent, first and last report,
// shots, uploads, problems), /api/network/effort/{name}.csv (the same per device and day of a
// network, a date range of up to 400 days, sent while it is read) and
// /api/network/export/{name}.csv (a network's device list), at most `exports` of the two at
// once. Every method starts with `guard` and reads the server database `db`, which must be
// given (raises otherwise). Devices are loaded through `cache` (the server database's
// device cache), or read straight from `db` without one. With `cache` and no `load`, the network
// charts are kept between requests too, until their history rows are written again; otherwise
// they are read at every request.
void RegisterDashboard(endpoint::Router& router, const endpoint::GuardAction& guard,
                       std::shared_ptr<storage::Operator> db,
                       std::shared_ptr<status::DeviceCache> cache, DeviceLoader load = {},
                       Moment now = {}, ExportLimit exports = {});

// One pass of the network history: for every network named in `handlerDB`'s orvo_networks,
// counts today's lost stations and cameras in `serverDB` and replaces the rows
// "LOST_STATION" and "LOST_CAMERA" of `today` (YYYYMMDD) in `handlerDB`'s orvo_net_hist, all
// in one transaction that also counts the write in each network's orvo_net_hist_stamp (which
// tells the network charts kept by the dashboard that they are out of date). Returns the number
// of rows written.
int64_t recordNetworkHistory(storage::Pool& handlerDB, storage::Operator& serverDB,
                             std::string_view today);

// When `handlerDB`'s networks are known, fills the history of the `days` local days before
// `today` (YYYYMMDD) that have daily rows in `serverDB` and no history yet, as each day's last
// pass would have found it: a young instance charts the days it has stored, also those its
// collector or a push stores after the instance started. Each day is written as
// recordNetworkHistory writes. Returns the number of days filled.
int64_t fillNetworkHistory(storage::Pool& handlerDB, storage::Operator& serverDB,
                           std::string_view today, int days);

// Starts the background loop "network history <name>" of a central instance on its database
// `handlerDB`, counting in `serverDB`: after `first_delay`, then every `every`; each pass
// first fills the past days without history (fillNetworkHistory, 30 days). While the networks are
// not known yet, the next pass follows after `first_delay`. A failed pass is logged and the next
// one follows after `every`. Without a server database (null) there is nothing to count: that is
// logged once and no loop starts.
void startNetworkHistory(Background& loops, std::string_view name, storage::DB handlerDB,
                         storage::DB serverDB,
                         std::chrono::milliseconds first_delay = std::chrono::seconds(10),
                         std::chrono::milliseconds every = std::chrono::hours(1));

}  // namespace orvo::dashboard
