#pragma once
// Field visits and the trip list. A visit is one datasheet of a ranger's stop at a device, or at
// a station, where it covers the cameras below it: when, why (deploy, service, retrieve), who,
// what was found and done. Rangers enter visits by hand; the swaps that the forecast finds in the
// daily rows (a battery refilled, a card emptied) become proposed visits that a ranger confirms
// or dismisses. The trip list tells what the next trip to a network must do: the devices whose
// battery or card runs low by its date, the devices with a problem now and those not visited for
// long, by station in tree order, with the batteries and cards to bring.
//
// Everything lives in the table orvo_visits of the server database, on the instance where the
// rangers enter them; nothing here is replicated.
//
// Thread-safety: every function may be called from any thread; the proposal pass and requests
// may run at once (a device's proposals of one day are written in one transaction).

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/task.h"
#include "endpoint/router.h"
#include "forecast/forecast.h"
#include "status/device_cache.h"
#include "storage/db.h"
#include "users/guard.h"

namespace orvo::visits {

// The configuration section `visits:`.
struct Settings {
  // A device whose last visit (or, without one, its first reported day) lies more days before
  // the trip's date is on the trip list; 0 leaves this rule out.
  int stale_days = 60;
};

// The swaps that the forecast finds in the recent days of device `d` (`window_days` up to
// `today`, a day count). The one place that asks the forecast for them.
std::vector<forecast::Swap> SwapsOf(storage::Operator& db, const model::device& d, int64_t today,
                                    const forecast::Settings& s);

// Turns the swaps of `devices` (all of one network) into proposed visits: one visit per day and
// device, a camera's under its station, so that the cameras of one station swapped on one day
// make one station visit. A swap is written once: one already on a visit of that device and day
// (proposed, confirmed or dismissed) is passed over, so a dismissed proposal does not come back;
// a swap of a day that already has a visit is added to it rather than proposed apart. Returns the
// number of swaps written.
int Propose(storage::Pool& db, const std::vector<model::device>& devices, int64_t today,
            const forecast::Settings& s, int64_t now_ms);

// Propose for every device of every network; returns the number of swaps written.
int ProposeAll(storage::Pool& db, int64_t today, const forecast::Settings& s, int64_t now_ms);

// Runs ProposeAll on `db` in `loops`: at once, then every `every`.
void startProposals(Background& loops, storage::DB db, forecast::Settings s,
                    std::chrono::milliseconds every);

// Registers with `router`, every method behind `guard` and on the server database `db`:
//   GET    /api/device/visits/{id}       a device's visits and its station's, newest first
//   GET    /api/network/visits/{name}    a network's visits in a date range
//   POST   /api/visit                    a visit entered by hand
//   POST   /api/visit/edit               changes the fields of a visit
//   POST   /api/visit/confirm            a proposal confirmed, with the fields the ranger fills
//   POST   /api/visit/dismiss            a proposal dismissed
//   DELETE /api/visit                    a visit deleted
//   GET    /api/network/trip/{name}      the trip list of a date (and {name}.csv)
// Writes need a signed-in caller (users::CallerOf), who is kept as the visit's `entered_by`.
// `devices` gives the devices' health now; `now` pins the clock (tests).
void RegisterVisits(endpoint::Router& router, const users::Guard& guard, storage::DB db,
                    std::shared_ptr<status::DeviceCache> devices, forecast::Settings forecast,
                    Settings settings, forecast::Moment now = {});

}  // namespace orvo::visits
