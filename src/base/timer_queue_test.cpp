/*
 * Tests for TimerQueue, mostly driven by a ManualClock that the test moves by hand, so deadlines
 * fall due only when the test says so. The tests cover run order, what cancel reports, what
 * happens when a queue is destroyed, and concurrency. Many tests end by scheduling a marker at the
 * last deadline and waiting for it, either through flushUpTo or an inline OneShot. This works
 * because entries run in deadline order and ties run in scheduling order, so every earlier entry
 * has finished before the test reads shared state. The lifetime and stress tests build their own
 * queue so that they can destroy it or race against it.
 */
#include "base/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/one_shot.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

class TimerQueueTest : public ::testing::Test {
 protected:
  // Schedules a marker at `at` and waits until it has run. Entries run in deadline
  // order, ties in scheduling order, so everything due by then has run too.
  void flushUpTo(Clock::Instant at) {
    OneShot<bool> ran;
    // The marker shares its deadline with any entries already waiting at `at`, so it runs after
    // all of them.
    queue.scheduleAt(at, [&] { ran.resolve(true); });
    ran.wait({});
  }

  ManualClock clock;
  TimerQueue queue{TaskPool::shared(), clock, "timer-test"};
};

TEST_F(TimerQueueTest, RunsDueWorkInDeadlineOrderTiesInSchedulingOrder) {
  // The vector is not locked; it is only read after flushUpTo has waited for the marker.
  std::vector<std::string> order;  // only the queue's thread writes it
  const auto record = [&](std::string name) { return [&order, name] { order.push_back(name); }; };
  queue.scheduleAt(Clock::Instant{3s}, record("3s"));
  queue.scheduleAt(Clock::Instant{1s}, record("1s-first"));
  // The clock has not moved yet, so now() + 2s puts this entry between the 1s and 3s entries.
  queue.scheduleAfter(2s, record("2s"));
  queue.scheduleAt(Clock::Instant{1s}, record("1s-second"));
  queue.scheduleAt(Clock::Instant{9s}, record("9s"));
  clock.waitForSleepers(1);

  clock.advance(5s);
  // The marker is scheduled after both 1s entries, so with deadline order and then scheduling
  // order the expected sequence is 1s-first, 1s-second, 2s, 3s.
  flushUpTo(Clock::Instant{5s});
  EXPECT_EQ(order, (std::vector<std::string>{"1s-first", "1s-second", "2s", "3s"}));
  // The marker does not count, because runEntry erased it before running it.
  EXPECT_EQ(queue.pendingCount(), 1u) << "the 9s entry is not due at 5s";
}

TEST_F(TimerQueueTest, EarlierEntryWakesTheSleepingThread) {
  queue.scheduleAt(Clock::Instant{1h}, [] {});
  clock.waitForSleepers(1);  // asleep towards the 1h deadline

  OneShot<Clock::Instant> ranAt;
  // The second entry is added after the timer sleeps towards 1h; the test fails unless the new 1s
  // deadline is picked up.
  queue.scheduleAt(Clock::Instant{1s}, [&] { ranAt.resolve(clock.now()); });
  clock.advance(1s);
  EXPECT_EQ(ranAt.wait({}), 1s);
}

TEST_F(TimerQueueTest, WorkScheduledByWorkRunsWhenDue) {
  OneShot<bool> inner;
  queue.scheduleAt(Clock::Instant{1s}, [&] {
    // This runs inside runEntry, which has already released the mutex, so scheduling from here
    // does not deadlock. The deadline is now() + 0s, which is already due.
    queue.scheduleAfter(0s, [&] { inner.resolve(true); });
  });
  clock.advance(1s);
  EXPECT_TRUE(inner.wait({}));
}

TEST_F(TimerQueueTest, CancelReportsWhetherItPreventedTheRun) {
  std::atomic<int> runs = 0;
  TimerQueue::Handle cancelled = queue.scheduleAt(Clock::Instant{1s}, [&] { ++runs; });
  TimerQueue::Handle fired = queue.scheduleAt(Clock::Instant{1s}, [&] { ++runs; });
  EXPECT_TRUE(cancelled.cancel());
  // The first cancel erased the entry, so the second cancel finds nothing to erase.
  EXPECT_FALSE(cancelled.cancel()) << "already cancelled";
  EXPECT_EQ(queue.pendingCount(), 1u);

  clock.advance(1s);
  flushUpTo(Clock::Instant{1s});
  EXPECT_EQ(runs, 1);
  // runEntry erased the entry before running it, so cancel finds nothing.
  EXPECT_FALSE(fired.cancel()) << "already ran";
  // A default Handle holds an empty weak owner, so lock() gives null and cancel returns false.
  EXPECT_FALSE(TimerQueue::Handle{}.cancel());
}

TEST_F(TimerQueueTest, DueWorkCanCancelALaterDueEntry) {
  // Both are due in the same pass; the second has not started when the first runs.
  std::optional<bool> cancelResult;
  bool secondRan = false;
  TimerQueue::Handle second;
  // Both entries are due at 1s and this one was scheduled first, so it runs while the second entry
  // is still in the map.
  queue.scheduleAt(Clock::Instant{1s}, [&] { cancelResult = second.cancel(); });
  second = queue.scheduleAt(Clock::Instant{1s}, [&] { secondRan = true; });
  clock.advance(1s);
  flushUpTo(Clock::Instant{1s});
  EXPECT_EQ(cancelResult, true);
  EXPECT_FALSE(secondRan);
}

