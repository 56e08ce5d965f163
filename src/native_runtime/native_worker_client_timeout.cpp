#include "native_runtime/native_worker_client_timeout.h"

#include <chrono>

#include "base/clock.h"
#include "base/timer_queue.h"

namespace murmurel {
namespace {

class DispatchWorkItemTimeout final : public NativeWorkerClientTimeout {
 public:
  explicit DispatchWorkItemTimeout(TimerQueue::Handle workItem) : workItem_(std::move(workItem)) {}
  void cancel() override { workItem_.cancel(); }

 private:
  TimerQueue::Handle workItem_;
};

}  // namespace

std::shared_ptr<TimerQueueTimeoutScheduler> TimerQueueTimeoutScheduler::makeDefault(TaskPool& pool,
                                                                                   const Clock& monotonicClock) {
  return std::make_shared<TimerQueueTimeoutScheduler>(
      std::make_shared<TimerQueue>(pool, monotonicClock, "com.murmurel.native-worker-client.timeouts"));
}

std::shared_ptr<NativeWorkerClientTimeout> TimerQueueTimeoutScheduler::schedule(double seconds,
                                                                                   std::function<void()> handler) {
  const auto delay = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
  return std::make_shared<DispatchWorkItemTimeout>(queue_->scheduleAfter(delay, std::move(handler)));
}

}  // namespace murmurel
