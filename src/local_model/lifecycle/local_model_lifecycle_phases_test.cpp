/*
 * Checks how the engine runs each collaborator phase (trust inspection, worker activation, proof
 * commit, proof-generation advance, candidate abandon) when the phase cannot start, outlives a
 * deadline, fails, or answers for a context that has gone stale. Most tests call the phases
 * through the peer, on a generation begun by hand (PhaseRig). The deadline and disposition tests
 * instead run a whole start through LifecycleRig and steer its clock. They wait until a timer is
 * armed before advancing it, so each advance lands on an armed deadline. Every case builds a fresh
 * rig, so no failure published by one case is seen by the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "base/task_pool.h"
#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/test_support/local_model_lifecycle_test_support.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using PhaseState = LocalModelLifecycleState;
using PhaseAction = LocalModelLifecycleActionKind;
using PhaseComponent = LocalModelFailureComponent;
using PhaseDisposition = LocalModelFailureDisposition;
using PhaseReason = LocalModelFailureReason;

// A generation begun by hand, with an operation running, as the phases expect.
struct PhaseRig : LifecycleRig {
  // The generation is begun without a start, so the phases find a valid fence and no collaborator
  // has been called yet; the work budget is set so tests can check that a published failure clears
  // it.
  PhaseRig() {
    generation = peer.beginGeneration();
    peer.setWorkBudget(LocalModelActiveWorkBudget{1000s, std::nullopt});
  }
  // A proof matching the current generation, the catalog fingerprint and the rig's handshake; the
  // proof tests change one field at a time to show that each field is checked.
  LocalModelActivationProof proof() const { return {"catalog-1", generation, handshake}; }
  // Speaks for the rig's own generation epoch; a test that begins a newer generation must move
  // `generation.epoch` along to keep this context current.
  LocalModelActivationContext inspection() const { return LocalModelActivationContext::inspection(generation.epoch); }

  LocalModelLifecycleGeneration generation;
};

// Runs each phase while another operation holds the slot. Inspection throws a needsRelaunch error
// and publishes nothing; every other phase publishes a relaunch failure under its own component.
// No case may wait for, cancel or replace the occupant.
TEST(LocalModelLifecyclePhasesTest, EveryPhaseRefusesABusySlotWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(PhaseRig&)> run;
    // Empty when the phase must leave the snapshot exactly as it was.
    std::optional<LocalModelLifecycleFailure> published;
  };
  const Case cases[] = {
      {"inspection",
       [](PhaseRig& rig) {
         try {
           rig.peer.inspectTrustEvidence({}, LocalModelTrustSubject::selected());
           ADD_FAILURE() << "inspected";
         } catch (const LocalModelOperationException& e) {
           EXPECT_EQ(e.error(), LocalModelOperationError::needsRelaunch(PhaseReason::operationNotQuiescent));
         }
       },
       std::nullopt},
      {"activation",
       [](PhaseRig& rig) {
         EXPECT_FALSE(rig.peer.activate({}, lifecycleCompleteEvidence(), LocalModelTrustSubject::selected(),
                                        rig.inspection()));
       },
       lifecycleFailureOf(PhaseComponent::runtimeActivation, PhaseDisposition::needsRelaunch,
                          PhaseReason::workerNotQuiescent)},
      {"proof commit",
       [](PhaseRig& rig) {
         rig.peer.validateAndPersist({}, rig.proof(), lifecycleCompleteEvidence(), true, rig.inspection());
       },
       lifecycleFailureOf(PhaseComponent::proofPersistence, PhaseDisposition::needsRelaunch,
                          PhaseReason::operationNotQuiescent)},
      {"generation advance", [](PhaseRig& rig) { EXPECT_FALSE(rig.peer.advanceProofGeneration({}, rig.generation)); },
       lifecycleFailureOf(PhaseComponent::proofPersistence, PhaseDisposition::needsRelaunch,
                          PhaseReason::operationNotQuiescent)},
      {"candidate abandon",
       [](PhaseRig& rig) {
         LocalModelPreparedCandidate candidate{rig.generation, "catalog-1", lifecycleTestLocation(), Uuid::random()};
         EXPECT_FALSE(rig.peer.abandonCandidateIfSafe(candidate, std::nullopt));
       },
       lifecycleFailureOf(PhaseComponent::acquisition, PhaseDisposition::needsRelaunch,
                          PhaseReason::operationNotQuiescent)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseRig rig;
    // An occupant on the current fence, installed as a trust inspection, so every phase finds the
    // slot busy and must refuse rather than wait for it to clear.
    auto occupant = LocalModelOperationHandle::make(TaskPool::shared(), rig.peer.fence());
    rig.peer.installOperation(LocalModelOperationBoundary::trustInspection, occupant);
    // Taken before the phase runs, so the case that publishes nothing can compare the whole
    // snapshot.
    const LocalModelLifecycleSnapshot before = rig.engine->snapshot();
    c.run(rig);

    LocalModelLifecycleSnapshot after = rig.engine->snapshot();
    if (c.published) {
      EXPECT_EQ(after.state, PhaseState::needsRelaunch);
      EXPECT_EQ(after.primaryAction->kind, PhaseAction::relaunch);
      EXPECT_EQ(after.failure, *c.published);
      // A published relaunch also drops the work budget that PhaseRig set.
      EXPECT_FALSE(rig.peer.workBudget());
    } else {
      EXPECT_EQ(after, before);
    }
    // The phase in the slot is left alone: not cancelled, not replaced, and no
    // collaborator was called.
    EXPECT_EQ(rig.peer.activeOperation()->handle, occupant);
    EXPECT_TRUE(occupant->isActive());
    // Summed, so that a call to any one of the five collaborators fails the case.
    EXPECT_EQ(rig.inspector->calls.count() + rig.runtime->calls.count() + rig.proofs->commits.count() +
                  rig.proofs->advances.count() + rig.candidates->abandons().size(),
              0u);
  }
}

// Before any generation exists, inspection throws a blocked error and activation refuses. Once a
// generation begins, an advance naming the next epoch is refused too. None of these calls a
// collaborator, takes the slot or leaves the checking state.
TEST(LocalModelLifecyclePhasesTest, WithoutAGenerationNoPhaseRunsOrPublishes) {
  LifecycleRig rig;
  rig.peer.setWorkBudget(LocalModelActiveWorkBudget{1000s, std::nullopt});
  try {
    rig.peer.inspectTrustEvidence({}, LocalModelTrustSubject::selected());
    ADD_FAILURE() << "inspected";
  } catch (const LocalModelOperationException& e) {
    EXPECT_EQ(e.error(), LocalModelOperationError::blocked(PhaseReason::unexpectedAdapterFailure));
  }
  EXPECT_FALSE(rig.peer.activate({}, lifecycleCompleteEvidence(), LocalModelTrustSubject::selected(),
                                 LocalModelActivationContext::inspection(0)));
  // An advance for a generation that is not the fence's changes nothing.
  const LocalModelLifecycleGeneration generation = rig.peer.beginGeneration();
  // epoch + 1 names a generation the fence has not reached, so it is not the fence's generation.
  EXPECT_FALSE(rig.peer.advanceProofGeneration({}, {generation.lifecycleID, generation.epoch + 1}));
  EXPECT_EQ(rig.engine->snapshot().state, PhaseState::checking);
  EXPECT_EQ(rig.inspector->calls.count() + rig.runtime->calls.count() + rig.proofs->advances.count(), 0u);
  EXPECT_FALSE(rig.peer.activeOperation());
}

// The operation's 100 s work bound runs out during activation. A worker that ends on its stop
// token ends the operation with a deadline failure and frees the slot. A worker that keeps running
// is given a further 15 s wait; the failure then blames the worker, and the slot stays taken by
// the phase that never stopped. Either way the fence is invalidated and the work budget dropped.
TEST(LocalModelLifecyclePhasesTest, AnActivationThatUsesUpTheWorkTimeEndsTheOperation) {
  struct Case {
    bool workerStops;
    LocalModelLifecycleFailure failure;
    bool slotFreed;
  };
  const Case cases[] = {
      {true,
       lifecycleFailureOf(PhaseComponent::operation, PhaseDisposition::needsRelaunch,
                          PhaseReason::operationDeadlineExceeded),
       true},
      {false,
       lifecycleFailureOf(PhaseComponent::runtimeActivation, PhaseDisposition::needsRelaunch,
                          PhaseReason::workerNotQuiescent),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workerStops ? "worker stops" : "worker hangs");
    LocalModelLifecycleDeadlines deadlines = LocalModelLifecycleDeadlines::production();
    deadlines.operation = 100s;
    LifecycleRig rig(lifecycleCompleteEvidence(), deadlines);
    LifecycleHungCall hung;
    // The fallback decides the case: either a call that waits for its stop token, or one held by
    // `hung` until it is released at the end of the case.
    rig.runtime->calls.setFallback(
        c.workerStops ? &lifecycleWaitForStop<LocalModelRuntimeActivation, LocalModelRuntimeActivationRequest>
                      : hung.behaviour<LocalModelRuntimeActivation, LocalModelRuntimeActivationRequest>());
    auto start = rig.startInBackground(LocalModelLifecycleStartMode::readOnly);
    // The 100 s of work are the shorter bound of the 180 s activation.
    ASSERT_TRUE(rig.clock->waitForArmed(100s));
    rig.clock->advance(100s);
    if (!c.workerStops) {
      // Only a worker that keeps running leaves the engine waiting for it, so a second timer is
      // armed only in that case.
      ASSERT_TRUE(rig.clock->waitForArmed(15s));
      rig.clock->advance(15s);
    }
    LocalModelLifecycleSnapshot snapshot = start.get();
    EXPECT_EQ(snapshot.state, PhaseState::needsRelaunch);
    EXPECT_EQ(snapshot.failure, c.failure);
    // The slot stays taken exactly when the phase never stopped, since only a stopped phase frees
    // its handle.
    EXPECT_EQ(rig.peer.activeOperation().has_value(), !c.slotFreed);
    EXPECT_FALSE(rig.peer.fence()->isValid());
    EXPECT_FALSE(rig.peer.workBudget());
    // Resolved in both cases so the held call returns; in the stopping case nothing waits on it.
    hung.release->resolve(true);
  }
}

// Each way the worker can fail activation maps to a state, an offered action and a failure record.
// The disk exception is retryable and keeps its byte counts. An operation error keeps its
// disposition but carries no byte counts. An already classified failure passes through with its
// own component, and blocked durableWriteFailed offers recoverStorage. A system error becomes a
// blocked unexpected adapter failure whose diagnostic names its category and code.
TEST(LocalModelLifecyclePhasesTest, AFailedActivationIsPublishedByItsDisposition) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    PhaseState state;
    PhaseAction action;
    LocalModelLifecycleFailure failure;
    bool budgetsKept;
  };
  const Case cases[] = {
      {"no room", std::make_exception_ptr(LocalModelInsufficientDiskException({900, 100})), PhaseState::needsRepair,
       PhaseAction::resume,
       LocalModelLifecycleFailure{PhaseComponent::runtimeActivation, PhaseDisposition::retryable,
                                  PhaseReason::insufficientDisk, 900, 100, std::nullopt},
       true},
      {"blocked for room: no byte counts",
       std::make_exception_ptr(LocalModelOperationException(LocalModelOperationError::blocked(PhaseReason::insufficientDisk))),
       PhaseState::blocked, PhaseAction::retry,
       lifecycleFailureOf(PhaseComponent::runtimeActivation, PhaseDisposition::blocked, PhaseReason::insufficientDisk),
       false},
      {"protocol mismatch",
       std::make_exception_ptr(
           LocalModelOperationException(LocalModelOperationError::needsRelaunch(PhaseReason::protocolMismatch))),
       PhaseState::needsRelaunch, PhaseAction::relaunch,
       lifecycleFailureOf(PhaseComponent::runtimeActivation, PhaseDisposition::needsRelaunch,
                          PhaseReason::protocolMismatch),
       false},
      {"an already classified failure keeps its component",
       std::make_exception_ptr(LocalModelLifecycleFailureException(lifecycleFailureOf(
           PhaseComponent::acquisition, PhaseDisposition::blocked, PhaseReason::durableWriteFailed))),
       PhaseState::blocked, PhaseAction::recoverStorage,
       lifecycleFailureOf(PhaseComponent::acquisition, PhaseDisposition::blocked, PhaseReason::durableWriteFailed),
       false},
      {"a system error",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))), PhaseState::blocked,
       PhaseAction::resume,
       LocalModelLifecycleFailure{PhaseComponent::runtimeActivation, PhaseDisposition::blocked,
                                  PhaseReason::unexpectedAdapterFailure, std::nullopt, std::nullopt,
                                  "system_error/generic." + std::to_string(EIO)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleRig rig;
    // Every activation call rethrows the case's error, so the start's activation phase fails with
    // exactly that exception.
    rig.runtime->calls.setFallback([error = c.error](std::stop_token, const LocalModelRuntimeActivationRequest&)
                                       -> LocalModelRuntimeActivation { std::rethrow_exception(error); });
    LocalModelLifecycleSnapshot snapshot = rig.start(LocalModelLifecycleStartMode::readOnly);
    EXPECT_EQ(snapshot.state, c.state);
    EXPECT_EQ(snapshot.primaryAction->kind, c.action);
    EXPECT_EQ(snapshot.failure, c.failure);
    // A failed activation grants no capabilities at all, whatever its disposition.
    EXPECT_EQ(snapshot.capabilities, LocalModelCapabilities{});
    EXPECT_FALSE(rig.peer.activeOperation());
    // A retryable failure keeps the operation's attempts and pauses its clock.
    EXPECT_EQ(rig.peer.attemptBudget().has_value(), c.budgetsKept);
    EXPECT_EQ(rig.peer.workBudget().has_value(), c.budgetsKept);
    // Only the retryable case keeps its budgets: the attempt budget reads 2, and the work budget
    // has no resume time.
    if (c.budgetsKept) {
      EXPECT_EQ(rig.peer.attemptBudget(), LocalModelAttemptBudget{2});
      EXPECT_FALSE(rig.peer.workBudget()->resumedAt);
    }
  }
}

// The proof-generation advance (5 s deadline) and the proof commit (30 s deadline) either stop at
// their deadline, giving operationTimedOut, or keep running through the further 15 s wait, giving
// operationNotQuiescent. Both report proofPersistence, invalidate the fence and ask for a
// relaunch.
TEST(LocalModelLifecyclePhasesTest, AProofPhaseOutlivingItsDeadlineAsksForARelaunch) {
  struct Case {
    const char* name;
    bool advance;  // else the proof commit
    bool stops;
    PhaseReason reason;
    LocalModelLifecycleClock::Duration deadline;
  };
  const Case cases[] = {
      {"advance stops", true, true, PhaseReason::operationTimedOut, 5s},
      {"advance hangs", true, false, PhaseReason::operationNotQuiescent, 5s},
      {"commit stops", false, true, PhaseReason::operationTimedOut, 30s},
      {"commit hangs", false, false, PhaseReason::operationNotQuiescent, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleRig rig;
    LifecycleHungCall hung;
    if (c.advance) {
      rig.proofs->advances.setFallback(
          c.stops ? &lifecycleWaitForStop<bool, LocalModelProofGenerationAdvanceRequest>
                  : hung.behaviour<bool, LocalModelProofGenerationAdvanceRequest>());
    } else {
      rig.proofs->commits.setFallback(c.stops ? &lifecycleWaitForStop<bool, LocalModelProofCommitRequest>
                                              : hung.behaviour<bool, LocalModelProofCommitRequest>());
    }
    auto start = rig.startInBackground(LocalModelLifecycleStartMode::writable);
    ASSERT_TRUE(rig.clock->waitForArmed(c.deadline));
    rig.clock->advance(c.deadline);
    if (!c.stops) {
      ASSERT_TRUE(rig.clock->waitForArmed(15s));
      rig.clock->advance(15s);
    }
    LocalModelLifecycleSnapshot snapshot = start.get();
    EXPECT_EQ(snapshot.state, PhaseState::needsRelaunch);
    EXPECT_EQ(snapshot.failure,
              lifecycleFailureOf(PhaseComponent::proofPersistence, PhaseDisposition::needsRelaunch, c.reason));
    EXPECT_FALSE(rig.peer.fence()->isValid());
    // A phase that never stopped still holds the slot after the start has returned its snapshot.
    EXPECT_EQ(rig.peer.activeOperation().has_value(), !c.stops);
    // An advance that failed stops the start before anything is inspected.
    EXPECT_EQ(rig.inspector->calls.count(), c.advance ? 0u : 1u);
    hung.release->resolve(true);
  }
}

// A proof store that throws an exception of no known kind blocks the engine with a resume offer.
// The diagnostic carries the exception's type but not its message, and no dictation lease can be
// had while blocked.
TEST(LocalModelLifecyclePhasesTest, AProofStoreThatThrowsSomethingForeignBlocksWithAResumeOffer) {
  LifecycleRig rig;
  rig.proofs->commits.setFallback(
      lifecycleThrows<bool, LocalModelProofCommitRequest>(std::logic_error("the store broke")));
  LocalModelLifecycleSnapshot snapshot = rig.start(LocalModelLifecycleStartMode::writable);
  EXPECT_EQ(snapshot.state, PhaseState::blocked);
  EXPECT_EQ(snapshot.primaryAction->kind, PhaseAction::resume);
  ASSERT_TRUE(snapshot.failure);
  EXPECT_EQ(snapshot.failure->component, PhaseComponent::proofPersistence);
  EXPECT_EQ(snapshot.failure->reason, PhaseReason::unexpectedAdapterFailure);
  EXPECT_EQ(snapshot.failure->diagnostic, "logic_error/std::logic_error.1");
  EXPECT_FALSE(rig.engine->acquireDictationLease());
}

// Every proof field is checked before the store is called. Any mismatch is published as a
// retryable trust-verification failure that asks for repair, and the commit collaborator is never
// reached.
TEST(LocalModelLifecyclePhasesTest, ProofsOfAnotherGenerationCatalogOrBuildAreNeverCommitted) {
  struct Case {
    const char* name;
    std::function<void(LocalModelActivationProof&)> change;
  };
  const Case cases[] = {
      {"older generation", [](LocalModelActivationProof& proof) { proof.generation.epoch -= 1; }},
      {"other lifecycle", [](LocalModelActivationProof& proof) { proof.generation.lifecycleID = Uuid::random(); }},
      {"other catalog", [](LocalModelActivationProof& proof) { proof.catalogFingerprint = "catalog-2"; }},
      {"other worker build", [](LocalModelActivationProof& proof) { proof.runtimeHandshake.workerBuild = "w"; }},
      {"other protocol", [](LocalModelActivationProof& proof) { proof.runtimeHandshake.protocolVersion = 8; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseRig rig;
    // A second generation makes epoch 2 current, and the rig's copy is moved to it so its
    // inspection context stays current; the older-generation case therefore names epoch 1, a real
    // earlier generation.
    rig.peer.beginGeneration();
    rig.generation.epoch = 2;
    LocalModelActivationProof proof = rig.proof();
    c.change(proof);
    LocalModelLifecycleSnapshot snapshot =
        rig.peer.validateAndPersist({}, proof, lifecycleCompleteEvidence(), true, rig.inspection());
    EXPECT_EQ(snapshot.state, PhaseState::needsRepair);
    EXPECT_EQ(snapshot.primaryAction->kind, PhaseAction::repair);
    EXPECT_EQ(snapshot.failure, lifecycleFailureOf(PhaseComponent::runtimeActivation, PhaseDisposition::retryable,
                                                   PhaseReason::trustVerificationFailed));
    EXPECT_EQ(rig.proofs->commits.count(), 0u);
  }
}

// Results that no longer speak for the current epoch, or that arrive after a user action took
// over, are dropped without publishing. A late worker or store answer still gives the slot back,
// and a late activation leaves the fence valid.
TEST(LocalModelLifecyclePhasesTest, ResultsForAnEarlierEpochOrAnEndedActionAreDropped) {
  // An action token of the previous epoch: no worker call at all.
  {
    PhaseRig rig;
    rig.peer.beginGeneration();
    // After the second generation began, this token's epoch 1 is the previous one.
    const auto oldToken = LocalModelLifecycleActionToken::make(PhaseAction::repair, 1);
    const LocalModelLifecycleSnapshot before = rig.engine->snapshot();
    EXPECT_FALSE(rig.peer.activate({}, lifecycleCompleteEvidence(), LocalModelTrustSubject::selected(),
                                   LocalModelActivationContext::action(oldToken)));
    EXPECT_EQ(rig.runtime->calls.count(), 0u);
    EXPECT_EQ(rig.engine->snapshot(), before);
  }
  // A proof for this generation but a context of another epoch: nothing committed.
  {
    PhaseRig rig;
    const LocalModelLifecycleSnapshot before = rig.engine->snapshot();
    rig.peer.validateAndPersist({}, rig.proof(), lifecycleCompleteEvidence(), true,
                                LocalModelActivationContext::inspection(rig.generation.epoch + 1));
    EXPECT_EQ(rig.proofs->commits.count(), 0u);
    EXPECT_EQ(rig.engine->snapshot(), before);
  }
  // The worker answers (well or badly) after a user action began: dropped either way,
  // and the slot is given back.
  for (bool answerFails : {false, true}) {
    SCOPED_TRACE(answerFails ? "failed answer" : "good answer");
    PhaseRig rig;
    // The gate holds the worker inside its call until the user action is installed, so its answer
    // is certain to arrive late.
    auto gate = std::make_shared<OneShot<bool>>();
    rig.runtime->calls.setFallback(
        [gate, answerFails](std::stop_token, const LocalModelRuntimeActivationRequest& request) {
          gate->wait({});
          if (answerFails) throw std::runtime_error("late");
          return LocalModelRuntimeActivation::ready(lifecycleValidationFor(request, true));
        });
    Task<bool> activation(TaskPool::shared(), [&](std::stop_token token) {
      return rig.peer.activate(token, lifecycleCompleteEvidence(), LocalModelTrustSubject::selected(),
                               rig.inspection())
          .has_value();
    });
    ASSERT_TRUE(rig.runtime->calls.waitForCount(1));
    // A repair action of the current epoch takes over while the activation is still in the
    // worker's hands.
    rig.peer.setActiveAction(LocalModelLifecycleActionToken::make(PhaseAction::repair, rig.generation.epoch));
    const LocalModelLifecycleSnapshot before = rig.engine->snapshot();
    gate->resolve(true);
    EXPECT_FALSE(activation.get());
    EXPECT_EQ(rig.engine->snapshot(), before);
    EXPECT_FALSE(rig.peer.activeOperation());
    // Unlike an expired deadline, a stale answer does not invalidate the fence.
    EXPECT_TRUE(rig.peer.fence()->isValid());
  }
  // The proof was written, but the start's context went stale meanwhile: the evidence
  // is not taken over and nothing is published.
  {
    PhaseRig rig;
    auto gate = std::make_shared<OneShot<bool>>();
    rig.proofs->commits.setFallback([gate](std::stop_token, const LocalModelProofCommitRequest&) {
      gate->wait({});
      return true;
    });
    Task<LocalModelLifecycleSnapshot> commit(TaskPool::shared(), [&](std::stop_token token) {
      return rig.peer.validateAndPersist(token, rig.proof(), lifecycleCompleteEvidence(), true, rig.inspection());
    });
    ASSERT_TRUE(rig.proofs->commits.waitForCount(1));
    rig.peer.setActiveAction(LocalModelLifecycleActionToken::make(PhaseAction::repair, rig.generation.epoch));
    gate->resolve(true);
    // The commit hands back the unchanged checking snapshot, not one built from the proof it just
    // wrote.
    EXPECT_EQ(commit.get().state, PhaseState::checking);
    EXPECT_FALSE(rig.peer.currentEvidence());
    EXPECT_FALSE(rig.peer.activeOperation());
  }
}

// An advance that fails after a newer generation began only frees its slot; it publishes nothing,
// so the newer generation's snapshot stands.
TEST(LocalModelLifecyclePhasesTest, AnAdvanceThatFailsAfterANewerGenerationBeganPublishesNothing) {
  PhaseRig rig;
  auto gate = std::make_shared<OneShot<bool>>();
  rig.proofs->advances.setFallback([gate](std::stop_token, const LocalModelProofGenerationAdvanceRequest&) -> bool {
    gate->wait({});
    throw std::runtime_error("late");
  });
  Task<bool> advance(TaskPool::shared(),
                     [&](std::stop_token token) { return rig.peer.advanceProofGeneration(token, rig.generation); });
  ASSERT_TRUE(rig.proofs->advances.waitForCount(1));
  rig.peer.beginGeneration();
  const LocalModelLifecycleSnapshot newer = rig.engine->snapshot();
  gate->resolve(true);
  EXPECT_FALSE(advance.get());
  EXPECT_EQ(rig.engine->snapshot(), newer);
  EXPECT_FALSE(rig.peer.activeOperation());
}

// A failed candidate mutation is always published as an acquisition relaunch failure, whatever the
// error's own disposition, with byte counts and diagnostic dropped. Unlike the other phases, it
// publishes even after a newer generation began. It frees both the slot and the handle.
TEST(LocalModelLifecyclePhasesTest, AFailedCandidateChangeAlwaysEndsInARelaunch) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    LocalModelLifecycleFailure failure;
  };
  const Case cases[] = {
      {"retryable network failure",
       std::make_exception_ptr(
           LocalModelOperationException(LocalModelOperationError::retryable(PhaseReason::networkUnavailable))),
       lifecycleFailureOf(PhaseComponent::acquisition, PhaseDisposition::needsRelaunch, PhaseReason::networkUnavailable)},
      {"no room: byte counts dropped", std::make_exception_ptr(LocalModelInsufficientDiskException({9, 1})),
       lifecycleFailureOf(PhaseComponent::acquisition, PhaseDisposition::needsRelaunch, PhaseReason::insufficientDisk)},
      {"foreign error: diagnostic dropped", std::make_exception_ptr(std::runtime_error("x")),
       lifecycleFailureOf(PhaseComponent::acquisition, PhaseDisposition::needsRelaunch,
                          PhaseReason::unexpectedAdapterFailure)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseRig rig;
    // The fence captured here belongs to the older generation, and the handler receives it after
    // the generation has moved on.
    auto fence = rig.peer.fence();
    auto handle = LocalModelOperationHandle::make(TaskPool::shared(), fence);
    rig.peer.installOperation(LocalModelOperationBoundary::acquisition, handle);
    // Published even though a newer generation began while the candidate call ran.
    rig.peer.beginGeneration();
    rig.peer.handleCandidateMutationFailure(c.error, fence, handle);
    LocalModelLifecycleSnapshot snapshot = rig.engine->snapshot();
    EXPECT_EQ(snapshot.state, PhaseState::needsRelaunch);
    // The snapshot belongs to the newer generation (epoch 2), yet it carries the candidate
    // failure.
    EXPECT_EQ(snapshot.epoch, 2u);
    EXPECT_EQ(snapshot.failure, c.failure);
    EXPECT_FALSE(rig.peer.activeOperation());
    EXPECT_FALSE(handle->isActive());
  }
}

}  // namespace
}  // namespace murmurel
