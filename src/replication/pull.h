#pragma once
// The heartbeat side of a fetcher: pulls a remote's rows into the role database, filed under
// the remote's name. The cursor is the newest `updated` held of the gateway; rows the remote
// writes with older stamps (a collector task behind another, a late reading of an earlier day)
// lie behind it and are found by comparing ranges of `updated`: each cycle that brings nothing
// new checks the last two days behind the cursor, and once a day every day back to the
// retention horizon, one request per day whose rows a remote answers with nothing when its
// copy comes to what is held here (`Digest`). A remote that does not know the check (an older
// version) is pulled again instead, over the same ranges: every row it holds of them comes
// again, and only those not held here as they are get stored. Not thread-safe: one per
// remote, used by its task.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "replication/peer.h"
#include "storage/db.h"

namespace orvo::replication {

class HeartbeatPull {
 public:
  // Replies of the remote at `url` larger than `reply_limit` bytes are refused.
  HeartbeatPull(std::string gateway, std::string url, storage::DB db, int64_t batch,
                milliseconds timeout, uint64_t reply_limit);

  // One cycle from `cursor` (the newest `updated` held of the gateway). Returns how much it
  // brought: the rows newer than the cursor, or, when there were none, the rows received for
  // ranges behind it that were not held as they are (only those are stored). Raises what a
  // request or the database raises.
  int64_t cycle(int64_t cursor);

 private:
  // Pulls the rows of [from, until) when the copy here differs and stores those not held as
  // they are; returns how many.
  int64_t range(int64_t from, int64_t until);

  const std::string gateway_, url_;
  const storage::DB db_;
  const int64_t batch_;
  const milliseconds timeout_;
  const uint64_t reply_limit_;
  bool older_ = false;  // the remote ignores the range check
  std::optional<std::chrono::steady_clock::time_point> whole_;  // the last check of every day
};

}  // namespace orvo::replication
