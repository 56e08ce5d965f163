#pragma once

// How the engine runs one phase of a collaborator: only the engine's own files include
// this.

#include <exception>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/cancellation.h"
#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/vocabulary/local_model_deadline.h"

namespace murmurel {

// Releases the engine's lock for a wait and takes it again on every way out.
class LocalModelLifecycleUnlocked {
 public:
  explicit LocalModelLifecycleUnlocked(std::unique_lock<std::mutex>& lock) : lock_(lock) { lock_.unlock(); }
  ~LocalModelLifecycleUnlocked() { lock_.lock(); }
  LocalModelLifecycleUnlocked(const LocalModelLifecycleUnlocked&) = delete;
  LocalModelLifecycleUnlocked& operator=(const LocalModelLifecycleUnlocked&) = delete;

 private:
  std::unique_lock<std::mutex>& lock_;
};

// The deadline error `error` holds, if it is one.
std::optional<LocalModelDeadlineError> localModelDeadlineErrorOf(const std::exception_ptr& error);

// The epoch an activation speaks for: the inspection's, or the action token's.
inline std::uint64_t localModelContextEpoch(const LocalModelActivationContext& context) {
  if (const auto& token = context.actionToken()) return token->epoch;
  return context.inspectionEpoch().value_or(0);
}

// What tells the failure handlers of the worker activation and of the proof commit
// apart; everything else they share.
struct LocalModelLifecycle::PhaseFailureValues {
  LocalModelOperationBoundary boundary;
  // The reason when the phase outlived its deadline and the quiescence wait.
  LocalModelFailureReason notQuiescentReason;
};

template <typename Operation>
auto LocalModelLifecycle::withActiveWorkDeadline(std::stop_token token, Lock& lock, Duration phaseDuration,
                                                 const HandlePtr& handle, Operation operation)
    -> std::invoke_result_t<Operation&, std::stop_token> {
  // The race fixes its duration from the budget as it stands now; later changes of the
  // budget by other calls do not move a race already under way.
  std::optional<LocalModelActiveWorkBudget> budget = activeWorkBudget_;
  auto phase = [handle, operation = std::move(operation)](std::stop_token raceToken) mutable {
    // The phase ends here, whether or not anyone still waits for it: a phase abandoned
    // at its deadline therefore still frees its handle when it really stops, and the
    // engine's quiescence wait can tell a stopped phase from a hung one.
    LocalModelQuiescentOnExit quiescent(handle.get());
    // The collaborator sees one token: stopped when the race is lost or given up, and
    // when the engine cancels the handle (a supersession, a deadline handler).
    std::stop_source phaseStop;
    std::stop_callback onRaceStop(raceToken, [&phaseStop] { phaseStop.request_stop(); });
    handle->registerCancellation([phaseStop]() mutable { phaseStop.request_stop(); });
    return operation(phaseStop.get_token());
  };
  LocalModelLifecycleUnlocked unlocked(lock);
  return withLocalModelActiveWorkDeadline(tasks_, std::move(token), clock_, budget, phaseDuration, *handle,
                                          std::move(phase));
}

}  // namespace murmurel
