#pragma once
// The plain form of loading evaluated devices (status::visitDevicesOn, the kept devices): per
// day, the device rows, then one statement per device for its two latest rows. Replies built on
// any path are the same; this one is the reference that tests and the dashboard benchmark hold
// the fast ones to.

#include <map>
#include <string>
#include <vector>

#include "status/load.h"

namespace orvo::testing {

// status::getDevicesOn the plain way.
std::vector<std::map<std::string, status::devices>> getDevicesEach(
    storage::Operator& db, const std::vector<std::string>& days,
    const status::deviceFilter& filter = {}, status::Clock::time_point now = status::Clock::now(),
    const status::FileSizes* sizes = nullptr);

// status::visitDevicesOn the plain way.
void visitDevicesEach(storage::Operator& db, const std::vector<std::string>& days,
                      const status::deviceFilter& filter, const status::NetworkDevices& visit,
                      status::Clock::time_point now = status::Clock::now(),
                      const status::FileSizes* sizes = nullptr);

}  // namespace orvo::testing
