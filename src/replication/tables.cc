#include "replication/tables.h"

#include <chrono>

#include "model/device.h"
#include "storage/store.h"

namespace orvo::replication {

namespace {

// The stored props text as a JSON value: {} for SQL NULL, text that is no JSON, or JSON
// other than an object or null.
Json storedProps(const std::optional<std::string>& text) {
  if (!text) return Json::object();
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return Json::object();
  return WholeNumbers(std::move(j));
}

}  // namespace

HeartbeatPage loadHeartbeatsAfter(storage::Pool& db, const RowKey& after, int64_t count) {
  HeartbeatPage page{{}, after};
  storage::FetchRow(
      storage::Query(db,
                     "SELECT t1.*, t2.network,t2.skavid,t2.usersn,t2.gen, t2.type,t2.parent "
                     "FROM orvo_heartbeats t1 INNER JOIN orvo_devices t2 ON t1.device_id=t2.id "
                     "WHERE t1.updated>=? AND (t1.updated>? OR t1.device_id>? OR "
                     "(t1.device_id=? AND t1.date>?)) "
                     "ORDER BY t1.updated, t1.device_id, t1.date LIMIT ?",
                     after.updated, after.updated, after.device, after.device, after.date, count),
      [&](storage::Record& r) {
        heartbeat h;
        auto props = r.find("props");
        h.Props = storedProps(props == r.end() ? std::nullopt : props->second);
        h.Gateway = r.Str("gateway");
        h.Network = r.Str("network");
        h.UserSn = r.Str("usersn");
        h.Type = r.Str("type");
        h.Date = r.Str("date");
        h.SkavID = r.Int("skavid");
        h.Gen = static_cast<uint8_t>(r.Int("gen"));
        h.Parent = r.Int("parent");
        h.Updated = r.Int("updated");
        page.last = {h.Updated, r.Int("device_id"), h.Date};
        page.rows.push_back(std::move(h));
        return true;
      });
  return page;
}

std::vector<heartbeat> loadHeartbeats(storage::Pool& db, int64_t since, int64_t count) {
  int64_t tied = 0;
  storage::Scan(storage::Query(db, "SELECT COUNT(*) FROM orvo_heartbeats WHERE updated=?", since),
                tied);
  return loadHeartbeatsAfter(db, {since}, tied >= count ? tied + count : count).rows;
}

int64_t persistHeartbeats(storage::Pool& db, std::string_view gateway,
                          const std::vector<heartbeat>& list) {
  if (list.empty()) return 0;
  // The devices as one Load per record would leave them, written with a few statements.
  storage::Tx tx = storage::Begin(db);
  storage::DeviceRows devices;
  for (const heartbeat& h : list) {
    model::device& d = devices.at(h.SkavID);
    d.Network = h.Network;
    if (!h.UserSn.empty()) d.UserSN = h.UserSn;
    if (d.Type.empty()) d.Type = h.Type;
    d.Gen = h.Gen;
    d.Parent = h.Parent;
    d.Updated = model::TimeMs(std::chrono::milliseconds(h.Updated));
    d.Category = model::categoryOf(h.Type);
  }
  devices.resolve(tx);
  for (const heartbeat& h : list) devices.touch(devices.at(h.SkavID));
  devices.write(tx);
  const int64_t affected =
      storage::ExecRows(tx, "REPLACE INTO orvo_heartbeats (gateway,device_id,props,updated,date)",
                        5, list.size(), [&](size_t i, std::vector<storage::Value>& args) {
                          const heartbeat& h = list[i];
                          args.insert(args.end(), {std::string(gateway), devices.at(h.SkavID).ID,
                                                   h.Properties(), h.Updated, h.Date});
                        });
  tx.Commit();
  return affected;
}

int64_t gatewayCursor(storage::Operator& db, std::string_view gateway) {
  int64_t cursor = 0;
  storage::Scan(
      storage::Query(db, "SELECT IFNULL(MAX(updated),0) FROM orvo_heartbeats WHERE gateway=?",
                     gateway),
      cursor);
  return cursor;
}

std::vector<netInfo> loadNetworks(storage::Pool& db, int64_t since, int64_t count) {
  std::vector<netInfo> out;
  storage::FetchRow(
      storage::Query(
          db, "SELECT * FROM orvo_networks WHERE hidden=0 AND updated>? ORDER BY seq LIMIT ?",
          since, count),
      [&](storage::Record& r) {
        std::string alias = r.Str("alias");
        out.push_back({r.Str("name"), alias.empty() ? r.Str("title") : alias, r.Int("updated")});
        return true;
      });
  return out;
}

void saveNetworks(storage::Pool& db, const std::vector<netInfo>& list, bool keepUpdated) {
  if (list.empty()) return;
  storage::Tx tx = storage::Begin(db);
  for (const netInfo& n : list)
    storage::saveNetwork(tx, n.Name, n.Title, keepUpdated ? n.Updated : 0);
  tx.Commit();
}

std::vector<orvoParam> loadParams(storage::Pool& db, int64_t since, int64_t count) {
  std::vector<orvoParam> out;
  storage::FetchRow(
      storage::Query(db, "SELECT * FROM orvo_params WHERE updated>? ORDER BY updated LIMIT ?",
                     since, count),
      [&](storage::Record& r) {
        out.push_back({r.Str("name"), r.Str("value"), r.Int("updated")});
        return true;
      });
  return out;
}

void saveParams(storage::Pool& db, const std::vector<orvoParam>& list) {
  if (list.empty()) return;
  storage::Tx tx = storage::Begin(db);
  for (const orvoParam& p : list)
    storage::Exec(tx, "REPLACE INTO orvo_params (name,value, updated) VALUES (?,?,?)", p.Name,
                  p.Value, p.Updated);
  tx.Commit();
}

}  // namespace orvo::replication
