// Delayed main-thread work on the timer queue: due at its delay, and a cancel that comes
// after the firing but before the posted run still wins.

#include "ui/onboarding/main_thread_timer.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/main_executor.h"
#include "base/timer_queue.h"

namespace murmurel {
namespace {

using std::chrono::milliseconds;

class MainThreadTimerTest : public ::testing::Test {
 protected:
  // Moves the clock and waits until the queue's firing reached the main thread.
  void advanceUntilPosted(Clock::Duration by) {
    clock.advance(by);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (main.pendingCount() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  }

  ManualClock clock;
  ManualMainExecutor main;
  TimerQueue timers{TaskPool::shared(), clock, "com.murmurel.test.main-thread-timer"};
  std::unique_ptr<TimerQueueMainThreadTimer> timer = std::make_unique<TimerQueueMainThreadTimer>(timers, main);
};

TEST_F(MainThreadTimerTest, RunsOnTheMainThreadOnceItsDelayHasPassed) {
  int ran = 0;
  timer->scheduleAfter(milliseconds(1500), [&] { ++ran; });
  clock.advance(milliseconds(1499));
  EXPECT_EQ(timers.pendingCount(), 1u);
  advanceUntilPosted(milliseconds(1));
  EXPECT_EQ(ran, 0) << "only posted so far";
  main.runPending();
  EXPECT_EQ(ran, 1);
}

TEST_F(MainThreadTimerTest, ACancelOrTheTimersEndBeforeThePostedRunWins) {
  int ran = 0;
  auto cancel = timer->scheduleAfter(milliseconds(10), [&] { ++ran; });
  advanceUntilPosted(milliseconds(10));
  ASSERT_EQ(main.pendingCount(), 1u);
  cancel();
  main.runPending();
  EXPECT_EQ(ran, 0);

  timer->scheduleAfter(milliseconds(10), [&] { ++ran; });
  advanceUntilPosted(milliseconds(10));
  timer.reset();
  main.runPending();
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace murmurel
