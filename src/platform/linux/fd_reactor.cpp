/*
 * Runs one poll() loop on its own thread, woken through an eventfd whenever another thread changes
 * its state. watch, trigger, unwatch, invoke and stop change watches_, invocations_ or stopping_
 * under mutex_ and then write to the eventfd. Each pass of run first runs queued invocations. It
 * then polls the wake descriptor plus every watch with events, using a timeout taken from
 * triggered flags and the earliest deadline. Next it calls each ready, triggered or expired
 * watch's callback with the lock released and applies the Interest it returns. idle_ tells waiting
 * unwatch and invoke callers that a callback or an invocation has finished.
 */
#include "platform/linux/fd_reactor.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <system_error>
#include <utility>

namespace murmurel {

FdReactor::FdReactor(std::string name)
    : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), name_(std::move(name)) {
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([this] { run(); });
  threadId_ = thread_.get_id();
}

FdReactor::~FdReactor() {
  stop();
  ::close(wakeFd_);
}

bool FdReactor::onReactorThread() const { return std::this_thread::get_id() == threadId_; }

void FdReactor::wake() const {
  const std::uint64_t one = 1;
  // Each write adds 1 to the eventfd counter. The descriptor is non-blocking, so a failed write is
  // ignored; the counter stays non-zero and readable either way.
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

FdReactor::WatchId FdReactor::watch(int fd, Interest interest, Callback callback) {
  WatchId id = 0;
  {
    std::lock_guard lock(mutex_);
    // Ids start at 1, so 0 never names a watch; it means both "refused" here and "nothing running"
    // in running_.
    if (stopping_) return 0;
    id = nextId_++;
    watches_.emplace(id, std::make_shared<Watch>(Watch{fd, interest, false, std::move(callback)}));
  }
  wake();
  return id;
}

void FdReactor::trigger(WatchId id) {
  {
    std::lock_guard lock(mutex_);
    const auto found = watches_.find(id);
    if (found == watches_.end()) return;
    found->second->triggered = true;
  }
  wake();
}

void FdReactor::unwatch(WatchId id) {
  std::shared_ptr<Watch> removed;
  {
    std::unique_lock lock(mutex_);
    const auto found = watches_.find(id);
    if (found == watches_.end()) return;
    removed = std::move(found->second);
    watches_.erase(found);
    // The reactor drops its own hold on the callback before it lets go of running_, so
    // after this wait the last hold is ours.
    if (!onReactorThread()) idle_.wait(lock, [&] { return running_ != id; });
  }
  // Outside the lock: the captures may do anything, even call back in here.
  removed.reset();
  wake();  // the descriptor leaves the poll set now, before its owner closes it
}

bool FdReactor::invoke(const std::function<void()>& work) {
  if (onReactorThread()) {
    work();
    return true;
  }
  Invocation invocation;
  invocation.work = &work;
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  invocations_.push_back(&invocation);
  wake();
  // invocation and work live on this caller's stack, which stays valid because the caller waits
  // here until done is set.
  idle_.wait(lock, [&] { return invocation.done; });
  if (invocation.failure) std::rethrow_exception(invocation.failure);
  return invocation.ran;
}

void FdReactor::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable() && !onReactorThread()) thread_.join();
}

void FdReactor::runInvocations(std::unique_lock<std::mutex>& lock) {
  while (!invocations_.empty()) {
    Invocation* invocation = invocations_.front();
    // Invocations run in the order they were queued, each with the lock released so the work may
    // call back into the reactor.
    invocations_.erase(invocations_.begin());
    lock.unlock();
    try {
      (*invocation->work)();
    } catch (...) {
      invocation->failure = std::current_exception();
    }
    lock.lock();
    invocation->ran = true;
    invocation->done = true;
    idle_.notify_all();
  }
}

void FdReactor::run() {
  // Linux thread names hold at most 15 characters plus the terminating NUL.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  std::vector<pollfd> ready;
  std::vector<WatchId> polled;
  std::vector<std::pair<WatchId, short>> due;
  for (;;) {
    runInvocations(lock);
    if (stopping_) break;

    ready.assign(1, pollfd{wakeFd_, POLLIN, 0});
    polled.clear();
    std::optional<std::chrono::steady_clock::time_point> earliest;
    bool triggered = false;
    for (const auto& [id, watch] : watches_) {
      triggered = triggered || watch->triggered;
      if (watch->interest.deadline && (!earliest || *watch->interest.deadline < *earliest)) {
        earliest = watch->interest.deadline;
      }
      if (watch->fd >= 0 && watch->interest.events != 0) {
        ready.push_back(pollfd{watch->fd, watch->interest.events, 0});
        polled.push_back(id);
      }
    }
    int timeoutMs = -1;
    if (triggered) {
      timeoutMs = 0;
    } else if (earliest) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - std::chrono::steady_clock::now());
      // Rounding up keeps poll() from waking just before a deadline. A passed deadline clamps to 0
      // and returns at once, and a far one clamps to INT_MAX.
      timeoutMs = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
    }

    lock.unlock();
    const int count = ::poll(ready.data(), ready.size(), timeoutMs);
    const int pollError = count < 0 ? errno : 0;
    if ((ready[0].revents & POLLIN) != 0) {
      std::uint64_t wakes = 0;
      // One read resets the counter to zero, so many wakes since the last pass collapse into one.
      [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &wakes, sizeof wakes);
    }
    lock.lock();
    if (count < 0 && pollError != EINTR) {
      // Nothing a watch could act on; poll() only fails this way for lack of memory.
      continue;
    }

    due.clear();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (ready[i + 1].revents != 0) due.emplace_back(polled[i], ready[i + 1].revents);
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, watch] : watches_) {
      const bool expired = watch->interest.deadline && *watch->interest.deadline <= now;
      if ((watch->triggered || expired) &&
          std::none_of(due.begin(), due.end(), [id = id](const auto& entry) { return entry.first == id; })) {
        due.emplace_back(id, 0);
      }
    }

    for (const auto& [id, revents] : due) {
      if (stopping_) break;
      const auto found = watches_.find(id);
      if (found == watches_.end()) continue;  // ended by an earlier callback
      std::shared_ptr<Watch> watch = found->second;
      watch->triggered = false;
      running_ = id;
      lock.unlock();
      std::optional<Interest> next;
      try {
        next = watch->callback(revents);
      } catch (...) {
        next.reset();  // a callback that throws ends its watch
      }
      lock.lock();
      const auto still = watches_.find(id);
      // The watch is updated only if the map still holds this same Watch, so an unwatch made
      // during the callback is not undone.
      if (still != watches_.end() && still->second == watch) {
        if (next) {
          watch->interest = *next;
        } else {
          watches_.erase(still);
        }
      }
      // When a callback ended its own watch, or unwatch ran from inside it, this is the last
      // reference, and the callback is destroyed with the lock released. Otherwise an unwatch
      // caller holds it and destroys it after the notify below.
      if (watch.use_count() == 1) {
        // Ours is the last hold: the callback goes now, outside the lock.
        lock.unlock();
        watch.reset();
        lock.lock();
      }
      watch.reset();
      running_ = 0;
      idle_.notify_all();
    }
  }
  // Invocations that came too late are refused.
  for (Invocation* invocation : invocations_) invocation->done = true;
  invocations_.clear();
  idle_.notify_all();
}

}  // namespace murmurel
