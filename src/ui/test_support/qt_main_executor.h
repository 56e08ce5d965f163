#pragma once

// The application's main thread, played by the test thread: posted work runs here,
// between Qt's events (which serve our clipboard to the other clients).

#include <QCoreApplication>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "base/main_executor.h"

namespace murmurel::testing {

class QtMainExecutor final : public MainExecutor {
 public:
  // How long a wait lasts at the most; only ever reached when a test fails.
  static constexpr std::chrono::seconds kPatience{30};

  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }

  // Runs posted work and Qt's events until `done` holds; false when it does not within
  // the patience. `done` is read on this thread, between the posted work.
  bool runUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          next = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (next) {
        next();
        continue;
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace murmurel::testing
