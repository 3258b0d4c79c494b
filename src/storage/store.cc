/*
 * Reads and writes devices, networks and daily heartbeat rows through the caller's `Operator`. A
 * single device goes through `Load`, which finds its row or falls back to `createDevice`. A stream
 * of devices goes through `DeviceRows`: the caller fills records from `at`, marks them with
 * `touch`, lets `resolve` give them ids and then calls `write`. That order matters, because
 * `write` addresses rows by id and skips those that `resolve` has just inserted. The batch
 * statements share `inList`, which lengthens the caller's vector, so the arguments have to be
 * taken from it afterwards.
 */
#include "storage/store.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <set>
#include <string>

namespace orvo::storage {

using model::device;
using model::TimeMs;

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t millis(TimeMs t) { return t.time_since_epoch().count(); }

// Stored properties as JSON; null for NULL.
nlohmann::json parseProps(const std::optional<std::string>& text, int64_t deviceId,
                          std::string_view date) {
  // SQL NULL becomes JSON null, which lets callers tell a row without properties from a missing
  // row.
  if (!text) return nullptr;
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    Raisef("findHeartbeats: device %d, date %s: %s", deviceId, date, e.what());
  }
}

// "?,?,...", one mark per value of `values`, which is first padded by repeating its last value
// to a power-of-two length, so that lists of any length make few statement texts.
std::string inList(std::vector<Value>& values) {
  // Needs at least one value, since `back()` of an empty vector is undefined. Five values become
  // eight, the last one repeated three more times; repeats inside IN (...) do not change which
  // rows match. The caller must bind the padded vector, or marks and arguments differ in number.
  values.resize(std::bit_ceil(values.size()), values.back());
  std::string marks = "?";
  for (size_t i = 1; i < values.size(); ++i) marks += ",?";
  return marks;
}

}  // namespace

// References returned here stay valid as more devices are added, because an `unordered_map` does
// not move its elements when it grows and no record is ever erased.
device& DeviceRows::at(int64_t skavid) {
  auto [it, fresh] = devices_.try_emplace(skavid);
  if (fresh) {
    it->second.SkavID = skavid;
    unresolved_.push_back(skavid);
  }
  return it->second;
}

// A later touch overwrites the earlier number. Touching A, B, A leaves A with 3 and B with 2, so
// `write` handles B first and A last.
void DeviceRows::touch(const device& d) { touched_[d.SkavID] = ++touches_; }

