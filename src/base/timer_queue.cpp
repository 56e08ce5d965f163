#include "base/timer_queue.h"

#include <pthread.h>

#include <utility>

namespace murmurel {

bool TimerQueue::Handle::cancel() {
  const std::shared_ptr<TimerQueue*> owner = owner_.lock();
  if (!owner) return false;
  return (*owner)->cancel(id_);
}

TimerQueue::TimerQueue(const Clock& clock, std::string label)
    : clock_(clock), label_(std::move(label)), self_(std::make_shared<TimerQueue*>(this)) {
  thread_ = std::jthread([this](std::stop_token token) { run(std::move(token)); });
}

TimerQueue::~TimerQueue() {
  // A handle that locked its owner just before we got here is still inside cancel();
  // it keeps a strong reference until it returns, so wait that out before tearing down.
  std::weak_ptr<TimerQueue*> probe = self_;
  self_.reset();
  while (!probe.expired()) std::this_thread::yield();
  thread_.request_stop();
  thread_.join();
}

TimerQueue::Handle TimerQueue::scheduleAt(Clock::Instant deadline, std::function<void()> work) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    // Equal deadlines go after the ones already there, so ties run in scheduling order.
    entries_.emplace(deadline, Entry{id, std::move(work)});
    if (sleepingUntil_ && deadline < *sleepingUntil_) wakeSleeper_.request_stop();
  }
  changed_.notify_one();
  return Handle(self_, id);
}

TimerQueue::Handle TimerQueue::scheduleAfter(Clock::Duration delay, std::function<void()> work) {
  return scheduleAt(clock_.now() + delay, std::move(work));
}

std::size_t TimerQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool TimerQueue::cancel(std::uint64_t id) {
  std::function<void()> dropped;  // its captures are destroyed after the lock is released
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.id != id) continue;
    dropped = std::move(it->second.work);
    entries_.erase(it);
    return true;
  }
  return false;
}

void TimerQueue::run(std::stop_token token) {
  pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  while (!token.stop_requested()) {
    if (entries_.empty()) {
      changed_.wait(lock, token, [&] { return !entries_.empty(); });
      continue;
    }
    const auto first = entries_.begin();
    const Clock::Instant deadline = first->first;
    if (deadline <= clock_.now()) {
      // One entry at a time: until it leaves the map it can still be cancelled, and
      // work that runs may cancel or schedule others.
      std::function<void()> work = std::move(first->second.work);
      entries_.erase(first);
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
      continue;
    }
    std::stop_source wake;
    sleepingUntil_ = deadline;
    wakeSleeper_ = wake;
    lock.unlock();
    {
      std::stop_callback onStop(token, [&wake] { wake.request_stop(); });
      clock_.sleepUntil(wake.get_token(), deadline);
    }
    lock.lock();
    sleepingUntil_.reset();
  }
}

}  // namespace murmurel
