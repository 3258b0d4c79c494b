#include "storage/schema.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "core/embedded.h"
#include "core/task.h"
#include "logger/logger.h"

ORVO_EMBEDDED_DECLARE(orvo_storage_schema);

namespace orvo::storage {

namespace {

// Indexes that tables made by an earlier version lack: (table, index, columns).
constexpr std::array<std::array<std::string_view, 3>, 3> kAddedIndexes = {{
    {"orvo_devices", "idx_skavid", "`skavid`"},  // device lookups by platform identifier
    // the newest row taken from each remote (the replication cursor)
    {"orvo_heartbeats", "idx_gateway_updated", "`gateway`,`updated`"},
    // a device's latest rows, read without its older ones
    {"orvo_heartbeats", "idx_device_updated", "`device_id`,`updated`"},
}};

// Adds the indexes of kAddedIndexes that the database's tables lack.
void addMissingIndexes(Operator& op) {
  for (const auto& [table, index, columns] : kAddedIndexes) {
    int64_t found = 0;
    Scan(Query(op,
               "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE "
               "TABLE_SCHEMA=DATABASE() AND TABLE_NAME=? AND INDEX_NAME=?",
               table, index),
         found);
    if (found == 0) {
      Exec(op, Sprintf("ALTER TABLE `%s` ADD KEY `%s` (%s)", table, index, columns));
      logger::Log("{{table}}: index {{index}} added", "table", table, "index", index);
    }
  }
}

// Moves the daily rows of device row `from` to device row `to`: a day that both have keeps the
// row with the newer `updated` (the later write of that day; on a tie the row of `to`). Then
// removes `from`'s rows, its notes in the reporter's record, and the device row itself.
void mergeDeviceInto(Operator& op, int64_t from, int64_t to, bool pushed) {
  Exec(op,
       "REPLACE INTO orvo_heartbeats (gateway,device_id,props,date,updated) "
       "SELECT h.gateway,?,h.props,h.date,h.updated FROM orvo_heartbeats h "
       "LEFT JOIN orvo_heartbeats k ON k.device_id=? AND k.date=h.date "
       "WHERE h.device_id=? AND (k.device_id IS NULL OR h.updated>k.updated)",
       to, to, from);
  Exec(op, "DELETE FROM orvo_heartbeats WHERE device_id=?", from);
  if (pushed) Exec(op, "DELETE FROM orvo_pushed WHERE device_id=?", from);
  Exec(op, "DELETE FROM orvo_devices WHERE id=?", from);
}

// Makes the network and identifier of a device row unique in a table made before they were:
// the rows that share them are merged into the one with the lowest id (the one every lookup
// took), which takes the identity columns of the most recently updated one (an empty serial
// number keeps the kept one's) and every daily row (`mergeDeviceInto`); each merge is logged.
void uniqueDevices(Operator& op) {
  int64_t unique = 0;
  Scan(Query(op,
             "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() "
             "AND TABLE_NAME='orvo_devices' AND INDEX_NAME='idx_dev' AND NON_UNIQUE=0"),
       unique);
  if (unique > 0) return;
  int64_t pushed = 0;
  Scan(Query(op,
             "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
             "TABLE_NAME='orvo_pushed'"),
       pushed);
  struct Row {
    int64_t id, updated;
    std::string network, skavid;
  };
  std::vector<Row> rows;
  FetchRow(Query(op,
                 "SELECT d.id,d.updated,d.network,d.skavid FROM orvo_devices d JOIN "
                 "(SELECT network,skavid FROM orvo_devices GROUP BY network,skavid "
                 "HAVING COUNT(*)>1) x ON x.network=d.network AND x.skavid=d.skavid "
                 "ORDER BY d.network,d.skavid,d.id"),
           [&](Record& r) {
             rows.push_back({r.Int("id"), r.Int("updated"), r.Str("network"), r.Str("skavid")});
             return true;
           });
  int64_t devices = 0;
  for (size_t first = 0, end = 0; first < rows.size(); first = end) {
    end = first;
    while (end < rows.size() && rows[end].network == rows[first].network &&
           rows[end].skavid == rows[first].skavid) {
      ++end;
    }
    const int64_t keep = rows[first].id;
    const Row& newest =
        *std::max_element(rows.begin() + first, rows.begin() + end,
                          [](const Row& a, const Row& b) { return a.updated < b.updated; });
    if (newest.id != keep) {
      Exec(op,
           "UPDATE orvo_devices k JOIN orvo_devices n ON n.id=? SET "
           "k.usersn=IF(n.usersn='',k.usersn,n.usersn),k.gen=n.gen,k.parent=n.parent,"
           "k.category=n.category,k.updated=n.updated WHERE k.id=?",
           newest.id, keep);
    }
    std::string merged;
    for (size_t i = first + 1; i < end; ++i) {
      mergeDeviceInto(op, rows[i].id, keep, pushed > 0);
      merged += (merged.empty() ? "" : ",") + std::to_string(rows[i].id);
    }
    logger::Log("device {{skavid}} of {{network}}: rows {{merged}} merged into row {{id}}",
                "skavid", rows[first].skavid, "network", rows[first].network, "merged", merged,
                "id", keep);
    ++devices;
  }
  Exec(
      op,
      "ALTER TABLE orvo_devices DROP KEY `idx_dev`, ADD UNIQUE KEY `idx_dev` (`network`,`skavid`)");
  logger::Log(
      "orvo_devices: network and identifier made unique, {{cnt}} devices had duplicate rows", "cnt",
      devices);
}

}  // namespace

void proc(std::string_view folder,
          const std::function<void(std::string_view path, std::string_view text)>& fn) {
  std::vector<embedded::File> files;
  for (const embedded::File& f : ORVO_EMBEDDED(orvo_storage_schema)) {
    // A match must end at a folder boundary: "sch" fails on "schema/x.sql" because path[3] is 'e'.
    // Equal lengths let a full file path select that single file, and are tested first so that the
    // index stays within the path. `folder` takes no trailing slash.
    if (f.path.starts_with(folder) &&
        (f.path.size() == folder.size() || f.path[folder.size()] == '/')) {
      files.push_back(f);
    }
  }
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.path < b.path; });
  for (const embedded::File& f : files) fn(f.path, f.data);
}

