#pragma once
// Work read ahead of its use: a thread of its own makes the next items of a sequence while the
// caller works on earlier ones, so that waiting for a database and working on what it gave
// overlap.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace orvo {

template <class T>
class ReadAhead {
 public:
  // `produce` gives the next item of the sequence, or nullopt after the last; it runs on the
  // thread of the read-ahead, at most `depth` items ahead of `Next`.
  ReadAhead(size_t depth, std::function<std::optional<T>()> produce)
      : depth_(depth),
        produce_(std::move(produce)),
        thread_([this](std::stop_token st) { run(st); }) {}
  // Stops making items; waits for the one being made.
  ~ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next item, in order; nullopt after the last. Raises what `produce` raised, in the
  // place of the item it failed to make.
  std::optional<T> Next() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return std::nullopt;
    }
    std::optional<T> item(std::move(ready_.front()));
    ready_.pop_front();
    changed_.notify_all();
    return item;
  }

 private:
  void run(const std::stop_token& st) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!changed_.wait(lock, st, [&] { return ready_.size() < depth_; })) return;
      }
      std::exception_ptr error;
      std::optional<T> item = [&]() -> std::optional<T> {
        try {
          return produce_();
        } catch (...) {
          error = std::current_exception();
          return std::nullopt;
        }
      }();
      std::lock_guard lock(mu_);
      if (item) {
        ready_.push_back(std::move(*item));
      } else {
        error_ = error;
        ended_ = true;
      }
      changed_.notify_all();
      if (ended_) return;
    }
  }

  const size_t depth_;
  const std::function<std::optional<T>()> produce_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<T> ready_;
  bool ended_ = false;  // no item follows those ready
  std::exception_ptr error_;
  std::jthread thread_;  // last: starts once the members above are set
};

}  // namespace orvo
