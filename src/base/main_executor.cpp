/*
 * Runs posted work on the thread that calls runPending. The queue is guarded by a mutex so any
 * thread may post, but each item runs outside the lock, so running work can post more without
 * deadlock.
 */
#include "base/main_executor.h"

#include <utility>

namespace murmurel {

void ManualMainExecutor::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
}

// One item is taken per pass, so work posted during a run is seen on a later pass; the loop stops
// only when the queue is found empty.
std::size_t ManualMainExecutor::runPending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      // An empty queue returns the count at once, so a second call right after a drain returns 0.
      if (queue_.empty()) return ran;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called after the lock is released, because the work may call post, which takes the same
    // mutex.
    next();
    ++ran;
  }
}

std::size_t ManualMainExecutor::pendingCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace murmurel