void DeviceRows::resolve(Operator& op) {
  // Done even when there is nothing to resolve, so that `write` does not skip a device that an
  // earlier batch created.
  created_.clear();
  if (unresolved_.empty()) return;
  // The rows that may match, as `Load` would see them one device after the other: a match
  // takes the device's identifier and serial number, a new row joins the candidates.
  struct Candidate {
    int64_t id;  // 0 until created
    std::string network, skavid, usersn;
  };
  std::vector<Value> skavids, usersns;
  for (int64_t s : unresolved_) {
    const device& d = devices_.at(s);
    skavids.emplace_back(std::to_string(s));
    // Serial numbers are looked up for cameras only, under the same condition as `bySerial` below;
    // the two must stay alike, or rows would be matched that were never read.
    if (d.Type == "camera" && !d.UserSN.empty()) usersns.emplace_back(d.UserSN);
  }
  std::string sql =
      "SELECT id,network,skavid,usersn FROM orvo_devices WHERE skavid IN (" + inList(skavids) + ")";
  // Copied after `inList` has padded `skavids`, so there is one argument for each mark. The serial
  // numbers follow, as their marks do in the text.
  std::vector<Value> args = skavids;
  if (!usersns.empty()) {
    sql += " OR usersn IN (" + inList(usersns) + ")";
    args.insert(args.end(), usersns.begin(), usersns.end());
  }
  std::vector<Candidate> candidates;
  FetchRow(Query(op, sql, args), [&](Record& r) {
    candidates.push_back({r.Int("id"), r.Str("network"), r.Str("skavid"), r.Str("usersn")});
    return true;
  });
  // `find_if` takes the first match, so this order is what makes the lowest id win. New candidates
  // with id 0 are appended later and thus stand behind the stored rows.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
  // Candidates are kept by index because `push_back` may move them; pointers to the devices are
  // stable.
  std::vector<std::pair<device*, size_t>> found;        // device and its candidate
  std::vector<std::pair<const device*, size_t>> fresh;  // device and its new candidate
  for (int64_t s : unresolved_) {
    device& d = devices_.at(s);
    const std::string skavid = std::to_string(s);
    const bool bySerial = d.Type == "camera" && !d.UserSN.empty();
    // The row that already carries the device's network and identifier comes first: no other
    // row may take both (the pair is unique).
    auto match = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) {
      return c.network == d.Network && c.skavid == skavid;
    });
    if (match == candidates.end()) {
      // The network is ignored here, so a device that moved to another network keeps its row, and
      // a camera keeps its row when its identifier changes.
      match = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) {
        return c.skavid == skavid || (bySerial && c.usersn == d.UserSN);
      });
    }
    if (match == candidates.end()) {
      fresh.emplace_back(&d, candidates.size());
      candidates.push_back({0, d.Network, skavid, d.UserSN});
      created_.insert(s);
      // The `push_back` may have invalidated the iterator, so it is set anew to the added element.
      match = candidates.end() - 1;
    } else {
      // Changes the copy in memory only; the row itself follows in `write`. Later devices of the
      // loop are thereby compared with what this row is about to hold. An empty serial number
      // leaves the known one, as it does in `write`.
      match->network = d.Network;
      match->skavid = skavid;
      if (!d.UserSN.empty()) match->usersn = d.UserSN;
    }
    found.emplace_back(&d, match - candidates.begin());
  }
  unresolved_.clear();
  if (!fresh.empty()) {
    // Another writer (a second central instance, on another cluster node) may have made some
    // of the rows meanwhile: those are taken as they are, and updated by the next `write`. The
    // ids are read with a locking read, which sees rows committed after this transaction began.
    const int64_t made = ExecRows(
        op, "INSERT INTO orvo_devices (network,skavid,usersn,type,gen,parent,updated,category)", 8,
        fresh.size(),
        [&](size_t i, std::vector<Value>& a) {
          const device& d = *fresh[i].first;
          a.insert(a.end(), {d.Network, std::to_string(d.SkavID), d.UserSN, d.Type, d.Gen, d.Parent,
                             millis(d.Updated), d.Category});
        },
        " ON DUPLICATE KEY UPDATE id=id");
    // A row that already existed is not counted as inserted, and the count does not say which one
    // it was. With three new devices and a result of 2, all three are forgotten as created, so
    // `write` updates them all if touched; for the two real inserts that only repeats their
    // values.
    if (made != static_cast<int64_t>(fresh.size())) created_.clear();
    std::vector<Value> ids;
    for (auto [d, c] : fresh) ids.emplace_back(std::to_string(d->SkavID));
    // Keyed by network and identifier together, since the same identifier may have rows on several
    // networks and the SELECT returns them all.
    std::map<std::pair<std::string, std::string>, int64_t, std::less<>> rowOf;
    const std::string select = "SELECT id,network,skavid FROM orvo_devices WHERE skavid IN (" +
                               inList(ids) + ") FOR UPDATE";
    FetchRow(Query(op, select, ids), [&](Record& r) {
      rowOf[{r.Str("network"), r.Str("skavid")}] = r.Int("id");
      return true;
    });
    // `at` throws if the row of a device was not read back, so no device silently keeps the id 0.
    for (auto [d, c] : fresh) candidates[c].id = rowOf.at({d->Network, std::to_string(d->SkavID)});
  }
  // Comes last because the candidates of new devices get their ids only just above. Two devices
  // that matched the same candidate receive the same id.
  for (auto [d, c] : found) d->ID = candidates[c].id;
}

// Needs the ids set by `resolve`: each row names an existing id, so the INSERT takes its update
// branch.
void DeviceRows::write(Operator& op) {
  std::vector<std::pair<int64_t, const device*>> rows;  // by order of last touch
  for (auto [skavid, order] : touched_) {
    // The INSERT in `resolve` already stored these devices, so a caller has to finish filling a
    // new record before `resolve`; a later change waits for the next touch and `write`.
    if (!created_.contains(skavid)) rows.emplace_back(order, &devices_.at(skavid));
  }
  touched_.clear();
  created_.clear();
  // Two devices can share one row, for example two cameras with the same serial number. The rows
  // of the statement are applied in order, so the one touched last decides, as with one `Load`
  // after the other.
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // `type` is among the inserted columns but not in the update list, so an existing row keeps its
  // stored type.
  ExecRows(
      op, "INSERT INTO orvo_devices (id,network,skavid,usersn,type,gen,parent,updated,category)", 9,
      rows.size(),
      [&](size_t i, std::vector<Value>& a) {
        const device& d = *rows[i].second;
        a.insert(a.end(), {d.ID, d.Network, std::to_string(d.SkavID), d.UserSN, d.Type, d.Gen,
                           d.Parent, millis(d.Updated), d.Category});
      },
      " ON DUPLICATE KEY UPDATE gen=VALUES(gen),parent=VALUES(parent),"
      "updated=VALUES(updated),category=VALUES(category),network=VALUES(network),"
      "skavid=VALUES(skavid),usersn=IF(VALUES(usersn)='',usersn,VALUES(usersn))");
}

