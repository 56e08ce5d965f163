#pragma once

// The lifecycle engine: the one owner of the local models' state inside the
// application. It decides from the trust evidence of the model files and from the
// worker's activation what dictation and the user may do next, and publishes that as a
// snapshot. Every public operation returns a snapshot and none throws: a failure of a
// collaborator becomes a failure record inside the snapshot.
//
// Concurrency: the engine is an actor made of one mutex. Its synchronous steps run under
// the mutex; every wait (a phase of a collaborator raced against its deadline, a
// quiescence wait, the drain of admitted dictations) runs with the mutex released, and
// whatever the engine reads after a wait it reads again: other calls may have begun a
// generation, taken the operation slot or ended the action meanwhile. Generations,
// fences, the registered operation, the candidate and the action token are what those
// re-checks compare.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string_view>
#include <type_traits>

#include "base/uuid.h"
#include "diagnostics/logger.h"
#include "local_model/vocabulary/local_model_concurrent_queue.h"
#include "local_model/vocabulary/local_model_dictation_lease.h"
#include "local_model/vocabulary/local_model_lifecycle_budget.h"
#include "local_model/vocabulary/local_model_lifecycle_clock.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"
#include "local_model/vocabulary/local_model_lifecycle_requests.h"
#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"
#include "local_model/vocabulary/local_model_operation_handle.h"
#include "local_model/vocabulary/local_model_trust_evidence.h"

namespace murmurel {

// What a start may write. readOnly: nothing durable (no advance of the stored
// generation, a successful activation is finished in memory). writable: the stored
// generation is advanced first and the activation proof is committed afterwards.
enum class LocalModelLifecycleStartMode : std::uint8_t {
  readOnly = 0,
  writable = 1,
};

std::string_view toString(LocalModelLifecycleStartMode mode);

// The right, taken when a generation is superseded, to remove that generation's
// prepared candidate later. The cleanup runs under a fence of its own, so it never
// makes the superseded generation's fence (or any newer one) valid again. Fences
// compare by identity.
class LocalModelCandidateCleanupAuthority {
 public:
  // Absent unless `generation` is present and is the candidate's generation, and
  // `generationFence` is present and belongs to that generation.
  static std::optional<LocalModelCandidateCleanupAuthority> make(
      const LocalModelPreparedCandidate& candidate, const std::optional<LocalModelLifecycleGeneration>& generation,
      const std::shared_ptr<LocalModelGenerationFence>& generationFence,
      const std::optional<LocalModelActiveWorkBudget>& budget);

  const LocalModelPreparedCandidate& candidate() const { return candidate_; }
  const LocalModelLifecycleGeneration& supersededGeneration() const { return supersededGeneration_; }
  const std::shared_ptr<LocalModelGenerationFence>& supersededFence() const { return supersededFence_; }
  const std::shared_ptr<LocalModelGenerationFence>& cleanupFence() const { return cleanupFence_; }
  const std::optional<LocalModelActiveWorkBudget>& budget() const { return budget_; }

  bool operator==(const LocalModelCandidateCleanupAuthority&) const = default;

 private:
  LocalModelCandidateCleanupAuthority(LocalModelPreparedCandidate candidate, LocalModelLifecycleGeneration generation,
                                      std::shared_ptr<LocalModelGenerationFence> supersededFence,
                                      std::optional<LocalModelActiveWorkBudget> budget);

  LocalModelPreparedCandidate candidate_;
  LocalModelLifecycleGeneration supersededGeneration_;
  std::shared_ptr<LocalModelGenerationFence> supersededFence_;
  std::shared_ptr<LocalModelGenerationFence> cleanupFence_;
  std::optional<LocalModelActiveWorkBudget> budget_;
};

class LocalModelLifecycleTestPeer;
class TaskPool;

// What an engine is made of, by name:
//   LocalModelLifecycle::make({.trustInspector = ..., ..., .pool = pool, .logger = logger});
// The collaborators are shared, not borrowed: a phase that lost its deadline race is
// abandoned, not awaited, and may still be using its collaborator after the engine
// (and whoever built it) has gone. The clock is shared with the deadline races for
// the same reason. Phases and their deadlines run on `pool`, which must outlive every
// phase (an abandoned one included). The logger is used by the engine's own steps
// only, never inside a phase, and must outlive the engine.
struct LocalModelLifecycleParts {
  std::shared_ptr<LocalModelTrustInspecting> trustInspector;
  std::shared_ptr<LocalModelRuntimeActivating> runtime;
  std::shared_ptr<LocalModelCandidateManaging> candidateManager;
  std::shared_ptr<LocalModelActivationProofPersisting> activationProofStore;
  // The build identity the worker must confirm, and that proofs and permits carry.
  LocalModelRuntimeHandshake runtimeHandshake;
  std::shared_ptr<const LocalModelLifecycleClock> clock;
  LocalModelLifecycleDeadlines deadlines = LocalModelLifecycleDeadlines::production();
  LocalModelLifecycleRetryPolicy retryPolicy = LocalModelLifecycleRetryPolicy::production();
  TaskPool& pool;
  Logger& logger;
};

class LocalModelLifecycle : public std::enable_shared_from_this<LocalModelLifecycle> {
 public:
  using Duration = LocalModelLifecycleClock::Duration;

