#pragma once

// A value shared by many readers and replaced whole now and then (a table, a handler).
//
// A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 ends that atomic's load with a
// relaxed unlock, which does not order the read before the next store, so ThreadSanitizer
// rightly reports it. The lock is held only to copy or swap the pointer; a replaced value is
// released outside it, when its last reader is done.

#include <memory>
#include <mutex>

namespace orvo {

template <typename T>
class Published {
 public:
  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void Store(std::shared_ptr<T> next) {
    {
      std::lock_guard lock(mu_);
      value_.swap(next);
    }
  }

  // Replaces the value only if it is still `expected`; says whether it did.
  bool Replace(const std::shared_ptr<T>& expected, std::shared_ptr<T> next) {
    {
      std::lock_guard lock(mu_);
      if (value_ != expected) return false;
      value_.swap(next);
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;  // guarded by mu_
};

}  // namespace orvo
