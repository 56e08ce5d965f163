/*
 * Checks the production limits, the attempt countdown, the pausable work budget and the choice of
 * phase deadline, using hand-computed durations. It also checks the failure mapped from each pair
 * of time-out and quiescence. A fixture then drives withLocalModelActiveWorkDeadline with a manual
 * clock and an operation that only ends when cancelled. Each deadline race can then be stepped to
 * one nanosecond before it expires and then past it.
 */
#include "local_model/vocabulary/local_model_lifecycle_budget.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/one_shot.h"
#include "base/task.h"
#include "base/task_pool.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

// The races run on the process's pool, as the application's do.
LocalModelConcurrentQueue& budgetRaceTasks() {
  // A function-local static builds the queue once, and every race in the file shares it.
  static LocalModelConcurrentQueue queue = LocalModelConcurrentQueue::tasksOn(TaskPool::shared());
  return queue;
}
using Duration = LocalModelLifecycleClock::Duration;

TEST(LocalModelLifecycleBudgetTest, ProductionLimits) {
  EXPECT_EQ(LocalModelLifecycleRetryPolicy::production().maximumAttempts, 3);
  LocalModelLifecycleDeadlines deadlines = LocalModelLifecycleDeadlines::production();
  EXPECT_EQ(deadlines.generationAdvance, 5s);
  EXPECT_EQ(deadlines.inspection, 90s);
  EXPECT_EQ(deadlines.acquisition, 46800s);
  EXPECT_EQ(deadlines.activation, 180s);
  EXPECT_EQ(deadlines.proofCommit, 30s);
  EXPECT_EQ(deadlines.quiescence, 15s);
  EXPECT_EQ(deadlines.operation, 50400s);

  // The copy differs in one field only, which checks that the defaulted equality compares
  // quiescence.
  LocalModelLifecycleDeadlines other = deadlines;
  other.quiescence = 16s;
  EXPECT_NE(other, deadlines);
}

TEST(LocalModelLifecycleBudgetTest, ThreeAttemptsProceedAndTheFourthIsRefused) {
  const auto policy = LocalModelLifecycleRetryPolicy::production();
  std::optional<LocalModelAttemptBudget> budget;
  std::ptrdiff_t expected[] = {2, 1, 0};
  for (std::ptrdiff_t left : expected) {
    budget = LocalModelAttemptBudget::takeAttempt(budget, policy);
    ASSERT_TRUE(budget);
    EXPECT_EQ(budget->remainingAttempts, left);
  }
  // After three attempts 0 are left, and a fourth call returns no budget.
  EXPECT_FALSE(LocalModelAttemptBudget::takeAttempt(budget, policy));

  // A policy of one attempt allows only the first.
  auto single = LocalModelAttemptBudget::takeAttempt(std::nullopt, {1});
  ASSERT_TRUE(single);
  EXPECT_FALSE(LocalModelAttemptBudget::takeAttempt(single, {1}));
}

TEST(LocalModelLifecycleBudgetTest, WorkBudgetCountsOnlyRunningTime) {
  // Begins running with the operation's limit; an empty or negative limit begins paused.
  EXPECT_EQ(LocalModelActiveWorkBudget::begin(100s, 7s), (LocalModelActiveWorkBudget{100s, 7s}));
  EXPECT_EQ(LocalModelActiveWorkBudget::begin(0s, 7s), (LocalModelActiveWorkBudget{0s, std::nullopt}));
  EXPECT_EQ(LocalModelActiveWorkBudget::begin(-5s, 7s), (LocalModelActiveWorkBudget{0s, std::nullopt}));

  // Starting at 10s with 100s, a reading at 40s gives 70s left and one at 500s clamps to 0.
  LocalModelActiveWorkBudget budget = LocalModelActiveWorkBudget::begin(100s, 10s);
  EXPECT_EQ(budget.remaining(40s), 70s);
  EXPECT_EQ(budget.remaining(500s), 0s);  // never negative
  EXPECT_EQ(budget.remaining(5s), 100s);  // a reading before resumedAt adds nothing

  // Paused while waiting for the user: an hour later the same time is left.
  LocalModelActiveWorkBudget paused = budget.paused(40s);
  EXPECT_EQ(paused, (LocalModelActiveWorkBudget{70s, std::nullopt}));
  EXPECT_EQ(paused.remaining(40s + 1h), 70s);
  // Pausing a paused budget keeps the time left as it is, whatever the reading.
  EXPECT_EQ(paused.paused(2h), paused);

  LocalModelActiveWorkBudget resumed = paused.resumed(40s + 1h);
  EXPECT_EQ(resumed, (LocalModelActiveWorkBudget{70s, 40s + 1h}));
  EXPECT_EQ(resumed.remaining(40s + 1h + 20s), 50s);
  // Resuming a running budget does not restart its count.
  EXPECT_EQ(resumed.resumed(3h), resumed);
  // A spent budget stays paused.
  LocalModelActiveWorkBudget spent = budget.paused(200s);
  EXPECT_EQ(spent.remainingDuration, 0s);
  // A budget paused at 200s has spent all 100s, so resuming it leaves it paused with nothing left.
  EXPECT_EQ(spent.resumed(300s), spent);
}

