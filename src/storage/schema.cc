#include "storage/schema.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/embedded.h"
#include "core/task.h"
#include "logger/logger.h"

ORVO_EMBEDDED_DECLARE(orvo_storage_schema);

namespace orvo::storage {

namespace {

// Indexes that tables made by an earlier version lack: (table, index, columns).
constexpr std::array<std::array<std::string_view, 3>, 2> kAddedIndexes = {{
    {"orvo_devices", "idx_skavid", "`skavid`"},  // device lookups by platform identifier
    // the newest row taken from each remote (the replication cursor)
    {"orvo_heartbeats", "idx_gateway_updated", "`gateway`,`updated`"},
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
    if (found == 0) Exec(op, Sprintf("ALTER TABLE `%s` ADD KEY `%s` (%s)", table, index, columns));
  }
}

}  // namespace

void proc(std::string_view folder,
          const std::function<void(std::string_view path, std::string_view text)>& fn) {
  std::vector<embedded::File> files;
  for (const embedded::File& f : ORVO_EMBEDDED(orvo_storage_schema)) {
    if (f.path.starts_with(folder) &&
        (f.path.size() == folder.size() || f.path[folder.size()] == '/')) {
      files.push_back(f);
    }
  }
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.path < b.path; });
  for (const embedded::File& f : files) fn(f.path, f.data);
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
      Tx& tx = schema.emplace_back(name, Begin(*db)).second;
      proc("schema", [&](std::string_view path, std::string_view text) {
        const std::string line =
            Sprintf("init table: %s\n", path.substr(path.find_last_of('/') + 1));
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        Exec(tx, text);
      });
      proc("added", [&](std::string_view, std::string_view text) { Exec(tx, text); });
      addMissingIndexes(tx);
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
          return every;
        },
        every);
  }
  return Pools(std::move(pools), server_db);
}

int64_t removeObsoleteHeartbeats(Operator& db) {
  using namespace std::chrono;
  const int64_t horizon =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch() - seconds(31536000))
          .count();
  const int64_t cnt =
      Exec(db, "DELETE FROM orvo_heartbeats WHERE updated<?", horizon).RowsAffected();
  logger::Log("removed {{cnt}} obsoleted heartbeats", "cnt", cnt);
  return cnt;
}

}  // namespace orvo::storage
