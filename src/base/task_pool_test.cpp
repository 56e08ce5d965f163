#include "base/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/one_shot.h"
#include "base/serial_queue.h"
#include "base/timer_queue.h"
#include "testing/wait_until.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

TaskPool::Options poolOptions(std::size_t maxThreads) {
  TaskPool::Options options;
  options.threadName = "pool-test";
  options.maxThreads = maxThreads;
  return options;
}

// Counts how many of its holders run at once, and the most that ever did.
struct Overlap {
  std::atomic<int> now = 0;
  std::atomic<int> most = 0;
  void enter() {
    const int running = ++now;
    int seen = most;
    while (running > seen && !most.compare_exchange_weak(seen, running)) {
    }
  }
  void leave() { --now; }
};

TEST(TaskPoolTest, ComputeWorkNeverRunsOnMoreThreadsThanTheBoundAndAllOfItRuns) {
  TaskPool pool(poolOptions(2));
  // A busy wait: work that computes, which the pool cannot tell apart from a wait.
  std::atomic<bool> gate = false;
  Overlap overlap;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 6; ++i) {
    pool.post([&] {
      overlap.enter();
      while (!gate) std::this_thread::yield();
      overlap.leave();
      ++ran;
    });
  }
  const bool twoRunning = waitUntil([&] { return overlap.now == 2; });
  const std::size_t queued = pool.queuedCount();
  const std::size_t threads = pool.threadCount();
  gate = true;
  ASSERT_TRUE(twoRunning);
  EXPECT_EQ(queued, 4u) << "the rest waits for a free thread instead of getting one of its own";
  EXPECT_EQ(threads, 2u);
  ASSERT_TRUE(waitUntil([&] { return ran == 6; }));
  EXPECT_EQ(overlap.most, 2);
}

TEST(TaskPoolTest, BlockingWorkHoldsNoSlotOfTheComputeBound) {
  TaskPool pool(poolOptions(1));
  OneShot<bool> release;
  OneShot<bool> blockingStarted;
  pool.postBlocking([&] {
    blockingStarted.resolve(true);
    release.wait({});
  });
  blockingStarted.wait({});
  OneShot<bool> computed;
  pool.post([&] { computed.resolve(true); });
  EXPECT_TRUE(computed.wait({})) << "compute work runs while the blocking work waits";
  release.resolve(true);
}

// A sequence that waits in `sync` for another one, which waits for the next: each
// waiter holds a pool thread, so with a bound smaller than the chain only the threads
// lent for blocked waiters let the chain finish.
class TaskPoolSyncChainTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TaskPoolSyncChainTest, NestedSyncAcrossSequencesFinishesOnASmallPool) {
  TaskPool pool(poolOptions(GetParam()));
  constexpr int kDepth = 5;
  std::vector<std::unique_ptr<SerialQueue>> queues;
  for (int i = 0; i < kDepth; ++i) queues.push_back(std::make_unique<SerialQueue>(pool, "chain-" + std::to_string(i)));
  std::function<int(int)> descend = [&](int level) -> int {
    if (level == kDepth) return 0;
    return 1 + queues[level]->sync([&, level] { return descend(level + 1); });
  };
  OneShot<int> result;
  pool.post([&] { result.resolve(descend(0)); });
  EXPECT_EQ(result.wait({}), kDepth);
}

INSTANTIATE_TEST_SUITE_P(Bounds, TaskPoolSyncChainTest, ::testing::Values(1u, 2u));

TEST(TaskPoolTest, WorkPostedByASequenceItemToItsOwnQueueRunsAfterItNotInsideIt) {
  TaskPool pool(poolOptions(4));
  SerialQueue queue(pool, "self-post");
  std::vector<std::string> order;  // touched by the queue's items only
  OneShot<bool> innerRan;
  queue.post([&] {
    order.push_back("outer begins");
    queue.post([&] {
      order.push_back("posted from inside");
      innerRan.resolve(true);
    });
    order.push_back("outer ends");
  });
  innerRan.wait({});
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "outer ends", "posted from inside"}));
}