TEST(LocalModelLifecycleBudgetTest, PhaseDeadlineIsTheShorterLimit) {
  struct Case {
    Duration remainingWork;
    Duration bound;
    LocalModelDeadlineError error;
  };
  const Case cases[] = {
      {60s, 60s, LocalModelDeadlineError::operationExceeded},
      {200s, 180s, LocalModelDeadlineError::timedOut},
      {180s, 180s, LocalModelDeadlineError::operationExceeded},
      {180s + 1ns, 180s, LocalModelDeadlineError::timedOut},
  };
  // The last case shows that a work budget one nanosecond longer than the phase limit switches the
  // error to timedOut.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remainingWork.count());
    EXPECT_EQ(LocalModelPhaseDeadline::choose(180s, c.remainingWork), (LocalModelPhaseDeadline{c.bound, c.error}));
  }
}

TEST(LocalModelLifecycleBudgetTest, DeadlineFailureDependsOnQuiescence) {
  using Boundary = LocalModelOperationBoundary;
  using Component = LocalModelFailureComponent;
  using Reason = LocalModelFailureReason;
  struct Case {
    LocalModelDeadlineError error;
    Boundary boundary;
    bool quiescent;
    Component component;
    Reason reason;
  };
  // With quiescence, operationExceeded is reported against the operation; without it, the phase's
  // component and a not-quiescent reason win over the error kind.
  const Case cases[] = {
      {LocalModelDeadlineError::operationExceeded, Boundary::acquisition, true, Component::operation,
       Reason::operationDeadlineExceeded},
      {LocalModelDeadlineError::timedOut, Boundary::trustInspection, true, Component::trustInspection,
       Reason::operationTimedOut},
      {LocalModelDeadlineError::timedOut, Boundary::runtimeActivation, true, Component::runtimeActivation,
       Reason::operationTimedOut},
      {LocalModelDeadlineError::timedOut, Boundary::proofPersistence, false, Component::proofPersistence,
       Reason::operationNotQuiescent},
      {LocalModelDeadlineError::operationExceeded, Boundary::acquisition, false, Component::acquisition,
       Reason::operationNotQuiescent},
      {LocalModelDeadlineError::timedOut, Boundary::runtimeActivation, false, Component::runtimeActivation,
       Reason::workerNotQuiescent},
      {LocalModelDeadlineError::operationExceeded, Boundary::runtimeActivation, false, Component::runtimeActivation,
       Reason::workerNotQuiescent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(toString(c.error)) + " " + std::string(toString(c.boundary)));
    EXPECT_EQ(localModelPhaseDeadlineFailure(c.error, c.boundary, c.quiescent),
              (LocalModelLifecycleFailure{c.component, LocalModelFailureDisposition::needsRelaunch, c.reason,
                                          std::nullopt, std::nullopt, std::nullopt}));
  }
}

