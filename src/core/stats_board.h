#pragma once
// The live statistics of one kind of background task (a collector, a replication peer),
// listed for readers such as the metrics page. A task owns its statistics and counts into
// them with atomics; the board holds them weakly, so they leave the list when their task
// ends. Thread-safe: the board's lock is taken to add an entry or to take a snapshot, never
// while a task counts.

#include <memory>
#include <mutex>
#include <vector>

namespace orvo {

template <class T>
class StatsBoard {
 public:
  // Lists `stats` and hands it back to its owner.
  std::shared_ptr<T> Add(std::shared_ptr<T> stats) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [](const std::weak_ptr<T>& e) { return e.expired(); });
    entries_.push_back(stats);
    return stats;
  }

  // The statistics whose tasks are still alive, in the order they were added.
  std::vector<std::shared_ptr<const T>> Snapshot() const {
    std::vector<std::shared_ptr<const T>> out;
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (auto s = e.lock()) out.push_back(std::move(s));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<T>> entries_;  // guarded by mu_
};

}  // namespace orvo
