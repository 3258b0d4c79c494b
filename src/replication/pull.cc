#include "replication/pull.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "core/localtime.h"
#include "replication/tables.h"

namespace orvo::replication {

namespace {

constexpr int64_t kDayMs = 86400000;
constexpr int64_t kRecentMs = 2 * kDayMs;  // behind the cursor, checked every idle cycle
// How far back the daily check goes: a little beyond what retention keeps.
constexpr int64_t kKeptMs = 366 * kDayMs;

// The records of `list` (oldest first) that are not held here as they are: filed under
// `gateway` for the same device and day with the same `updated`.
std::vector<heartbeat> unheld(storage::Pool& db, const std::string& gateway,
                              std::vector<heartbeat> list) {
  if (list.empty()) return list;
  std::set<std::tuple<int64_t, std::string, int64_t>> held;
  storage::FetchRow(storage::Query(db,
                                   "SELECT d.skavid,h.date,h.updated FROM orvo_heartbeats h "
                                   "JOIN orvo_devices d ON d.id=h.device_id WHERE h.gateway=? "
                                   "AND h.updated>=? AND h.updated<=?",
                                   gateway, list.front().Updated, list.back().Updated),
                    [&](storage::Record& r) {
                      held.emplace(r.Int("skavid"), r.Str("date"), r.Int("updated"));
                      return true;
                    });
  std::erase_if(list, [&](const heartbeat& h) {
    return held.contains({h.SkavID, h.Date, h.Updated});
  });
  return list;
}

}  // namespace

HeartbeatPull::HeartbeatPull(std::string gateway, std::string url, storage::DB db, int64_t batch,
                             milliseconds timeout, uint64_t reply_limit)
    : gateway_(std::move(gateway)),
      url_(std::move(url)),
      db_(std::move(db)),
      batch_(batch),
      timeout_(timeout),
      reply_limit_(reply_limit) {}

int64_t HeartbeatPull::cycle(int64_t cursor) {
  const std::vector<heartbeat> list = pullHeartbeats(url_, cursor, batch_, timeout_, reply_limit_);
  persistHeartbeats(*db_, gateway_, list);
  int64_t brought = std::count_if(list.begin(), list.end(),
                                  [&](const heartbeat& h) { return h.Updated > cursor; });
  if (brought > 0) return brought;

  const auto now = std::chrono::steady_clock::now();
  const bool whole = !whole_ || now - *whole_ >= std::chrono::hours(24);
  const int64_t floor = whole ? NowMs() - kKeptMs : cursor - kRecentMs;
  if (older_) {
    // It answers every row from a time on: the whole range is pulled again once a day.
    brought = range(std::max<int64_t>(floor, 0), cursor + 1);
    if (whole) whole_ = now;
    return brought;
  }
  // Day by day, so that a difference costs the day's rows, not the window's.
  for (int64_t from = std::max<int64_t>(floor - floor % kDayMs, 0); from <= cursor;
       from += kDayMs) {
    brought += range(from, std::min(from + kDayMs, cursor + 1));
    if (older_) break;  // from the next cycle on, it is pulled again instead
  }
  if (whole && !older_) whole_ = now;
  return brought;
}

int64_t HeartbeatPull::range(int64_t from, int64_t until) {
  int64_t brought = 0;
  for (int64_t since = from; since < until;) {
    const Digest held = heartbeatDigest(*db_, since, until, gateway_);
    const std::vector<heartbeat> list =
        pullHeartbeats(url_, since, until, held, batch_, timeout_, reply_limit_);
    if (list.empty()) break;
    const std::vector<heartbeat> fresh = unheld(*db_, gateway_, list);
    persistHeartbeats(*db_, gateway_, fresh);
    brought += static_cast<int64_t>(fresh.size());
    // An older remote answers with every row from `since` on, the range's end ignored.
    if (list.back().Updated >= until) older_ = true;
    if (static_cast<int64_t>(list.size()) < batch_) break;
    since = std::max(since + 1, list.back().Updated);
  }
  return brought;
}

}  // namespace orvo::replication
