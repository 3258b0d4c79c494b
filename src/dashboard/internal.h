#pragma once
// Helpers shared by the dashboard endpoints.

#include <memory>
#include <string>

#include "dashboard/dashboard.h"
#include "endpoint/api.h"
#include "status/device.h"

namespace orvo::dashboard::detail {

// The server database of this request; raises when there is none.
std::shared_ptr<storage::Operator> need(const DBSource& source);

// Today and the day 24 hours back, YYYYMMDD in local time.
std::string today();
std::string yesterday();

// The devices of `network` evaluated for `day` (getDevices with a network filter).
status::devices networkDevices(storage::Operator& db, const std::string& network,
                               const std::string& day);

void registerOverview(endpoint::Router& router, const DBSource& db);
void registerDevices(endpoint::Router& router, const DBSource& db);
void registerTrends(endpoint::Router& router, const DBSource& db);

}  // namespace orvo::dashboard::detail
