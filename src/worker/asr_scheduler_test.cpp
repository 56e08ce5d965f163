/*
 * Exercises ASRScheduler against StepClock, a clock that moves only when a test advances it, so
 * every wait a grant reports is an exact number. queueFinal starts beginFinal on its own thread
 * and returns only once finalWaiterCount has grown by one, so the test knows the request is queued
 * before it ends a grant or stops a token. The tests check eager refusal, the strict
 * wait-over-budget comparison, arrival order, `end` with tokens that are not in force,
 * cancellation before and after a grant, and races between many threads.
 */
#include "worker/asr_scheduler.h"

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation.h"
#include "worker/worker_test_support.h"

namespace murmurel {
namespace {

using worker_testing::waitUntil;

class StepClock final : public ASRSchedulerClock {
 public:
  // Atomic because waiter threads read the clock while the test thread advances it. The start
  // value of 1000 is not zero, so a reported wait is right only when it is computed as a
  // difference of two readings.
  std::int64_t nowMs() const override { return now_.load(); }
  void advance(std::int64_t ms) { now_ += ms; }

 private:
  std::atomic<std::int64_t> now_{1000};
};

struct SchedulerFixture : ::testing::Test {
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();

  // Every scheduler shares the fixture's clock, so `clock->advance` moves time for all schedulers
  // made in a test.
  std::unique_ptr<ASRScheduler> make(std::int64_t budgetMs) { return std::make_unique<ASRScheduler>(budgetMs, clock); }

