#pragma once
// Loading evaluated devices: `getDevices`, the one path that loads evaluated devices from the
// server database, and its forms for several days at once. The kept devices of the dashboard
// (status/device_cache.h) build on the same reads.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "status/device.h"
#include "status/rows.h"
#include "storage/db.h"

namespace orvo::status {

// Loads the devices of the server database with their latest heartbeat row up to `day`
// (YYYYMMDD; empty: today, local time), evaluates them and sets their alerts; returns them per
// network, each network's list in the order of the device rows. A device without a heartbeat
// row up to that day is left out. The latest rows are the two with the newest `updated`; shot
// counts are those of `day`: the latest row's cumulative counters minus those of the row before
// it (unchanged when there is none); when the latest row is of an earlier day they are 0, or -1
// when that row is the device's only one. Upload estimates take the averages `sizes` (none:
// 0 bytes).
// Raises on a malformed day, a database failure and stored properties that are not a JSON
// object (SQL NULL included; JSON null counts as no properties).
std::map<std::string, devices> getDevices(storage::Operator& db, std::string_view day = {},
                                          const deviceFilter& filter = {},
                                          const FileSizes* sizes = nullptr);

// Receives the devices of one network, one list per asked day.
using NetworkDevices = std::function<void(const std::string& network, std::vector<devices>& days)>;

// `getDevices` for several days at once, handing the devices to `visit` a network at a time, in
// name order: only one network's records exist at once. A network without devices on any of the
// days is not visited. All days are read together: the device rows once, the recent daily rows
// of every selected device with one statement, and the properties only of rows that `rows` (when
// given) does not hold decoded (a row is known by device, date and `updated`); rows read for
// today or yesterday are kept there. A device whose two latest rows up to a day are not both
// recent is looked up on its own. Contact levels and elapsed-time texts are measured against
// `now`. Outside a snapshot a row that changes while it is read is read again.
void visitDevicesOn(storage::Operator& db, const std::vector<std::string>& days,
                    const deviceFilter& filter, const NetworkDevices& visit,
                    Clock::time_point now = Clock::now(), const FileSizes* sizes = nullptr,
                    detail::RowCache* rows = nullptr);

// `visitDevicesOn` collected: one result per day of `days`.
std::vector<std::map<std::string, devices>> getDevicesOn(storage::Operator& db,
                                                         const std::vector<std::string>& days,
                                                         const deviceFilter& filter = {},
                                                         Clock::time_point now = Clock::now(),
                                                         const FileSizes* sizes = nullptr);

}  // namespace orvo::status
