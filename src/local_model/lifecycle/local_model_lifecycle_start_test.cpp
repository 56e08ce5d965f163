/*
 * Tests for LocalModelLifecycle::start, driven through LifecycleRig. The rig wraps the engine with
 * fakes for the trust inspector, the runtime activator, the proof store and the clock, and a peer
 * that reads and sets the engine's private state. Each test installs fallbacks on the fakes, runs
 * a start (inline, or in the background where a clock deadline must pass or a stop be requested),
 * and then checks the published snapshot. Several tests also use rig.peer to check the generation
 * fence, the active operation slot, the budgets and the current evidence. One table covers every
 * kind of outcome; the other tests cover phase order, foreign errors, deadlines, cancellation, the
 * shared mode field and attempt accounting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/test_support/local_model_lifecycle_test_support.h"
#include "testing/wait_until.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using State = LocalModelLifecycleState;
using Action = LocalModelLifecycleActionKind;
using Component = LocalModelFailureComponent;
using Disposition = LocalModelFailureDisposition;
using Reason = LocalModelFailureReason;
using Mode = LocalModelLifecycleStartMode;

// One row of the outcome table. arrange sets up the fakes, and the remaining fields give the
// snapshot the start must publish.
struct StartCase {
  const char* name;
  Mode mode;
  std::function<void(LifecycleRig&)> arrange;
  State state;
  std::optional<Action> action;
  std::optional<LocalModelLifecycleFailure> failure;
  // Rows that leave it out expect no dictation; only ready and degraded rows set it.
  bool canDictate = false;
};

// The proof is stored at generation 1 under a random lifecycle ID, which is enough for a degraded
// finish to be accepted.
LocalModelTrustEvidence evidenceWithStoredProof(const LocalModelRuntimeHandshake& handshake) {
  LocalModelTrustEvidence evidence = lifecycleCompleteEvidence();
  evidence.activationProof = LocalModelActivationProof{"catalog-1", {Uuid::random(), 1}, handshake};
  return evidence;
}

TEST(LocalModelLifecycleStartTest, EachOutcomeOfAStartPublishesItsRow) {
  const std::vector<StartCase> cases = {
      {"read-only, polish loaded", Mode::readOnly, [](LifecycleRig&) {}, State::ready, std::nullopt, std::nullopt,
       true},
      {"read-only, polish missing, stored proof", Mode::readOnly,
       [](LifecycleRig& rig) {
         // Every inspection returns evidence that already holds a proof, which is the one case
         // that lets a read-only start without polish end degraded.
         rig.inspector->calls.setFallback([proofed = evidenceWithStoredProof(rig.handshake)](
                                              std::stop_token, const LocalModelTrustInspectionRequest&) {
           return proofed;
         });
         rig.runtime->calls.setFallback(FakeLifecycleRuntime::degraded());
       },
       State::degraded, Action::repair,
       lifecycleFailureOf(Component::runtimeActivation, Disposition::retryable, Reason::runtimeLoadFailed), true},
      {"read-only, polish missing, no stored proof", Mode::readOnly,
       [](LifecycleRig& rig) { rig.runtime->calls.setFallback(FakeLifecycleRuntime::degraded()); },
       State::needsRepair, Action::repair,
       lifecycleFailureOf(Component::runtimeActivation, Disposition::retryable, Reason::runtimeLoadFailed)},
      {"worker reports another build", Mode::readOnly,
       [](LifecycleRig& rig) {
         // The worker reports a build that differs from the required handshake, so the proof no
         // longer matches the evidence and the read-only finish refuses it.
         rig.runtime->calls.setFallback([](std::stop_token, const LocalModelRuntimeActivationRequest& request) {
           LocalModelRuntimeValidation validation = lifecycleValidationFor(request, true);
           validation.proof.runtimeHandshake.workerBuild = "worker-6";
           return LocalModelRuntimeActivation::ready(validation);
         });
       },
       State::needsRepair, Action::repair,
       lifecycleFailureOf(Component::runtimeActivation, Disposition::retryable, Reason::trustVerificationFailed)},
      {"nothing installed", Mode::readOnly,
       [](LifecycleRig& rig) {
         rig.inspector->calls.setFallback([](std::stop_token, const LocalModelTrustInspectionRequest&) {
           // Every artifact is reported missing and there is no recovery intent, so the start
           // projects an install.
           return lifecycleEvidenceOf({{LocalModelArtifactKind::speechRecognition, LocalModelArtifactEvidence::missing},
                                       {LocalModelArtifactKind::voiceActivityDetection,
                                        LocalModelArtifactEvidence::missing},
                                       {LocalModelArtifactKind::textPolish, LocalModelArtifactEvidence::missing}});
         });
       },
       State::needsInstall, Action::install, std::nullopt},
      {"one file invalid", Mode::readOnly,
       [](LifecycleRig& rig) {
         rig.inspector->calls.setFallback([](std::stop_token, const LocalModelTrustInspectionRequest&) {
           // A single invalid artifact among missing ones is enough to turn the install into a
           // repair.
           return lifecycleEvidenceOf({{LocalModelArtifactKind::speechRecognition, LocalModelArtifactEvidence::missing},
                                       {LocalModelArtifactKind::voiceActivityDetection,
                                        LocalModelArtifactEvidence::invalid},
                                       {LocalModelArtifactKind::textPolish, LocalModelArtifactEvidence::missing}});
         });
       },
       State::needsRepair, Action::repair, std::nullopt},
      {"interrupted install", Mode::readOnly,
       [](LifecycleRig& rig) {
         rig.inspector->calls.setFallback([](std::stop_token, const LocalModelTrustInspectionRequest&) {
           // The evidence has no artifacts, so only the recovery intent can turn the result into a
           // resume.
           LocalModelTrustEvidence evidence = lifecycleEvidenceOf({});
           evidence.recoveryIntent = LocalModelRecoveryIntent::resume;
           return evidence;
         });
       },
       State::needsRepair, Action::resume, std::nullopt},
      {"inspection failed, retryable", Mode::readOnly,
       [](LifecycleRig& rig) {
         rig.inspector->calls.setFallback(
             lifecycleThrows<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>(LocalModelOperationException(
                 LocalModelOperationError::retryable(Reason::networkUnavailable))));
       },
       State::blocked, Action::retry,
       lifecycleFailureOf(Component::trustInspection, Disposition::retryable, Reason::networkUnavailable)},
      {"inspection failed, needs relaunch", Mode::readOnly,
       [](LifecycleRig& rig) {
         rig.inspector->calls.setFallback(
             lifecycleThrows<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>(LocalModelOperationException(
                 LocalModelOperationError::needsRelaunch(Reason::protocolMismatch))));
       },
       State::needsRelaunch, Action::relaunch,
       lifecycleFailureOf(Component::trustInspection, Disposition::needsRelaunch, Reason::protocolMismatch)},
      {"inspection failed, blocked", Mode::readOnly,
       [](LifecycleRig& rig) {
         rig.inspector->calls.setFallback(
             lifecycleThrows<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>(LocalModelOperationException(
                 LocalModelOperationError::blocked(Reason::permissionDenied))));
       },
       State::blocked, Action::recoverStorage,
       lifecycleFailureOf(Component::trustInspection, Disposition::blocked, Reason::permissionDenied)},
      {"writable, polish loaded", Mode::writable, [](LifecycleRig&) {}, State::ready, std::nullopt, std::nullopt,
       true},
      {"writable, polish missing", Mode::writable,
       [](LifecycleRig& rig) { rig.runtime->calls.setFallback(FakeLifecycleRuntime::degraded()); }, State::degraded,
       Action::repair,
       lifecycleFailureOf(Component::runtimeActivation, Disposition::retryable, Reason::runtimeLoadFailed), true},
      {"writable, store refuses the advance", Mode::writable,
       [](LifecycleRig& rig) {
         rig.proofs->advances.setFallback([](std::stop_token, const LocalModelProofGenerationAdvanceRequest&) {
           return false;
         });
       },
       State::blocked, Action::recoverStorage,
       lifecycleFailureOf(Component::proofPersistence, Disposition::blocked, Reason::durableWriteFailed)},
      {"writable, store refuses the proof", Mode::writable,
       [](LifecycleRig& rig) {
         rig.proofs->commits.setFallback([](std::stop_token, const LocalModelProofCommitRequest&) { return false; });
       },
       State::blocked, Action::recoverStorage,
       lifecycleFailureOf(Component::proofPersistence, Disposition::blocked, Reason::durableWriteFailed)},
      {"writable, no room for the generation", Mode::writable,
       [](LifecycleRig& rig) {
         // The 500 and 20 thrown here must come back unchanged as the last numeric fields of the
         // failure, and a lack of disk is expected as a retryable resume rather than a blocked
         // state.
         rig.proofs->advances.setFallback(
             lifecycleThrows<bool, LocalModelProofGenerationAdvanceRequest>(LocalModelInsufficientDiskException({500, 20})));
       },
       State::needsRepair, Action::resume,
       LocalModelLifecycleFailure{Component::proofPersistence, Disposition::retryable, Reason::insufficientDisk, 500,
                                  20, std::nullopt}},
  };

  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleRig rig;
    c.arrange(rig);
    // Every row runs on a fresh rig, so each start is the first and its epoch is always 1.
    LocalModelLifecycleSnapshot snapshot = rig.start(c.mode);
    EXPECT_EQ(snapshot, rig.engine->snapshot());
    EXPECT_EQ(snapshot.state, c.state);
    EXPECT_EQ(snapshot.epoch, 1u);
    EXPECT_EQ(snapshot.failure, c.failure);
    EXPECT_EQ(snapshot.capabilities.canDictate, c.canDictate);
    // Capabilities follow the state alone, whatever the path that led to it.
    EXPECT_EQ(snapshot.capabilities, LocalModelCapabilities::forState(c.state));
    ASSERT_EQ(snapshot.primaryAction.has_value(), c.action.has_value());
    if (c.action) {
      EXPECT_EQ(snapshot.primaryAction->kind, *c.action);
      EXPECT_EQ(snapshot.primaryAction->epoch, 1u);
    }
    // A read-only start writes nothing durable.
    if (c.mode == Mode::readOnly) {
      EXPECT_EQ(rig.proofs->advances.count(), 0u);
      EXPECT_EQ(rig.proofs->commits.count(), 0u);
    }
    // Dictation is admitted exactly when the snapshot says so, on a proof of this generation.
    EXPECT_EQ(rig.engine->acquireDictationLease() != nullptr, c.canDictate);
  }
}

TEST(LocalModelLifecycleStartTest, WritableStartAdvancesThenActivatesThenCommitsTheProof) {
  LifecycleRig rig;
  LocalModelLifecycleSnapshot snapshot = rig.start(Mode::writable);
  ASSERT_EQ(snapshot.state, State::ready);

  // The first start's generation is the engine's lifecycle ID with epoch 1, and every phase
  // request must carry it.
  const LocalModelLifecycleGeneration generation{rig.engine->lifecycleID(), 1};
  ASSERT_EQ(rig.proofs->advances.count(), 1u);
  EXPECT_EQ(rig.proofs->advances.requests()[0].generation, generation);
  ASSERT_EQ(rig.runtime->calls.count(), 1u);
  LocalModelRuntimeActivationRequest activation = rig.runtime->calls.requests()[0];
  EXPECT_EQ(activation.subject, LocalModelTrustSubject::selected());
  EXPECT_EQ(activation.requiredHandshake, rig.handshake);
  EXPECT_EQ(activation.generation, generation);

  ASSERT_EQ(rig.proofs->commits.count(), 1u);
  LocalModelProofCommitRequest commit = rig.proofs->commits.requests()[0];
  const LocalModelActivationProof proof{"catalog-1", generation, rig.handshake};
  EXPECT_EQ(commit.record.proof, proof);
  EXPECT_EQ(commit.record.evidence.activationProof, proof);
  EXPECT_EQ(commit.generation, generation);
  // The commit is fenced by the same fence the peer holds, so the store can refuse it once that
  // fence has been invalidated.
  EXPECT_EQ(commit.generationFence, rig.peer.fence());
  // The phases ran one after another on one fence, each on a handle of its own, and
  // none is left in the slot.
  EXPECT_NE(commit.operation, activation.operation);
  EXPECT_EQ(activation.generationFence, rig.peer.fence());
  EXPECT_FALSE(rig.peer.activeOperation());

  // The proof is what admission rests on; the operation ended with its budgets.
  EXPECT_EQ(rig.peer.currentEvidence()->activationProof, proof);
  // A ready writable start ends the operation, so both budgets are gone.
  EXPECT_FALSE(rig.peer.workBudget());
  EXPECT_FALSE(rig.peer.attemptBudget());
}

TEST(LocalModelLifecycleStartTest, AForeignErrorOfTheInspectorBlocksWithItsTypeInTheDiagnostic) {
  struct Opaque {};
  // Covers a standard exception and a thrown type unrelated to std::exception, since both must be
  // classified alike.
  for (bool standard : {true, false}) {
    SCOPED_TRACE(standard ? "std::runtime_error" : "a thrown struct");
    LifecycleRig rig;
    if (standard) {
      rig.inspector->calls.setFallback(lifecycleThrows<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>(
          std::runtime_error("disk on fire")));
    } else {
      rig.inspector->calls.setFallback(
          lifecycleThrows<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>(Opaque{}));
    }
    LocalModelLifecycleSnapshot snapshot = rig.start(Mode::readOnly);
    EXPECT_EQ(snapshot.state, State::blocked);
    ASSERT_TRUE(snapshot.primaryAction);
    EXPECT_EQ(snapshot.primaryAction->kind, Action::resume);
    ASSERT_TRUE(snapshot.failure);
    EXPECT_EQ(snapshot.failure->reason, Reason::unexpectedAdapterFailure);
    EXPECT_EQ(snapshot.failure->component, Component::trustInspection);
    ASSERT_TRUE(snapshot.failure->diagnostic);
    // rfind with a start position of 0 tests for a prefix: the diagnostic must begin with the
    // thrown type's name followed by a slash.
    EXPECT_EQ(snapshot.failure->diagnostic->rfind(standard ? "runtime_error/" : "Opaque/", 0), 0u)
        << *snapshot.failure->diagnostic;
    // The slot was given back: the next start runs normally.
    rig.inspector->calls.setFallback(
        [](std::stop_token, const LocalModelTrustInspectionRequest&) { return lifecycleCompleteEvidence(); });
    // A blocked outcome from a foreign error still frees the slot, so a second start on the same
    // rig can reach ready.
    EXPECT_EQ(rig.start(Mode::readOnly).state, State::ready);
  }
}

TEST(LocalModelLifecycleStartTest, ATimedOutInspectionAsksForARelaunchAndLastsForTheEngine) {
  struct Case {
    bool inspectorStops;
    Reason reason;
  };
  // A stopping inspector ends at the 90s deadline with operationTimedOut. A hung one also uses up
  // the 15s quiescence wait and ends with operationNotQuiescent.
  for (const Case& c : {Case{true, Reason::operationTimedOut}, Case{false, Reason::operationNotQuiescent}}) {
    SCOPED_TRACE(c.inspectorStops ? "inspector stops" : "inspector hangs");
    LifecycleRig rig;
    LifecycleHungCall hung;
    rig.inspector->calls.setFallback(
        c.inspectorStops ? &lifecycleWaitForStop<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>
                         : hung.behaviour<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>());
    auto start = rig.startInBackground(Mode::readOnly);
    // Waits until the start has armed its deadline before advancing the fake clock, so the advance
    // cannot be lost.
    ASSERT_TRUE(rig.clock->waitForArmed(90s));
    rig.clock->advance(90s);
    if (!c.inspectorStops) {
      ASSERT_TRUE(rig.clock->waitForArmed(15s));
      rig.clock->advance(15s);
    }
    LocalModelLifecycleSnapshot snapshot = start.get();
    EXPECT_EQ(snapshot.state, State::needsRelaunch);
    EXPECT_EQ(snapshot.primaryAction->kind, Action::relaunch);
    EXPECT_EQ(snapshot.failure, lifecycleFailureOf(Component::trustInspection, Disposition::needsRelaunch, c.reason));
    EXPECT_FALSE(rig.peer.fence()->isValid());
    // The slot is freed only when the inspector stopped.
    EXPECT_EQ(rig.peer.activeOperation().has_value(), !c.inspectorStops);

    // needsRelaunch lasts: a later start changes nothing and begins no generation.
    EXPECT_EQ(rig.start(Mode::writable), snapshot);
    EXPECT_EQ(rig.peer.epoch(), 1u);
    // Releases the hung call so that its thread can finish before the rig is destroyed.
    hung.release->resolve(true);
  }
}

TEST(LocalModelLifecycleStartTest, CancellingTheCallerInAnyPhaseEndsInACancellationFailure) {
  struct Case {
    const char* name;
    std::function<void(LifecycleRig&)> arrange;
    std::function<bool(LifecycleRig&)> reached;
    Component component;
  };
  // One row for each phase a writable start passes through, in order. A stop in any of them ends
  // in needsRelaunch blamed on that phase's component.
  const Case cases[] = {
      {"generation advance",
       [](LifecycleRig& rig) {
         rig.proofs->advances.setFallback(&lifecycleWaitForStop<bool, LocalModelProofGenerationAdvanceRequest>);
       },
       [](LifecycleRig& rig) { return rig.proofs->advances.waitForCount(1); }, Component::proofPersistence},
      {"inspection",
       [](LifecycleRig& rig) {
         rig.inspector->calls.setFallback(
             &lifecycleWaitForStop<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>);
       },
       [](LifecycleRig& rig) { return rig.inspector->calls.waitForCount(1); }, Component::trustInspection},
      {"activation",
       [](LifecycleRig& rig) {
         rig.runtime->calls.setFallback(
             &lifecycleWaitForStop<LocalModelRuntimeActivation, LocalModelRuntimeActivationRequest>);
       },
       [](LifecycleRig& rig) { return rig.runtime->calls.waitForCount(1); }, Component::runtimeActivation},
      {"proof commit",
       [](LifecycleRig& rig) {
         rig.proofs->commits.setFallback(&lifecycleWaitForStop<bool, LocalModelProofCommitRequest>);
       },
       [](LifecycleRig& rig) { return rig.proofs->commits.waitForCount(1); }, Component::proofPersistence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleRig rig;
    c.arrange(rig);
    auto start = rig.startInBackground(Mode::writable);
    // The stop is requested only once the fake has been reached, so the cancellation lands inside
    // that phase.
    ASSERT_TRUE(c.reached(rig));
    start.requestStop();
    LocalModelLifecycleSnapshot snapshot = start.get();
    EXPECT_EQ(snapshot.state, State::needsRelaunch);
    EXPECT_EQ(snapshot.primaryAction->kind, Action::relaunch);
    EXPECT_EQ(snapshot.failure, lifecycleFailureOf(c.component, Disposition::needsRelaunch, Reason::operationCancelled));
    EXPECT_FALSE(rig.peer.fence()->isValid());
    EXPECT_FALSE(rig.peer.workBudget());
    // After a cancellation no dictation lease can be acquired, because the fence has been
    // invalidated.
    EXPECT_FALSE(rig.engine->acquireDictationLease());
  }
}

TEST(LocalModelLifecycleStartTest, AReadOnlyFinishRefusesAnActionContext) {
  LifecycleRig rig;
  // Drives the finish directly with a proof that would otherwise match, so only the action context
  // can cause the refusal.
  const LocalModelLifecycleGeneration generation = rig.peer.beginGeneration();
  const auto token = LocalModelLifecycleActionToken::make(Action::repair, generation.epoch);
  rig.peer.setActiveAction(token);
  LocalModelLifecycleSnapshot snapshot =
      rig.peer.finishReadOnlyActivation({"catalog-1", generation, rig.handshake}, lifecycleCompleteEvidence(),
                                        LocalModelActivationContext::action(token));
  EXPECT_EQ(snapshot.state, State::needsRepair);
  EXPECT_EQ(snapshot.primaryAction->kind, Action::repair);
  EXPECT_EQ(snapshot.failure,
            lifecycleFailureOf(Component::runtimeActivation, Disposition::retryable, Reason::trustVerificationFailed));
  EXPECT_FALSE(rig.peer.activeAction());
  // The refused proof is never recorded as current evidence.
  EXPECT_FALSE(rig.peer.currentEvidence());
}

// An activator that stops when cancelled but leaves the handle to the engine, as the
// production adapter does. Its phase is over when it returns, and the engine must see
// that even though it stopped waiting for it at the deadline.
TEST(LocalModelLifecycleStartTest, AnActivationThatStopsAfterItsDeadlineFreesTheSlot) {
  LifecycleRig rig;
  rig.runtime->calls.setFallback(&lifecycleWaitForStop<LocalModelRuntimeActivation, LocalModelRuntimeActivationRequest>);
  auto start = rig.startInBackground(Mode::readOnly);
  // 180s is the activation deadline. The activator returns as soon as the stop is seen, so no
  // quiescence wait is armed afterwards.
  ASSERT_TRUE(rig.clock->waitForArmed(180s));
  rig.clock->advance(180s);
  LocalModelLifecycleSnapshot snapshot = start.get();
  EXPECT_EQ(snapshot.failure,
            lifecycleFailureOf(Component::runtimeActivation, Disposition::needsRelaunch, Reason::operationTimedOut));
  // Without the quiescence deadline ever passing.
  EXPECT_FALSE(rig.peer.activeOperation());
}

TEST(LocalModelLifecycleStartTest, AnActivationThatNeverStopsKeepsTheSlotAndBlamesTheWorker) {
  LifecycleRig rig;
  LifecycleHungCall hung;
  rig.runtime->calls.setFallback(hung.behaviour<LocalModelRuntimeActivation, LocalModelRuntimeActivationRequest>());
  auto start = rig.startInBackground(Mode::readOnly);
  ASSERT_TRUE(rig.clock->waitForArmed(180s));
  rig.clock->advance(180s);
  // A call that never returns also uses up the 15s quiescence wait, which is why this failure
  // names the worker and the slot is still held.
  ASSERT_TRUE(rig.clock->waitForArmed(15s));
  rig.clock->advance(15s);
  LocalModelLifecycleSnapshot snapshot = start.get();
  EXPECT_EQ(snapshot.failure,
            lifecycleFailureOf(Component::runtimeActivation, Disposition::needsRelaunch, Reason::workerNotQuiescent));
  EXPECT_TRUE(rig.peer.activeOperation());
  // Asked to stop at the deadline: the call sees it once it runs, which on a loaded
  // machine may be after the start has given up on it.
  EXPECT_TRUE(testing::waitUntil([&] { return hung.sawStop->isResolved(); }));
  hung.release->resolve(true);
}

TEST(LocalModelLifecycleStartTest, AReadOnlyStartFinishesReadOnlyWhateverTheSharedModeBecame) {
  LifecycleRig rig;
  auto gate = std::make_shared<OneShot<bool>>();
  rig.runtime->calls.setFallback([gate](std::stop_token, const LocalModelRuntimeActivationRequest& request) {
    // Holds the activation open so the shared mode field can be changed while the start is still
    // in progress.
    gate->wait({});
    return LocalModelRuntimeActivation::ready(lifecycleValidationFor(request, true));
  });
  auto start = rig.startInBackground(Mode::readOnly);
  ASSERT_TRUE(rig.runtime->calls.waitForCount(1));
  // What a refused user action does meanwhile.
  rig.peer.setStartMode(Mode::writable);
  gate->resolve(true);
  EXPECT_EQ(start.get().state, State::ready);
  EXPECT_EQ(rig.proofs->commits.count(), 0u);
  EXPECT_EQ(rig.proofs->advances.count(), 0u);
}

TEST(LocalModelLifecycleStartTest, StartsThatSettleDegradedNeverRunOutOfAttempts) {
  LifecycleRig rig;
  rig.inspector->calls.setFallback(
      [proofed = evidenceWithStoredProof(rig.handshake)](std::stop_token, const LocalModelTrustInspectionRequest&) {
        return proofed;
      });
  rig.runtime->calls.setFallback(FakeLifecycleRuntime::degraded());
  // Each of the five starts begins a new generation, so the epoch equals the start's count, and
  // each one gives back the attempt it took.
  for (int start = 1; start <= 5; ++start) {
    SCOPED_TRACE(start);
    LocalModelLifecycleSnapshot snapshot = rig.start(Mode::readOnly);
    EXPECT_EQ(snapshot.state, State::degraded);
    EXPECT_EQ(snapshot.epoch, static_cast<std::uint64_t>(start));
    // Every attempt was given back and the work clock stopped.
    EXPECT_EQ(rig.peer.attemptBudget(), LocalModelAttemptBudget{3});
    ASSERT_TRUE(rig.peer.workBudget());
    EXPECT_FALSE(rig.peer.workBudget()->resumedAt);
  }
}

TEST(LocalModelLifecycleStartTest, ThreeRetryableFailuresUseUpTheAttemptsAndTheFourthIsRefused) {
  LifecycleRig rig;
  rig.inspector->calls.setFallback(lifecycleThrows<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>(
      LocalModelOperationException(LocalModelOperationError::retryable(Reason::networkUnavailable))));
  // Each retryable failure keeps the operation and uses up one attempt: 3 becomes 2, then 1, then
  // 0.
  for (std::ptrdiff_t left : {2, 1, 0}) {
    EXPECT_EQ(rig.start(Mode::readOnly).state, State::blocked);
    EXPECT_EQ(rig.peer.attemptBudget(), LocalModelAttemptBudget{left});
  }
  LocalModelLifecycleSnapshot refused = rig.start(Mode::readOnly);
  EXPECT_EQ(refused.state, State::needsRelaunch);
  EXPECT_EQ(refused.primaryAction->kind, Action::relaunch);
  EXPECT_EQ(refused.failure,
            lifecycleFailureOf(Component::operation, Disposition::needsRelaunch, Reason::retryBudgetExceeded));
  // The refused fourth start begins no generation, so the epoch stays at 3 and the inspector is
  // still called only three times.
  EXPECT_EQ(refused.epoch, 3u);
  EXPECT_EQ(rig.inspector->calls.count(), 3u);
  // The refusal ends the operation, and both budgets are dropped.
  EXPECT_FALSE(rig.peer.workBudget());
  EXPECT_FALSE(rig.peer.attemptBudget());
}

TEST(LocalModelLifecycleStartTest, AReadyStartEndsTheOperationSoTheNextBeginsAfresh) {
  LifecycleRig rig;
  // Only the first inspection throws. The next one falls back to complete evidence, and that start
  // reaches ready.
  rig.inspector->calls.then(lifecycleThrows<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>(
      LocalModelOperationException(LocalModelOperationError::retryable(Reason::networkUnavailable))));
  EXPECT_EQ(rig.start(Mode::readOnly).state, State::blocked);
  EXPECT_EQ(rig.start(Mode::readOnly).state, State::ready);
  EXPECT_FALSE(rig.peer.attemptBudget());
  EXPECT_FALSE(rig.peer.workBudget());
}

TEST(LocalModelLifecycleStartTest, EveryProjectionOffersAFreshToken) {
  // The rig starts with evidence that lists no artifacts, so every start projects an install.
  LifecycleRig rig(lifecycleEvidenceOf({}));
  LocalModelLifecycleSnapshot first = rig.start(Mode::readOnly);
  LocalModelLifecycleSnapshot second = rig.start(Mode::readOnly);
  ASSERT_EQ(first.state, State::needsInstall);
  ASSERT_EQ(second.state, State::needsInstall);
  // The two starts offer different nonces, and the second token carries epoch 2, so a token taken
  // from an earlier projection differs from the current one.
  EXPECT_NE(first.primaryAction->nonce, second.primaryAction->nonce);
  EXPECT_EQ(second.primaryAction->epoch, 2u);
  // A projection ends the operation: the user's action starts with fresh budgets.
  EXPECT_FALSE(rig.peer.attemptBudget());
}

}  // namespace
}  // namespace murmurel
