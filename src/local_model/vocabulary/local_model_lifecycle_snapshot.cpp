/*
 * Maps lifecycle states and actions to names and capabilities, and turns a classified failure into
 * the snapshot published for it. On the failure path, projectLocalModelFailure picks the state and
 * action from the disposition; for blocked failures only, it takes the action from the reason
 * through localModelBlockedAction. makeLocalModelFailureSnapshot then wraps that action in a new
 * token for the given epoch.
 */
#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"

namespace murmurel {

std::string_view toString(LocalModelLifecycleState state) {
  switch (state) {
    case LocalModelLifecycleState::checking: return "checking";
    case LocalModelLifecycleState::needsInstall: return "needsInstall";
    case LocalModelLifecycleState::needsRepair: return "needsRepair";
    case LocalModelLifecycleState::repairing: return "repairing";
    case LocalModelLifecycleState::ready: return "ready";
    case LocalModelLifecycleState::degraded: return "degraded";
    case LocalModelLifecycleState::needsRelaunch: return "needsRelaunch";
    case LocalModelLifecycleState::blocked: return "blocked";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an out-of-range
  // integer.
  return "unknown";
}

std::string_view toString(LocalModelLifecycleActionKind kind) {
  switch (kind) {
    case LocalModelLifecycleActionKind::install: return "install";
    case LocalModelLifecycleActionKind::repair: return "repair";
    case LocalModelLifecycleActionKind::resume: return "resume";
    case LocalModelLifecycleActionKind::retry: return "retry";
    case LocalModelLifecycleActionKind::recoverStorage: return "recoverStorage";
    case LocalModelLifecycleActionKind::relaunch: return "relaunch";
  }
  return "unknown";
}

LocalModelCapabilities LocalModelCapabilities::forState(LocalModelLifecycleState state) {
  switch (state) {
    // Fields are canDictate, canPolish and canFallbackToRawText, so degraded still dictates but
    // falls back to raw text instead of polishing.
    case LocalModelLifecycleState::ready: return {true, true, false};
    case LocalModelLifecycleState::degraded: return {true, false, true};
    default: return {false, false, false};
  }
}

LocalModelLifecycleActionToken LocalModelLifecycleActionToken::make(LocalModelLifecycleActionKind kind,
                                                                    std::uint64_t epoch) {
  // A new random nonce on each call makes two tokens of the same kind and epoch unequal.
  return {kind, epoch, Uuid::random()};
}

LocalModelLifecycleActionKind localModelBlockedAction(LocalModelFailureReason reason) {
  switch (reason) {
    case LocalModelFailureReason::operationNotQuiescent:
    case LocalModelFailureReason::workerNotQuiescent:
      return LocalModelLifecycleActionKind::relaunch;
    case LocalModelFailureReason::insufficientDisk:
      return LocalModelLifecycleActionKind::retry;
    case LocalModelFailureReason::permissionDenied:
    case LocalModelFailureReason::durableWriteFailed:
    case LocalModelFailureReason::trustVerificationFailed:
      return LocalModelLifecycleActionKind::recoverStorage;
    // Any reason not listed above maps to resume.
    default:
      return LocalModelLifecycleActionKind::resume;
  }
}

LocalModelFailureProjection projectLocalModelFailure(const LocalModelLifecycleFailure& failure) {
  switch (failure.disposition) {
    case LocalModelFailureDisposition::retryable:
      return {LocalModelLifecycleState::needsRepair, LocalModelLifecycleActionKind::resume};
    case LocalModelFailureDisposition::needsRelaunch:
      return {LocalModelLifecycleState::needsRelaunch, LocalModelLifecycleActionKind::relaunch};
    case LocalModelFailureDisposition::blocked:
      // Blocked breaks out so that the reason decides the action below; a disposition value
      // outside the three listed also ends up blocked.
      break;
  }
  return {LocalModelLifecycleState::blocked, localModelBlockedAction(failure.reason)};
}

LocalModelLifecycleSnapshot makeLocalModelFailureSnapshot(const LocalModelLifecycleFailure& failure,
                                                          std::uint64_t epoch) {
  LocalModelFailureProjection projection = projectLocalModelFailure(failure);
  // Capabilities are all false whatever the projected state. For example, a retryable failure at
  // epoch 5 yields needsRepair with a resume token of epoch 5 and snapshot epoch 5.
  return {projection.state, LocalModelCapabilities{}, LocalModelLifecycleActionToken::make(projection.action, epoch),
          epoch, failure};
}

}  // namespace murmurel
