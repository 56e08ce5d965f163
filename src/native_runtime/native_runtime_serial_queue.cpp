#include "native_runtime/native_runtime_serial_queue.h"

namespace murmurel {

bool NativeRuntimeSerialQueue::isIdle() const {
  std::lock_guard guard(mutex_);
  return !isRunning_ && waiters_.empty();
}

std::size_t NativeRuntimeSerialQueue::waiterCount() const {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

void NativeRuntimeSerialQueue::waitForTurn(Priority priority) {
  std::unique_lock lock(mutex_);
  if (!isRunning_) {
    // An idle queue hands the turn over without queuing, so no sequence number is used.
    isRunning_ = true;
    return;
  }
  Waiter::Slot slot;
  waiters_.push_back(Waiter{priority, nextSequence_++, &slot});
  slot.resumed.wait(lock, [&] { return slot.granted; });
}

void NativeRuntimeSerialQueue::finishTurn() {
  std::lock_guard guard(mutex_);
  if (waiters_.empty()) {
    isRunning_ = false;
    return;
  }
  // Only a handful of callers ever wait, so a linear scan is enough. The lower
  // priority case ranks higher; equal priorities go by arrival.
  auto best = waiters_.begin();
  for (auto it = std::next(best); it != waiters_.end(); ++it) {
    if (it->priority < best->priority || (it->priority == best->priority && it->sequence < best->sequence)) {
      best = it;
    }
  }
  Waiter::Slot* slot = best->slot;
  waiters_.erase(best);
  // isRunning_ stays true: the turn passes straight to the chosen waiter.
  slot->granted = true;
  slot->resumed.notify_one();
}

}  // namespace murmurel
