#include "base/task_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace murmurel {

namespace {

constexpr std::size_t kPoolThreadNameBytes = 15;

// The pool whose thread this is, and whether the pool already counts it as blocked
// (it runs blocking work, or sits inside a BlockingScope).
thread_local TaskPool::State* tCurrentPool = nullptr;
thread_local bool tCountedBlocked = false;

void setThreadName(std::string_view name) {
  const std::string cut(name.substr(0, kPoolThreadNameBytes));
  pthread_setname_np(pthread_self(), cut.c_str());
}

void reportPoolFailureOnStandardError(std::string_view threadName, std::exception_ptr error) {
  std::string what = "an exception that is not a std::exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "Work on thread \"%.*s\" ended with an exception: %s\n", static_cast<int>(threadName.size()),
               threadName.data(), what.c_str());
}

std::size_t defaultMaxThreads() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

}  // namespace

struct TaskPool::State : std::enable_shared_from_this<TaskPool::State> {
  explicit State(Options options)
      : threadName(options.threadName.substr(0, kPoolThreadNameBytes)),
        maxThreads(options.maxThreads == 0 ? defaultMaxThreads() : options.maxThreads),
        maxBlockedThreads(options.maxBlockedThreads),
        idleLifetime(options.idleLifetime),
        reportException(options.reportException ? std::move(options.reportException)
                                                : ExceptionReporter(reportPoolFailureOnStandardError)),
        startThread(std::move(options.startThread)) {}

  struct Job {
    std::function<void()> work;
    std::string name;
  };

  const std::string threadName;
  const std::size_t maxThreads;
  const std::size_t maxBlockedThreads;
  const std::chrono::milliseconds idleLifetime;
  const ExceptionReporter reportException;
  const ThreadStarter startThread;

  mutable std::mutex mutex;
  std::condition_variable workAvailable;
  std::condition_variable threadEnded;
  std::deque<Job> computeQueue;
  std::deque<Job> blockingQueue;
  std::size_t threads = 0;  // alive, including ones still starting
  std::size_t idle = 0;     // waiting for work, including ones still starting
  std::size_t busy = 0;     // running a job
  std::size_t blocked = 0;  // of the busy ones, those that do not count against maxThreads
  bool stopping = false;
  // Stopped, and let go, as soon as no work is queued or running.
  std::vector<std::stop_source> idleWaiters;
  std::map<const Clock*, std::weak_ptr<detail::ClockTimer>> timers;
  std::vector<std::shared_ptr<detail::ClockTimer>> keptTimers;

  std::size_t computing() const { return busy > blocked ? busy - blocked : 0; }

  bool isIdle() const { return busy == 0 && computeQueue.empty() && blockingQueue.empty(); }

  // The waiters to wake now that the pool may be idle; they are stopped once the lock
  // is released.
  std::vector<std::stop_source> takeIdleWaitersLocked() {
    std::vector<std::stop_source> woken;
    if (isIdle()) woken.swap(idleWaiters);
    return woken;
  }

  bool computeSlotFree() const { return computing() < maxThreads; }

  bool canTakeWork() const { return !blockingQueue.empty() || (!computeQueue.empty() && computeSlotFree()); }

  // Queued jobs that could start at once, against the threads waiting to take them.
  bool needsAnotherThread() const {
    const std::size_t slots = maxThreads > computing() ? maxThreads - computing() : 0;
    const std::size_t startable = blockingQueue.size() + std::min(computeQueue.size(), slots);
    return startable > idle && threads < maxThreads + maxBlockedThreads;
  }

  // Wakes or starts a thread for queued work. Throws when a thread was needed, none
  // could be started and no thread is left that would ever take the work.
  void dispatchLocked() {
    if (!needsAnotherThread()) {
      workAvailable.notify_one();
      return;
    }
    ++threads;
    ++idle;
    try {
      std::function<void()> body = [self = shared_from_this()] { self->run(); };
      std::thread thread = startThread ? startThread(std::move(body)) : std::thread(std::move(body));
      thread.detach();
    } catch (...) {
      --threads;
      --idle;
      if (threads == 0) throw;
      workAvailable.notify_one();
    }
  }

  bool post(std::function<void()> work, std::string_view name, bool blocking) {
    std::unique_lock lock(mutex);
    // While the pool stops, work may still post follow-up work (a serial queue hands
    // itself its next item), but nobody else may.
    if (stopping && tCurrentPool != this) {
      lock.unlock();
      work = nullptr;
      return false;
    }
    std::deque<Job>& queue = blocking ? blockingQueue : computeQueue;
    queue.push_back(Job{std::move(work), std::string(name.substr(0, kPoolThreadNameBytes))});
    try {
      dispatchLocked();
    } catch (...) {
      Job dropped = std::move(queue.back());
      queue.pop_back();
      const std::vector<std::stop_source> woken = takeIdleWaitersLocked();
      lock.unlock();
      for (const auto& waiter : woken) waiter.request_stop();
      throw;
    }
    return true;
  }