  // Starts a final request on its own thread and returns once it is queued.
  static std::future<ASRSchedulerToken> queueFinal(ASRScheduler& scheduler, std::stop_token stop = {}) {
    // Read before the thread starts, so the count must rise by exactly one for this request.
    const std::size_t before = scheduler.finalWaiterCount();
    // The lambda holds `scheduler` by reference, so the scheduler must outlive the future. A
    // std::async future's destructor waits for its thread, so a request that is never answered
    // hangs the test.
    auto future = std::async(std::launch::async, [&scheduler, stop] { return scheduler.beginFinal(stop); });
    EXPECT_TRUE(waitUntil([&] { return scheduler.finalWaiterCount() == before + 1; }));
    return future;
  }
};

TEST_F(SchedulerFixture, EagerGrantOnFreeEngineAndRefusalWhileHeld) {
  auto scheduler = make(250);
  const auto eager = scheduler->tryBeginEager();
  ASSERT_TRUE(eager);
  EXPECT_EQ(eager->kind, NativeASRRequestKind::eager);
  // An eager grant carries the scheduler's budget but never a wait.
  EXPECT_EQ(eager->waitMs, 0);
  EXPECT_EQ(eager->budgetMs, 250);
  EXPECT_FALSE(eager->budgetExceeded);
  EXPECT_EQ(scheduler->activeKind(), NativeASRRequestKind::eager);
  EXPECT_FALSE(scheduler->tryBeginEager());

  scheduler->end(*eager);
  EXPECT_FALSE(scheduler->activeKind());

  // With the engine free, the final request is granted at once and no thread is needed.
  const auto final = scheduler->beginFinal({});
  EXPECT_EQ(scheduler->activeKind(), NativeASRRequestKind::final);
  EXPECT_FALSE(scheduler->tryBeginEager()) << "an eager request never shares the engine with a final one";
  EXPECT_NE(final.id, eager->id);
  scheduler->end(final);
  EXPECT_TRUE(scheduler->tryBeginEager());
}

TEST_F(SchedulerFixture, ImmediateFinalGrantAgainstBudget) {
  struct Case {
    std::int64_t budgetMs;
    bool exceeded;
  };
  // A grant given at once has waitMs 0. Budget 0 gives 0 > 0, which is false. Budget -1 gives 0 >
  // -1, which is true, so an immediate grant still counts as a miss.
  for (const Case& c : {Case{0, false}, Case{250, false}, Case{-1, true}}) {
    SCOPED_TRACE(c.budgetMs);
    auto scheduler = make(c.budgetMs);
    const auto token = scheduler->beginFinal({});
    EXPECT_EQ(token.kind, NativeASRRequestKind::final);
    EXPECT_EQ(token.waitMs, 0);
    EXPECT_EQ(token.budgetMs, c.budgetMs);
    EXPECT_EQ(token.budgetExceeded, c.exceeded);
    EXPECT_EQ(scheduler->budgetMissCount(), c.exceeded ? 1 : 0);
    scheduler->end(token);

    // An eager grant is never over budget, whatever the budget.
    const auto eager = scheduler->tryBeginEager();
    ASSERT_TRUE(eager);
    EXPECT_FALSE(eager->budgetExceeded);
    EXPECT_EQ(scheduler->budgetMissCount(), c.exceeded ? 1 : 0);
  }
}

TEST_F(SchedulerFixture, FinalWaitingBehindEagerIsMeasuredAgainstBudget) {
  struct Case {
    std::int64_t budgetMs;
    bool exceeded;
  };
  // The wait is 40 ms. Budget 40 gives 40 > 40, which is false. Budget 39 gives 40 > 39, which is
  // true, so the comparison is strict.
  for (const Case& c : {Case{40, false}, Case{39, true}}) {
    SCOPED_TRACE(c.budgetMs);
    auto scheduler = make(c.budgetMs);
    const auto eager = scheduler->tryBeginEager();
    ASSERT_TRUE(eager);
    auto waiting = queueFinal(*scheduler);
    EXPECT_FALSE(scheduler->tryBeginEager()) << "refused while a final request waits";
    // Advanced before `end`, so the promoted waiter's wait spans exactly these 40 ms.
    clock->advance(40);
    scheduler->end(*eager);
    const auto token = waiting.get();
    EXPECT_EQ(token.kind, NativeASRRequestKind::final);
    EXPECT_EQ(token.waitMs, 40);
    EXPECT_EQ(token.budgetExceeded, c.exceeded);
    EXPECT_EQ(scheduler->budgetMissCount(), c.exceeded ? 1 : 0);
    EXPECT_EQ(scheduler->activeKind(), NativeASRRequestKind::final);
    scheduler->end(token);
  }
}

TEST_F(SchedulerFixture, FinalsAreGrantedInArrivalOrderWithTheirOwnWaits) {
  auto scheduler = make(1000);
  const auto eager = scheduler->tryBeginEager();
  ASSERT_TRUE(eager);
  auto first = queueFinal(*scheduler);
  // Timeline: first is queued at 1000 and second at 1010. The eager grant ends at 1015, so first
  // waits 15. first ends at 1115, so second waits 1115 - 1010 = 105.
  clock->advance(10);
  auto second = queueFinal(*scheduler);
  clock->advance(5);
  scheduler->end(*eager);

  const auto a = first.get();
  EXPECT_EQ(a.waitMs, 15);
  EXPECT_EQ(scheduler->finalWaiterCount(), 1u) << "the second request still waits";
  EXPECT_FALSE(scheduler->tryBeginEager());

  clock->advance(100);
  scheduler->end(a);
  const auto b = second.get();
  EXPECT_EQ(b.waitMs, 105) << "measured from its own queueing";
  scheduler->end(b);
  EXPECT_FALSE(scheduler->activeKind());
}

TEST_F(SchedulerFixture, ManyFinalsKeepTheirQueueOrder) {
  auto scheduler = make(1000);
  // The holder takes the free engine, so all twelve requests queue, each 1 ms after the last.
  auto holder = scheduler->beginFinal({});
  std::vector<std::future<ASRSchedulerToken>> waiters;
  for (int i = 0; i < 12; ++i) {
    waiters.push_back(queueFinal(*scheduler));
    clock->advance(1);
  }
  for (int i = 0; i < 12; ++i) {
    scheduler->end(holder);
    // If grants came out of order, this get would never return, because the current holder would
    // never be ended.
    holder = waiters[i].get();  // blocks until exactly this one is granted
    EXPECT_EQ(scheduler->finalWaiterCount(), static_cast<std::size_t>(11 - i));
  }
  scheduler->end(holder);
  EXPECT_FALSE(scheduler->activeKind());
}

// None of the three tokens below matches the active id, so the eager grant stays in force and the
// queued final stays unanswered. wait_for(0) returning timeout shows nothing was answered.
TEST_F(SchedulerFixture, EndWithATokenNotInForceChangesNothing) {
  auto scheduler = make(100);
  auto other = make(100);
  const auto foreign = other->tryBeginEager();
  ASSERT_TRUE(foreign);

  const auto first = scheduler->beginFinal({});
  scheduler->end(first);
  const auto holder = scheduler->tryBeginEager();
  ASSERT_TRUE(holder);
  auto waiting = queueFinal(*scheduler);

  scheduler->end(first);     // already ended
  scheduler->end(*foreign);  // from another scheduler
  ASRSchedulerToken forged = *holder;
  forged.id = Uuid::random();  // every other field equal
  scheduler->end(forged);

  EXPECT_EQ(scheduler->activeKind(), NativeASRRequestKind::eager);
  EXPECT_EQ(scheduler->finalWaiterCount(), 1u);
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Here only waitMs differs from the real grant, so this ends it and promotes the queued final,
  // whose grant is ended on the next line.
  ASRSchedulerToken sameId = *holder;
  sameId.waitMs = 999;  // only the id counts
  scheduler->end(sameId);
  scheduler->end(waiting.get());
}

TEST_F(SchedulerFixture, CancelledWaiterLeavesTheQueueAndIsNeverGranted) {
  auto scheduler = make(100);
  const auto holder = scheduler->beginFinal({});
  std::stop_source cancelFirst;
  auto first = queueFinal(*scheduler, cancelFirst.get_token());
  auto second = queueFinal(*scheduler);

  // The stop removes only the first waiter. The holder still has the engine, and the next `end`
  // skips straight to the second waiter.
  cancelFirst.request_stop();
  EXPECT_THROW(first.get(), CancellationError);
  EXPECT_EQ(scheduler->finalWaiterCount(), 1u);
  EXPECT_EQ(scheduler->activeKind(), NativeASRRequestKind::final) << "removing a waiter frees nothing";

  scheduler->end(holder);
  const auto token = second.get();
  scheduler->end(token);
  EXPECT_FALSE(scheduler->activeKind());
}

TEST_F(SchedulerFixture, AlreadyCancelledRequestFailsAtOnceWithoutChanges) {
  // With a negative budget, any final grant would count as a miss. A miss count of 0 therefore
  // shows the already stopped request received no grant.
  auto scheduler = make(-5);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(scheduler->beginFinal(stopped.get_token()), CancellationError);
  EXPECT_FALSE(scheduler->activeKind());
  EXPECT_EQ(scheduler->budgetMissCount(), 0);

  const auto holder = scheduler->tryBeginEager();
  ASSERT_TRUE(holder);
  // With the engine held, an already stopped request throws instead of queueing.
  EXPECT_THROW(scheduler->beginFinal(stopped.get_token()), CancellationError);
  EXPECT_EQ(scheduler->finalWaiterCount(), 0u);
  EXPECT_EQ(scheduler->activeKind(), NativeASRRequestKind::eager);
}

TEST_F(SchedulerFixture, CancellationAfterTheGrantKeepsTheGrant) {
  auto scheduler = make(100);
  const auto holder = scheduler->beginFinal({});
  std::stop_source stop;
  auto waiting = queueFinal(*scheduler, stop.get_token());
  scheduler->end(holder);
  // The waiter count reaching 0 shows the promotion has happened before the stop is requested. So
  // the stop comes after the grant, and beginFinal must still return it.
  ASSERT_TRUE(waitUntil([&] { return scheduler->finalWaiterCount() == 0; }));
  stop.request_stop();
  const auto token = waiting.get();
  EXPECT_EQ(scheduler->activeKind(), NativeASRRequestKind::final) << "the engine stays held until the token ends";
  EXPECT_FALSE(scheduler->tryBeginEager());
  scheduler->end(token);
  EXPECT_TRUE(scheduler->tryBeginEager());
}

// Cancellation and promotion race for the same waiter many times over: exactly one of
// them answers it, and when cancellation wins the next waiter gets the engine.
TEST_F(SchedulerFixture, CancellationRacingPromotionAnswersEachWaiterOnce) {
  // The stop and the `end` race in each round. If promotion wins, `behind` is still queued and is
  // reached only after the contested grant ends. If cancellation wins, `behind` gets the engine
  // directly.
  for (int round = 0; round < 150; ++round) {
    auto scheduler = make(100);
    const auto holder = scheduler->beginFinal({});
    std::stop_source stop;
    auto contested = queueFinal(*scheduler, stop.get_token());
    auto behind = queueFinal(*scheduler);

    std::thread canceller([&] { stop.request_stop(); });
    scheduler->end(holder);
    canceller.join();

    std::optional<ASRSchedulerToken> contestedGrant;
    try {
      contestedGrant = contested.get();
    } catch (const CancellationError&) {
    }
    if (contestedGrant) {
      EXPECT_EQ(scheduler->finalWaiterCount(), 1u);
      scheduler->end(*contestedGrant);
    }
    const auto next = behind.get();
    scheduler->end(next);
    // ASSERT rather than EXPECT, so the first failing round ends the test instead of repeating 149
    // more times.
    ASSERT_FALSE(scheduler->activeKind());
    ASSERT_EQ(scheduler->finalWaiterCount(), 0u);
  }
}

// Many threads ask for the engine at once, eager and final, with some finals cancelled
// at random moments. The engine is never held twice, every grant is ended once, every
// final is answered once, and nothing is left behind.
TEST_F(SchedulerFixture, ConcurrentRequestsNeverShareTheEngine) {
  auto scheduler = make(5);
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> grants{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> finals{0};

  // `holders` counts the threads inside the engine at once, so any value above 0 on entry is an
  // overlap. The second `end` comes after the engine may already have passed to another thread, so
  // it must not free that other thread's grant.
  auto useEngine = [&](const ASRSchedulerToken& token) {
    if (holders.fetch_add(1) != 0) overlaps++;
    grants++;
    clock->advance(1);
    std::this_thread::yield();
    holders.fetch_sub(1);
    scheduler->end(token);
    scheduler->end(token);  // a second end of the same token must be harmless
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread gets a distinct, fixed seed, so its sequence of requests repeats from run to
      // run.
      std::mt19937 random(static_cast<unsigned>(t) * 7919u);
      for (int i = 0; i < 400; ++i) {
        switch (random() % 3) {
          case 0:
            if (const auto eager = scheduler->tryBeginEager()) useEngine(*eager);
            break;
          case 1: {
            finals++;
            useEngine(scheduler->beginFinal({}));
            break;
          }
          default: {
            finals++;
            std::stop_source stop;
            // The stop can land before beginFinal, while it waits, or after the grant. Only the
            // first two throw.
            std::thread canceller([&stop] { stop.request_stop(); });
            try {
              useEngine(scheduler->beginFinal(stop.get_token()));
            } catch (const CancellationError&) {
              cancelled++;
            }
            canceller.join();
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(scheduler->activeKind());
  EXPECT_EQ(scheduler->finalWaiterCount(), 0u);
  EXPECT_GT(grants.load(), 0);
  // Every miss belongs to a granted final, and a cancelled final is never granted. So misses
  // cannot exceed finals minus cancellations.
  EXPECT_LE(scheduler->budgetMissCount(), finals.load() - cancelled.load());
}

}  // namespace
}  // namespace murmurel
