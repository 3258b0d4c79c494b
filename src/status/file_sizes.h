#pragma once
// The average upload size per data type ("photo", "video", "thumbnail", "iot", "log", ...),
// which the upload estimate of cameras multiplies with their file counts. The second-generation
// collector stores the averages as parameters "size.<type>" in orvo_params; a background task
// on the server database looks at them every minute, publishes them again in its FileSizeTable
// when a collector has written newer ones or the last read is 12 hours old, and publishes the
// table whole, so request threads read it without waiting for a refresh.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/published.h"
#include "storage/db.h"

namespace orvo::status {

struct FileSizes {
  std::map<std::string, double, std::less<>> sizes;  // data type to bytes
  int64_t lastUpdate = 0;                            // Unix seconds of the read
  int64_t newest = 0;  // the newest `updated` (milliseconds) of the rows read
};

// The averages of one database as last published. Thread-safe.
class FileSizeTable {
 public:
  // The published table; null until the first refresh.
  std::shared_ptr<const FileSizes> Load() const { return table_.Load(); }

  // Replaces the published table in one step (null: none).
  void Publish(std::shared_ptr<const FileSizes> table) { table_.Store(std::move(table)); }

  // One cycle of the refresh: reads "size.%" from orvo_params (a value that is not a number
  // counts as 0) and publishes a new table when none is published, when its read lies more
  // than 43200 s (12 hours) before `nowSec`, or when a row was written after the newest it holds
  // (a file-size run since). Returns whether it published. A failing query raises and leaves
  // the published table as it was.
  bool Refresh(storage::Operator& db, int64_t nowSec);

 private:
  Published<const FileSizes> table_;
};

// Starts the background loop "average file sizes" of `table` on the server database: a cycle at
// once, then one every `pause` (a minute by default), so that new averages show within a pause
// of their run. A failed cycle is logged and the previous table stays in use until the next one.
void startAverageFileSizeRefresh(Background& loops, storage::DB db,
                                 std::shared_ptr<FileSizeTable> table,
                                 std::chrono::milliseconds pause = std::chrono::minutes(1));

}  // namespace orvo::status
