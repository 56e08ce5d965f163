#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"

namespace murmurel {

namespace detail {
class ClockTimer;
}

// The threads all of a process's ordinary work runs on. Serial queues (sequences),
// timer queues and background executors are made from one pool; none of them owns a
// thread. Threads start when work arrives and nobody is idle, up to `maxThreads` for
// work that computes; an idle thread ends after `idleLifetime`.
//
// Work that waits a long time (a blocking read, a wait for another process, a whole
// worker request) is posted with `postBlocking`, and a pool thread that blocks in a
// wait it cannot avoid (a `sync` on a serial queue, waiting for a task) holds a
// `BlockingScope`. Neither counts against `maxThreads`: the pool starts another thread
// for the work queued behind them instead of letting a wait hold it up, up to
// `maxBlockedThreads` of them. That is what keeps a sequence that waits for another
// sequence from deadlocking a full pool.
//
// Delayed work is kept by one timer per clock (`timerFor`): one thread asleep on that
// clock until the earliest deadline, whatever the number of deadlines and queues.
class TaskPool {
 public:
  using ExceptionReporter = std::function<void(std::string_view threadName, std::exception_ptr error)>;
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  struct Options {
    // What the threads are called while they run no named work (at most 15 bytes kept).
    std::string threadName = "murmurel-pool";
    // Threads for work that computes; 0: one per processor, at least 4.
    std::size_t maxThreads = 0;
    // Further threads for blocking work and blocked waiters.
    std::size_t maxBlockedThreads = 256;
    // How long a thread waits for work before it ends; never affects what runs.
    std::chrono::milliseconds idleLifetime{30000};
    // Told about an exception that escaped a piece of work; empty: one line on stderr.
    ExceptionReporter reportException;
    // Starts each of the pool's threads, which the pool detaches; empty: a plain
    // std::thread. Called with the pool's lock held, so it must not use the pool. Tests
    // make it throw, for a pool that cannot start a thread.
    ThreadStarter startThread;
  };

  TaskPool();
  explicit TaskPool(Options options);
  // Shuts the pool down (see shutdown()).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The process's pool, made on first use and never destroyed, so work may be posted
  // from anywhere, static destructors included. Only an executable's main (through its
  // environment) and the test fixtures choose it; everything else is handed the pool
  // it works on.
  static TaskPool& shared();

  // Runs `work` on a pool thread. `threadName` (cut to 15 bytes) is what the thread is
  // called while it runs; empty: the pool's name. Returns false when the pool is shut
  // down: `work` is then destroyed without having run. Throws std::system_error when the
  // pool has no thread at all and none can be started (the work is dropped).
  bool post(std::function<void()> work, std::string_view threadName = {});
  // The same for work that may wait a long time: it never waits for a free slot among
  // `maxThreads`, and holds none.
  bool postBlocking(std::function<void()> work, std::string_view threadName = {});

  // Stops the pool: later posts are refused (from before delayed work not yet due is
  // dropped), work already posted runs (also what it posts meanwhile). Returns when
  // every pool thread has ended; called from a pool thread, when every other one has.
  void shutdown();

  // Waits until no work is queued or running (delayed work not yet due does not count),
  // or until `deadline` on `clock`, whichever comes first; whether the pool went idle.
  // For a thread of no pool: a pool thread's own work counts as running. A process
  // that returns into exit() uses it to learn whether work of its own is still
  // running under the static destructors.
  bool waitUntilIdle(const Clock& clock, Clock::Instant deadline);

  // Held by a pool thread across a wait that may block: while it lives the pool may
  // start another thread in its place. Does nothing on a thread of no pool.
  class BlockingScope {
   public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

   private:
    void* pool_ = nullptr;
  };

  // The timer that keeps delayed work on `clock`, shared by everyone who holds it;
  // the last holder's release ends its thread. The clock must outlive every holder.
  std::shared_ptr<detail::ClockTimer> timerFor(const Clock& clock);

  // Threads alive now (running, blocked or idle), timers' threads not counted.
  std::size_t threadCount() const;
  // Work posted and not yet started.
  std::size_t queuedCount() const;
  std::size_t maxThreads() const;

  // Whether the calling thread is one of this pool's.
  bool runsOnThisPool() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {

// Deadlines on one clock, kept by one thread that sleeps until the earliest of them and
// then runs its `fire` (which must only hand work on, e.g. post it to a queue, and
// never block). Ties fire in the order they were added.
class ClockTimer {
 public:
  ClockTimer(const Clock& clock, std::string threadName);
  // Drops what has not fired and joins the thread.
  ~ClockTimer();
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  const Clock& clock() const { return clock_; }

  // Returns the entry's id; 0 when the timer is shut down (`fire` is then dropped).
  std::uint64_t add(Clock::Instant deadline, std::function<void()> fire);
  // True when the entry had not fired yet and now never will.
  bool remove(std::uint64_t id);
  // Drops every entry and refuses new ones.
  void shutdown();
  std::size_t pendingCount() const;

 private:
  struct State;
  const Clock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace detail

}  // namespace murmurel