TEST(TimerQueueLifetimeTest, DestructionDropsPendingWorkAndOutlivingHandlesCancelNothing) {
  ManualClock clock;
  auto captured = std::make_shared<int>(0);
  TimerQueue::Handle handle;
  {
    TimerQueue queue(TaskPool::shared(), clock, "timer-test");
    handle = queue.scheduleAt(Clock::Instant{1s}, [captured] { ++*captured; });
    clock.waitForSleepers(1);
  }
  clock.advance(1s);
  EXPECT_EQ(*captured, 0);
  // The destructor swaps the entries out and clears them, which destroys the lambda's copy of
  // `captured`.
  EXPECT_EQ(captured.use_count(), 1) << "dropped work releases what it captured";
  // Either the owner has expired or its map is now empty, so cancel has nothing to remove.
  EXPECT_FALSE(handle.cancel());
}

TEST(TimerQueueLifetimeTest, CancelRacingDestructionIsSafe) {
  ManualClock clock;
  for (int round = 0; round < 200; ++round) {
    auto queue = std::make_unique<TimerQueue>(TaskPool::shared(), clock, "timer-test");
    TimerQueue::Handle handle = queue->scheduleAfter(std::chrono::seconds(1), [] {});
    std::atomic<bool> destroyed = false;
    std::atomic<int> accepted = 0;
    // This thread keeps calling cancel while the main thread destroys the queue. The entry can be
    // erased under the mutex only once, so at most one cancel succeeds.
    std::jthread canceller([&] {
      while (!destroyed) accepted += handle.cancel() ? 1 : 0;
    });
    queue.reset();
    destroyed = true;
    canceller.join();
    EXPECT_LE(accepted, 1);
  }
}

TEST(TimerQueueRealClockTest, FiresOnTheMonotonicClockAndWakesForEarlierEntries) {
  const Clock& clock = MonotonicClock::instance();
  TimerQueue queue(TaskPool::shared(), clock, "timer-test");
  queue.scheduleAfter(1h, [] {});
  OneShot<Clock::Instant> ranAt;
  const Clock::Instant deadline = clock.now() + 5ms;
  queue.scheduleAt(deadline, [&] { ranAt.resolve(clock.now()); });
  // The 1h entry keeps the timer sleeping far ahead, so the 5ms entry passes only if an earlier
  // deadline wakes the timer on the real clock too.
  EXPECT_GE(ranAt.wait({}), deadline);
}

// Racing threads: one advances time to the deadline, two try to cancel. Exactly one
// of "the work ran" and "a cancel returned true" may happen.
TEST(TimerQueueStressTest, CancelVersusFireHasExactlyOneWinner) {
  // Round r uses a deadline of r seconds, so each clock.set moves time forward past the previous
  // round.
  constexpr int kRounds = 500;
  ManualClock clock;
  TimerQueue queue(TaskPool::shared(), clock, "timer-stress");
  int ranCount = 0;
  int cancelCount = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const Clock::Instant deadline{std::chrono::seconds(round)};
    std::atomic<bool> ran = false;
    TimerQueue::Handle handle = queue.scheduleAt(deadline, [&] { ran = true; });
    std::atomic<int> cancels = 0;
    {
      // The cancellers start together with the advance, then hold back a varying
      // while, so that both sides win some of the rounds.
      std::latch start(3);
      // The hold-back runs from 0 to 196 µs in 4 µs steps; for example, round 57 gives 57 % 50 * 4
      // = 28 µs.
      const Clock::Duration holdBack = std::chrono::microseconds(round % 50 * 4);
      const auto cancel = [&] {
        start.arrive_and_wait();
        const Clock::Instant until = MonotonicClock::instance().now() + holdBack;
        while (MonotonicClock::instance().now() < until) std::this_thread::yield();
        cancels += handle.cancel() ? 1 : 0;
      };
      std::jthread first(cancel);
      std::jthread second(cancel);
      // The main thread is the third participant in the latch, so the cancellers start at the same
      // moment the clock is set.
      start.arrive_and_wait();
      clock.set(deadline);
    }
    OneShot<bool> flushed;
    // The flush marker uses the same deadline as this round's entry and is scheduled after it, so
    // once the marker has run the entry has either run or been cancelled.
    queue.scheduleAt(deadline, [&] { flushed.resolve(true); });
    flushed.wait({});
    // runEntry and Owner::cancel each take the entry out of the map under the mutex, so exactly
    // one of them can win.
    ASSERT_EQ((ran ? 1 : 0) + cancels, 1) << "round " << round;
    ranCount += ran ? 1 : 0;
    cancelCount += cancels;
  }
  // Not an assertion on the split: it only shows whether both outcomes were exercised.
  RecordProperty("ran", ranCount);
  RecordProperty("cancelled", cancelCount);
}

TEST(TimerQueueStressTest, ConcurrentSchedulersAllRunOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  ManualClock clock;
  TimerQueue queue(TaskPool::shared(), clock, "timer-stress");
  std::atomic<int> runs = 0;
  {
    std::vector<std::jthread> schedulers;
    for (int t = 0; t < kThreads; ++t) {
      schedulers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // 8 threads times 200 entries gives 1600 entries. Their deadlines are spread over 0 to
          // 999 ms, so different threads share many ticks.
          queue.scheduleAt(Clock::Instant{std::chrono::milliseconds((i * kThreads + t) % 1000)}, [&] { ++runs; });
          // Each thread advances the clock 4 times by 1 ms, so some entries fall due while others
          // are still being added.
          if (i % 50 == 0) clock.advance(1ms);
        }
      });
    }
  }
  // Every deadline is below 1000 ms, so setting the clock to 1s makes all of them due.
  clock.set(Clock::Instant{1s});
  OneShot<bool> flushed;
  queue.scheduleAt(Clock::Instant{1s}, [&] { flushed.resolve(true); });
  flushed.wait({});
  EXPECT_EQ(runs, kThreads * kPerThread);
  EXPECT_EQ(queue.pendingCount(), 0u);
}

}  // namespace
}  // namespace murmurel
