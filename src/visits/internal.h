#pragma once
// Private to src/visits: what the proposals, the endpoints and the trip list share.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "model/device.h"
#include "storage/db.h"

namespace orvo::visits::detail {

using Json = nlohmann::ordered_json;

// The devices of `network` by SkavID.
std::map<int64_t, model::device> DevicesOf(storage::Operator& db, const std::string& network);

// The station a visit to `d` is made at: its parent when that is a station of the network,
// else `d` itself.
const model::device& VisitedAt(const model::device& d,
                               const std::map<int64_t, model::device>& network);

// A row of orvo_visits as the API answers it.
Json VisitJson(const storage::Record& r);

}  // namespace orvo::visits::detail