TEST(TaskPoolStressTest, ManySequencesOnFewThreadsNeverRunTwoItemsOfOneAtOnce) {
  TaskPool pool(poolOptions(3));
  constexpr int kQueues = 6;
  constexpr int kItems = 300;
  std::vector<std::unique_ptr<SerialQueue>> queues;
  std::vector<Overlap> overlaps(kQueues);
  std::vector<std::vector<int>> seen(kQueues);
  for (int q = 0; q < kQueues; ++q) queues.push_back(std::make_unique<SerialQueue>(pool, "stress"));
  for (int i = 0; i < kItems; ++i) {
    for (int q = 0; q < kQueues; ++q) {
      queues[q]->post([&, q, i] {
        overlaps[q].enter();
        seen[q].push_back(i);
        overlaps[q].leave();
      });
    }
  }
  queues.clear();  // each waits for what it still holds
  for (int q = 0; q < kQueues; ++q) {
    EXPECT_EQ(overlaps[q].most, 1) << "queue " << q;
    ASSERT_EQ(seen[q].size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[q][i], i) << "queue " << q;
  }
}

TEST(TaskPoolTest, AnEscapingExceptionIsReportedAndTheQueueRunsOn) {
  std::mutex mutex;
  std::vector<std::string> reports;
  TaskPool::Options options = poolOptions(2);
  options.reportException = [&](std::string_view threadName, std::exception_ptr error) {
    std::string what;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    }
    std::lock_guard lock(mutex);
    reports.push_back(std::string(threadName) + ": " + what);
  };
  TaskPool pool(std::move(options));
  SerialQueue queue(pool, "throwing-queue");
  queue.post([] { throw std::runtime_error("disk gone"); });
  EXPECT_EQ(queue.sync([] { return 7; }), 7);
  // The pool reports the failure after the queue has moved on, so the next item may
  // finish first.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return !reports.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports, (std::vector<std::string>{"throwing-queue: disk gone"}));
}

TEST(TaskPoolTest, IdleThreadsEndAndWorkLaterStartsNewOnes) {
  TaskPool::Options options = poolOptions(4);
  options.idleLifetime = 10ms;
  TaskPool pool(std::move(options));
  OneShot<bool> first;
  pool.post([&] { first.resolve(true); });
  first.wait({});
  ASSERT_TRUE(waitUntil([&] { return pool.threadCount() == 0; }));
  OneShot<bool> second;
  pool.post([&] { second.resolve(true); });
  EXPECT_TRUE(second.wait({}));
}

