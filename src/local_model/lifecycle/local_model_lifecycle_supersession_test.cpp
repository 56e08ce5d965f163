/*
 * Tests of what a new start does with the work and the staged candidate of a superseded
 * generation, and of the guarded abandon and recovery after a failed preparation. LifecycleRig
 * supplies fakes for the inspector, runtime, candidate manager and clock. Its peer reaches private
 * engine state, so cases can place candidates, budgets and snapshots directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "base/task_pool.h"
#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/test_support/local_model_lifecycle_test_support.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

// Each call yields a distinct candidate for the given generation, with a fresh random location and
// identifier.
LocalModelPreparedCandidate candidateOf(const LocalModelLifecycleGeneration& generation) {
  return {generation, "catalog-1", LocalModelArtifactSetLocation::managed(Uuid::random()), Uuid::random()};
}

LocalModelLifecycleFailure relaunchFailure(LocalModelFailureComponent component, LocalModelFailureReason reason) {
  return lifecycleFailureOf(component, LocalModelFailureDisposition::needsRelaunch, reason);
}

TEST(LocalModelLifecycleSupersessionTest, ANewerStartQuiescesTheOlderAndAbandonsItsCandidate) {
  LifecycleRig rig;
  // The inspector blocks until its stop token fires, so the older start stays in its inspection
  // until the newer start cancels it.
  rig.inspector->calls.then(&lifecycleWaitForStop<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>);
  auto older = rig.startInBackground(LocalModelLifecycleStartMode::writable);
  ASSERT_TRUE(rig.inspector->calls.waitForCount(1));
  const LocalModelTrustInspectionRequest olderInspection = rig.inspector->calls.requests()[0];
  // What an install of the older generation staged before it was superseded.
  const LocalModelPreparedCandidate candidate = candidateOf(olderInspection.generation);
  // Placed directly, as if the older generation had staged it.
  rig.peer.setActiveCandidate(candidate);

  LocalModelLifecycleSnapshot newer = rig.start(LocalModelLifecycleStartMode::readOnly);
  EXPECT_EQ(newer.state, LocalModelLifecycleState::ready);
  // Epoch 2, because the older start holds epoch 1.
  EXPECT_EQ(newer.epoch, 2u);

  // The older caller gets its own generation's checking snapshot, never the newer outcome.
  LocalModelLifecycleSnapshot olderResult = older.get();
  EXPECT_EQ(olderResult.state, LocalModelLifecycleState::checking);
  EXPECT_EQ(olderResult.epoch, 1u);
  EXPECT_EQ(rig.engine->snapshot(), newer);

  // Its phase was cancelled under an invalid fence, and its candidate given back under a
  // fence of the cleanup's own.
  EXPECT_FALSE(olderInspection.generationFence->isValid());
  EXPECT_FALSE(olderInspection.operation->isActive());
  auto abandons = rig.candidates->abandons();
  ASSERT_EQ(abandons.size(), 1u);
  EXPECT_EQ(abandons[0].request.candidate, candidate);
  EXPECT_EQ(abandons[0].request.generation, olderInspection.generation);
  // The abandon used its own cleanup fence, which was still valid when the manager was called.
  EXPECT_NE(abandons[0].request.generationFence, olderInspection.generationFence);
  EXPECT_TRUE(abandons[0].fenceValidAtCall);
  EXPECT_FALSE(rig.peer.activeCandidate());
  EXPECT_FALSE(rig.peer.activeOperation());
}

TEST(LocalModelLifecycleSupersessionTest, ASupersededActivationThatNeverStopsStopsTheNewerStart) {
  LifecycleRig rig;
  LifecycleHungCall hung;
  // The runtime activation hangs until `hung` is released, so the older start never quiesces by
  // itself.
  rig.runtime->calls.then(hung.behaviour<LocalModelRuntimeActivation, LocalModelRuntimeActivationRequest>());
  auto older = rig.startInBackground(LocalModelLifecycleStartMode::readOnly);
  ASSERT_TRUE(rig.runtime->calls.waitForCount(1));

  auto newer = rig.startInBackground(LocalModelLifecycleStartMode::readOnly);
  // Expiring this 15s timer ends the wait for the hung activation, so the newer start stops with
  // workerNotQuiescent.
  ASSERT_TRUE(rig.clock->waitForArmed(15s));
  rig.clock->advance(15s);
  LocalModelLifecycleSnapshot snapshot = newer.get();
  EXPECT_EQ(snapshot.state, LocalModelLifecycleState::needsRelaunch);
  EXPECT_EQ(snapshot.failure, relaunchFailure(LocalModelFailureComponent::runtimeActivation,
                                              LocalModelFailureReason::workerNotQuiescent));
  EXPECT_EQ(rig.peer.epoch(), 1u) << "no generation was begun";
  // The hung activation keeps its slot.
  EXPECT_TRUE(rig.peer.activeOperation());

  // When the old activation finally returns, its start publishes nothing.
  hung.release->resolve(true);
  LocalModelLifecycleSnapshot olderResult = older.get();
  EXPECT_EQ(olderResult.state, LocalModelLifecycleState::checking);
  EXPECT_EQ(rig.engine->snapshot(), snapshot);
}

// The older start's time-out handler and the newer start's supersession wait for the
// same phase; whichever resumes first, the older failure must not land on the newer
// generation.
TEST(LocalModelLifecycleSupersessionTest, ASupersededTimeOutDoesNotSpoilTheNewerStart) {
  LifecycleRig rig;
  LifecycleHungCall hung;
  rig.runtime->calls.then(hung.behaviour<LocalModelRuntimeActivation, LocalModelRuntimeActivationRequest>());
  auto older = rig.startInBackground(LocalModelLifecycleStartMode::readOnly);
  // Expiring the 180s timer makes the older activation time out; its handler then arms a 15s wait
  // for the same hung phase.
  ASSERT_TRUE(rig.clock->waitForArmed(180s));
  rig.clock->advance(180s);
  ASSERT_TRUE(rig.clock->waitForArmed(15s));

  auto newer = rig.startInBackground(LocalModelLifecycleStartMode::readOnly);
  // The second 15s timer is the newer start's supersession wait, so both waits are pending when
  // the phase is released.
  ASSERT_TRUE(rig.clock->waitForArmed(15s, 2));
  hung.release->resolve(true);

  LocalModelLifecycleSnapshot newerResult = newer.get();
  LocalModelLifecycleSnapshot olderResult = older.get();
  EXPECT_EQ(newerResult.state, LocalModelLifecycleState::ready);
  EXPECT_EQ(newerResult.epoch, 2u);
  EXPECT_EQ(olderResult.epoch, 1u);
  EXPECT_EQ(rig.engine->snapshot(), newerResult);
}

TEST(LocalModelLifecycleSupersessionTest, NothingToSupersedeLeavesTheFenceValid) {
  LifecycleRig rig;
  rig.peer.beginGeneration();
  // With no operation and no candidate, supersession returns before invalidating anything.
  EXPECT_TRUE(rig.peer.quiesceActiveOperationForSupersession());
  EXPECT_TRUE(rig.peer.fence()->isValid());
  EXPECT_TRUE(rig.peer.currentGeneration());
}

TEST(LocalModelLifecycleSupersessionTest, ACandidateThatCannotBeGivenBackStopsTheStart) {
  struct Case {
    const char* name;
    std::function<void(LifecycleRig&)> arrange;
  };
  const Case cases[] = {
      {"the candidate belongs to an older generation",
       [](LifecycleRig& rig) {
         // Two generations are begun, so the candidate's generation is not the current one.
         LocalModelLifecycleGeneration older = rig.peer.beginGeneration();
         rig.peer.beginGeneration();
         rig.peer.setActiveCandidate(candidateOf(older));
         rig.peer.setWorkBudget(LocalModelActiveWorkBudget{100s, std::nullopt});
       }},
      {"no work budget anywhere",
       [](LifecycleRig& rig) { rig.peer.setActiveCandidate(candidateOf(rig.peer.beginGeneration())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleRig rig;
    c.arrange(rig);
    const std::uint64_t epoch = rig.peer.epoch();
    LocalModelLifecycleSnapshot snapshot = rig.start(LocalModelLifecycleStartMode::readOnly);
    EXPECT_EQ(snapshot.state, LocalModelLifecycleState::needsRelaunch);
    EXPECT_EQ(snapshot.failure, relaunchFailure(LocalModelFailureComponent::acquisition,
                                                LocalModelFailureReason::operationNotQuiescent));
    // Unchanged epoch: the start stopped before any generation was begun, and the candidate stays
    // in place.
    EXPECT_EQ(rig.peer.epoch(), epoch);
    EXPECT_TRUE(rig.candidates->abandons().empty());
    EXPECT_TRUE(rig.peer.activeCandidate());
  }
}

TEST(LocalModelLifecycleSupersessionTest, AGuardedAbandonLeavesTheBudgetAsTheSnapshotRequires) {
  struct Case {
    const char* name;
    std::optional<LocalModelLifecycleFailure> shown;
    bool workBudgetKept;
    bool running;
  };
  const Case cases[] = {
      {"no failure: keeps running", std::nullopt, true, true},
      {"retryable failure: paused",
       lifecycleFailureOf(LocalModelFailureComponent::acquisition, LocalModelFailureDisposition::retryable,
                          LocalModelFailureReason::networkUnavailable),
       true, false},
      {"blocked failure: dropped",
       lifecycleFailureOf(LocalModelFailureComponent::acquisition, LocalModelFailureDisposition::blocked,
                          LocalModelFailureReason::permissionDenied),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleRig rig;
    const LocalModelLifecycleGeneration generation = rig.peer.beginGeneration();
    const LocalModelPreparedCandidate candidate = candidateOf(generation);
    rig.peer.setActiveCandidate(candidate);
    rig.peer.setAttemptBudget(LocalModelAttemptBudget{1});
    // The snapshot's failure is what executeCandidateAbandon reads to keep, pause or drop the
    // budget.
    LocalModelLifecycleSnapshot shown{LocalModelLifecycleState::checking, {}, std::nullopt, 1, c.shown};
    rig.peer.setSnapshot(shown);
    // The engine holds no budget: the one the phase saved is put back.
    EXPECT_TRUE(rig.peer.abandonCandidateIfSafe(candidate, LocalModelActiveWorkBudget{500s, std::nullopt}));

    ASSERT_EQ(rig.candidates->abandons().size(), 1u);
    // A guarded abandon uses the current fence, not a separate cleanup fence.
    EXPECT_EQ(rig.candidates->abandons()[0].request.generationFence, rig.peer.fence());
    EXPECT_FALSE(rig.peer.activeCandidate());
    EXPECT_FALSE(rig.peer.activeOperation());
    EXPECT_EQ(rig.peer.workBudget().has_value(), c.workBudgetKept);
    if (c.workBudgetKept) {
      // A budget with resumedAt set is running; without it, the budget is paused.
      EXPECT_EQ(rig.peer.workBudget()->resumedAt.has_value(), c.running);
    }
    // The attempt budget is left alone in every case.
    EXPECT_EQ(rig.peer.attemptBudget(), LocalModelAttemptBudget{1});
  }
}

TEST(LocalModelLifecycleSupersessionTest, AnAbandonWithoutWorkTimeNeverReachesTheManager) {
  LifecycleRig rig;
  const LocalModelLifecycleGeneration generation = rig.peer.beginGeneration();
  // A 0s budget leaves no time for the deadline, so the manager is never called, an operation
  // deadline failure is published, and the slot is still freed.
  EXPECT_FALSE(
      rig.peer.abandonCandidateIfSafe(candidateOf(generation), LocalModelActiveWorkBudget{0s, std::nullopt}));
  EXPECT_TRUE(rig.candidates->abandons().empty());
  EXPECT_EQ(rig.engine->snapshot().failure, relaunchFailure(LocalModelFailureComponent::operation,
                                                            LocalModelFailureReason::operationDeadlineExceeded));
  EXPECT_FALSE(rig.peer.activeOperation());
}

TEST(LocalModelLifecycleSupersessionTest, AnAbandonOutrunByANewerGenerationKeepsTheCandidate) {
  LifecycleRig rig;
  const LocalModelLifecycleGeneration generation = rig.peer.beginGeneration();
  const LocalModelPreparedCandidate candidate = candidateOf(generation);
  rig.peer.setActiveCandidate(candidate);
  auto gate = std::make_shared<OneShot<bool>>();
  // The gate holds the manager's call open, so a newer generation can begin while the abandon
  // waits.
  rig.candidates->abandonCalls.setFallback([gate](std::stop_token, const LocalModelCandidateAbandonRequest&) {
    gate->wait({});
    return true;
  });
  Task<bool> abandon(TaskPool::shared(), [&](std::stop_token) {
    return rig.peer.abandonCandidateIfSafe(candidate, LocalModelActiveWorkBudget{500s, std::nullopt});
  });
  ASSERT_TRUE(rig.candidates->abandonCalls.waitForCount(1));
  // A newer generation begins while the manager's call is still held open.
  rig.peer.beginGeneration();
  gate->resolve(true);
  // False, because the current generation no longer matches the one expected when the abandon
  // began.
  EXPECT_FALSE(abandon.get());
  EXPECT_EQ(rig.peer.activeCandidate(), candidate);
  EXPECT_FALSE(rig.peer.activeOperation()) << "the abandon itself still ended";
}

// A preparation request of the current generation with its phase in the slot.
struct PreparationRig : LifecycleRig {
  // The action token carries the generation's epoch, so it stays current. The handle installed in
  // the slot is the request's own, so failure handling can free it.
  PreparationRig() {
    const LocalModelLifecycleGeneration generation = peer.beginGeneration();
    action = LocalModelLifecycleActionToken::make(LocalModelLifecycleActionKind::repair, generation.epoch);
    peer.setActiveAction(action);
    peer.setWorkBudget(LocalModelActiveWorkBudget{1000s, std::nullopt});
    peer.setAttemptBudget(LocalModelAttemptBudget{2});
    peer.setActiveCandidate(candidateOf(generation));
    auto handle = LocalModelOperationHandle::make(TaskPool::shared(), peer.fence());
    peer.installOperation(LocalModelOperationBoundary::acquisition, handle);
    request.emplace(LocalModelCandidatePreparationRequest{*peer.activeCandidate(), lifecycleCompleteEvidence(), action,
                                                          generation, peer.fence(), handle});
  }
  LocalModelLifecycleActionToken action;
  std::optional<LocalModelCandidatePreparationRequest> request;
};

TEST(LocalModelLifecycleSupersessionTest, AFailedPreparationGivesBackItsCandidateAndReinspects) {
  struct Case {
    const char* name;
    std::exception_ptr preparationError;
    std::function<void(PreparationRig&)> arrange;
    LocalModelLifecycleState state;
    LocalModelLifecycleActionKind action;
    LocalModelLifecycleFailure failure;
  };
  // A retryable offline error, as a preparation might throw.
  const auto offline = std::make_exception_ptr(
      LocalModelOperationException(LocalModelOperationError::retryable(LocalModelFailureReason::networkUnavailable)));
  const Case cases[] = {
      {"same catalog: resume", offline, [](PreparationRig&) {}, LocalModelLifecycleState::needsRepair,
       LocalModelLifecycleActionKind::resume,
       lifecycleFailureOf(LocalModelFailureComponent::acquisition, LocalModelFailureDisposition::retryable,
                          LocalModelFailureReason::networkUnavailable)},
      {"catalog changed meanwhile", offline,
       [](PreparationRig& rig) {
         // The re-inspection reports another catalog fingerprint than the request's evidence,
         // which forces the relaunch.
         rig.inspector->calls.setFallback([](std::stop_token, const LocalModelTrustInspectionRequest&) {
           return lifecycleCompleteEvidence("catalog-2");
         });
       },
       LocalModelLifecycleState::needsRelaunch, LocalModelLifecycleActionKind::relaunch,
       relaunchFailure(LocalModelFailureComponent::trustInspection, LocalModelFailureReason::catalogChanged)},
      {"the re-inspection fails too", offline,
       [](PreparationRig& rig) {
         // The re-inspection throws, so the selected set cannot be judged and the lifecycle blocks
         // with retry.
         rig.inspector->calls.setFallback(
             lifecycleThrows<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>(LocalModelOperationException(
                 LocalModelOperationError::retryable(LocalModelFailureReason::networkUnavailable))));
       },
       LocalModelLifecycleState::blocked, LocalModelLifecycleActionKind::retry,
       lifecycleFailureOf(LocalModelFailureComponent::trustInspection, LocalModelFailureDisposition::retryable,
                          LocalModelFailureReason::networkUnavailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationRig rig;
    c.arrange(rig);
    // Each case expects exactly one abandon and one re-inspection, and the candidate, action and
    // slot cleared afterwards.
    rig.peer.handleCandidatePreparationFailure(c.preparationError, *rig.request);
    LocalModelLifecycleSnapshot snapshot = rig.engine->snapshot();
    EXPECT_EQ(snapshot.state, c.state);
    EXPECT_EQ(snapshot.primaryAction->kind, c.action);
    EXPECT_EQ(snapshot.failure, c.failure);
    EXPECT_EQ(rig.candidates->abandons().size(), 1u);
    EXPECT_EQ(rig.inspector->calls.count(), 1u);
    EXPECT_FALSE(rig.peer.activeCandidate());
    EXPECT_FALSE(rig.peer.activeAction());
    EXPECT_FALSE(rig.peer.activeOperation());
  }
}

TEST(LocalModelLifecycleSupersessionTest, ACancelledPreparationEndsInARelaunchWithoutCleanup) {
  PreparationRig rig;
  // The repository stopped when it saw the cancellation.
  rig.request->operation->markQuiescent();
  // A cancellation takes the mutation-failure path: the fence is invalidated, nothing is given
  // back, and nothing is re-inspected.
  rig.peer.handleCandidatePreparationFailure(std::make_exception_ptr(CancellationError{}), *rig.request);
  EXPECT_EQ(rig.engine->snapshot().failure,
            relaunchFailure(LocalModelFailureComponent::acquisition, LocalModelFailureReason::operationCancelled));
  EXPECT_FALSE(rig.request->generationFence->isValid());
  EXPECT_TRUE(rig.candidates->abandons().empty());
  EXPECT_EQ(rig.inspector->calls.count(), 0u);
  EXPECT_FALSE(rig.peer.activeOperation());
}

}  // namespace
}  // namespace murmurel
