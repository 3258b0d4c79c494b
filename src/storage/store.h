#pragma once
// The shared write path for devices, networks and daily heartbeat rows, and the small reads
// that go with it. Every function takes an `Operator`, so callers run them inside their own
// transaction; statement failures raise (and roll that transaction back).
//
// `skavid` is a text column; device identifiers are compared with it as decimal text, so
// that large identifiers match exactly and the column's index is used.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/device.h"
#include "storage/db.h"

namespace orvo::storage {

// Finds the row of `d` (ID when set; else a camera with a serial number by serial number or
// identifier, every other device by identifier; the first row found) and brings it up to
// date, or creates it. On return `d.ID` is set. The `type` column is written only when the
// row is created; an empty `UserSN` never clears a stored one.
void Load(model::device& d, Operator& op);

// Inserts the row of `d` and sets `d.ID`; returns true. When a row with the network and
// identifier of `d` exists already (another writer made it meanwhile: they are unique), `d.ID`
// becomes that row's id, the row stays as it is, and false is returned.
bool createDevice(model::device& d, Operator& op);

// Inserts or updates network `name` with `title`; `updatedMs` of 0 or less means now. Alias,
// order and hidden flag keep their stored values.
void saveNetwork(Operator& op, std::string_view name, std::string_view title, int64_t updatedMs);

// The newest `updated` of the device's heartbeat rows; 0 when it has none.
int64_t getLastHb(Operator& op, int64_t deviceId);

// The device row `id` with its identity fields; a record with `ID` 0 when there is none.
model::device getDevice(int64_t id, Operator& db);

// The identity of a device from its orvo_devices row: id, network, skavid, usersn, gen, type,
// category, parent and updated.
model::device deviceOfRow(const Record& r);

// The devices of a stream of heartbeats (a collector's run, a replicated batch), kept by
// platform identifier and written a batch at a time with a few statements. After each
// `write` the rows hold what one `Load` per heartbeat, in order, would have left in them.
// Not thread-safe: one per run.
class DeviceRows {
 public:
  // The record of identifier `skavid`: the one kept from earlier batches, or a new one with
  // `SkavID` set and `ID` 0, which the caller fills and `resolve` finds or creates.
  model::device& at(int64_t skavid);

  // Finds or creates the rows of the kept devices whose `ID` is 0, in the order they were
  // first asked for, and sets their IDs: one SELECT for all of them and, for those without a
  // row, one multi-row INSERT of their current state and a SELECT of the new ids. The row that
  // carries the device's network and identifier is taken first; otherwise a camera with a
  // serial number is found by it or by its identifier, every other device by its identifier;
  // of several rows the one with the lowest id is taken. A row that another writer inserted
  // since the SELECT (network and identifier are unique) is taken as it is and updated by the
  // next `write`.
  void resolve(Operator& op);

  // Marks `d` (a record of `at`) as changed by a heartbeat, to be written by `write`.
  void touch(const model::device& d);

  // Updates the rows of the devices touched since the last `write`, except those that
  // `resolve` has just created with their current state, with one multi-row statement: every
  // identity column but `type`; an empty `UserSN` keeps the stored serial number.
  void write(Operator& op);

 private:
  std::unordered_map<int64_t, model::device> devices_;  // by identifier
  std::vector<int64_t> unresolved_;                     // identifiers with ID 0, first asked first
  std::unordered_map<int64_t, int64_t> touched_;        // identifier to the order of its last touch
  std::unordered_set<int64_t> created_;                 // created by the last `resolve`
  int64_t touches_ = 0;
};

namespace detail {
// The stored properties of a device and day: nullopt without a row, JSON null for a row
// whose properties are NULL; raises on text that is not JSON.
std::optional<nlohmann::json> heartbeatProps(Operator& op, int64_t deviceId, std::string_view date);

// Decodes stored properties into `target` as `findHeartbeats` does.
template <class T>
void decodeProps(const nlohmann::json& props, int64_t deviceId, std::string_view date, T& target) {
  if (props.is_null()) return;
  try {
    props.get_to(target);
  } catch (const nlohmann::json::exception& e) {
    Raisef("findHeartbeats: device %d, date %s: %s", deviceId, date, e.what());
  }
}

// Calls `fn(deviceId, date, updated, props)` for each stored row of the (device id, date)
// pairs of `keys`, read with one statement; `props` as for heartbeatProps.
void heartbeatRows(
    Operator& op, const std::vector<std::pair<int64_t, std::string>>& keys,
    const std::function<void(int64_t, const std::string&, int64_t, const nlohmann::json&)>& fn);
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
  detail::decodeProps(*props, deviceId, date, target);
  return true;
}

// A stored daily row as a batch read gives it.
template <class T>
struct StoredDay {
  int64_t updated = 0;  // milliseconds
  T props{};
};

// `findHeartbeats` for many devices and days with one statement: the stored rows of the
// (device id, date) pairs of `keys`, by that pair; pairs without a row are absent.
template <class T>
std::map<std::pair<int64_t, std::string>, StoredDay<T>> findHeartbeatRows(
    Operator& op, const std::vector<std::pair<int64_t, std::string>>& keys) {
  std::map<std::pair<int64_t, std::string>, StoredDay<T>> out;
  detail::heartbeatRows(
      op, keys,
      [&](int64_t deviceId, const std::string& date, int64_t updated, const nlohmann::json& props) {
        StoredDay<T>& day = out[{deviceId, date}];
        day.updated = updated;
        detail::decodeProps(props, deviceId, date, day.props);
      });
  return out;
}

}  // namespace orvo::storage
