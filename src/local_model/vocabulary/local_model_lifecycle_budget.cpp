/*
 * Gives the production limits and the small value types that bound one lifecycle operation. It
 * counts attempts down from the policy's maximum and turns a work budget into a pausable clock.
 * Each budget call returns a new value, never changing the one it is called on. A phase's deadline
 * is the lesser of its own limit and the work left, and localModelPhaseDeadlineFailure turns a
 * lost race into the failure recorded for it.
 */
#include "local_model/vocabulary/local_model_lifecycle_budget.h"

#include <algorithm>

namespace murmurel {

using namespace std::chrono_literals;

LocalModelLifecycleDeadlines LocalModelLifecycleDeadlines::production() {
  // 46800s is 13 h and 50400s is 14 h: the operation's work budget covers one full acquisition
  // with an hour to spare for the other phases.
  return {
      .generationAdvance = 5s,
      .inspection = 90s,
      .acquisition = 46800s,
      .activation = 180s,
      .proofCommit = 30s,
      .quiescence = 15s,
      .operation = 50400s,
  };
}

std::optional<LocalModelAttemptBudget> LocalModelAttemptBudget::takeAttempt(
    const std::optional<LocalModelAttemptBudget>& current, const LocalModelLifecycleRetryPolicy& policy) {
  // With the production policy of 3 the first call gives 2 left, the next ones 1 and 0, and the
  // call after that is refused.
  if (!current) return LocalModelAttemptBudget{policy.maximumAttempts - 1};
  if (current->remainingAttempts < 1) return std::nullopt;
  return LocalModelAttemptBudget{current->remainingAttempts - 1};
}

LocalModelActiveWorkBudget LocalModelActiveWorkBudget::begin(Duration operation, Duration now) {
  Duration remaining = std::max(operation, Duration::zero());
  // An empty budget starts paused; since resumed() keeps a budget with no time left paused, it can
  // never run.
  if (remaining > Duration::zero()) return {remaining, now};
  return {remaining, std::nullopt};
}

LocalModelActiveWorkBudget LocalModelActiveWorkBudget::resumed(Duration now) const {
  // Returning *this for a running budget keeps the earlier resumedAt, so time already spent is not
  // counted again.
  if (resumedAt || remainingDuration <= Duration::zero()) return *this;
  return {remainingDuration, now};
}

LocalModelActiveWorkBudget LocalModelActiveWorkBudget::paused(Duration now) const {
  return {remaining(now), std::nullopt};
}

LocalModelActiveWorkBudget::Duration LocalModelActiveWorkBudget::remaining(Duration at) const {
  if (!resumedAt) return remainingDuration;
  // Example: started at 10s with 100s, a reading at 40s gives 70s left; at 5s the elapsed time
  // clamps to 0 and gives 100s.
  Duration elapsed = std::max(at - *resumedAt, Duration::zero());
  return std::max(remainingDuration - elapsed, Duration::zero());
}

LocalModelPhaseDeadline LocalModelPhaseDeadline::choose(LocalModelLifecycleClock::Duration phaseDuration,
                                                        LocalModelLifecycleClock::Duration remainingWork) {
  // choose(180s, 200s) gives 180s timedOut; choose(180s, 180s) gives 180s operationExceeded.
  if (phaseDuration < remainingWork) return {phaseDuration, LocalModelDeadlineError::timedOut};
  return {remainingWork, LocalModelDeadlineError::operationExceeded};
}

LocalModelLifecycleFailure localModelPhaseDeadlineFailure(LocalModelDeadlineError error,
                                                          LocalModelOperationBoundary boundary, bool quiescent) {
  LocalModelFailureComponent component = toFailureComponent(boundary);
  // Not reaching quiescence is checked before the kind of time-out, so it decides the reason even
  // for operationExceeded.
  if (!quiescent) {
    LocalModelFailureReason reason = boundary == LocalModelOperationBoundary::runtimeActivation
                                         ? LocalModelFailureReason::workerNotQuiescent
                                         : LocalModelFailureReason::operationNotQuiescent;
    return {component, LocalModelFailureDisposition::needsRelaunch, reason, std::nullopt, std::nullopt, std::nullopt};
  }
  if (error == LocalModelDeadlineError::operationExceeded) {
    // An exceeded work budget belongs to the whole operation, so the phase's own component is
    // dropped here.
    return {LocalModelFailureComponent::operation, LocalModelFailureDisposition::needsRelaunch,
            LocalModelFailureReason::operationDeadlineExceeded, std::nullopt, std::nullopt, std::nullopt};
  }
  return {component, LocalModelFailureDisposition::needsRelaunch, LocalModelFailureReason::operationTimedOut,
          std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace murmurel
