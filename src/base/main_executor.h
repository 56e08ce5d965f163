#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace murmurel {

// The way core code reaches the UI thread (the main actor). The Qt shell implements
// it; tests use ManualMainExecutor.
class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  virtual void post(std::function<void()> work) = 0;
};

// Queues work until the test thread runs it.
class ManualMainExecutor final : public MainExecutor {
 public:
  void post(std::function<void()> work) override;
  // Runs queued work, including work posted while running, until the queue is empty.
  // Returns how many items ran.
  std::size_t runPending();
  std::size_t pendingCount() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace murmurel