  void runJob(Job& job, bool blocking) {
    if (!job.name.empty()) setThreadName(job.name);
    tCountedBlocked = blocking;
    try {
      job.work();
    } catch (...) {
      try {
        reportException(job.name.empty() ? threadName : job.name, std::current_exception());
      } catch (...) {
        // A reporter that fails has nobody left to tell.
      }
    }
    // What the work captured goes before the thread counts as free again.
    job.work = nullptr;
    tCountedBlocked = false;
    if (!job.name.empty()) setThreadName(threadName);
  }

  void run() {
    setThreadName(threadName);
    tCurrentPool = this;
    std::unique_lock lock(mutex);
    --idle;  // counted idle from its start, so that posts meanwhile did not start more
    for (;;) {
      if (canTakeWork()) {
        const bool blocking = !blockingQueue.empty();
        std::deque<Job>& queue = blocking ? blockingQueue : computeQueue;
        Job job = std::move(queue.front());
        queue.pop_front();
        ++busy;
        if (blocking) ++blocked;
        lock.unlock();
        runJob(job, blocking);
        lock.lock();
        --busy;
        if (blocking) --blocked;
        // A compute slot may have come free for work that waited for one.
        if (!computeQueue.empty()) workAvailable.notify_one();
        if (!idleWaiters.empty()) {
          const std::vector<std::stop_source> woken = takeIdleWaitersLocked();
          if (!woken.empty()) {
            lock.unlock();
            for (const auto& waiter : woken) waiter.request_stop();
            lock.lock();
          }
        }
        continue;
      }
      const auto drained = [&] { return stopping && computeQueue.empty() && blockingQueue.empty(); };
      if (drained()) break;
      ++idle;
      const bool woken = workAvailable.wait_for(lock, idleLifetime, [&] { return canTakeWork() || drained(); });
      --idle;
      if (!woken && !stopping) break;
    }
    --threads;
    tCurrentPool = nullptr;
    threadEnded.notify_all();
    // The last reference to the state may be this thread's; it goes after the lock.
    lock.unlock();
  }

  void enterBlocking() {
    std::lock_guard lock(mutex);
    ++blocked;
    if (!computeQueue.empty()) {
      try {
        dispatchLocked();
      } catch (...) {
        // Another thread of the pool is alive (this one): the work will run.
      }
    }
  }

  void leaveBlocking() {
    std::lock_guard lock(mutex);
    --blocked;
  }
};

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options options) : state_(std::make_shared<State>(std::move(options))) {}

TaskPool::~TaskPool() { shutdown(); }

TaskPool& TaskPool::shared() {
  // Deliberately leaked: work may be posted during static destruction.
  static auto* pool = new TaskPool(Options{});
  return *pool;
}

bool TaskPool::post(std::function<void()> work, std::string_view threadName) {
  return state_->post(std::move(work), threadName, false);
}

bool TaskPool::postBlocking(std::function<void()> work, std::string_view threadName) {
  return state_->post(std::move(work), threadName, true);
}

void TaskPool::shutdown() {
  std::vector<std::shared_ptr<detail::ClockTimer>> timers;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  for (auto& [clock, weak] : state_->timers) {
    if (auto timer = weak.lock()) timers.push_back(std::move(timer));
  }
  state_->timers.clear();
  for (auto& kept : state_->keptTimers) timers.push_back(std::move(kept));
  state_->keptTimers.clear();
  lock.unlock();
  for (auto& timer : timers) timer->shutdown();
  // Released here rather than at the end, where the lock is held again.
  timers.clear();
  lock.lock();
  state_->workAvailable.notify_all();
  const std::size_t own = tCurrentPool == state_.get() ? 1 : 0;
  state_->threadEnded.wait(lock, [&] { return state_->threads == own; });
}

bool TaskPool::waitUntilIdle(const Clock& clock, Clock::Instant deadline) {
  std::stop_source idle;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->isIdle()) return true;
    state_->idleWaiters.push_back(idle);
  }
  if (!clock.sleepUntil(idle.get_token(), deadline)) return true;
  std::lock_guard lock(state_->mutex);
  std::erase(state_->idleWaiters, idle);
  return idle.stop_requested() || state_->isIdle();
}

TaskPool::BlockingScope::BlockingScope() {
  if (tCurrentPool == nullptr || tCountedBlocked) return;
  tCurrentPool->enterBlocking();
  tCountedBlocked = true;
  pool_ = tCurrentPool;
}

TaskPool::BlockingScope::~BlockingScope() {
  if (pool_ == nullptr) return;
  tCountedBlocked = false;
  static_cast<State*>(pool_)->leaveBlocking();
}

std::shared_ptr<detail::ClockTimer> TaskPool::timerFor(const Clock& clock) {
  std::lock_guard lock(state_->mutex);
  std::weak_ptr<detail::ClockTimer>& slot = state_->timers[&clock];
  if (auto existing = slot.lock()) return existing;
  auto timer = std::make_shared<detail::ClockTimer>(clock, "murmurel-timer");
  if (state_->stopping) timer->shutdown();
  slot = timer;
  // The process's own clocks never go: their timers stay for the pool's life (their
  // threads still end while no deadline is armed), so a deadline armed now and then
  // finds its timer ready instead of starting one for itself.
  if (clock.lastsForTheProcess()) state_->keptTimers.push_back(timer);
  // Entries whose timers are gone: their clocks may be gone too, and a new clock may
  // come at the same address.
  std::erase_if(state_->timers, [](const auto& entry) { return entry.second.expired(); });
  return timer;
}

