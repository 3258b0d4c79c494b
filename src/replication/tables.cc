#include "replication/tables.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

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

// The heartbeat rows of `sql` (t1.* of orvo_heartbeats and t2's device identity) as wire
// records, with `each` called for every row and its record.
void fetchHeartbeats(storage::Rows rows,
                     const std::function<void(const storage::Record&, heartbeat&&)>& each) {
  storage::FetchRow(std::move(rows), [&](storage::Record& r) {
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
    each(r, std::move(h));
    return true;
  });
}

// Heartbeat rows are read in the order of the `updated` index (which ends with the primary key)
// and joined to their devices in that order: left to itself the optimizer may start from the
// devices and sort every row from the cursor on for each page, which makes a long catch-up
// quadratic.
constexpr std::string_view kHeartbeatColumns =
    "SELECT t1.*, t2.network,t2.skavid,t2.usersn,t2.gen, t2.type,t2.parent FROM orvo_heartbeats "
    "t1 STRAIGHT_JOIN orvo_devices t2 ON t1.device_id=t2.id ";

// The record of what was pushed to each remote. The row of device id 0 (no device has it) holds
// the gateway's floor.
constexpr std::string_view kPushedTable =
    "CREATE TABLE IF NOT EXISTS `orvo_pushed` ("
    "`gateway` varchar(64) NOT NULL COMMENT '调度服务名称',"
    "`device_id` int NOT NULL COMMENT '设备ID，0：推送起点',"
    "`date` char(8) NOT NULL COMMENT '日期(YYYYMMDD)',"
    "`updated` bigint NOT NULL COMMENT '对方收下的更新时间时间戳',"
    "PRIMARY KEY (`gateway`,`device_id`,`date`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='已推送的每日心跳'";

}  // namespace

std::vector<heartbeat> loadHeartbeats(storage::Pool& db, int64_t since, int64_t count,
                                      int64_t until) {
  int64_t tied = 0;
  storage::Scan(storage::Query(db, "SELECT COUNT(*) FROM orvo_heartbeats WHERE updated=?", since),
                tied);
  const int64_t limit = tied >= count ? tied + count : count;
  std::vector<heartbeat> out;
  auto keep = [&](const storage::Record&, heartbeat&& h) { out.push_back(std::move(h)); };
  constexpr std::string_view kOrder = " ORDER BY t1.updated, t1.device_id, t1.date LIMIT ?";
  if (until > 0) {
    fetchHeartbeats(storage::Query(db,
                                   std::string(kHeartbeatColumns) +
                                       "WHERE t1.updated>=? AND t1.updated<?" + std::string(kOrder),
                                   since, until, limit),
                    keep);
  } else {
    fetchHeartbeats(
        storage::Query(db,
                       std::string(kHeartbeatColumns) + "WHERE t1.updated>=?" + std::string(kOrder),
                       since, limit),
        keep);
  }
  return out;
}

Digest heartbeatDigest(storage::Operator& db, int64_t since, int64_t until,
                       std::optional<std::string_view> gateway) {
  if (until <= 0) until = std::numeric_limits<int64_t>::max();
  Digest d;
  if (gateway) {
    storage::Scan(storage::Query(db,
                                 "SELECT COUNT(*),IFNULL(SUM(updated),0) FROM orvo_heartbeats "
                                 "WHERE gateway=? AND updated>=? AND updated<?",
                                 *gateway, since, until),
                  d.count, d.sum);
  } else {
    storage::Scan(storage::Query(db,
                                 "SELECT COUNT(*),IFNULL(SUM(updated),0) FROM orvo_heartbeats "
                                 "WHERE updated>=? AND updated<?",
                                 since, until),
                  d.count, d.sum);
  }
  return d;
}

PushRecord::PushRecord(storage::Pool& db, std::string gateway)
    : db_(db), gateway_(std::move(gateway)) {
  storage::Exec(db_, kPushedTable);
  storage::Scan(storage::Query(db_,
                               "SELECT IFNULL(MAX(CASE WHEN device_id=0 THEN updated END),-1),"
                               "IFNULL(MAX(CASE WHEN device_id>0 THEN updated END),-1) "
                               "FROM orvo_pushed WHERE gateway=?",
                               gateway_),
                floor_, newest_);
}

