#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/main_executor.h"

namespace murmurel::testing {

// The application's main thread, played by the test thread: work posted from other
// threads waits here until the test runs it. Every wait is bounded by `patience`, which
// is only ever reached when a test fails.
class WaitableMainExecutor final : public MainExecutor {
 public:
  explicit WaitableMainExecutor(std::chrono::nanoseconds patience) : patience_(patience) {}

  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    posted_.notify_all();
  }

  // Whether `count` pieces of work are waiting within the patience.
  bool waitForPending(std::size_t count) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, patience_, [&] { return queue_.size() >= count; });
  }

  // Runs what is waiting, and what that posts, until nothing is left.
  void runPending() {
    while (runOne()) {
    }
  }

  // Runs posted work until `done` holds; false when it does not within the patience.
  // `done` is read on this thread, between the posted work.
  bool runUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + patience_;
    for (;;) {
      if (runOne()) continue;
      // Outside the lock: `done` may take locks of its own that are held around a post.
      if (done()) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      // Some conditions change without a post (a capture's count): look again soon.
      std::unique_lock lock(mutex_);
      posted_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
    }
  }

 private:
  bool runOne() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return false;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
    return true;
  }

  const std::chrono::nanoseconds patience_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace murmurel::testing
