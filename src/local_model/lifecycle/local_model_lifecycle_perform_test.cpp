/*
 * Tests how the lifecycle engine performs an offered action token: it stages a candidate, inspects
 * and activates it in the worker, commits it, then inspects and activates the selected set and
 * records an activation proof. PerformRig wraps LifecycleRig with fallbacks that act like a model
 * store. A staged candidate inspects as complete at its own location, any other subject inspects
 * as the shared `selected` evidence, and a commit replaces `selected`. Each test reads the
 * published snapshots, the requests the fakes recorded and the peer's leftover state (budgets,
 * active action, candidate and operation). A last test checks how runtime health reports relabel a
 * ready snapshot.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/task_pool.h"
#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/test_support/local_model_lifecycle_test_support.h"
#include "local_model/repository/local_model_artifact_candidates.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using Kind = LocalModelArtifactKind;
using State = LocalModelLifecycleState;
using Action = LocalModelLifecycleActionKind;
using Component = LocalModelFailureComponent;
using Disposition = LocalModelFailureDisposition;
using Reason = LocalModelFailureReason;

// Complete evidence of the three files verified at `location`.
LocalModelTrustEvidence completeAt(const LocalModelArtifactSetLocation& location,
                                   const std::string& fingerprint = "catalog-1") {
  // Both the top-level location and the verified set's location are overwritten so they agree; the
  // `->` assumes the helper's evidence carries a verified set.
  LocalModelTrustEvidence evidence = lifecycleCompleteEvidence(fingerprint);
  evidence.artifactSetLocation = location;
  evidence.verifiedArtifactSet->location = location;
  return evidence;
}

// Every one of the three kinds is missing. This is the rig's starting evidence and the initial
// `selected`, and the failure table compares against it to tell whether a commit changed the
// selection.
LocalModelTrustEvidence nothingInstalled() {
  return lifecycleEvidenceOf({{Kind::speechRecognition, LocalModelArtifactEvidence::missing},
                              {Kind::voiceActivityDetection, LocalModelArtifactEvidence::missing},
                              {Kind::textPolish, LocalModelArtifactEvidence::missing}});
}

// The failure helpers use this to decide whether a fake throws for this subject or answers as
// usual.
bool isCandidate(const LocalModelTrustSubject& subject) {
  return subject.kind() == LocalModelTrustSubject::Kind::candidate;
}

// An engine over fakes that behave like a model store: a staged candidate inspects as
// complete at its own location, and a commit makes the candidate's set the selected one.
struct PerformRig {
  // Installs the store-like fallbacks; individual tests replace them, or queue one-off behaviour
  // with `then`, to inject faults.
  PerformRig() {
    // Candidate subjects get `candidateEvidence` at their own location; any other subject reads
    // `selected` under the mutex, since `perform` may run on a task pool thread while the test
    // calls `select`.
    rig.inspector->calls.setFallback([this](std::stop_token, const LocalModelTrustInspectionRequest& request) {
      if (const auto& candidate = request.subject.preparedCandidate()) {
        return candidateEvidence(*candidate);
      }
      std::lock_guard lock(mutex);
      return selected;
    });
    // Because later selected-set inspections read `selected`, this swap is what makes the
    // post-commit inspection see the candidate's location; returning true reports the commit as
    // done.
    rig.candidates->commitCalls.setFallback([this](std::stop_token, const LocalModelCandidateCommitRequest& request) {
      select(committedEvidence(request.runtimeValidation.candidate()));
      return true;
    });
  }

  // Swappable so failure cases can give the candidate wrong evidence (another fingerprint, an
  // invalid artifact, another location); by default it is complete evidence at the candidate's
  // managed location with its own fingerprint.
  std::function<LocalModelTrustEvidence(const LocalModelPreparedCandidate&)> candidateEvidence =
      [](const LocalModelPreparedCandidate& candidate) {
        return completeAt(candidate.managedLocation, candidate.catalogFingerprint);
      };
  // What the selected set becomes after a commit; replaced when a case needs the selected set to
  // differ from the committed candidate.
  std::function<LocalModelTrustEvidence(const LocalModelPreparedCandidate&)> committedEvidence =
      [](const LocalModelPreparedCandidate& candidate) {
        return completeAt(candidate.managedLocation, candidate.catalogFingerprint);
      };

  void select(LocalModelTrustEvidence evidence) {
    std::lock_guard lock(mutex);
    selected = std::move(evidence);
  }
  // Returns a copy taken under the lock, so callers never hold a reference into `selected` while
  // the engine may replace it.
  LocalModelTrustEvidence selectedNow() {
    std::lock_guard lock(mutex);
    return selected;
  }

  // A writable start that finds nothing installed: the install is offered.
  LocalModelLifecycleActionToken offerInstall() {
    const LocalModelLifecycleSnapshot offered = rig.start(LocalModelLifecycleStartMode::writable);
    EXPECT_EQ(offered.state, State::needsInstall);
    EXPECT_TRUE(offered.primaryAction);
    // If nothing was offered, an install token at epoch 0 is returned so the test goes on and
    // fails on the expectations above instead of dereferencing an empty optional.
    return offered.primaryAction.value_or(LocalModelLifecycleActionToken::make(Action::install, 0));
  }

  LocalModelLifecycleSnapshot perform(const LocalModelLifecycleActionToken& token) {
    // A default-constructed `std::stop_token` has no stop state, so this perform can never be
    // asked to stop.
    return rig.engine->perform({}, token);
  }

  // The subjects of every runtime activation request, in the order the fake recorded them.
  std::vector<LocalModelTrustSubject> activatedSubjects() const {
    std::vector<LocalModelTrustSubject> subjects;
    for (const auto& request : rig.runtime->calls.requests()) subjects.push_back(request.subject);
    return subjects;
  }

  // Guards only `selected`, which the fallbacks read and the test and commit fallback write.
  std::mutex mutex;
  LocalModelTrustEvidence selected = nothingInstalled();
  // The rig starts from the same nothing-installed evidence as `selected`.
  LifecycleRig rig{nothingInstalled()};
};

TEST(LocalModelLifecyclePerformTest, AnInstallStagesValidatesCommitsAndActivatesTheSelectedSet) {
  PerformRig world;
  const auto token = world.offerInstall();
  const auto generation = world.rig.peer.currentGeneration();

  LocalModelLifecycleSnapshot duringPrepare;
  bool admittedDuringPrepare = true;
  // The prepare is stubbed once. It records the snapshot and tries for a dictation lease while
  // staging is under way, then returns the requested candidate unchanged, so the manager stages
  // exactly what was asked.
  world.rig.candidates->prepareCalls.then(
      [&](std::stop_token, const LocalModelCandidatePreparationRequest& request) {
        duringPrepare = world.rig.engine->snapshot();
        admittedDuringPrepare = world.rig.engine->acquireDictationLease() != nullptr;
        return request.candidate;
      });
  const LocalModelLifecycleSnapshot result = world.perform(token);

  // Epoch stays 1: the action runs within the generation of the start that offered it, unlike the
  // retry test where a new start gives epoch 2.
  EXPECT_EQ(result, (LocalModelLifecycleSnapshot{State::ready, LocalModelCapabilities::forState(State::ready),
                                                 std::nullopt, 1, std::nullopt}));
  // Even an install publishes repairing with no capabilities while the files change.
  EXPECT_EQ(duringPrepare, (LocalModelLifecycleSnapshot{State::repairing, {}, std::nullopt, 1, std::nullopt}));
  EXPECT_FALSE(admittedDuringPrepare) << "no dictation starts while the models change";

  // The candidate: this generation, the evidence the action started from, a new place.
  const auto prepares = world.rig.candidates->prepareCalls.requests();
  ASSERT_EQ(prepares.size(), 1u);
  const LocalModelPreparedCandidate& candidate = prepares[0].candidate;
  EXPECT_EQ(candidate.generation, generation);
  EXPECT_EQ(prepares[0].generation, generation);
  EXPECT_EQ(prepares[0].action, token);
  EXPECT_EQ(prepares[0].currentEvidence, nothingInstalled());
  EXPECT_EQ(candidate.catalogFingerprint, "catalog-1");
  EXPECT_EQ(candidate.managedLocation.kind(), LocalModelArtifactSetLocation::Kind::managed);

  // Inspected and activated as a candidate first, then as the selected set.
  const auto inspections = world.rig.inspector->calls.requests();
  // Three inspections: index 0 is offerInstall's writable start, then the candidate, then the
  // selected set after the commit.
  ASSERT_EQ(inspections.size(), 3u);
  EXPECT_EQ(inspections[1].subject, LocalModelTrustSubject::candidate(candidate));
  EXPECT_EQ(inspections[2].subject, LocalModelTrustSubject::selected());
  // Exactly two activations, so the start that found nothing installed activated nothing.
  EXPECT_EQ(world.activatedSubjects(), (std::vector<LocalModelTrustSubject>{
                                           LocalModelTrustSubject::candidate(candidate),
                                           LocalModelTrustSubject::selected()}));
  const auto commits = world.rig.candidates->commitCalls.requests();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].runtimeValidation.candidate(), candidate);
  EXPECT_EQ(commits[0].action, token);
  const auto proofs = world.rig.proofs->commits.requests();
  ASSERT_EQ(proofs.size(), 1u);
  // The proof records evidence at the candidate's location and the generation the action ran in.
  EXPECT_EQ(proofs[0].record.evidence.verifiedArtifactSet->location, candidate.managedLocation);
  EXPECT_EQ(proofs[0].record.proof.generation, generation);

  // After success the peer holds no candidate, action, operation or budget; nothing was abandoned,
  // and dictation is admitted again.
  EXPECT_FALSE(world.rig.peer.activeCandidate());
  EXPECT_FALSE(world.rig.peer.activeAction());
  EXPECT_FALSE(world.rig.peer.activeOperation());
  EXPECT_FALSE(world.rig.peer.workBudget());
  EXPECT_FALSE(world.rig.peer.attemptBudget());
  EXPECT_TRUE(world.rig.candidates->abandons().empty());
  EXPECT_NE(world.rig.engine->acquireDictationLease(), nullptr);

  // The token was used: the same one again changes nothing.
  EXPECT_EQ(world.perform(token), result);
  EXPECT_EQ(world.rig.candidates->prepareCalls.count(), 1u);
}

TEST(LocalModelLifecyclePerformTest, TokensThatAreNotTheOfferedActionAreRefusedWithoutATrace) {
  struct Case {
    const char* name;
    // Turns the offered install token into the token performed, after changing the
    // engine as the case needs.
    std::function<LocalModelLifecycleActionToken(PerformRig&, LocalModelLifecycleActionToken)> arrange;
  };
  const std::vector<Case> cases = {
      {"another epoch",
       [](PerformRig&, LocalModelLifecycleActionToken token) {
         // The token's epoch no longer matches the snapshot epoch of 1.
         ++token.epoch;
         return token;
       }},
      {"another nonce",
       [](PerformRig&, LocalModelLifecycleActionToken token) {
         token.nonce = Uuid::random();
         return token;
       }},
      {"another kind",
       [](PerformRig&, LocalModelLifecycleActionToken token) {
         token.kind = Action::repair;
         return token;
       }},
      {"nothing offered",
       [](PerformRig& world, LocalModelLifecycleActionToken token) {
         // The snapshot is replaced with one offering no primary action at all.
         world.rig.peer.setSnapshot({State::needsInstall, {}, std::nullopt, 1, std::nullopt});
         return token;
       }},
      {"a relaunch offered",
       [](PerformRig& world, LocalModelLifecycleActionToken) {
         // Here the token does match the offer, but the offered action is a relaunch, and perform
         // refuses it too.
         const auto relaunch = LocalModelLifecycleActionToken::make(Action::relaunch, 1);
         world.rig.peer.setSnapshot({State::needsRelaunch, {}, relaunch, 1, std::nullopt});
         return relaunch;
       }},
      {"no evidence recorded",
       [](PerformRig& world, LocalModelLifecycleActionToken token) {
         // The offer stands but no current evidence is recorded for the action to start from.
         world.rig.peer.setCurrentEvidence(std::nullopt);
         return token;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PerformRig world;
    const auto token = c.arrange(world, world.offerInstall());
    // Set to readOnly after the offer so the check at the end can show perform asked for a
    // writable engine itself.
    world.rig.peer.setStartMode(LocalModelLifecycleStartMode::readOnly);
    const auto before = world.rig.engine->snapshot();
    // Captured so the refusal can be shown not to spend an attempt.
    const auto attempts = world.rig.peer.attemptBudget();

    EXPECT_EQ(world.perform(token), before);
    EXPECT_EQ(world.rig.engine->snapshot(), before);
    EXPECT_EQ(world.rig.peer.attemptBudget(), attempts) << "no attempt was counted";
    EXPECT_FALSE(world.rig.peer.activeAction());
    EXPECT_EQ(world.rig.candidates->prepareCalls.count(), 0u);
    EXPECT_EQ(world.rig.peer.startMode(), LocalModelLifecycleStartMode::writable)
        << "even a refused action asks for a writable engine";
  }
}

TEST(LocalModelLifecyclePerformTest, ARetryRunsAWritableStartEvenWithoutEvidence) {
  PerformRig world;
  // The first inspection throws a retryable network error, so the readOnly start ends blocked,
  // offers a retry and records no evidence.
  world.rig.inspector->calls.then(lifecycleThrows<LocalModelTrustEvidence, LocalModelTrustInspectionRequest>(
      LocalModelOperationException(LocalModelOperationError::retryable(Reason::networkUnavailable))));
  const auto offered = world.rig.start(LocalModelLifecycleStartMode::readOnly);
  ASSERT_EQ(offered.state, State::blocked);
  ASSERT_EQ(offered.primaryAction->kind, Action::retry);
  ASSERT_FALSE(world.rig.peer.currentEvidence());
  // A complete installed set is now present for the start the retry runs.
  world.select(completeAt(lifecycleTestLocation()));

  // The retry does not stage anything; it runs a new writable start (one proof advance, epoch 2)
  // which finds the set and makes it ready.
  const auto result = world.perform(*offered.primaryAction);
  EXPECT_EQ(result.state, State::ready);
  EXPECT_EQ(result.epoch, 2u) << "a new generation";
  EXPECT_EQ(world.rig.proofs->advances.count(), 1u) << "the start was writable";
  EXPECT_EQ(world.rig.proofs->commits.count(), 1u);
  EXPECT_EQ(world.rig.candidates->prepareCalls.count(), 0u);
}

TEST(LocalModelLifecyclePerformTest, EveryModelActionRunsTheTransactionWithItsOwnStagingPlace) {
  std::set<Uuid> generationIDs;
  std::set<Uuid> nonces;
  // Each model action kind gets a fresh rig. After the offer the snapshot is replaced with
  // needsRepair offering a token of this kind at epoch 1, so every kind runs the full transaction.
  for (const Action kind : {Action::install, Action::repair, Action::resume, Action::recoverStorage}) {
    SCOPED_TRACE(toString(kind));
    PerformRig world;
    world.offerInstall();
    const auto token = LocalModelLifecycleActionToken::make(kind, 1);
    world.rig.peer.setSnapshot({State::needsRepair, {}, token, 1, std::nullopt});

    EXPECT_EQ(world.perform(token).state, State::ready);
    const auto prepares = world.rig.candidates->prepareCalls.requests();
    ASSERT_EQ(prepares.size(), 1u);
    generationIDs.insert(*prepares[0].candidate.managedLocation.generationID());
    nonces.insert(prepares[0].candidate.nonce);
  }
  // Four distinct generation IDs and nonces across four fresh rigs show each candidate gets a new
  // staging place and nonce, not a value every rig would repeat.
  EXPECT_EQ(generationIDs.size(), 4u);
  EXPECT_EQ(nonces.size(), 4u);
}

TEST(LocalModelLifecyclePerformTest, UsedUpAttemptsRefuseTheActionBeforeAnyModelFileIsTouched) {
  PerformRig world;
  const auto token = world.offerInstall();
  // No attempts left, so the action fails to needsRelaunch with retryBudgetExceeded and nothing is
  // prepared.
  world.rig.peer.setAttemptBudget(LocalModelAttemptBudget{0});

  const auto result = world.perform(token);
  EXPECT_EQ(result.state, State::needsRelaunch);
  EXPECT_EQ(result.failure,
            lifecycleFailureOf(Component::operation, Disposition::needsRelaunch, Reason::retryBudgetExceeded));
  EXPECT_EQ(world.rig.candidates->prepareCalls.count(), 0u);
}

// Each way the transaction can fail, with what it publishes, whether the staged
// candidate is removed and whether the selected set changed.
TEST(LocalModelLifecyclePerformTest, EachFailureOfTheTransactionPublishesItsRow) {
  using Inspector = FakeLifecycleTrustInspector::Calls;
  const auto retryableError = [](Reason reason) {
    return LocalModelOperationException(LocalModelOperationError::retryable(reason));
  };
  // Fails the inspection of one kind of subject; the other kind is inspected as before.
  const auto inspectionFails = [retryableError](PerformRig& world, bool ofCandidate) {
    Inspector::Behaviour previous = [&world](std::stop_token, const LocalModelTrustInspectionRequest& request) {
      if (const auto& candidate = request.subject.preparedCandidate()) return world.candidateEvidence(*candidate);
      return world.selectedNow();
    };
    world.rig.inspector->calls.setFallback(
        [=](std::stop_token token, const LocalModelTrustInspectionRequest& request) -> LocalModelTrustEvidence {
          if (isCandidate(request.subject) == ofCandidate) throw retryableError(Reason::networkUnavailable);
          return previous(token, request);
        });
  };
  // Same split for runtime activation; the subject that is not failed gets a ready activation with
  // a validation from `lifecycleValidationFor`.
  const auto activationFails = [retryableError](PerformRig& world, bool ofCandidate) {
    world.rig.runtime->calls.setFallback(
        [=](std::stop_token, const LocalModelRuntimeActivationRequest& request) -> LocalModelRuntimeActivation {
          if (isCandidate(request.subject) == ofCandidate) throw retryableError(Reason::runtimeLoadFailed);
          return LocalModelRuntimeActivation::ready(lifecycleValidationFor(request, true));
        });
  };

  // `abandoned` is whether exactly one abandon was recorded; `committed` is whether the selected
  // set changed through a commit.
  struct Case {
    const char* name;
    std::function<void(PerformRig&)> arrange;
    State state;
    Action action;
    std::optional<LocalModelLifecycleFailure> failure;
    bool abandoned;
    bool committed;
  };
  const std::vector<Case> cases = {
      {"another phase still runs when the prepare starts",
       [](PerformRig& world) {
         // An operation is already installed at the trustInspection boundary, so acquisition
         // refuses with operationNotQuiescent before anything is staged, and there is nothing to
         // abandon.
         world.rig.peer.installOperation(LocalModelOperationBoundary::trustInspection,
                                         LocalModelOperationHandle::make(TaskPool::shared(), world.rig.peer.fence()));
       },
       State::needsRelaunch, Action::relaunch,
       lifecycleFailureOf(Component::acquisition, Disposition::needsRelaunch, Reason::operationNotQuiescent), false,
       false},
      {"the manager stages another candidate than the one requested",
       [](PerformRig& world) {
         // The manager returns the requested candidate with a fresh nonce. This is judged a trust
         // failure that blocks and offers recoverStorage, and the abandon targets the requested
         // candidate, not the one returned.
         world.rig.candidates->prepareCalls.setFallback(
             [](std::stop_token, const LocalModelCandidatePreparationRequest& request) {
               LocalModelPreparedCandidate other = request.candidate;
               other.nonce = Uuid::random();
               return other;
             });
       },
       State::blocked, Action::recoverStorage,
       lifecycleFailureOf(Component::acquisition, Disposition::blocked, Reason::trustVerificationFailed), true, false},
      {"the candidate's inspection fails", [&](PerformRig& world) { inspectionFails(world, true); },
       State::needsRepair, Action::repair,
       lifecycleFailureOf(Component::trustInspection, Disposition::retryable, Reason::networkUnavailable), true, false},
      {"the catalog changed during the action",
       [](PerformRig& world) {
         // The fingerprint differs from the candidate's catalog-1, which the engine classifies as
         // catalogChanged and answers with a relaunch.
         world.candidateEvidence = [](const LocalModelPreparedCandidate& candidate) {
           return completeAt(candidate.managedLocation, "catalog-2");
         };
       },
       State::needsRelaunch, Action::relaunch,
       lifecycleFailureOf(Component::trustInspection, Disposition::needsRelaunch, Reason::catalogChanged), true,
       false},
      {"the candidate is incomplete",
       [](PerformRig& world) {
         world.candidateEvidence = [](const LocalModelPreparedCandidate& candidate) {
           auto evidence = completeAt(candidate.managedLocation);
           // One artifact is invalid, so verification fails and the failure is retryable with a
           // repair offered.
           evidence.artifacts[Kind::textPolish] = LocalModelArtifactEvidence::invalid;
           return evidence;
         };
       },
       State::needsRepair, Action::repair,
       lifecycleFailureOf(Component::trustInspection, Disposition::retryable, Reason::trustVerificationFailed), true,
       false},
      {"the candidate's files were verified somewhere else",
       [](PerformRig& world) {
         // Complete evidence, but at the fixed test location instead of the candidate's managed
         // location.
         world.candidateEvidence = [](const LocalModelPreparedCandidate&) { return completeAt(lifecycleTestLocation()); };
       },
       State::needsRepair, Action::repair,
       lifecycleFailureOf(Component::trustInspection, Disposition::retryable, Reason::trustVerificationFailed), true,
       false},
      {"the worker cannot load the candidate", [&](PerformRig& world) { activationFails(world, true); },
       State::needsRepair, Action::resume,
       lifecycleFailureOf(Component::runtimeActivation, Disposition::retryable, Reason::runtimeLoadFailed), true,
       false},
      {"another phase still runs when the commit starts",
       [](PerformRig& world) {
         // While the candidate activates, a new operation is installed on the request's fence, so
         // the commit step finds another phase running. It refuses before committing and abandons
         // nothing.
         world.rig.runtime->calls.setFallback(
             [&world](std::stop_token, const LocalModelRuntimeActivationRequest& request) {
               world.rig.peer.installOperation(LocalModelOperationBoundary::trustInspection,
                                               LocalModelOperationHandle::make(TaskPool::shared(), request.generationFence));
               return LocalModelRuntimeActivation::ready(lifecycleValidationFor(request, true));
             });
       },
       State::needsRelaunch, Action::relaunch,
       lifecycleFailureOf(Component::acquisition, Disposition::needsRelaunch, Reason::operationNotQuiescent), false,
       false},
      {"the commit fails",
       [](PerformRig& world) {
         // A commit that throws a plain exception maps to unexpectedAdapterFailure with a
         // relaunch; the candidate is not abandoned and the selection stays unchanged.
         world.rig.candidates->commitCalls.setFallback(
             lifecycleThrows<bool, LocalModelCandidateCommitRequest>(std::runtime_error("disk gone")));
       },
       State::needsRelaunch, Action::relaunch,
       lifecycleFailureOf(Component::acquisition, Disposition::needsRelaunch, Reason::unexpectedAdapterFailure), false,
       false},
      {"the commit happened but left superseded files",
       [](PerformRig& world) {
         // The commit selects the candidate and then throws the leftovers exception. The action
         // still ends ready with no failure and counts as committed.
         world.rig.candidates->commitCalls.setFallback(
             [&world](std::stop_token, const LocalModelCandidateCommitRequest& request) -> bool {
               world.select(world.committedEvidence(request.runtimeValidation.candidate()));
               throw LocalModelCommittedWithLeftoversException(
                   std::make_exception_ptr(std::runtime_error("blob busy")));
             });
       },
       State::ready, Action::install, std::nullopt, false, true},
      {"the selected set cannot be inspected after the commit",
       [&](PerformRig& world) { inspectionFails(world, false); }, State::needsRelaunch, Action::relaunch,
       // Retryable as classified, yet only a relaunch may judge the committed set.
       lifecycleFailureOf(Component::trustInspection, Disposition::needsRelaunch, Reason::networkUnavailable), false,
       true},
      {"the selected set is not the committed candidate",
       [](PerformRig& world) {
         // Bumping one inode in the verified set makes the selected set differ from what was
         // committed, which fails verification after the commit.
         world.committedEvidence = [](const LocalModelPreparedCandidate& candidate) {
           auto evidence = completeAt(candidate.managedLocation);
           evidence.verifiedArtifactSet->artifacts[Kind::speechRecognition].inode += 1;
           return evidence;
         };
       },
       State::needsRelaunch, Action::relaunch,
       lifecycleFailureOf(Component::trustInspection, Disposition::needsRelaunch, Reason::trustVerificationFailed),
       false, true},
      // The activation of the selected set publishes its own outcome, as at a start.
      {"the worker cannot load the selected set", [&](PerformRig& world) { activationFails(world, false); },
       State::needsRepair, Action::resume,
       lifecycleFailureOf(Component::runtimeActivation, Disposition::retryable, Reason::runtimeLoadFailed), false,
       true},
      {"the activation proof is not recorded",
       [](PerformRig& world) {
         // The proof store reports a failed write, which blocks with durableWriteFailed even
         // though the selected set already changed.
         world.rig.proofs->commits.setFallback(
             [](std::stop_token, const LocalModelProofCommitRequest&) { return false; });
       },
       State::blocked, Action::recoverStorage,
       lifecycleFailureOf(Component::proofPersistence, Disposition::blocked, Reason::durableWriteFailed), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PerformRig world;
    // The offer happens before `arrange`, so the injected faults affect only the perform.
    const auto token = world.offerInstall();
    c.arrange(world);
    const auto result = world.perform(token);

    EXPECT_EQ(result.state, c.state);
    // No case starts a new generation; all of them end in epoch 1.
    EXPECT_EQ(result.epoch, 1u);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(world.rig.engine->snapshot(), result);
    if (c.failure) {
      ASSERT_TRUE(result.primaryAction);
      EXPECT_EQ(result.primaryAction->kind, c.action);
      EXPECT_EQ(result.capabilities, LocalModelCapabilities{});
      EXPECT_FALSE(world.rig.peer.activeAction());
      // A relaunch or a block ends the operation; a retryable failure rests it.
      if (c.failure->disposition == Disposition::retryable) {
        ASSERT_TRUE(world.rig.peer.workBudget());
        EXPECT_FALSE(world.rig.peer.workBudget()->resumedAt);
        EXPECT_TRUE(world.rig.peer.attemptBudget());
      } else {
        EXPECT_FALSE(world.rig.peer.workBudget());
        EXPECT_FALSE(world.rig.peer.attemptBudget());
      }
    } else {
      EXPECT_FALSE(result.primaryAction);
    }
    const auto prepared = world.rig.candidates->prepareCalls.requests();
    const auto abandons = world.rig.candidates->abandons();
    EXPECT_EQ(abandons.size(), c.abandoned ? 1u : 0u);
    // Guarded so a failed expectation above cannot lead to indexing empty vectors.
    if (c.abandoned && !abandons.empty() && !prepared.empty()) {
      EXPECT_EQ(abandons[0].request.candidate, prepared[0].candidate) << "the requested candidate goes";
      EXPECT_FALSE(world.rig.peer.activeCandidate());
    }
    // Before the commit the selected set stays as it was; after it, never rolled back.
    EXPECT_EQ(world.selectedNow() != nothingInstalled(), c.committed || c.state == State::ready);
    if (c.committed) {
      EXPECT_FALSE(world.rig.peer.activeCandidate()) << "a committed candidate is never abandoned";
    }
  }
}

TEST(LocalModelLifecyclePerformTest, ACommitThatLeftSupersededFilesIsLoggedAndKept) {
  PerformRig world;
  const auto token = world.offerInstall();
  // Same leftovers commit as in the failure table, here to check the warning it logs.
  world.rig.candidates->commitCalls.setFallback(
      [&world](std::stop_token, const LocalModelCandidateCommitRequest& request) -> bool {
        world.select(world.committedEvidence(request.runtimeValidation.candidate()));
        throw LocalModelCommittedWithLeftoversException(std::make_exception_ptr(std::runtime_error("blob busy")));
      });
  ASSERT_EQ(world.perform(token).state, State::ready);

  const auto candidate = world.rig.candidates->prepareCalls.requests().at(0).candidate;
  const auto entries = world.rig.log.entries("local_model_commit_left_superseded_files");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("lvl"), "warn");
  EXPECT_EQ(entries[0].at("err"), "blob busy");
  // The expected ID is the generation ID string lowercased, the form the log entry must carry.
  std::string id = candidate.managedLocation.generationID()->toString();
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(entries[0].at("generation_id"), id);
}

TEST(LocalModelLifecyclePerformTest, ADrainThatOutlastsItsDeadlineFailsBeforeAnyModelFileIsTouched) {
  PerformRig world;
  world.select(completeAt(lifecycleTestLocation()));
  ASSERT_EQ(world.rig.start(LocalModelLifecycleStartMode::writable).state, State::ready);
  // The held lease keeps the drain from finishing.
  auto lease = world.rig.engine->acquireDictationLease();
  ASSERT_NE(lease, nullptr);
  // Reporting speech as unavailable moves the ready engine to needsRepair and offers the repair
  // performed below.
  const auto repair = world.rig.engine->reportRuntimeHealth(LocalModelObservedRuntimeHealth::speechUnavailable);
  ASSERT_EQ(repair.primaryAction->kind, Action::repair);

  auto engine = world.rig.engine;
  // Perform runs on the task pool with the task's stop token, so the test can move the fake clock
  // while it waits.
  Task<LocalModelLifecycleSnapshot> performing(
      TaskPool::shared(),
      [engine, token = *repair.primaryAction](std::stop_token stop) { return engine->perform(stop, token); });
  // Once the engine has armed its timer, advancing the fake clock 15 seconds makes the drain
  // outlast its deadline.
  ASSERT_TRUE(world.rig.clock->waitForArmed(15s));
  world.rig.clock->advance(15s);
  const auto result = performing.get();

  // The drain timeout fails the runtime activation side with workerNotQuiescent and a relaunch,
  // before any prepare.
  EXPECT_EQ(result.state, State::needsRelaunch);
  EXPECT_EQ(result.failure,
            lifecycleFailureOf(Component::runtimeActivation, Disposition::needsRelaunch, Reason::workerNotQuiescent));
  EXPECT_EQ(world.rig.candidates->prepareCalls.count(), 0u);
}

TEST(LocalModelLifecyclePerformTest, AStartDuringTheDrainSupersedesTheActionBeforeAnyModelFileIsTouched) {
  PerformRig world;
  world.select(completeAt(lifecycleTestLocation()));
  ASSERT_EQ(world.rig.start(LocalModelLifecycleStartMode::writable).state, State::ready);
  auto lease = world.rig.engine->acquireDictationLease();
  const auto repair = world.rig.engine->reportRuntimeHealth(LocalModelObservedRuntimeHealth::speechUnavailable);

  LocalModelLifecycleSnapshot result;
  {
    auto engine = world.rig.engine;
    Task<LocalModelLifecycleSnapshot> performing(
        TaskPool::shared(),
        [engine, token = *repair.primaryAction](std::stop_token stop) { return engine->perform(stop, token); });
    ASSERT_TRUE(world.rig.clock->waitForArmed(15s));
    // A launch check runs while the action waits for the dictation, and settles.
    ASSERT_EQ(world.rig.start(LocalModelLifecycleStartMode::readOnly).state, State::ready);
    // Releasing the lease lets the drain end; the action then finds it is no longer current.
    lease->release();
    result = performing.get();
  }
  // The action returns the repairing snapshot it published at epoch 1, while the engine's snapshot
  // stays the newer ready one at epoch 2.
  EXPECT_EQ(result, (LocalModelLifecycleSnapshot{State::repairing, {}, std::nullopt, 1, std::nullopt}))
      << "the superseded action returns what it published";
  EXPECT_EQ(world.rig.candidates->prepareCalls.count(), 0u) << "nothing is staged for an action that is over";
  EXPECT_FALSE(world.rig.peer.activeCandidate());
  EXPECT_EQ(world.rig.engine->snapshot().state, State::ready);
  EXPECT_EQ(world.rig.engine->snapshot().epoch, 2u);
}

TEST(LocalModelLifecyclePerformTest, HealthReportsRelabelOnlyAnActivationThatStillStands) {
  struct Case {
    const char* name;
    std::function<void(PerformRig&)> arrange;
    LocalModelObservedRuntimeHealth health;
    // Absent: the snapshot stays as it was.
    std::optional<State> state;
  };
  using Health = LocalModelObservedRuntimeHealth;
  // Builds an arrange step that reports one health value first, to put the engine in degraded or
  // needsRepair before the checked report.
  const auto report = [](Health health) {
    return [health](PerformRig& world) { world.rig.engine->reportRuntimeHealth(health); };
  };
  const auto nothing = [](PerformRig&) {};
  const std::vector<Case> cases = {
      {"ready, healthy", nothing, Health::healthy, State::ready},
      {"ready, polish gone", nothing, Health::polishUnavailable, State::degraded},
      {"ready, speech gone", nothing, Health::speechUnavailable, State::needsRepair},
      {"degraded, polish back", report(Health::polishUnavailable), Health::healthy, State::ready},
      {"degraded, speech gone", report(Health::polishUnavailable), Health::speechUnavailable, State::needsRepair},
      {"needsRepair is never left", report(Health::speechUnavailable), Health::healthy, std::nullopt},
      {"checking after a new generation",
       [](PerformRig& world) { world.rig.peer.beginGeneration(); }, Health::healthy, std::nullopt},
      {"repairing",
       [](PerformRig& world) {
         world.rig.peer.setSnapshot({State::repairing, {}, std::nullopt, 1, std::nullopt});
       },
       Health::healthy, std::nullopt},
      {"a proof of another build",
       [](PerformRig& world) {
         // A proof from another worker build means the activation the report refers to is not the
         // recorded one, so nothing changes.
         auto evidence = *world.rig.peer.currentEvidence();
         evidence.activationProof->runtimeHandshake.workerBuild = "worker-8";
         world.rig.peer.setCurrentEvidence(evidence);
       },
       Health::polishUnavailable, std::nullopt},
      {"no proof recorded",
       [](PerformRig& world) {
         auto evidence = *world.rig.peer.currentEvidence();
         // With no proof recorded there is no activation for the report to relabel.
         evidence.activationProof.reset();
         world.rig.peer.setCurrentEvidence(evidence);
       },
       Health::speechUnavailable, std::nullopt},
  };
  const LocalModelLifecycleFailure loadFailed =
      lifecycleFailureOf(Component::runtimeActivation, Disposition::retryable, Reason::runtimeLoadFailed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PerformRig world;
    // Each case starts from a readOnly start over a complete set that reaches ready.
    world.select(completeAt(lifecycleTestLocation()));
    ASSERT_EQ(world.rig.start(LocalModelLifecycleStartMode::readOnly).state, State::ready);
    c.arrange(world);
    const auto before = world.rig.engine->snapshot();
    // Health reports must never touch the budgets or the epoch.
    const auto budgets = std::pair{world.rig.peer.workBudget(), world.rig.peer.attemptBudget()};

    const auto result = world.rig.engine->reportRuntimeHealth(c.health);
    EXPECT_EQ(world.rig.engine->snapshot(), result);
    EXPECT_EQ(result.epoch, before.epoch);
    EXPECT_EQ(std::pair(world.rig.peer.workBudget(), world.rig.peer.attemptBudget()), budgets);
    if (!c.state) {
      EXPECT_EQ(result, before);
      continue;
    }
    EXPECT_EQ(result.state, *c.state);
    EXPECT_EQ(result.capabilities, LocalModelCapabilities::forState(*c.state));
    // Ready carries no action or failure; degraded and needsRepair both offer repair at the
    // current epoch with the runtimeLoadFailed failure.
    if (*c.state == State::ready) {
      EXPECT_FALSE(result.primaryAction);
      EXPECT_FALSE(result.failure);
    } else {
      ASSERT_TRUE(result.primaryAction);
      EXPECT_EQ(result.primaryAction->kind, Action::repair);
      EXPECT_EQ(result.primaryAction->epoch, result.epoch);
      EXPECT_EQ(result.failure, loadFailed);
    }
  }
}

}  // namespace
}  // namespace murmurel
