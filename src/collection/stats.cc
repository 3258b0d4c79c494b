#include "collection/stats.h"

#include "core/stats_board.h"

namespace orvo::collection {

namespace {

StatsBoard<CollectorStats>& board() {
  static auto* b = new StatsBoard<CollectorStats>();
  return *b;
}

}  // namespace

std::shared_ptr<CollectorStats> NewCollectorStats(std::string role, std::string kind,
                                                  const storage::Pool* db) {
  return board().Add(std::make_shared<CollectorStats>(std::move(role), std::move(kind), db));
}

std::vector<std::shared_ptr<const CollectorStats>> Collectors() { return board().Snapshot(); }

}  // namespace orvo::collection
