#pragma once
// What one route served: its requests by response status and a histogram of the time its
// handler took. Counting is a few relaxed atomic additions and takes no lock, so the request
// path pays next to nothing; a reader (the metrics page) takes a snapshot at any time, whose
// figures are each exact but need not be of one instant.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvo::endpoint {

// Upper bounds of the latency buckets, in seconds; one more bucket takes everything above.
inline constexpr std::array<double, 14> kLatencyBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

class RouteStats {
 public:
  // Counts one request answered with `status` after `took`.
  void Count(int status, std::chrono::nanoseconds took);

  struct Snapshot {
    // Requests by status, ascending; status 0 stands for every status beyond the first 16
    // distinct ones a route answered with (no route answers with that many).
    std::vector<std::pair<int, uint64_t>> statuses;
    // Requests per latency bucket (not cumulative); the last one is above every bound.
    std::array<uint64_t, kLatencyBounds.size() + 1> buckets{};
    double seconds = 0;  // the latencies summed
  };
  Snapshot Read() const;

 private:
  // A status with its count; `status` is claimed once (0 while free) and never changes.
  struct Slot {
    std::atomic<int> status{0};
    std::atomic<uint64_t> count{0};
  };
  std::array<Slot, 16> slots_;
  std::atomic<uint64_t> other_{0};
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> nanos_{0};
};

}  // namespace orvo::endpoint