  static std::shared_ptr<LocalModelLifecycle> make(LocalModelLifecycleParts parts);

  LocalModelLifecycle(const LocalModelLifecycle&) = delete;
  LocalModelLifecycle& operator=(const LocalModelLifecycle&) = delete;
  // Releases what it holds and nothing more: it neither invalidates the current fence,
  // nor cancels a running phase, nor releases admitted dictations (their leases then
  // release nothing).
  ~LocalModelLifecycle();

  // Begins a generation, inspects the selected model set and either activates it in
  // the worker or projects the action the user has to take. Once the engine stopped in
  // needsRelaunch, returns that snapshot unchanged for good. A stop of `token` cancels
  // the running phase and is published as a cancellation failure.
  LocalModelLifecycleSnapshot start(std::stop_token token, LocalModelLifecycleStartMode mode);

  // The user's action, by the token of the published snapshot's primary action: a
  // token that is not the one offered now (another epoch, another nonce, a relaunch, or
  // any token but a retry while nothing was inspected) is refused and the published
  // snapshot returned unchanged. A retry runs a writable start. Any other action counts
  // an attempt, publishes repairing, waits for admitted dictations to end and then
  // stages, validates and commits a new model set; the outcome is published and
  // returned.
  LocalModelLifecycleSnapshot perform(std::stop_token token, const LocalModelLifecycleActionToken& action);

  // What the dictation side observed of the worker after an activation: re-labels a
  // ready or degraded activation that still stands (ready, degraded with a repair
  // offer, or needsRepair) and returns the published snapshot. Anything else, including
  // a snapshot already in needsRepair, is returned unchanged.
  LocalModelLifecycleSnapshot reportRuntimeHealth(LocalModelObservedRuntimeHealth health);

  // A copy of the published snapshot.
  LocalModelLifecycleSnapshot snapshot() const;

  // Admits one dictation while the published state allows it and the activation it
  // rests on still stands (proof of this generation, catalog and build); null
  // otherwise. Never changes the snapshot.
  std::shared_ptr<LocalModelDictationLease> acquireDictationLease();

  const Uuid& lifecycleID() const { return lifecycleID_; }

 private:
  friend class LocalModelLifecycleTestPeer;

  using Lock = std::unique_lock<std::mutex>;
  using HandlePtr = std::shared_ptr<LocalModelOperationHandle>;
  using FencePtr = std::shared_ptr<LocalModelGenerationFence>;

  struct Private {};

 public:
  LocalModelLifecycle(Private, LocalModelLifecycleParts parts);

 private:
  // Methods taking `const Lock&` run entirely under the engine's mutex; methods taking
  // `Lock&` release it around their waits and hold it again when they return or throw.

  // --- State, currency and publication.
  LocalModelLifecycleGeneration beginGeneration(const Lock&);
  bool isCurrent(const Lock&, const LocalModelLifecycleActionToken& token) const;
  bool isCurrent(const Lock&, const LocalModelActivationContext& context) const;
  bool isCurrentGeneration(const Lock&, const LocalModelLifecycleGeneration& generation) const;
  // The outcome while `generation` is still current, the fallback once a newer one began.
  LocalModelLifecycleSnapshot settledResult(const Lock&, const LocalModelLifecycleGeneration& generation,
                                            const LocalModelLifecycleSnapshot& fallback,
                                            const LocalModelLifecycleSnapshot& outcome) const;
  // Ends the operation in needsRelaunch with a relaunch offer; no generation check.
  void stopInNeedsRelaunch(const Lock&, LocalModelFailureComponent component, LocalModelFailureReason reason);
  // Frees the operation slot only when it still holds this very handle.
  void finishActiveOperation(const Lock&, const HandlePtr& handle);
  LocalModelLifecycleActionToken makeToken(const Lock&, LocalModelLifecycleActionKind kind) const;
  // A snapshot of the engine's epoch with all capabilities false.
  void publishWithoutCapabilities(const Lock&, LocalModelLifecycleState state, LocalModelLifecycleActionKind action,
                                  std::optional<LocalModelLifecycleFailure> failure);
  // Whether the stored evidence carries a proof of this generation, catalog and build.
  bool currentActivationStands(const Lock&) const;

