/*
 * Tests the lifecycle's operation budgets through LifecycleRig, which provides a manual clock, a
 * scripted trust inspector and a peer reaching the lifecycle's private members. Phase tests set a
 * work budget, run an inspection in a Task that blocks until the clock fires, wait until the clock
 * has a deadline of the expected length armed, advance it, and check which error ended the phase.
 * Afterwards they check that the budget was restored, the active operation slot freed and the
 * generation fence invalidated. Other tests trace how work time is charged across starts, what
 * budgets an operation begins with, and how long the wait for a cancelled phase to go quiet may
 * last.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/task_pool.h"
#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/test_support/local_model_lifecycle_test_support.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using BudgetDuration = LocalModelLifecycleClock::Duration;

// What an inspection run on a given work budget ends with.
struct PhaseOutcome {
  std::optional<LocalModelOperationError> operationError;
  std::optional<LocalModelLifecycleFailure> failure;
};

// Sorts the two outcomes apart: an operation error comes from the phase's own deadline, a
// lifecycle failure from the exhausted work budget; any other exception escapes and fails the
// test.
PhaseOutcome outcomeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const LocalModelOperationException& e) {
    return {e.error(), std::nullopt};
  } catch (const LocalModelLifecycleFailureException& e) {
    return {std::nullopt, e.failure()};
  }
  // A phase that returned normally is itself a test failure.
  ADD_FAILURE() << "the phase did not fail";
  return {};
}

TEST(LocalModelLifecycleBudgetsTest, APhaseRacesTheShorterOfItsDeadlineAndTheWorkLeft) {
  struct Case {
    const char* name;
    LocalModelActiveWorkBudget budget;
    BudgetDuration armed;
    PhaseOutcome outcome;
  };
  const auto exceeded = lifecycleFailureOf(LocalModelFailureComponent::operation,
                                           LocalModelFailureDisposition::needsRelaunch,
                                           LocalModelFailureReason::operationDeadlineExceeded);
  // The armed deadline is the shorter of the phase's 90 s and the work left; at a tie of 90 s the
  // work budget is reported.
  const Case cases[] = {
      {"ample work left: the phase deadline", {100s, std::nullopt}, 90s,
       {LocalModelOperationError::needsRelaunch(LocalModelFailureReason::operationTimedOut), std::nullopt}},
      {"a tie reports the work budget", {90s, std::nullopt}, 90s, {std::nullopt, exceeded}},
      {"less work left than the deadline", {10s, std::nullopt}, 10s, {std::nullopt, exceeded}},
      // Running since 4 s, read at 0 s: a reading before the resume counts as no time.
      {"running budget resumed in the future", {10s, 4s}, 10s, {std::nullopt, exceeded}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleRig rig;
    rig.peer.beginGeneration();
    rig.peer.setWorkBudget(c.budget);
    // The fallback inspector just waits for its stop, so the phase ends only through a deadline.
    rig.inspector->calls.setFallback(&lifecycleWaitForStop<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>);
    Task<PhaseOutcome> phase(TaskPool::shared(), [&](std::stop_token token) {
      return outcomeOf([&] { rig.peer.inspectTrustEvidence(token, LocalModelTrustSubject::selected()); });
    });
    // Waits until a deadline of exactly this length is armed, so advancing by it fires that
    // deadline.
    ASSERT_TRUE(rig.clock->waitForArmed(c.armed));
    rig.clock->advance(c.armed);
    PhaseOutcome outcome = phase.get();
    EXPECT_EQ(outcome.operationError, c.outcome.operationError);
    EXPECT_EQ(outcome.failure, c.outcome.failure);
    // A paused budget is not charged for the phase; whoever times out, the inspector
    // stopped and the slot is free.
    EXPECT_EQ(rig.peer.workBudget(), c.budget);
    EXPECT_FALSE(rig.peer.activeOperation());
    // The phase's fence is invalidated whichever deadline fired.
    EXPECT_FALSE(rig.peer.fence()->isValid());
  }
}

TEST(LocalModelLifecycleBudgetsTest, APhaseWithoutWorkTimeNeverRuns) {
  struct Case {
    const char* name;
    std::optional<LocalModelActiveWorkBudget> budget;
    PhaseOutcome outcome;
  };
  // Without any budget the phase blocks as an unexpected adapter failure; a zero budget asks for a
  // relaunch. Neither reaches the inspector.
  const Case cases[] = {
      {"no operation under way", std::nullopt,
       {LocalModelOperationError::blocked(LocalModelFailureReason::unexpectedAdapterFailure), std::nullopt}},
      {"nothing left", LocalModelActiveWorkBudget{0s, std::nullopt},
       {std::nullopt,
        lifecycleFailureOf(LocalModelFailureComponent::operation, LocalModelFailureDisposition::needsRelaunch,
                           LocalModelFailureReason::operationDeadlineExceeded)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleRig rig;
    rig.peer.beginGeneration();
    rig.peer.setWorkBudget(c.budget);
    PhaseOutcome outcome =
        outcomeOf([&] { rig.peer.inspectTrustEvidence({}, LocalModelTrustSubject::selected()); });
    EXPECT_EQ(outcome.operationError, c.outcome.operationError);
    EXPECT_EQ(outcome.failure, c.outcome.failure);
    EXPECT_EQ(rig.inspector->calls.count(), 0u);
    EXPECT_FALSE(rig.peer.activeOperation());
  }
}

TEST(LocalModelLifecycleBudgetsTest, WorkTimeIsChargedOnlyWhileTheOperationWorksToTheNanosecond) {
  LifecycleRig rig;
  rig.clock->advance(3h);  // the clock's origin is not the operation's
  // Each start's inspection takes `inspectionTakes` on the clock, then fails retryably.
  auto runStart = [&](BudgetDuration inspectionTakes) {
    auto gate = std::make_shared<OneShot<bool>>();
    // The inspection blocks on the gate so the clock can be advanced while the phase is under way.
    rig.inspector->calls.then([gate](std::stop_token, const LocalModelTrustInspectionRequest&) -> LocalModelTrustEvidence {
      gate->wait({});
      throw LocalModelOperationException(
          LocalModelOperationError::retryable(LocalModelFailureReason::networkUnavailable));
    });
    const std::size_t calls = rig.inspector->calls.count();
    auto start = rig.startInBackground(LocalModelLifecycleStartMode::readOnly);
    // Waits until the inspection has begun, so the advance below falls inside the working phase.
    EXPECT_TRUE(rig.inspector->calls.waitForCount(calls + 1));
    rig.clock->advance(inspectionTakes);
    gate->resolve(true);
    EXPECT_EQ(start.get().state, LocalModelLifecycleState::blocked);
  };

  // A nanosecond-precise value: after the first start 50400 s − 1.234567891 s = 50398.765432109 s
  // must remain.
  const BudgetDuration first = 1234567891ns;
  const BudgetDuration second = 7ns;
  runStart(first);
  EXPECT_EQ(rig.peer.workBudget(), (LocalModelActiveWorkBudget{50400s - first, std::nullopt}));
  // The user takes an hour to press retry: not charged.
  rig.clock->advance(1h);
  runStart(second);
  EXPECT_EQ(rig.peer.workBudget(), (LocalModelActiveWorkBudget{50400s - first - second, std::nullopt}));
  // Each start took one attempt, leaving one.
  EXPECT_EQ(rig.peer.attemptBudget(), LocalModelAttemptBudget{1});
}

TEST(LocalModelLifecycleBudgetsTest, AttemptsAndWorkTimeBeginWithTheOperation) {
  struct Case {
    const char* name;
    BudgetDuration operation;
    LocalModelActiveWorkBudget begun;
  };
  const Case cases[] = {
      {"production", 50400s, {50400s, 5s}},
      {"no work time at all stays paused", 0s, {0s, std::nullopt}},
      {"negative counts as none", -3s, {0s, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalModelLifecycleDeadlines deadlines = LocalModelLifecycleDeadlines::production();
    deadlines.operation = c.operation;
    LifecycleRig rig(lifecycleCompleteEvidence(), deadlines);
    rig.clock->advance(5s);
    EXPECT_TRUE(rig.peer.resumeOrBeginOperationAttempt());
    EXPECT_EQ(rig.peer.workBudget(), c.begun);
    EXPECT_EQ(rig.peer.attemptBudget(), LocalModelAttemptBudget{2});
    // Pausing charges the running time; pausing again changes nothing.
    rig.clock->advance(2s);
    rig.peer.pauseActiveWorkBudget();
    // A running budget loses the 2 s that passed; a paused one keeps its remainder.
    LocalModelActiveWorkBudget paused{c.begun.resumedAt ? c.begun.remainingDuration - 2s : c.begun.remainingDuration,
                                      std::nullopt};
    EXPECT_EQ(rig.peer.workBudget(), paused);
    rig.clock->advance(2s);
    rig.peer.pauseActiveWorkBudget();
    EXPECT_EQ(rig.peer.workBudget(), paused);
  }
  // Without a budget a pause does nothing.
  LifecycleRig rig;
  rig.peer.pauseActiveWorkBudget();
  EXPECT_FALSE(rig.peer.workBudget());
}

TEST(LocalModelLifecycleBudgetsTest, TheQuiescenceWaitIsBoundedAndSkippedForAStoppedPhase) {
  LifecycleRig rig;
  const LocalModelLifecycleGeneration generation = rig.peer.beginGeneration();
  (void)generation;

  auto stopped = LocalModelOperationHandle::make(TaskPool::shared(), rig.peer.fence());
  stopped->markQuiescent();
  // An already quiescent handle returns true without advancing the clock.
  EXPECT_TRUE(rig.peer.cancelAndAwaitQuiescence(stopped));

  // A phase that ignores its cancellation: false once the 15 s have passed.
  auto hung = LocalModelOperationHandle::make(TaskPool::shared(), rig.peer.fence());
  auto cancelled = std::make_shared<OneShot<bool>>();
  hung->registerCancellation([cancelled] { cancelled->resolve(true); });
  // Runs in a Task because the wait blocks until the clock is advanced.
  Task<bool> wait(TaskPool::shared(), [&](std::stop_token) { return rig.peer.cancelAndAwaitQuiescence(hung); });
  ASSERT_TRUE(rig.clock->waitForArmed(15s));
  // The cancellation reached the phase before the deadline fired.
  EXPECT_TRUE(cancelled->wait({}));
  rig.clock->advance(15s);
  EXPECT_FALSE(wait.get());

  // One that stops within the 15 s.
  auto cooperative = LocalModelOperationHandle::make(TaskPool::shared(), rig.peer.fence());
  // Going quiet on cancellation lets the wait return true without any clock advance.
  cooperative->registerCancellation([cooperative] { cooperative->markQuiescent(); });
  EXPECT_TRUE(rig.peer.cancelAndAwaitQuiescence(cooperative));
}

}  // namespace
}  // namespace murmurel
