/*
 * Tests the single-resumption guard, the time-out box and the timer-queue scheduler. The
 * SingleResume tests check that only the first finisher runs its action and resolves or fails the
 * OneShot, and that each later finisher writes one warn entry. The RequestTimeoutBox tests check
 * that a handle is cancelled once, whether it is set before or after the cancel, and that a
 * replaced handle is dropped. The scheduler tests move a ManualClock to show that a task fires
 * only once its whole interval has passed.
 */
#include "native_runtime/single_resume.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/timer_queue.h"
#include "native_runtime/native_worker_client_timeout.h"
#include "native_runtime/request_timeout_box.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"

namespace murmurel {
namespace {

using testing::LogCapture;
using namespace std::chrono_literals;

constexpr const char* kDuplicate = "native_worker_client_duplicate_reply_ignored";

TEST(SingleResumeTest, FirstFinisherRunsItsActionBeforeTheCallerWakesAndLaterOnesOnlyLog) {
  LogCapture log;
  OneShot<int> continuation;
  SingleResume<int> completion("transcribe_final", continuation, log.logger());

  bool actionDone = false;
  std::thread replier([&] { completion.resumeReturning(7, [&] { actionDone = true; }); });
  // wait blocks until the replier thread resolves, and getting 7 shows the returning path won.
  EXPECT_EQ(continuation.wait({}), 7);
  // The caller woke, so the winner's action has finished and is visible here.
  EXPECT_TRUE(actionDone);
  replier.join();

  bool lateActionRan = false;
  // Both calls below come after the claim, so neither action runs and each writes one duplicate
  // entry, hence the two entries checked below.
  completion.resumeThrowing(std::make_exception_ptr(std::runtime_error("late")), [&] { lateActionRan = true; });
  completion.resumeReturning(8, [&] { lateActionRan = true; });
  EXPECT_FALSE(lateActionRan);
  // The late throwing and returning calls left the first outcome unchanged.
  EXPECT_EQ(continuation.wait({}), 7);
  EXPECT_TRUE(completion.isFinished());

  const auto duplicates = log.withMessage(kDuplicate);
  ASSERT_EQ(duplicates.size(), 2u);
  for (const auto& entry : duplicates) {
    EXPECT_EQ(entry["lvl"], "warn");
    EXPECT_EQ(entry["cmp"], "service");
    EXPECT_EQ(entry["operation"], "transcribe_final");
    // Duplicate entries carry only the operation and no error field, even when the losing finisher
    // brought an exception.
    EXPECT_FALSE(entry.contains("err"));
  }
}

TEST(SingleResumeTest, ErrorReachesTheCaller) {
  LogCapture log;
  OneShot<int> continuation;
  SingleResume<int> completion("polish", continuation, log.logger());
  completion.resumeThrowing(std::make_exception_ptr(std::runtime_error("boom")), [] {});
  EXPECT_THROW(continuation.wait({}), std::runtime_error);
  EXPECT_EQ(log.count(kDuplicate), 0u);
}

// Reply, error handler and time-out finishing at the same instant, many times over:
// one action, one resumption, and a duplicate entry from each loser.
TEST(SingleResumeTest, ThreeRacingFinishersResumeOnceAndLeaveTwoDuplicates) {
  LogCapture log;
  constexpr int kRounds = 200;
  std::atomic<int> actions{0};
  for (int round = 0; round < kRounds; ++round) {
    OneShot<int> continuation;
    auto completion = std::make_shared<SingleResume<int>>("initialize", continuation, log.logger());
    // The barrier releases all three finishers together, so the claim is contested on every round.
    std::barrier start(3);
    std::atomic<int> roundActions{0};
    auto finisher = [&](int which) {
      start.arrive_and_wait();
      auto action = [&] {
        roundActions.fetch_add(1);
        actions.fetch_add(1);
      };
      // Finisher 0 returns its own index and the others throw "lost", so the caller sees either 0
      // or that error, depending on which finisher won.
      if (which == 0) {
        completion->resumeReturning(which, action);
      } else {
        completion->resumeThrowing(std::make_exception_ptr(std::runtime_error("lost")), action);
      }
    };
    std::vector<std::thread> threads;
    for (int which = 0; which < 3; ++which) threads.emplace_back(finisher, which);
    for (auto& thread : threads) thread.join();
    // Stops at the first round where the action ran anything other than once.
    ASSERT_EQ(roundActions.load(), 1);
    try {
      EXPECT_EQ(continuation.wait({}), 0);
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "lost");
    }
  }
  EXPECT_EQ(actions.load(), kRounds);
  // Each round has two losers that log once each, so 200 rounds give 400 entries.
  EXPECT_EQ(log.count(kDuplicate), 2u * kRounds);
}

// Counts how often it was cancelled.
class CountingTimeout final : public NativeWorkerClientTimeout {
 public:
  // The counter is atomic because cancel can be called from several threads in the concurrent
  // test.
  void cancel() override { cancels.fetch_add(1); }
  std::atomic<int> cancels{0};
};

TEST(RequestTimeoutBoxTest, CancelsTheStoredHandleOnceHoweverOftenItIsCancelled) {
  RequestTimeoutBox box;
  auto handle = std::make_shared<CountingTimeout>();
  box.set(handle);
  EXPECT_EQ(handle->cancels, 0);
  box.cancel();
  box.cancel();
  // The first cancel takes the handle out of the box, so the second finds nothing and the count
  // stays 1.
  EXPECT_EQ(handle->cancels, 1);
}

TEST(RequestTimeoutBoxTest, HandleSetAfterACancelIsCancelledAtOnceAndNotKept) {
  RequestTimeoutBox box;
  box.cancel();
  auto late = std::make_shared<CountingTimeout>();
  box.set(late);
  // The box was already cancelled, so set cancels the handle itself instead of storing it.
  EXPECT_EQ(late->cancels, 1);
  box.cancel();
  // The handle was never stored, so a further cancel cannot reach it again.
  EXPECT_EQ(late->cancels, 1);
}

TEST(RequestTimeoutBoxTest, ReplacedHandleIsDroppedWithoutBeingCancelled) {
  RequestTimeoutBox box;
  auto first = std::make_shared<CountingTimeout>();
  auto second = std::make_shared<CountingTimeout>();
  box.set(first);
  box.set(second);
  box.cancel();
  // set overwrote the first handle without cancelling it, so only the second saw the cancel.
  EXPECT_EQ(first->cancels, 0);
  EXPECT_EQ(second->cancels, 1);
}

// The reply cancelling the box while the client is storing the time-out: whichever
// comes first, the handle ends up cancelled exactly once.
TEST(RequestTimeoutBoxTest, ConcurrentSetAndCancelAlwaysCancelTheHandleOnce) {
  for (int round = 0; round < 300; ++round) {
    RequestTimeoutBox box;
    auto handle = std::make_shared<CountingTimeout>();
    std::barrier start(2);
    std::thread setter([&] {
      start.arrive_and_wait();
      box.set(handle);
    });
    std::thread canceller([&] {
      start.arrive_and_wait();
      box.cancel();
    });
    setter.join();
    canceller.join();
    // If set wins the lock, cancel later takes and cancels the stored handle. If cancel wins, set
    // sees the flag and cancels the handle itself. Either way the count is 1.
    ASSERT_EQ(handle->cancels, 1) << "round " << round;
  }
}

TEST(TimerQueueTimeoutSchedulerTest, RunsAfterTheIntervalUnlessCancelled) {
  ManualClock clock;
  auto queue = std::make_shared<TimerQueue>(TaskPool::shared(), clock, "test.timeouts");
  TimerQueueTimeoutScheduler scheduler(queue);

  OneShot<int> fired;
  std::atomic<bool> cancelledRan{false};
  // Intervals are given in seconds as doubles, so 1.5 means the task is due at 1500 ms of clock
  // time.
  scheduler.schedule(1.5, [&] { fired.resolve(1); });
  auto cancelled = scheduler.schedule(1.0, [&] { cancelledRan = true; });
  cancelled->cancel();
  cancelled->cancel();
  // The cancelled task no longer counts as pending, and cancelling it twice changes nothing.
  EXPECT_EQ(queue->pendingCount(), 1u);

  // At 1499 ms the task is still queued. The next 1 ms reaches exactly 1500 ms, which shows the
  // due time itself triggers it.
  clock.advance(1499ms);
  EXPECT_FALSE(fired.isResolved());
  EXPECT_EQ(queue->pendingCount(), 1u);
  clock.advance(1ms);
  // wait rather than a direct check, because the task runs on a pool thread after the clock moves.
  EXPECT_EQ(fired.wait({}), 1);
  EXPECT_FALSE(cancelledRan);
}

TEST(TimerQueueTimeoutSchedulerTest, OneMillisecondIntervalRunsAfterOneMillisecond) {
  ManualClock clock;
  auto queue = std::make_shared<TimerQueue>(TaskPool::shared(), clock, "test.timeouts");
  TimerQueueTimeoutScheduler scheduler(queue);
  OneShot<int> fired;
  // Checks that 0.001 s becomes a 1 ms delay that fires once the clock has moved 1 ms.
  scheduler.schedule(0.001, [&] { fired.resolve(1); });
  clock.advance(1ms);
  EXPECT_EQ(fired.wait({}), 1);
}

}  // namespace
}  // namespace murmurel