  // --- Dictation admission and drain.
  void releaseDictationLease(const Uuid& id);
  // True when no admitted dictation remains; false after needsRelaunch was published.
  bool drainAdmittedDictation(std::stop_token token, Lock& lock);

  // --- Failure classification and publication.
  static LocalModelLifecycleFailure lifecycleFailure(const std::exception_ptr& error,
                                                     LocalModelFailureComponent component);
  // retryable: work budget paused, needsRepair with resume; needsRelaunch: both budgets
  // cleared, relaunch; blocked: both budgets cleared, the blocked table's action. The
  // retryable state and action can be overridden by a phase that shows them otherwise.
  void publishFailure(const Lock&, const LocalModelLifecycleFailure& failure,
                      LocalModelLifecycleState retryableState = LocalModelLifecycleState::needsRepair,
                      LocalModelLifecycleActionKind retryableAction = LocalModelLifecycleActionKind::resume);
  struct PhaseFailureValues;
  LocalModelLifecycleSnapshot handlePhaseFailure(std::stop_token token, Lock& lock, const std::exception_ptr& error,
                                                 const LocalModelActivationContext& context, const HandlePtr& operation,
                                                 const PhaseFailureValues& values);
  LocalModelLifecycleSnapshot handleActivationFailure(std::stop_token token, Lock& lock,
                                                      const std::exception_ptr& error,
                                                      const LocalModelActivationContext& context,
                                                      const HandlePtr& operation);
  void handleCandidateMutationFailure(std::stop_token token, Lock& lock, const std::exception_ptr& error,
                                      const FencePtr& generationFence, const HandlePtr& operation);

  // --- Budgets and quiescence waits.
  bool resumeOrBeginOperationAttempt(const Lock&);
  void resumeOrBeginActiveWorkBudget(const Lock&);
  void pauseActiveWorkBudget(const Lock&);
  // Runs `operation` (a callable of a stop token) as the phase of `handle`, bounded by
  // `phaseDuration` and the work left. The callable gets a token that stops when the
  // race is lost or the handle is cancelled, and the handle is marked quiescent when the
  // phase really ends, also when nobody waits for it any more.
  template <typename Operation>
  auto withActiveWorkDeadline(std::stop_token token, Lock& lock, Duration phaseDuration, const HandlePtr& handle,
                              Operation operation) -> std::invoke_result_t<Operation&, std::stop_token>;
  LocalModelLifecycleFailure operationDeadlineFailure(std::stop_token token, Lock& lock, const HandlePtr& operation,
                                                      LocalModelOperationBoundary boundary);
  // Cancels the handle and waits at most the quiescence deadline for it to go quiet.
  bool cancelAndAwaitQuiescence(std::stop_token token, Lock& lock, const HandlePtr& operation);

  // --- Runtime activation and trust inspection.
  // Throws the failure to classify: an operation error, a classified failure, or what
  // the inspector threw.
  LocalModelTrustEvidence inspectTrustEvidence(std::stop_token token, Lock& lock,
                                               const LocalModelTrustSubject& subject);
  std::optional<LocalModelRuntimeValidation> activateVerifiedEvidenceRuntime(
      std::stop_token token, Lock& lock, const LocalModelTrustEvidence& evidence,
      const LocalModelTrustSubject& subject, const LocalModelActivationContext& context);
  LocalModelLifecycleSnapshot validateAndPersist(std::stop_token token, Lock& lock,
                                                 const LocalModelActivationProof& proof,
                                                 const LocalModelTrustEvidence& evidence, bool polishAvailable,
                                                 const LocalModelActivationContext& context);
  std::optional<LocalModelRuntimeValidation> validateRuntimeActivation(
      const Lock&, const LocalModelRuntimeActivation& activation, const LocalModelRuntimeActivationRequest& request,
      const LocalModelActivationContext& context);
  // Whether a proof names this generation, the evidence's catalog and this build.
  bool proofMatches(const Lock&, const LocalModelActivationProof& proof,
                    const LocalModelTrustEvidence& evidence) const;
  void publishProofMismatch(const Lock&);

