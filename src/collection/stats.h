#pragma once
// What each running collecting task has done, for the metrics page: counted by the task with
// atomics as it writes, read by anyone at any time. The entry point owns the board that lists
// them and hands it to the collectors as they start.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/stats_board.h"
#include "storage/db.h"

namespace orvo::collection {

struct CollectorStats {
  CollectorStats(std::string role, std::string kind, const storage::Pool* db)
      : role(std::move(role)), kind(std::move(kind)), db(db) {}

  const std::string role;         // "a1" or "a2"
  const std::string kind;         // what the task folds: "heartbeats", "stations", "cameras"
  const storage::Pool* const db;  // the platform database the task reads and writes
  // The newest `updated` (ms since the epoch) of the task's rows when its last run started;
  // 0 before the first run reached the database.
  std::atomic<int64_t> watermark{0};
  std::atomic<uint64_t> heartbeats{0};  // platform heartbeats (log entries) folded and written
  std::atomic<uint64_t> rows{0};        // day rows written
};

// The statistics of the collecting tasks still running, in start order.
using CollectorBoard = StatsBoard<CollectorStats>;

}  // namespace orvo::collection
