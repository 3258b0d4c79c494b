/*
 * Counts requests by status and latency with relaxed atomics alone, so Count may run on many
 * threads while Read copies the figures.
 */
#include "endpoint/route_stats.h"

#include <algorithm>

namespace orvo::endpoint {

void RouteStats::Count(int status, std::chrono::nanoseconds took) {
  constexpr auto relaxed = std::memory_order_relaxed;
  bool counted = false;
  for (Slot& s : slots_) {
    int held = s.status.load(relaxed);
    // A failed exchange loads the slot's present status into `held`, so a thread that loses the
    // race to the same status still counts here and claims no second slot.
    if (held == 0 && s.status.compare_exchange_strong(held, status, relaxed)) held = status;
    if (held == status) {
      s.count.fetch_add(1, relaxed);
      counted = true;
      break;
    }
  }
  if (!counted) other_.fetch_add(1, relaxed);
  const double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound not below the time: 3 ms and exactly 5 ms give bucket 3, anything over
  // 10 s bucket 14.
  const size_t bucket = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds) -
                        kLatencyBounds.begin();
  buckets_[bucket].fetch_add(1, relaxed);
  nanos_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(took.count(), 0)), relaxed);
}

RouteStats::Snapshot RouteStats::Read() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  Snapshot out;
  for (const Slot& s : slots_) {
    if (int status = s.status.load(relaxed))
      out.statuses.emplace_back(status, s.count.load(relaxed));
  }
  if (uint64_t n = other_.load(relaxed)) out.statuses.emplace_back(0, n);
  std::sort(out.statuses.begin(), out.statuses.end());
  for (size_t i = 0; i < buckets_.size(); ++i) out.buckets[i] = buckets_[i].load(relaxed);
  out.seconds = static_cast<double>(nanos_.load(relaxed)) / 1e9;
  return out;
}

}  // namespace orvo::endpoint
