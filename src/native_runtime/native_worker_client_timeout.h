#pragma once

// Request time-outs of the worker client. A scheduler arms a handler after an interval
// and hands back the handle that disarms it; the client never runs a timer thread of
// its own. Production time-outs ride on one TimerQueue on the monotonic clock; tests
// hand in a scheduler they fire by hand.

#include <functional>
#include <memory>

namespace murmurel {

class Clock;
class TaskPool;
class TimerQueue;

// The handle of one scheduled time-out. cancel() may be called from any thread, any
// number of times; a handler that has already started is not interrupted.
class NativeWorkerClientTimeout {
 public:
  virtual ~NativeWorkerClientTimeout() = default;
  virtual void cancel() = 0;
};

class NativeWorkerClientTimeoutScheduling {
 public:
  virtual ~NativeWorkerClientTimeoutScheduling() = default;
  // Runs `handler` on some thread once `seconds` have passed, unless cancelled first.
  virtual std::shared_ptr<NativeWorkerClientTimeout> schedule(double seconds, std::function<void()> handler) = 0;
};

// The production scheduler; each time-out is one entry of its queue, and the handle it
// gives back cancels that entry. Handlers run on the queue's thread one after another,
// so they must stay short: the client's time-out handler only invalidates a connection
// (which does not wait for the worker to go), logs and resumes its caller.
class TimerQueueTimeoutScheduler final : public NativeWorkerClientTimeoutScheduling {
 public:
  explicit TimerQueueTimeoutScheduler(std::shared_ptr<TimerQueue> queue) : queue_(std::move(queue)) {}

  // A scheduler with its own queue on `monotonicClock` in `pool`; both must outlive it.
  static std::shared_ptr<TimerQueueTimeoutScheduler> makeDefault(TaskPool& pool, const Clock& monotonicClock);

  std::shared_ptr<NativeWorkerClientTimeout> schedule(double seconds, std::function<void()> handler) override;

 private:
  std::shared_ptr<TimerQueue> queue_;
};

}  // namespace murmurel