  // --- Proof generation advance and activation-proof commit.
  bool advanceProofGeneration(std::stop_token token, Lock& lock, const LocalModelLifecycleGeneration& generation);
  void handleGenerationAdvanceFailure(std::stop_token token, Lock& lock, const std::exception_ptr& error,
                                      const LocalModelProofGenerationAdvanceRequest& request);
  bool commitActivationProof(std::stop_token token, Lock& lock, const LocalModelActivationProof& proof,
                             const LocalModelTrustEvidence& evidence, const LocalModelLifecycleGeneration& generation,
                             const FencePtr& generationFence, const HandlePtr& operation);
  LocalModelLifecycleSnapshot finishProofCommit(const Lock&, bool committed, const LocalModelActivationProof& proof,
                                                const LocalModelTrustEvidence& evidence, bool polishAvailable,
                                                const LocalModelActivationContext& context);
  LocalModelLifecycleSnapshot handleProofCommitFailure(std::stop_token token, Lock& lock,
                                                       const std::exception_ptr& error,
                                                       const LocalModelActivationContext& context,
                                                       const HandlePtr& operation);

  // --- Supersession and candidate abandon.
  bool quiesceActiveOperationForSupersession(std::stop_token token, Lock& lock);
  void handleCandidatePreparationFailure(std::stop_token token, Lock& lock, const std::exception_ptr& error,
                                         const LocalModelCandidatePreparationRequest& request);
  bool abandonCandidateIfSafe(std::stop_token token, Lock& lock, const LocalModelPreparedCandidate& candidate,
                              const std::optional<LocalModelActiveWorkBudget>& fallbackBudget);
  bool finishSupersessionQuiescenceFailure(const Lock&, LocalModelFailureComponent component,
                                           LocalModelFailureReason reason);
  bool quiesceSupersededOperation(std::stop_token token, Lock& lock, const LocalModelActiveOperation& operation);
  bool abandonSupersededCandidate(std::stop_token token, Lock& lock,
                                  const LocalModelCandidateCleanupAuthority& authority);
  bool registerCandidateAbandonOperation(const Lock&, const HandlePtr& handle);
  bool executeCandidateAbandon(std::stop_token token, Lock& lock, const LocalModelCandidateAbandonRequest& request,
                               const LocalModelPreparedCandidate& candidate,
                               const std::optional<LocalModelLifecycleGeneration>& expectedCurrentGeneration);
  void recoverAfterCandidatePreparationFailure(std::stop_token token, Lock& lock,
                                               const std::exception_ptr& preparationError,
                                               const LocalModelLifecycleActionToken& action,
                                               const LocalModelTrustEvidence& originalEvidence);

  // --- Primary actions.
  LocalModelLifecycleSnapshot runPerform(std::stop_token token, Lock& lock,
                                         const LocalModelLifecycleActionToken& action);
  // Records the accepted action and publishes repairing.
  void beginAction(const Lock&, const LocalModelLifecycleActionToken& action);