void prepareTables(Operator& op, bool announce) {
  proc("schema", [&](std::string_view path, std::string_view text) {
    if (announce) {
      const std::string line = Sprintf("init table: %s\n", path.substr(path.find_last_of('/') + 1));
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
    }
    Exec(op, text);
  });
  proc("added", [&](std::string_view, std::string_view text) { Exec(op, text); });
  addMissingIndexes(op);
  uniqueDevices(op);
}

ConnCtrl ServiceLimits() {
  using namespace std::chrono_literals;
  return {.life_time = 180s, .max_open = 32, .max_idle = 8, .idle_time = 120s};
}

Pools::Pools(ByName pools, std::string_view server_db) : pools_(std::move(pools)) {
  server_ = Of(server_db);
}

DB Pools::Of(std::string_view name) const {
  auto it = pools_.find(name);
  return it == pools_.end() ? nullptr : it->second;
}

void Pools::Close() const {
  for (const auto& [name, db] : pools_) db->Close();
}

Pools initDB(Background& loops, const std::map<std::string, DSN>& databases,
             std::string_view server_db, std::chrono::milliseconds every) {
  using namespace std::chrono_literals;
  std::vector<std::pair<std::string, Tx>> schema;  // committed once every database is ready
  Pools::ByName pools;
  for (const auto& [name, dsn] : databases) {
    try {
      DB db = MustConnect(dsn);
      db->SetLimits(ServiceLimits());
      // Another instance starting on another node of a cluster at the same moment may make the
      // cluster refuse this step (their merges of duplicate device rows meet): run again, it finds
      // what the other did.
      std::optional<Tx> prepared;
      Retrying(*db, Sprintf("schema of database %q", name), [&] {
        Tx tx = Begin(*db);
        prepareTables(tx);
        prepared.emplace(std::move(tx));
      });
      schema.emplace_back(name, std::move(*prepared));
      pools.emplace(name, db);
    } catch (const std::exception& e) {
      Raisef("database %q: %s", name, e.what());
    }
  }
  for (auto& [name, tx] : schema) {
    try {
      tx.Commit();
    } catch (const std::exception& e) {
      Raisef("database %q: %s", name, e.what());
    }
  }
  for (const auto& [name, db] : pools) {
    // Captured by an explicit copy: clang 14 cannot capture a structured binding.
    loops.Start(
        "heartbeat retention " + name, 0ms,
        [db = db, every] {
          removeObsoleteHeartbeats(*db);
          removeObsoleteReadings(*db);
          return every;
        },
        every);
  }
  return Pools(std::move(pools), server_db);
}

namespace {

// The retention horizon: 365 days (31536000 s) back from now, in milliseconds.
int64_t yearAgoMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch() - seconds(31536000))
      .count();
}

}  // namespace

int64_t removeObsoleteHeartbeats(Operator& db) {
  const int64_t cnt =
      Exec(db, "DELETE FROM orvo_heartbeats WHERE updated<?", yearAgoMs()).RowsAffected();
  logger::Log("removed {{cnt}} obsoleted heartbeats", "cnt", cnt);
  return cnt;
}

int64_t removeObsoleteReadings(Operator& db) {
  const int64_t cnt =
      Exec(db, "DELETE FROM orvo_readings WHERE updated<?", yearAgoMs()).RowsAffected();
  logger::Log("removed {{cnt}} obsoleted readings", "cnt", cnt);
  return cnt;
}

}  // namespace orvo::storage
