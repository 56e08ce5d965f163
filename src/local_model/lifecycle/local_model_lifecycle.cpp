/*
 * Implements the lifecycle engine's start-mode names, the lookup of a deadline error inside a
 * thrown exception, the cleanup authority's checked construction, and the engine's lock-held
 * bookkeeping. The helpers that take a Lock read and write the state guarded by mutex_: epoch_,
 * the current generation and its fence, the active action, the evidence, the budgets and the
 * published snapshot. beginGeneration raises the epoch and clears the action, so tokens and
 * activation contexts made before it stop passing isCurrent; callers re-check with isCurrent and
 * isCurrentGeneration after each wait. publishFailure and stopInNeedsRelaunch both end the action
 * before publishing and differ in what they do to the budgets.
 */
#include "local_model/lifecycle/local_model_lifecycle.h"

#include <array>
#include <utility>

#include "base/enum_names.h"
#include "local_model/lifecycle/local_model_lifecycle_phase.h"

namespace murmurel {

namespace {

constexpr auto kLocalModelLifecycleStartModeNames = std::to_array<EnumName<LocalModelLifecycleStartMode>>({
    {LocalModelLifecycleStartMode::readOnly, "readOnly"},
    {LocalModelLifecycleStartMode::writable, "writable"},
});
// Compilation fails unless coversDenseEnumeration accepts the table, so a new start mode needs its
// name added here.
static_assert(coversDenseEnumeration(kLocalModelLifecycleStartModeNames));

}  // namespace

std::string_view toString(LocalModelLifecycleStartMode mode) {
  // A value that is not in the table reads as "unknown" instead of failing.
  return nameOf(kLocalModelLifecycleStartModeNames, mode, "unknown");
}

// Rethrows the pointer to test its dynamic type. A LocalModelDeadlineException yields its error; a
// null pointer or any other exception yields nullopt, and catch (...) keeps anything else from
// escaping.
std::optional<LocalModelDeadlineError> localModelDeadlineErrorOf(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const LocalModelDeadlineException& e) {
    return e.error();
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<LocalModelCandidateCleanupAuthority> LocalModelCandidateCleanupAuthority::make(
    const LocalModelPreparedCandidate& candidate, const std::optional<LocalModelLifecycleGeneration>& generation,
    const std::shared_ptr<LocalModelGenerationFence>& generationFence,
    const std::optional<LocalModelActiveWorkBudget>& budget) {
  // The generations are compared with ==. For example, a candidate of epoch 3 offered with
  // generation epoch 4, or with a fence of epoch 4, gets no authority.
  if (!generation || !(*generation == candidate.generation)) return std::nullopt;
  if (!generationFence || !(generationFence->generation() == *generation)) return std::nullopt;
  return LocalModelCandidateCleanupAuthority(candidate, *generation, generationFence, budget);
}

// cleanupFence_ is a new fence made from the generation, a separate object from supersededFence_,
// so the cleanup never works under the superseded fence itself.
LocalModelCandidateCleanupAuthority::LocalModelCandidateCleanupAuthority(
    LocalModelPreparedCandidate candidate, LocalModelLifecycleGeneration generation,
    std::shared_ptr<LocalModelGenerationFence> supersededFence, std::optional<LocalModelActiveWorkBudget> budget)
    : candidate_(std::move(candidate)),
      supersededGeneration_(generation),
      supersededFence_(std::move(supersededFence)),
      cleanupFence_(LocalModelGenerationFence::make(generation)),
      budget_(std::move(budget)) {}

std::shared_ptr<LocalModelLifecycle> LocalModelLifecycle::make(LocalModelLifecycleParts parts) {
  // The Private tag keeps the public constructor out of reach of other code, so every engine lives
  // in a shared_ptr, which enable_shared_from_this requires.
  return std::make_shared<LocalModelLifecycle>(Private{}, std::move(parts));
}

// lifecycleID_ is random, so generations of two engines differ even at equal epochs. Each
// generation pairs it with epoch_.
LocalModelLifecycle::LocalModelLifecycle(Private, LocalModelLifecycleParts parts)
    : trustInspector_(std::move(parts.trustInspector)),
      runtime_(std::move(parts.runtime)),
      candidateManager_(std::move(parts.candidateManager)),
      activationProofStore_(std::move(parts.activationProofStore)),
      runtimeHandshake_(std::move(parts.runtimeHandshake)),
      clock_(std::move(parts.clock)),
      deadlines_(parts.deadlines),
      retryPolicy_(parts.retryPolicy),
      tasks_(LocalModelConcurrentQueue::tasksOn(parts.pool)),
      lifecycleID_(Uuid::random()),
      logger_(parts.logger),
      currentSnapshot_(LocalModelLifecycleSnapshot::initial()) {}

LocalModelLifecycle::~LocalModelLifecycle() = default;

LocalModelLifecycleSnapshot LocalModelLifecycle::snapshot() const {
  // The copy is taken under the lock, so a caller never sees a snapshot while it is half
  // published.
  std::lock_guard lock(mutex_);
  return currentSnapshot_;
}

LocalModelLifecycleGeneration LocalModelLifecycle::beginGeneration(const Lock&) {
  // Invalidated before the newer generation exists, so nothing outside the engine ever
  // sees an older generation as valid beside a newer one.
  if (currentGenerationFence_) currentGenerationFence_->invalidate();
  // On the first start, epoch_ goes from 0 to 1, the generation becomes {lifecycleID_, 1}, and the
  // published snapshot carries epoch 1 in state checking.
  ++epoch_;
  LocalModelLifecycleGeneration generation{lifecycleID_, epoch_};
  currentGeneration_ = generation;
  currentGenerationFence_ = LocalModelGenerationFence::make(generation);
  // Clearing the action and the evidence makes every earlier token fail isCurrent.
  // currentActivationStands also stays false until new evidence is stored.
  activeAction_.reset();
  currentEvidence_.reset();
  currentSnapshot_ = LocalModelLifecycleSnapshot{LocalModelLifecycleState::checking, LocalModelCapabilities{},
                                                 std::nullopt, epoch_, std::nullopt};
  return generation;
}

bool LocalModelLifecycle::isCurrent(const Lock&, const LocalModelLifecycleActionToken& token) const {
  // Both checks must hold. A token from epoch 2 fails once epoch_ is 3, and a token of the right
  // epoch fails too once its action has ended.
  return token.epoch == epoch_ && activeAction_ && *activeAction_ == token;
}

bool LocalModelLifecycle::isCurrent(const Lock& lock, const LocalModelActivationContext& context) const {
  // A context that carries an action token is judged only as that token.
  if (const auto& token = context.actionToken()) return isCurrent(lock, *token);
  // A start's activation is stale once an action began or anything but checking was
  // published in its generation.
  return context.inspectionEpoch() == epoch_ && !activeAction_ &&
         currentSnapshot_.state == LocalModelLifecycleState::checking;
}

bool LocalModelLifecycle::isCurrentGeneration(const Lock&, const LocalModelLifecycleGeneration& generation) const {
  return currentGeneration_ && *currentGeneration_ == generation;
}

LocalModelLifecycleSnapshot LocalModelLifecycle::settledResult(const Lock& lock,
                                                                const LocalModelLifecycleGeneration& generation,
                                                                const LocalModelLifecycleSnapshot& fallback,
                                                                const LocalModelLifecycleSnapshot& outcome) const {
  return isCurrentGeneration(lock, generation) ? outcome : fallback;
}

LocalModelLifecycleActionToken LocalModelLifecycle::makeToken(const Lock&, LocalModelLifecycleActionKind kind) const {
  return LocalModelLifecycleActionToken::make(kind, epoch_);
}

void LocalModelLifecycle::publishWithoutCapabilities(const Lock& lock, LocalModelLifecycleState state,
                                                     LocalModelLifecycleActionKind action,
                                                     std::optional<LocalModelLifecycleFailure> failure) {
  // The offered token is made from the current epoch, so it can be accepted only within this
  // generation.
  currentSnapshot_ = LocalModelLifecycleSnapshot{state, LocalModelCapabilities{}, makeToken(lock, action), epoch_,
                                                 std::move(failure)};
}

void LocalModelLifecycle::stopInNeedsRelaunch(const Lock& lock, LocalModelFailureComponent component,
                                              LocalModelFailureReason reason) {
  activeAction_.reset();
  activeWorkBudget_.reset();
  activeAttemptBudget_.reset();
  publishWithoutCapabilities(lock, LocalModelLifecycleState::needsRelaunch, LocalModelLifecycleActionKind::relaunch,
                             LocalModelLifecycleFailure{component, LocalModelFailureDisposition::needsRelaunch, reason,
                                                        std::nullopt, std::nullopt, std::nullopt});
}

void LocalModelLifecycle::finishActiveOperation(const Lock&, const HandlePtr& handle) {
  // The slot is matched by pointer identity, so an older phase that finishes late cannot free the
  // slot of a newer phase.
  if (activeOperation_ && activeOperation_->handle == handle) activeOperation_.reset();
}

bool LocalModelLifecycle::currentActivationStands(const Lock& lock) const {
  if (!currentEvidence_ || !currentEvidence_->activationProof || !currentGeneration_) return false;
  return proofMatches(lock, *currentEvidence_->activationProof, *currentEvidence_) &&
         hasCompleteVerifiedCatalog(*currentEvidence_);
}

bool LocalModelLifecycle::proofMatches(const Lock& lock, const LocalModelActivationProof& proof,
                                       const LocalModelTrustEvidence& evidence) const {
  // All three must hold: the catalog fingerprint matches the evidence, the proof's generation is
  // still current, and the handshake equals this build's.
  return proof.catalogFingerprint == evidence.catalogFingerprint && isCurrentGeneration(lock, proof.generation) &&
         proof.runtimeHandshake == runtimeHandshake_;
}

LocalModelLifecycleFailure LocalModelLifecycle::lifecycleFailure(const std::exception_ptr& error,
                                                                 LocalModelFailureComponent component) {
  return classifyLocalModelLifecycleError(error, component);
}

void LocalModelLifecycle::publishFailure(const Lock& lock, const LocalModelLifecycleFailure& failure,
                                         LocalModelLifecycleState retryableState,
                                         LocalModelLifecycleActionKind retryableAction) {
  // The action ends before any projection, so a later perform must use the newly published token.
  activeAction_.reset();
  LocalModelFailureProjection projection = projectLocalModelFailure(failure);
  switch (failure.disposition) {
    case LocalModelFailureDisposition::retryable:
      // The operation rests until the user acts: its attempts stay, its clock stops.
      pauseActiveWorkBudget(lock);
      // Only a retryable failure takes the caller's state and action. The other dispositions keep
      // what projectLocalModelFailure returned.
      projection = {retryableState, retryableAction};
      break;
    case LocalModelFailureDisposition::needsRelaunch:
    case LocalModelFailureDisposition::blocked:
      activeWorkBudget_.reset();
      activeAttemptBudget_.reset();
      // For needsRelaunch and blocked, both budgets are dropped, so a later action starts counting
      // attempts and time afresh.
      break;
  }
  publishWithoutCapabilities(lock, projection.state, projection.action, failure);
}

}  // namespace murmurel
