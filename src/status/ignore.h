#pragma once
// The ignore list (orvo_ignore, one row per SkavID): devices operators hid from a network's
// station tree. `getDevices` marks listed devices, `Topology` leaves them and everything below
// them out of the tree; this is where the list is read and changed.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "status/device.h"

namespace orvo::status {

// One listed device of a network.
struct ignoredDevice {
  int64_t ID = 0;  // row id
  int64_t SkavID = 0;
  std::string UserSN;  // "未设置" when the row has none
  std::string LastHB;  // time since its `updated`
  std::string Icon;
  uint8_t Level = 0;  // contact level from its `updated`
  int64_t Count = 0;  // devices whose parent it is, in any network
  std::string Type;
  std::string Category;
};

// {"id", "skavid", "ignore" (always 1), "usersn", "last_hb", "icon", "level", "count", "type",
// "category"}.
void to_json(nlohmann::ordered_json& j, const ignoredDevice& d);

// The listed devices of `network`, in row order, with their child counts.
std::vector<ignoredDevice> getIgnores(storage::Operator& db, std::string_view network,
                                      Clock::time_point now = Clock::now());

// Fills the `Count` of each entry: the number of devices, in any network, whose parent is its
// SkavID.
void getChildCount(storage::Operator& db, std::vector<ignoredDevice>& entries);

// Lists `skavid` (stamped now, or stamped anew when listed already) or, with `ignore` false,
// removes it. A SkavID that no device has is accepted.
void setIgnore(storage::Operator& db, std::string_view skavid, bool ignore);

// 1 when the device `skavid` or one of its ancestors is listed, else 0. The walk up the parents
// stops at a device already seen, so parent links that form a cycle count as not listed.
int64_t ignoreTopology(int64_t skavid, storage::Operator& db);

}  // namespace orvo::status
