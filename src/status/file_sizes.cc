#include "status/file_sizes.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include "core/failure.h"
#include "core/task.h"
#include "logger/logger.h"

namespace orvo::status {

namespace {

constexpr int64_t kMaxAge = 43200;  // seconds

// The published table, swapped whole. A mutex rather than std::atomic<std::shared_ptr>:
// libstdc++ 12 ends its atomic load with a relaxed unlock, which does not order the read
// before the next store, so ThreadSanitizer rightly reports it; the lock is held only to copy
// or swap the pointer.
std::mutex g_mu;
std::shared_ptr<const FileSizes> g_sizes;  // guarded by g_mu

}  // namespace

std::shared_ptr<const FileSizes> avgFileSizes() {
  std::lock_guard lock(g_mu);
  return g_sizes;
}

void publishAvgFileSizes(std::shared_ptr<const FileSizes> table) {
  {
    std::lock_guard lock(g_mu);
    g_sizes.swap(table);
  }
  // The replaced table is released here, outside the lock.
}

bool refreshAverageFileSize(storage::Operator& db, int64_t nowSec) {
  auto next = std::make_shared<FileSizes>();
  storage::FetchRow(
      storage::Query(db, "SELECT name,value,updated FROM orvo_params WHERE name LIKE 'size.%'"),
      [&](storage::Record& r) {
        next->sizes[r.Str("name").substr(5)] = r.Float64("value");
        next->newest = std::max(next->newest, r.Int("updated"));
        return true;
      });
  std::shared_ptr<const FileSizes> current = avgFileSizes();
  if (current && nowSec - current->lastUpdate <= kMaxAge && next->newest <= current->newest) {
    return false;
  }
  next->lastUpdate = nowSec;
  publishAvgFileSizes(std::move(next));
  return true;
}

void startAverageFileSizeRefresh(storage::DB db, std::chrono::milliseconds pause) {
  using namespace std::chrono_literals;
  StartBackground("average file sizes", 0ms, [db, pause] {
    Catch([&] { refreshAverageFileSize(*db, std::time(nullptr)); },
          [](std::exception_ptr err) {
            if (err) {
              logger::Log("average file sizes not refreshed, the previous ones stay: {{error}}",
                          "error", err);
            }
            return std::exception_ptr();
          });
    return pause;
  });
}

}  // namespace orvo::status
