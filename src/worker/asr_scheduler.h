#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/uuid.h"
#include "diagnostics/native_runtime_state.h"

namespace murmurel {

class Clock;
template <typename T>
class OneShot;

// One grant of the worker's single speech engine. The wait and budget figures travel
// to the application in the transcription response.
struct ASRSchedulerToken {
  Uuid id;  // fresh for every grant; end() recognises the grant in force by this alone
  NativeASRRequestKind kind = NativeASRRequestKind::final;
  std::int64_t waitMs = 0;    // 0 for an eager grant and for a final grant given at once
  std::int64_t budgetMs = 0;  // the scheduler's final budget at the time of the grant
  bool budgetExceeded = false;  // final grants only: waitMs > budgetMs

  bool operator==(const ASRSchedulerToken&) const = default;
};

// The scheduler's millisecond readings; only differences of two readings are used.
class ASRSchedulerClock {
 public:
  virtual ~ASRSchedulerClock() = default;
  virtual std::int64_t nowMs() const = 0;
};

// Whole milliseconds since the object was made, truncated, on a clock that keeps
// counting while the machine sleeps (a wait that spans a suspend is a real wait for the
// user). Tests hand in a ManualClock.
class SystemASRSchedulerClock final : public ASRSchedulerClock {
 public:
  // Milliseconds of `clock` (which must outlive it) since it was made.
  explicit SystemASRSchedulerClock(const Clock& clock);
  std::int64_t nowMs() const override;

 private:
  const Clock& clock_;
  std::chrono::nanoseconds startedAt_;
};

// Arbitrates the one speech engine between eager and final recognition requests.
// An eager request never waits and never stands in the way of a final one: it is
// granted only when the engine is free and no final request waits. Final requests wait
// in arrival order for as long as the engine stays busy; each wait is measured against
// the final budget, which is reported, never enforced. No grant is ever taken back.
//
// An actor: all state sits under mutex_. A waiting request's cancellation runs on the
// thread that stops its token and touches only that waiter's phase under the waiter's
// own lock before handing the rest to the scheduler, so exactly one of cancellation and
// promotion answers each waiter.
class ASRScheduler {
 public:
  ASRScheduler(std::int64_t finalBudgetMs, std::shared_ptr<const ASRSchedulerClock> clock);
  ~ASRScheduler();
  ASRScheduler(const ASRScheduler&) = delete;
  ASRScheduler& operator=(const ASRScheduler&) = delete;

  // A grant when the engine is free and no final request waits; never waits.
  std::optional<ASRSchedulerToken> tryBeginEager();

  // Waits for the engine behind every final request queued before it. Throws
  // CancellationError when `stop` is stopped before the grant; a grant already given
  // is returned even if `stop` is stopped afterwards.
  ASRSchedulerToken beginFinal(std::stop_token stop);

  // Gives the grant back when `token` is the grant in force (matched by id alone) and
  // hands the engine to the oldest waiter; any other token is ignored.
  void end(const ASRSchedulerToken& token);

  std::int64_t budgetMissCount() const;
  std::optional<NativeASRRequestKind> activeKind() const;
  std::size_t finalWaiterCount() const;
  std::int64_t finalBudgetMs() const { return finalBudgetMs_; }

 private:
  enum class FinalWaiterPhase { pending, waiting, cancelled, resumed };

  struct FinalWaiterState {
    Uuid id = Uuid::random();
    // Taken inside the scheduler's mutex_ when both are held (queueing and removing a
    // waiter); the cancellation handler takes it alone, never the other way round.
    std::mutex lock;
    FinalWaiterPhase phase = FinalWaiterPhase::pending;
  };

  struct FinalWaiter {
    std::shared_ptr<FinalWaiterState> state;
    std::int64_t startedAtMs = 0;
    std::shared_ptr<OneShot<ASRSchedulerToken>> continuation;
  };

  // An answer to hand to a waiter once mutex_ is released.
  struct PendingAnswer {
    std::shared_ptr<OneShot<ASRSchedulerToken>> continuation;
    std::optional<ASRSchedulerToken> grant;  // absent: the cancellation error
  };
  using Answers = std::vector<PendingAnswer>;

  ASRSchedulerToken makeGrant(NativeASRRequestKind kind, std::int64_t waitMs);
  void enqueueFinalWaiter(const std::shared_ptr<FinalWaiterState>& state,
                          const std::shared_ptr<OneShot<ASRSchedulerToken>>& continuation);
  void cancelFinalWaiter(const std::shared_ptr<FinalWaiterState>& state);
  void promoteNextFinalIfNeeded(Answers& answers);
  static void deliver(Answers& answers);

  const std::int64_t finalBudgetMs_;
  const std::shared_ptr<const ASRSchedulerClock> clock_;

  // Lock order: mutex_ before a final waiter's `lock`. Answers go out after both are
  // released.
  mutable std::mutex mutex_;
  std::optional<ASRSchedulerToken> activeToken_;
  std::deque<FinalWaiter> finalWaiters_;
  std::int64_t budgetMissCount_ = 0;
};

}  // namespace murmurel
