#pragma once
// The other readings of device days (orvo_readings: clock, reboot count, position, charging,
// installation time) between instances, beside the daily rows. They travel on an endpoint of
// their own, /api/readings (GET rows with updated >= since, oldest first; POST rows of one
// gateway), so that the heartbeat records stay as they are: a peer of an older version answers
// 404 there and is asked again an hour later, every other table moving as before.
//
// A reading names its device by network and SkavID. A receiver stores the readings up to the
// first one of a device it does not know and keeps its cursor there (that device's daily rows
// come on their own task and create it), so nothing is skipped.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replication/records.h"
#include "storage/db.h"

namespace orvo::replication {

// Up to `count` readings with `updated` >= `since` (inclusive), oldest first (by updated,
// device id, date); when the rows at `since` fill a batch alone, all of them and up to `count`
// newer ones.
std::vector<reading> loadReadings(storage::Pool& db, int64_t since, int64_t count);

// Stores the readings of `list` (oldest first) up to the first one whose device is not known
// here, each replacing its day's row, in one transaction, so that what is held is always all the
// readings up to a time stamp. Returns the `updated` of that first unknown one; nothing when every
// one was stored.
std::optional<int64_t> acceptReadings(storage::Pool& db, const std::vector<reading>& list);

// Where a sender of the readings of `gateway` starts: the newest `updated` of those held for the
// days of its rows stamped in the last two days before its newest; 0 when there are none. Lower
// than the newest held only when readings lag their rows by more, which sends some again.
int64_t readingsCursor(storage::Operator& db, std::string_view gateway);

// One remote's readings, pushed from (`kPush`) or pulled into (`kPull`) the role database. The
// cursor is learnt at the first cycle (from the remote when pushing, from the role database
// when pulling) and kept in memory. Not thread-safe: one per remote, used by its task.
class ReadingSync {
 public:
  enum Direction { kPush, kPull };
  ReadingSync(Direction direction, std::string gateway, std::string url, storage::DB db,
              int64_t batch, std::chrono::milliseconds timeout, uint64_t reply_limit);

  // One batch; returns how many readings newer than the cursor went across (0 while the remote
  // does not know readings). Raises what a request or the database raises.
  int64_t cycle();
  // Where the readings stand: the first `updated` the next batch starts from; -1 while unknown.
  int64_t cursor() const { return cursor_; }

 private:
  // False while a remote without the endpoint is left alone; notes it when `known` is false.
  bool knows(bool known);

  const Direction direction_;
  const std::string gateway_, url_;
  const storage::DB db_;
  const int64_t batch_;
  const std::chrono::milliseconds timeout_;
  const uint64_t reply_limit_;
  int64_t cursor_ = -1;
  std::optional<std::chrono::steady_clock::time_point> older_;  // when it answered 404
};

}  // namespace orvo::replication