void Load(device& d, Operator& op) {
  const std::string skavid = std::to_string(d.SkavID);
  if (d.ID == 0) {
    Rows found = d.Type == "camera" && !d.UserSN.empty()
                     ? Query(op, "SELECT id FROM orvo_devices WHERE (usersn=? OR skavid=?)",
                             d.UserSN, skavid)
                     : Query(op, "SELECT id FROM orvo_devices WHERE skavid=?", skavid);
    // Three ways on: a found row sets `d.ID` and is updated below; a newly inserted row already
    // holds the current state, so nothing is left to do; a row that another writer made in between
    // gives false and is updated below like a found one.
    if (!Scan(found, d.ID) && createDevice(d, op)) return;
  }
  // Two statements, so that an empty serial number leaves the `usersn` column out altogether.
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

bool createDevice(device& d, Operator& op) {
  // LAST_INSERT_ID(id) makes the server report the id of the existing row as if it had just been
  // inserted, so `d.ID` is right in both cases without a further query.
  const Result r =
      Exec(op,
           "INSERT INTO orvo_devices(network,skavid,usersn,type,gen,parent,updated,category) "
           "VALUE (?,?,?,?,?,?,?,?) ON DUPLICATE KEY UPDATE id=LAST_INSERT_ID(id)",
           d.Network, std::to_string(d.SkavID), d.UserSN, d.Type, d.Gen, d.Parent,
           millis(d.Updated), d.Category);
  d.ID = r.LastInsertId();
  // MySQL counts 1 for an inserted row and 0 for an existing row set to the values it already has.
  return r.RowsAffected() == 1;
}

void saveNetwork(Operator& op, std::string_view name, std::string_view title, int64_t updatedMs) {
  if (updatedMs <= 0) updatedMs = nowMs();
  // Title and time are bound twice, once for the new row and once for the update.
  Exec(op,
       "INSERT INTO orvo_networks (name,title,updated) VALUES (?,?,?) "
       "ON DUPLICATE KEY UPDATE title=?,updated=?",
       name, title, updatedMs, title, updatedMs);
}

int64_t getLastHb(Operator& op, int64_t deviceId) {
  int64_t last = 0;
  // MAX over no rows is NULL, which IFNULL turns into 0, so the query gives one row even for a
  // device without heartbeats.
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
             // Returning false ends the reading after the first row. Without a row the callback
             // does not run and `d` keeps its defaults.
             return false;
           });
  return d;
}

// The query behind `r` has to select all nine columns read here. The text column `skavid` is
// turned back into a number, the reverse of `std::to_string` in the writes.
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
  // A false `Scan` means no row, whereas a row with NULL properties scans well and leaves `props`
  // empty.
  if (!Scan(Query(op, "SELECT props FROM orvo_heartbeats WHERE device_id=? AND date=?", deviceId,
                  date),
            props)) {
    return std::nullopt;
  }
  return parseProps(props, deviceId, date);
}

void heartbeatRows(
    Operator& op, const std::vector<std::pair<int64_t, std::string>>& keys,
    const std::function<void(int64_t, const std::string&, int64_t, const nlohmann::json&)>& fn) {
  // `inList` must not be given an empty list; with no keys `fn` is simply not called.
  if (keys.empty()) return;
  // Devices times days: a page spans few days, so the few rows more that this reads than
  // asked for cost less than a statement per pair.
  std::set<int64_t> deviceSet;
  std::set<std::string> dateSet;
  for (const auto& [id, date] : keys) deviceSet.insert(id), dateSet.insert(date);
  std::vector<Value> devices(deviceSet.begin(), deviceSet.end());
  std::vector<Value> dates(dateSet.begin(), dateSet.end());
  std::string sql =
      "SELECT device_id,date,updated,props FROM orvo_heartbeats WHERE device_id IN (" +
      inList(devices) + ") AND date IN (" + inList(dates) + ")";
  // The dates go behind the devices, as their marks do, and both lists were padded while `sql` was
  // built.
  devices.insert(devices.end(), dates.begin(), dates.end());
  const std::set<std::pair<int64_t, std::string>> wanted(keys.begin(), keys.end());
  FetchRow(Query(op, sql, devices), [&](Record& r) {
    const int64_t id = r.Int("device_id");
    const std::string date = r.Str("date");
    // For the keys (1, Monday) and (2, Tuesday) the statement also matches (1, Tuesday) and (2,
    // Monday); those are dropped here, before parsing, so bad JSON in a row nobody asked for
    // raises nothing.
    if (!wanted.contains({id, date})) return true;
    fn(id, date, r.Int("updated"), parseProps(r.at("props"), id, date));
    return true;
  });
}

}  // namespace detail

}  // namespace orvo::storage