  // --- The candidate transaction: stage, inspect and activate a candidate set ...
  LocalModelLifecycleSnapshot executeCandidateTransaction(std::stop_token token, Lock& lock,
                                                          const LocalModelLifecycleActionToken& action,
                                                          const LocalModelTrustEvidence& originalEvidence,
                                                          const LocalModelLifecycleSnapshot& supersededSnapshot);
  std::optional<LocalModelPreparedCandidate> prepareCandidate(std::stop_token token, Lock& lock,
                                                              const LocalModelLifecycleActionToken& action,
                                                              const LocalModelTrustEvidence& evidence);
  void rejectUnexpectedPreparedCandidate(std::stop_token token, Lock& lock,
                                         const LocalModelCandidatePreparationRequest& request);
  LocalModelLifecycleSnapshot validatePreparedCandidate(std::stop_token token, Lock& lock,
                                                        const LocalModelPreparedCandidate& candidate,
                                                        const LocalModelLifecycleActionToken& action,
                                                        const LocalModelTrustEvidence& originalEvidence,
                                                        const LocalModelLifecycleGeneration& generation,
                                                        const LocalModelLifecycleSnapshot& supersededSnapshot);
  std::optional<LocalModelTrustEvidence> inspectCandidate(std::stop_token token, Lock& lock,
                                                          const LocalModelPreparedCandidate& candidate,
                                                          const LocalModelLifecycleActionToken& action,
                                                          const LocalModelTrustEvidence& originalEvidence);
  // Publishes the failure when it returns false.
  bool validateCandidateEvidence(const Lock&, const LocalModelTrustEvidence& evidence,
                                 const LocalModelPreparedCandidate& candidate,
                                 const LocalModelTrustEvidence& originalEvidence);
  // ... then commit it, confirm the selected set and activate it.
  LocalModelLifecycleSnapshot commitValidatedCandidate(std::stop_token token, Lock& lock,
                                                       const LocalModelTrustEvidence& candidateEvidence,
                                                       const LocalModelRuntimeValidation& runtimeValidation,
                                                       const LocalModelLifecycleActionToken& action,
                                                       const LocalModelLifecycleGeneration& generation,
                                                       const LocalModelLifecycleSnapshot& supersededSnapshot);
  bool commitCandidate(std::stop_token token, Lock& lock, const LocalModelPreparedCandidate& candidate,
                       const LocalModelTrustEvidence& evidence, const LocalModelRuntimeValidation& runtimeValidation,
                       const LocalModelLifecycleActionToken& action);
  std::optional<LocalModelTrustEvidence> confirmSelectedCandidate(std::stop_token token, Lock& lock,
                                                                  const LocalModelTrustEvidence& candidateEvidence,
                                                                  const LocalModelLifecycleActionToken& action);

  // --- Start.
  LocalModelLifecycleSnapshot runStart(std::stop_token token, Lock& lock, LocalModelLifecycleStartMode mode);
  std::optional<LocalModelTrustEvidence> inspectInitialEvidence(std::stop_token token, Lock& lock,
                                                                const LocalModelLifecycleGeneration& generation);
  LocalModelLifecycleSnapshot finishReadOnlyActivation(const Lock&, const LocalModelActivationProof& proof,
                                                       const LocalModelTrustEvidence& evidence,
                                                       const LocalModelActivationContext& context);
  LocalModelLifecycleSnapshot finishDegradedActivation(const Lock&, const LocalModelRuntimeValidation& validation,
                                                       const LocalModelTrustEvidence& evidence,
                                                       const LocalModelActivationContext& context);
  LocalModelLifecycleSnapshot projectRequiredAction(const Lock&, const LocalModelTrustEvidence& evidence);

  // Collaborators and configuration, fixed at construction.
  const std::shared_ptr<LocalModelTrustInspecting> trustInspector_;
  const std::shared_ptr<LocalModelRuntimeActivating> runtime_;
  const std::shared_ptr<LocalModelCandidateManaging> candidateManager_;
  const std::shared_ptr<LocalModelActivationProofPersisting> activationProofStore_;
  const LocalModelRuntimeHandshake runtimeHandshake_;
  const std::shared_ptr<const LocalModelLifecycleClock> clock_;
  const LocalModelLifecycleDeadlines deadlines_;
  const LocalModelLifecycleRetryPolicy retryPolicy_;
  // Where phases and the deadlines they race against run.
  LocalModelConcurrentQueue tasks_;
  const Uuid lifecycleID_;
  Logger& logger_;

  mutable std::mutex mutex_;
  // Generations begun so far; raised by beginGeneration only.
  std::uint64_t epoch_ = 0;
  // The generation begun last; absent before the first start and after a supersession.
  std::optional<LocalModelLifecycleGeneration> currentGeneration_;
  // Every earlier fence was invalidated before this one was stored.
  FencePtr currentGenerationFence_;
  std::optional<LocalModelTrustEvidence> currentEvidence_;
  std::optional<LocalModelLifecycleActionToken> activeAction_;
  // The one phase that may run at a time.
  std::optional<LocalModelActiveOperation> activeOperation_;
  std::optional<LocalModelPreparedCandidate> activeCandidate_;
  std::set<Uuid> activeDictationLeaseIDs_;
  // Present exactly while leases are admitted; quiescent on the last release.
  HandlePtr activeDictationDrain_;
  std::optional<LocalModelActiveWorkBudget> activeWorkBudget_;
  std::optional<LocalModelAttemptBudget> activeAttemptBudget_;
  // The mode of the latest start; a user action sets it to writable.
  LocalModelLifecycleStartMode startMode_ = LocalModelLifecycleStartMode::writable;
  LocalModelLifecycleSnapshot currentSnapshot_;
};

}  // namespace murmurel
