/*
 * Backs the worker client's request time-outs with a TimerQueue. makeDefault builds a scheduler
 * over a new queue. schedule turns the fractional seconds into the clock's duration and enqueues
 * the handler. The returned TimerQueueTimeout wraps the queue's handle, so cancel() takes that one
 * entry off the queue.
 */
#include "native_runtime/native_worker_client_timeout.h"

#include <chrono>

#include "base/clock.h"
#include "base/timer_queue.h"

namespace murmurel {
namespace {

// One time-out waiting on the timer queue; cancelling it takes its handler off the queue.
class TimerQueueTimeout final : public NativeWorkerClientTimeout {
 public:
  explicit TimerQueueTimeout(TimerQueue::Handle scheduled) : scheduled_(std::move(scheduled)) {}
  void cancel() override { scheduled_.cancel(); }

 private:
  TimerQueue::Handle scheduled_;
};

}  // namespace

std::shared_ptr<TimerQueueTimeoutScheduler> TimerQueueTimeoutScheduler::makeDefault(TaskPool& pool,
                                                                                   const Clock& monotonicClock) {
  return std::make_shared<TimerQueueTimeoutScheduler>(
      std::make_shared<TimerQueue>(pool, monotonicClock, "com.murmurel.native-worker-client.timeouts"));
}

std::shared_ptr<NativeWorkerClientTimeout> TimerQueueTimeoutScheduler::schedule(double seconds,
                                                                                   std::function<void()> handler) {
  // duration_cast truncates toward zero to whole Clock ticks, so an interval shorter than one tick
  // becomes a zero delay.
  const auto delay = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
  return std::make_shared<TimerQueueTimeout>(queue_->scheduleAfter(delay, std::move(handler)));
}

}  // namespace murmurel