PushRecord::Rows PushRecord::load(int64_t from, int64_t count) const {
  Rows out;
  fetchHeartbeats(
      storage::Query(db_,
                     std::string(kHeartbeatColumns) +
                         "LEFT JOIN orvo_pushed p ON p.gateway=? AND p.device_id=t1.device_id AND "
                         "p.date=t1.date WHERE t1.updated>=? AND (p.updated IS NULL OR "
                         "p.updated<>t1.updated) ORDER BY t1.updated, t1.device_id, t1.date "
                         "LIMIT ?",
                     gateway_, std::max(from, floor_), count),
      [&](const storage::Record& r, heartbeat&& h) {
        out.devices.push_back(r.Int("device_id"));
        out.rows.push_back(std::move(h));
      });
  return out;
}

bool PushRecord::note(const Rows& pushed, int64_t remote) {
  int64_t floor = floor_ < 0 ? remote : floor_, newest = newest_;
  for (const heartbeat& h : pushed.rows) newest = std::max(newest, h.Updated);
  const bool lost = remote < newest;
  if (lost) {
    floor = std::min(floor, remote);
    newest = remote;
  }
  storage::InTx(db_, "pushed rows of " + gateway_, [&](storage::Tx& tx) {
    storage::ExecRows(tx, "REPLACE INTO orvo_pushed (gateway,device_id,date,updated)", 4,
                      pushed.rows.size(), [&](size_t i, std::vector<storage::Value>& args) {
                        args.insert(args.end(), {gateway_, pushed.devices[i], pushed.rows[i].Date,
                                                 pushed.rows[i].Updated});
                      });
    if (lost) {
      storage::Exec(tx, "DELETE FROM orvo_pushed WHERE gateway=? AND device_id>0 AND updated>?",
                    gateway_, remote);
    }
    if (floor != floor_) {
      storage::Exec(tx,
                    "REPLACE INTO orvo_pushed (gateway,device_id,date,updated) VALUES (?,0,'',?)",
                    gateway_, floor);
    }
  });
  floor_ = floor;
  newest_ = newest;
  return !lost;
}

void PushRecord::forget(int64_t horizon) {
  storage::Exec(db_, "DELETE FROM orvo_pushed WHERE gateway=? AND device_id>0 AND updated<?",
                gateway_, horizon);
}

int64_t persistHeartbeats(storage::Tx& tx, std::string_view gateway,
                          const std::vector<heartbeat>& list) {
  if (list.empty()) return 0;
  // The devices as one Load per record would leave them, written with a few statements.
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
  return storage::ExecRows(tx,
                           "REPLACE INTO orvo_heartbeats (gateway,device_id,props,updated,date)", 5,
                           list.size(), [&](size_t i, std::vector<storage::Value>& args) {
                             const heartbeat& h = list[i];
                             args.insert(args.end(), {std::string(gateway), devices.at(h.SkavID).ID,
                                                      h.Properties(), h.Updated, h.Date});
                           });
}

int64_t persistHeartbeats(storage::Pool& db, std::string_view gateway,
                          const std::vector<heartbeat>& list) {
  if (list.empty()) return 0;
  return storage::InTx(db, Sprintf("heartbeats of %s", gateway),
                       [&](storage::Tx& tx) { return persistHeartbeats(tx, gateway, list); });
}

int64_t acceptHeartbeats(storage::Pool& db, std::string_view gateway,
                         const std::vector<heartbeat>& list) {
  return storage::InTx(db, Sprintf("heartbeats of %s", gateway), [&](storage::Tx& tx) {
    persistHeartbeats(tx, gateway, list);
    return gatewayCursor(tx, gateway);
  });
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
  storage::InTx(db, "networks", [&](storage::Tx& tx) {
    for (const netInfo& n : list)
      storage::saveNetwork(tx, n.Name, n.Title, keepUpdated ? n.Updated : 0);
  });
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
  storage::InTx(db, "parameters", [&](storage::Tx& tx) {
    for (const orvoParam& p : list)
      storage::Exec(tx, "REPLACE INTO orvo_params (name,value, updated) VALUES (?,?,?)", p.Name,
                    p.Value, p.Updated);
  });
}

}  // namespace orvo::replication