// A thread that cannot start fails a post only when no thread is alive to take the
// work later; once threads start again the pool takes work as before.
TEST(TaskPoolTest, APostFailsForWantOfAThreadOnlyWhileNoThreadIsAlive) {
  std::atomic<bool> threadsFail = true;
  TaskPool::Options options = poolOptions(2);
  options.startThread = [&](std::function<void()> body) {
    if (threadsFail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  TaskPool pool(std::move(options));
  auto captured = std::make_shared<int>(0);
  const std::weak_ptr<int> capture = captured;
  std::atomic<bool> ran = false;
  EXPECT_THROW(pool.post([&, captured = std::move(captured)] { ran = true; }), std::system_error);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(capture.expired()) << "the refused work is dropped";
  EXPECT_EQ(pool.queuedCount(), 0u);
  EXPECT_EQ(pool.threadCount(), 0u);

  threadsFail = false;
  OneShot<bool> firstStarted;
  OneShot<bool> release;
  ASSERT_TRUE(pool.post([&] {
    firstStarted.resolve(true);
    release.wait({});
  }));
  firstStarted.wait({});
  threadsFail = true;
  OneShot<bool> second;
  EXPECT_TRUE(pool.post([&] { second.resolve(true); })) << "the thread alive takes it once it is free";
  EXPECT_EQ(pool.threadCount(), 1u);
  release.resolve(true);
  EXPECT_TRUE(second.wait({}));
}

// A clock that says it lasts as long as the process, at an address of the test's own.
class LastingClock final : public Clock {
 public:
  Instant now() const override { return clock_.now(); }
  bool sleepUntil(std::stop_token token, Instant deadline) const override {
    return clock_.sleepUntil(std::move(token), deadline);
  }
  bool lastsForTheProcess() const override { return true; }

 private:
  ManualClock clock_;
};

TEST(TaskPoolTest, KeepsTheTimersOfClocksThatLastForTheProcessAndEndTheOthersWithTheirHolders) {
  ManualClock passing;
  LastingClock lasting;  // all three outlive the pool, which may keep a timer on them
  // A system clock's object of the test's own: it goes with the test, so its timer must
  // not stay behind reading it.
  const MonotonicClock ownMonotonic;
  TaskPool pool(poolOptions(2));
  struct Case {
    const Clock* clock;
    bool kept;
  };
  for (const Case& c : {Case{&passing, false}, Case{&lasting, true}, Case{&MonotonicClock::instance(), true},
                        Case{&ContinuousClock::instance(), true}, Case{&WallClock::instance(), true},
                        Case{&ownMonotonic, false}}) {
    std::shared_ptr<detail::ClockTimer> held = pool.timerFor(*c.clock);
    const std::weak_ptr<detail::ClockTimer> released = held;
    EXPECT_EQ(pool.timerFor(*c.clock), held) << "one timer per clock while it is held";
    held.reset();
    EXPECT_EQ(!released.expired(), c.kept) << (c.kept ? "a lasting clock's timer ended" : "a timer outlived its holders");
    if (c.kept) {
      EXPECT_EQ(pool.timerFor(*c.clock), released.lock()) << "the kept timer is handed out again";
    }
  }
  pool.shutdown();
}

TEST(TaskPoolShutdownTest, QueuedWorkRunsDelayedWorkIsDroppedAndLaterPostsAreRefused) {
  ManualClock clock;
  auto pool = std::make_unique<TaskPool>(poolOptions(1));
  auto delayedCapture = std::make_shared<int>(0);
  TimerQueue timers(*pool, clock, "shutdown-timers");
  timers.scheduleAfter(1s, [delayedCapture] { ++*delayedCapture; });
  clock.waitForSleepers(1);

  OneShot<bool> gate;
  std::atomic<int> ran = 0;
  pool->post([&] { gate.wait({}); });
  for (int i = 0; i < 5; ++i) pool->post([&] { ++ran; });
  OneShot<bool> followUp;
  pool->post([&, p = pool.get()] { p->post([&] { followUp.resolve(true); }); });
  gate.resolve(true);
  pool->shutdown();

  EXPECT_EQ(ran, 5);
  EXPECT_TRUE(followUp.isResolved()) << "work posted by queued work still runs";
  EXPECT_EQ(pool->threadCount(), 0u);
  EXPECT_FALSE(pool->post([] {}));
  clock.advance(1s);
  EXPECT_EQ(*delayedCapture, 0);
}

// What the application waits for before it returns into exit(): the last piece of
// work to return, work that running work posted included.
TEST(TaskPoolIdleTest, TheWaitEndsOnlyOnceWorkPostedByRunningWorkHasReturnedToo) {
  ManualClock clock;
  TaskPool pool(poolOptions(1));
  EXPECT_TRUE(pool.waitUntilIdle(clock, clock.now())) << "an idle pool answers at once";

  OneShot<bool> gate;
  OneShot<bool> followUpStarted;
  OneShot<bool> followUpGate;
  std::atomic<bool> followUpEnded = false;
  // One compute thread: the follow-up waits in the queue until the first work returns.
  pool.post([&] {
    gate.wait({});
    pool.post([&] {
      followUpStarted.resolve(true);
      followUpGate.wait({});
      followUpEnded = true;
    });
  });
  std::atomic<bool> idle = false;
  std::atomic<bool> endedWhenIdle = false;
  std::thread waiter([&] {
    idle = pool.waitUntilIdle(clock, clock.now() + 1s);
    endedWhenIdle = followUpEnded.load();
  });
  clock.waitForSleepers(1);
  gate.resolve(true);
  followUpStarted.wait({});
  followUpGate.resolve(true);
  waiter.join();
  EXPECT_TRUE(idle);
  EXPECT_TRUE(endedWhenIdle) << "the wait ended while the follow-up still ran";
}

TEST(TaskPoolIdleTest, WorkThatStillRunsAtTheDeadlineEndsTheWaitWithFalse) {
  ManualClock clock;
  TaskPool pool(poolOptions(2));
  OneShot<bool> gate;
  pool.postBlocking([&] { gate.wait({}); });
  std::atomic<bool> idle = true;
  std::thread waiter([&] { idle = pool.waitUntilIdle(clock, clock.now() + 1s); });
  clock.waitForSleepers(1);
  clock.advance(1s);
  waiter.join();
  EXPECT_FALSE(idle);

  gate.resolve(true);
  EXPECT_TRUE(pool.waitUntilIdle(clock, clock.now() + 1s)) << "woken by the work's end, not by the clock";
}

}  // namespace
}  // namespace murmurel
