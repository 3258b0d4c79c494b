#pragma once
// Information lists of the dashboard pages and the network summary shown on a network's page.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "status/device.h"

namespace orvo::status {

struct InfoLink {
  std::string caption;
  std::string uri;
};

// One line of an information list. The label may hold HTML; "-" makes a separator line.
struct InfoItem {
  std::string label;
  int level = 1;                               // 0 muted, 1 normal, 2 red
  std::optional<nlohmann::ordered_json> data;  // a string or a number; none on separators
  std::vector<InfoLink> links;
};

// {"label", "level", "data" (left out when absent), "links" (left out when empty)}.
void to_json(nlohmann::ordered_json& j, const InfoItem& item);
void to_json(nlohmann::ordered_json& j, const InfoLink& link);

// The summary of a network from its `tree` and `waifs` (as `Topology` returns them), every
// item at level 1: "未组网设备" with the waifs by type ("基站<n> 相机<n> 其他<n>", parts
// with 0 left out; only when there are waifs); the day's shots, uploaded kilobytes and
// uploading cameras of the tree; then, each only when above 0, the numbers of devices with
// narrow-band transfer, low storage, a damaged SD card and a long queue (lost devices left out).
// With `now`, of devices kept without the time part of their evaluation (as `Count`).
std::vector<InfoItem> netSummarize(const devices& tree, const devices& waifs,
                                   std::optional<Clock::time_point> now = std::nullopt);

}  // namespace orvo::status
