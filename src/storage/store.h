#pragma once
// The shared write path for devices, networks and daily heartbeat rows, and the small reads
// that go with it. Every function takes an `Operator`, so callers run them inside their own
// transaction; statement failures raise (and roll that transaction back).
//
// `skavid` is a text column; device identifiers are compared with it as decimal text, so
// that large identifiers match exactly and the column's index is used.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "storage/db.h"
#include "storage/device.h"

namespace orvo::storage {

// Finds the row of `d` (ID when set; else a camera with a serial number by serial number or
// identifier, every other device by identifier; the first row found) and brings it up to
// date, or creates it. On return `d.ID` is set. The `type` column is written only when the
// row is created; an empty `UserSN` never clears a stored one.
void Load(device& d, Operator& op);

// Inserts the row of `d` and sets `d.ID`.
void createDevice(device& d, Operator& op);

// Inserts or updates network `name` with `title`; `updatedMs` of 0 or less means now. Alias,
// order and hidden flag keep their stored values.
void saveNetwork(Operator& op, std::string_view name, std::string_view title, int64_t updatedMs);

// The newest `updated` of the device's heartbeat rows; 0 when it has none.
int64_t getLastHb(Operator& op, int64_t deviceId);

// The device row `id` with its identity fields; a record with `ID` 0 when there is none.
device getDevice(int64_t id, Operator& db);

// The identity of a device from its orvo_devices row: id, network, skavid, usersn, gen, type,
// category, parent and updated.
device deviceOfRow(const Record& r);

namespace detail {
// The stored properties of a device and day: nullopt without a row, JSON null for a row
// whose properties are NULL; raises on text that is not JSON.
std::optional<nlohmann::json> heartbeatProps(Operator& op, int64_t deviceId, std::string_view date);
}  // namespace detail

// Reads the stored properties of device `deviceId` on `date` (YYYYMMDD) into `target` and
// returns whether there is such a row. Without a row `target` is untouched. The JSON text is
// decoded with nlohmann's get_to, so `T` is nlohmann::json or any type with a from_json
// (which decides how unknown keys are treated); NULL or JSON null properties leave `target`
// as it is. A decoding failure raises.
template <class T>
bool findHeartbeats(Operator& op, int64_t deviceId, std::string_view date, T& target) {
  std::optional<nlohmann::json> props = detail::heartbeatProps(op, deviceId, date);
  if (!props) return false;
  if (props->is_null()) return true;
  try {
    props->get_to(target);
  } catch (const nlohmann::json::exception& e) {
    Raisef("findHeartbeats: device %d, date %s: %s", deviceId, date, e.what());
  }
  return true;
}

}  // namespace orvo::storage
