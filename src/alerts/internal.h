#pragma once
// Private to the alerts module: pieces its files share.

#include <nlohmann/json.hpp>
#include <string>

#include "model/device.h"
#include "storage/db.h"

namespace orvo::alerts {

// The name the pages show for a device: its usersn, else its SkavID.
std::string DeviceName(const model::device& d);

// "<kind text> <device>", then "（<detail>）" when there is one, as events, messages and pages
// name an alert.
std::string AlertTitle(const std::string& kind, const std::string& device,
                       const std::string& detail);

// The JSON form of an orvo_alerts row: {"id", "network", "kind", "title", "skavid", "device",
// "cameras", "detail", "opened", "resolved", "acked" (local "YYYY-MM-DD hh:mm:ss", null when not),
// "acked_by", "comment"}.
nlohmann::ordered_json AlertJson(const storage::Record& r);

}  // namespace orvo::alerts