// Each test gets a fresh manual clock and an operation handle behind a fence of its own
// generation.
class LocalModelPhaseBoundTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualLocalModelLifecycleClock> clock = std::make_shared<ManualLocalModelLifecycleClock>();
  LocalModelLifecycleGeneration generation{Uuid::random(), 1};
  std::shared_ptr<LocalModelGenerationFence> fence = LocalModelGenerationFence::make(generation);
  std::shared_ptr<LocalModelOperationHandle> handle = LocalModelOperationHandle::make(TaskPool::shared(), fence);
  std::shared_ptr<OneShot<bool>> ran = std::make_shared<OneShot<bool>>();

  auto operation() {
    // The operation reports that it started, then waits for its token to stop, since the predicate
    // never holds. Cancellation is then its only way out; the unreachable return 0 makes the
    // result type int.
    return [ran = ran](std::stop_token token) {
      ran->resolve(true);
      std::condition_variable_any cv;
      std::mutex mutex;
      std::unique_lock lock(mutex);
      cv.wait(lock, token, [] { return false; });
      throw CancellationError();
      return 0;
    };
  }
};

TEST_F(LocalModelPhaseBoundTest, NoBudgetBlocksAtOnce) {
  try {
    withLocalModelActiveWorkDeadline(budgetRaceTasks(), {}, clock, std::nullopt, 180s, *handle, operation());
    ADD_FAILURE() << "ran without a budget";
  } catch (const LocalModelOperationException& e) {
    EXPECT_EQ(e.error(), LocalModelOperationError::blocked(LocalModelFailureReason::unexpectedAdapterFailure));
  }
  EXPECT_FALSE(ran->isResolved());
  // The handle must already be marked quiescent, or this wait would block.
  EXPECT_NO_THROW(handle->waitForQuiescence({}));  // marked quiescent
}

TEST_F(LocalModelPhaseBoundTest, SpentBudgetFailsAtOnceWithOperationExceeded) {
  // The budget starts at clock time 0 with 60s. After advancing 60s nothing is left, so the
  // operation is never started.
  auto budget = LocalModelActiveWorkBudget::begin(60s, clock->now());
  clock->advance(60s);
  try {
    withLocalModelActiveWorkDeadline(budgetRaceTasks(), {}, clock, budget, 180s, *handle, operation());
    ADD_FAILURE() << "ran with a spent budget";
  } catch (const LocalModelDeadlineException& e) {
    EXPECT_EQ(e.error(), LocalModelDeadlineError::operationExceeded);
  }
  EXPECT_FALSE(ran->isResolved());
  EXPECT_FALSE(handle->isActive());
  EXPECT_NO_THROW(handle->waitForQuiescence({}));
}

TEST_F(LocalModelPhaseBoundTest, PhaseRunsUnderTheShorterLimit) {
  struct Case {
    Duration budgetLeft;
    Duration expiresAfter;
    LocalModelDeadlineError error;
  };
  const Case cases[] = {
      {60s, 60s, LocalModelDeadlineError::operationExceeded},
      {200s, 180s, LocalModelDeadlineError::timedOut},
      {180s, 180s, LocalModelDeadlineError::operationExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budgetLeft.count());
    auto caseClock = std::make_shared<ManualLocalModelLifecycleClock>();
    auto ranHere = std::make_shared<OneShot<bool>>();
    // The operation() lambda captures the member ran, so each case swaps in its own fresh OneShot
    // first.
    ran = ranHere;
    // The budget was spent down to what is left before the phase starts.
    auto budget = LocalModelActiveWorkBudget::begin(c.budgetLeft + 30s, caseClock->now());
    caseClock->advance(30s);
    // The lambda captures budget and caseClock by reference. That is sound only because
    // phase.get() below finishes the task before the case's locals go away.
    Task<int> phase(TaskPool::shared(), [&](std::stop_token token) {
      return withLocalModelActiveWorkDeadline(budgetRaceTasks(), token, caseClock, budget, 180s, *handle, operation());
    });
    // Waiting until the operation runs, and then for the race's sleeper, keeps the clock from
    // advancing before the deadline's sleep is registered.
    ranHere->wait({});
    caseClock->waitForSleepers(1);
    // One nanosecond short of the bound the phase must still be running, which shows the deadline
    // is not shorter than expected.
    caseClock->advance(c.expiresAfter - 1ns);
    EXPECT_FALSE(phase.isDone());  // can only fail when the bound is too short
    caseClock->advance(1ns);
    try {
      phase.get();
      ADD_FAILURE() << "phase did not time out";
    } catch (const LocalModelDeadlineException& e) {
      EXPECT_EQ(e.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace murmurel