std::size_t TaskPool::threadCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t TaskPool::queuedCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->computeQueue.size() + state_->blockingQueue.size();
}

std::size_t TaskPool::maxThreads() const { return state_->maxThreads; }

bool TaskPool::runsOnThisPool() const { return tCurrentPool == state_.get(); }

namespace detail {

namespace {
// How long a timer's thread waits without deadlines before it ends; the next deadline
// starts it again.
constexpr std::chrono::seconds kTimerIdleLifetime{30};
}  // namespace

struct ClockTimer::State {
  State(const Clock& clock, std::string threadName) : clock(clock), threadName(std::move(threadName)) {}

  const Clock& clock;
  const std::string threadName;
  // The clock is read under it: a ManualClock's lock nests inside as a leaf. `fire`
  // runs with it released.
  std::mutex mutex;
  std::condition_variable_any changed;
  struct Entry {
    std::uint64_t id;
    std::function<void()> fire;
  };
  std::multimap<Clock::Instant, Entry> entries;
  std::uint64_t nextId = 1;
  bool stopped = false;
  bool running = false;  // the thread is in its loop
  // The deadline the thread sleeps towards, and the way to wake it when an earlier
  // entry arrives: the clock's sleep only ends on its deadline or a stop request.
  std::optional<Clock::Instant> sleepingUntil;
  std::stop_source wakeSleeper;
  std::jthread thread;

  void run(std::stop_token token) {
    setThreadName(threadName);
    std::unique_lock lock(mutex);
    while (!token.stop_requested() && !stopped) {
      if (entries.empty()) {
        const bool woken = changed.wait_for(lock, token, kTimerIdleLifetime, [&] { return !entries.empty() || stopped; });
        if (!woken && !token.stop_requested()) {
          running = false;  // add() joins this thread and starts another
          return;
        }
        continue;
      }
      const auto first = entries.begin();
      const Clock::Instant deadline = first->first;
      if (deadline <= clock.now()) {
        // One entry at a time: until it leaves the map it can still be removed.
        std::function<void()> fire = std::move(first->second.fire);
        entries.erase(first);
        lock.unlock();
        try {
          fire();
        } catch (...) {
          // It could not hand its work on (no thread to be had): the work is lost, the
          // timer is not.
        }
        fire = nullptr;
        lock.lock();
        continue;
      }
      std::stop_source wake;
      sleepingUntil = deadline;
      wakeSleeper = wake;
      lock.unlock();
      {
        std::stop_callback onStop(token, [&wake] { wake.request_stop(); });
        clock.sleepUntil(wake.get_token(), deadline);
      }
      lock.lock();
      sleepingUntil.reset();
    }
    running = false;
  }
};

ClockTimer::ClockTimer(const Clock& clock, std::string threadName)
    : clock_(clock), state_(std::make_shared<State>(clock, std::move(threadName))) {}

ClockTimer::~ClockTimer() {
  shutdown();
  std::jthread thread;
  {
    std::lock_guard lock(state_->mutex);
    thread = std::move(state_->thread);
  }
  if (thread.joinable()) {
    thread.request_stop();
    // Released by the one who held it last, on the timer's own thread: it cannot wait
    // for itself, and ends on its own as it finds the timer stopped.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::uint64_t ClockTimer::add(Clock::Instant deadline, std::function<void()> fire) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopped) {
    lock.unlock();
    fire = nullptr;
    return 0;
  }
  const std::uint64_t id = state_->nextId++;
  // Equal deadlines go after the ones already there, so ties fire in the order added.
  state_->entries.emplace(deadline, State::Entry{id, std::move(fire)});
  if (!state_->running) {
    // The thread that ended for want of deadlines no longer touches the state.
    if (state_->thread.joinable()) state_->thread.join();
    state_->running = true;
    state_->thread = std::jthread([state = state_](std::stop_token token) { state->run(std::move(token)); });
  } else if (state_->sleepingUntil && deadline < *state_->sleepingUntil) {
    state_->wakeSleeper.request_stop();
  }
  lock.unlock();
  state_->changed.notify_one();
  return id;
}

bool ClockTimer::remove(std::uint64_t id) {
  std::function<void()> dropped;  // its captures are destroyed after the lock is released
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->entries.begin(); it != state_->entries.end(); ++it) {
    if (it->second.id != id) continue;
    dropped = std::move(it->second.fire);
    state_->entries.erase(it);
    return true;
  }
  return false;
}

void ClockTimer::shutdown() {
  std::multimap<Clock::Instant, State::Entry> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->entries);
    if (state_->sleepingUntil) state_->wakeSleeper.request_stop();
  }
  state_->changed.notify_all();
}

std::size_t ClockTimer::pendingCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace detail

}  // namespace murmurel
