#include "status/file_sizes.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "core/failure.h"
#include "core/task.h"
#include "logger/logger.h"

namespace orvo::status {

namespace {

constexpr int64_t kMaxAge = 43200;  // seconds

}  // namespace

bool FileSizeTable::Refresh(storage::Operator& db, int64_t nowSec) {
  auto next = std::make_shared<FileSizes>();
  storage::FetchRow(
      storage::Query(db, "SELECT name,value,updated FROM orvo_params WHERE name LIKE 'size.%'"),
      [&](storage::Record& r) {
        next->sizes[r.Str("name").substr(5)] = r.Float64("value");
        next->newest = std::max(next->newest, r.Int("updated"));
        return true;
      });
  std::shared_ptr<const FileSizes> current = Load();
  if (current && nowSec - current->lastUpdate <= kMaxAge && next->newest <= current->newest) {
    return false;
  }
  next->lastUpdate = nowSec;
  Publish(std::move(next));
  return true;
}

void startAverageFileSizeRefresh(Background& loops, storage::DB db,
                                 std::shared_ptr<FileSizeTable> table,
                                 std::chrono::milliseconds pause) {
  using namespace std::chrono_literals;
  loops.Start("average file sizes", 0ms, [db, table, pause] {
    Catch([&] { table->Refresh(*db, std::time(nullptr)); },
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
