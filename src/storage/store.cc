#include "storage/store.h"

#include <chrono>
#include <string>

namespace orvo::storage {

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t millis(TimeMs t) { return t.time_since_epoch().count(); }

}  // namespace

void Load(device& d, Operator& op) {
  const std::string skavid = std::to_string(d.SkavID);
  if (d.ID == 0) {
    Rows found = d.Type == "camera" && !d.UserSN.empty()
                     ? Query(op, "SELECT id FROM orvo_devices WHERE (usersn=? OR skavid=?)",
                             d.UserSN, skavid)
                     : Query(op, "SELECT id FROM orvo_devices WHERE skavid=?", skavid);
    if (!Scan(found, d.ID)) {
      createDevice(d, op);
      return;
    }
  }
  if (d.UserSN.empty()) {
    Exec(op,
         "UPDATE orvo_devices SET gen=?,parent=?,updated=?,category=?,network=?,skavid=? "
         "WHERE id=?",
         d.Gen, d.Parent, millis(d.Updated), d.Category, d.Network, skavid, d.ID);
  } else {
    Exec(op,
         "UPDATE orvo_devices SET gen=?,parent=?,updated=?,category=?,network=?,skavid=?,"
         "usersn=? WHERE id=?",
         d.Gen, d.Parent, millis(d.Updated), d.Category, d.Network, skavid, d.UserSN, d.ID);
  }
}

void createDevice(device& d, Operator& op) {
  d.ID = Exec(op,
              "INSERT INTO orvo_devices(network,skavid,usersn,type,gen,parent,updated,category) "
              "VALUE (?,?,?,?,?,?,?,?)",
              d.Network, std::to_string(d.SkavID), d.UserSN, d.Type, d.Gen, d.Parent,
              millis(d.Updated), d.Category)
             .LastInsertId();
}

void saveNetwork(Operator& op, std::string_view name, std::string_view title, int64_t updatedMs) {
  if (updatedMs <= 0) updatedMs = nowMs();
  Exec(op,
       "INSERT INTO orvo_networks (name,title,updated) VALUES (?,?,?) "
       "ON DUPLICATE KEY UPDATE title=?,updated=?",
       name, title, updatedMs, title, updatedMs);
}

int64_t getLastHb(Operator& op, int64_t deviceId) {
  int64_t last = 0;
  Scan(Query(op, "SELECT IFNULL(MAX(updated),0) FROM orvo_heartbeats WHERE device_id=?", deviceId),
       last);
  return last;
}

device getDevice(int64_t id, Operator& db) {
  device d;
  FetchRow(Query(db,
                 "SELECT id,network,skavid,usersn,gen,type,category,parent,updated FROM "
                 "orvo_devices WHERE id=?",
                 id),
           [&](Record& r) {
             d = deviceOfRow(r);
             return false;
           });
  return d;
}

device deviceOfRow(const Record& r) {
  device d;
  d.ID = r.Int("id");
  d.Network = r.Str("network");
  d.SkavID = r.Int("skavid");
  d.UserSN = r.Str("usersn");
  d.Gen = static_cast<uint8_t>(r.Int("gen"));
  d.Type = r.Str("type");
  d.Category = r.Str("category");
  d.Parent = r.Int("parent");
  d.Updated = TimeMs(std::chrono::milliseconds(r.Int("updated")));
  return d;
}

namespace detail {

std::optional<nlohmann::json> heartbeatProps(Operator& op, int64_t deviceId,
                                             std::string_view date) {
  std::optional<std::string> props;
  if (!Scan(Query(op, "SELECT props FROM orvo_heartbeats WHERE device_id=? AND date=?", deviceId,
                  date),
            props)) {
    return std::nullopt;
  }
  if (!props) return nlohmann::json();
  try {
    return nlohmann::json::parse(*props);
  } catch (const nlohmann::json::exception& e) {
    Raisef("findHeartbeats: device %d, date %s: %s", deviceId, date, e.what());
  }
}

}  // namespace detail

}  // namespace orvo::storage
