#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "local_model/vocabulary/local_model_deadline.h"
#include "local_model/vocabulary/local_model_lifecycle_clock.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"
#include "local_model/vocabulary/local_model_operation_handle.h"

namespace murmurel {

// How many attempts one operation (a start or a user action, until its final
// snapshot) may make.
struct LocalModelLifecycleRetryPolicy {
  std::ptrdiff_t maximumAttempts = 3;

  static LocalModelLifecycleRetryPolicy production() { return {3}; }

  bool operator==(const LocalModelLifecycleRetryPolicy&) const = default;
};

// One time limit per kind of phase, plus the active work of a whole operation.
struct LocalModelLifecycleDeadlines {
  using Duration = LocalModelLifecycleClock::Duration;

  Duration generationAdvance;
  Duration inspection;
  Duration acquisition;
  Duration activation;
  Duration proofCommit;
  Duration quiescence;
  Duration operation;

  static LocalModelLifecycleDeadlines production();

  bool operator==(const LocalModelLifecycleDeadlines&) const = default;
};

// Attempts left in the current operation.
struct LocalModelAttemptBudget {
  std::ptrdiff_t remainingAttempts = 0;

  // Takes one attempt: with no budget yet (the operation's first attempt) the result
  // has maximumAttempts - 1 left; a later attempt needs at least one left and uses it.
  // Absent when the attempt is refused.
  static std::optional<LocalModelAttemptBudget> takeAttempt(const std::optional<LocalModelAttemptBudget>& current,
                                                            const LocalModelLifecycleRetryPolicy& policy);

  bool operator==(const LocalModelAttemptBudget&) const = default;
};

// Work time left in the current operation. It runs only while the operation works:
// time spent waiting for the user does not count.
struct LocalModelActiveWorkBudget {
  using Duration = LocalModelLifecycleClock::Duration;

  Duration remainingDuration{0};    // never negative
  std::optional<Duration> resumedAt;  // clock reading when it last started running; absent while paused

  // A new budget of `operation` (negative counts as 0), running from `now` unless empty.
  static LocalModelActiveWorkBudget begin(Duration operation, Duration now);

  // Starts a paused budget that has time left; a running budget is returned unchanged.
  LocalModelActiveWorkBudget resumed(Duration now) const;
  // Keeps the time left at `now` and stops the budget running.
  LocalModelActiveWorkBudget paused(Duration now) const;
  // Time left at `at`. A reading earlier than resumedAt counts as no time passed.
  Duration remaining(Duration at) const;

  bool operator==(const LocalModelActiveWorkBudget&) const = default;
};

// The deadline one phase runs under: the shorter of its own limit and the work left.
// Only a phase limit strictly shorter than the work left times out as timedOut; when
// the work left is the bound (equal included) the time-out is operationExceeded.
struct LocalModelPhaseDeadline {
  LocalModelLifecycleClock::Duration duration;
  LocalModelDeadlineError timeoutError;

  static LocalModelPhaseDeadline choose(LocalModelLifecycleClock::Duration phaseDuration,
                                        LocalModelLifecycleClock::Duration remainingWork);

  bool operator==(const LocalModelPhaseDeadline&) const = default;
};

// The failure a phase leaves after it lost its deadline race and was cancelled, by
// whether it became quiescent within the quiescence wait:
// - operationExceeded, quiescent: (operation, needsRelaunch, operationDeadlineExceeded);
// - timedOut, quiescent: (the phase's component, needsRelaunch, operationTimedOut);
// - not quiescent: (the phase's component, needsRelaunch, workerNotQuiescent for a
//   runtime activation, operationNotQuiescent otherwise).
LocalModelLifecycleFailure localModelPhaseDeadlineFailure(LocalModelDeadlineError error,
                                                          LocalModelOperationBoundary boundary, bool quiescent);

// Bounds one phase (every phase but the quiescence waits) by its limit and the work
// budget:
// - no budget: the handle is marked quiescent and blocked(unexpectedAdapterFailure) is
//   thrown as a LocalModelOperationException;
// - no work time left: the handle is marked quiescent and operationExceeded is thrown;
// - otherwise the operation runs on `tasks` in a deadline race of
//   LocalModelPhaseDeadline::choose.
template <typename Operation>
auto withLocalModelActiveWorkDeadline(LocalModelConcurrentQueue& tasks, std::stop_token token,
                                      std::shared_ptr<const LocalModelLifecycleClock> clock,
                                      const std::optional<LocalModelActiveWorkBudget>& budget,
                                      LocalModelLifecycleClock::Duration phaseDuration,
                                      LocalModelOperationHandle& operationHandle, Operation operation)
    -> std::invoke_result_t<Operation&, std::stop_token> {
  if (!budget) {
    operationHandle.markQuiescent();
    throw LocalModelOperationException(
        LocalModelOperationError::blocked(LocalModelFailureReason::unexpectedAdapterFailure));
  }
  LocalModelLifecycleClock::Duration remaining = budget->remaining(clock->now());
  if (remaining <= LocalModelLifecycleClock::Duration::zero()) {
    operationHandle.markQuiescent();
    throw LocalModelDeadlineException(LocalModelDeadlineError::operationExceeded);
  }
  LocalModelPhaseDeadline deadline = LocalModelPhaseDeadline::choose(phaseDuration, remaining);
  return withLocalModelDeadline(tasks, std::move(token), std::move(clock), deadline.duration, deadline.timeoutError,
                                std::move(operation));
}

}  // namespace murmurel
