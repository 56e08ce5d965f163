#include "base/timer_queue.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/serial_queue.h"

namespace murmurel {

// What handles and the timer's entries reach: the entries not yet run, and the
// sequence due work runs on.
struct TimerQueue::Handle::Owner {
  Owner(TaskPool& pool, std::string label, std::weak_ptr<detail::ClockTimer> timer)
      : sequence(std::make_shared<detail::Sequence>(pool, std::move(label))), timer(std::move(timer)) {}

  struct Entry {
    std::function<void()> work;
    std::uint64_t timerId = 0;
  };

  const std::shared_ptr<detail::Sequence> sequence;
  // Weak: the queue object owns the timer, so that the timer's thread is never ended
  // from the timer's own thread.
  const std::weak_ptr<detail::ClockTimer> timer;
  mutable std::mutex mutex;
  std::map<std::uint64_t, Entry> entries;
  std::uint64_t nextId = 1;
  bool closed = false;

  // On the sequence: runs the entry unless it was cancelled meanwhile.
  void runEntry(std::uint64_t id) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex);
      const auto it = entries.find(id);
      if (it == entries.end()) return;
      work = std::move(it->second.work);
      entries.erase(it);
    }
    work();
  }

  bool cancel(std::uint64_t id) {
    Entry dropped;  // its captures are destroyed after the lock is released
    {
      std::lock_guard lock(mutex);
      const auto it = entries.find(id);
      if (it == entries.end()) return false;
      dropped = std::move(it->second);
      entries.erase(it);
    }
    if (auto clockTimer = timer.lock()) clockTimer->remove(dropped.timerId);
    return true;
  }
};

bool TimerQueue::Handle::cancel() {
  const std::shared_ptr<Owner> owner = owner_.lock();
  return owner && owner->cancel(id_);
}

TimerQueue::TimerQueue(TaskPool& pool, const Clock& clock, std::string label)
    : clock_(clock), timer_(pool.timerFor(clock)), owner_(std::make_shared<Handle::Owner>(pool, std::move(label), timer_)) {}

TimerQueue::~TimerQueue() {
  std::map<std::uint64_t, Handle::Owner::Entry> dropped;
  {
    std::lock_guard lock(owner_->mutex);
    owner_->closed = true;
    dropped.swap(owner_->entries);
  }
  for (const auto& [id, entry] : dropped) timer_->remove(entry.timerId);
  dropped.clear();
  owner_->sequence->waitUntilIdle();
}

TimerQueue::Handle TimerQueue::scheduleAt(Clock::Instant deadline, std::function<void()> work) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(owner_->mutex);
    id = owner_->nextId++;
    owner_->entries.emplace(id, Handle::Owner::Entry{std::move(work), 0});
  }
  // The timer only hands the entry to the sequence; the entry stays cancellable until
  // the sequence takes it out.
  const std::uint64_t timerId =
      timer_->add(deadline, [weak = std::weak_ptr<Handle::Owner>(owner_), id] {
        if (const auto owner = weak.lock()) owner->sequence->post([owner, id] { owner->runEntry(id); });
      });
  {
    std::lock_guard lock(owner_->mutex);
    const auto it = owner_->entries.find(id);
    if (it != owner_->entries.end()) it->second.timerId = timerId;
  }
  return Handle(owner_, id);
}

TimerQueue::Handle TimerQueue::scheduleAfter(Clock::Duration delay, std::function<void()> work) {
  return scheduleAt(clock_.now() + delay, std::move(work));
}

std::size_t TimerQueue::pendingCount() const {
  std::lock_guard lock(owner_->mutex);
  return owner_->entries.size();
}

}  // namespace murmurel
