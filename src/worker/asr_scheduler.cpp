/*
 * Grants one engine slot at a time: an eager request takes the slot only when it is idle and no
 * final request waits, while final requests queue first-in first-out and are granted as end()
 * frees the slot. Each waiter's phase, guarded by its own lock, decides which path answers it, and
 * only the path that moves it to resumed does so. Answers are collected while mutex_ is held and
 * delivered after it is released, so no continuation runs under the scheduler's lock.
 */
#include "worker/asr_scheduler.h"

#include <algorithm>

#include "base/cancellation.h"
#include "base/clock.h"
#include "base/one_shot.h"

namespace murmurel {

SystemASRSchedulerClock::SystemASRSchedulerClock(const Clock& clock) : clock_(clock), startedAt_(clock.now()) {}

std::int64_t SystemASRSchedulerClock::nowMs() const {
  // duration_cast truncates toward zero.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - startedAt_).count();
}

ASRScheduler::ASRScheduler(std::int64_t finalBudgetMs, std::shared_ptr<const ASRSchedulerClock> clock)
    : finalBudgetMs_(finalBudgetMs), clock_(std::move(clock)) {}

ASRScheduler::~ASRScheduler() = default;

ASRSchedulerToken ASRScheduler::makeGrant(NativeASRRequestKind kind, std::int64_t waitMs) {
  ASRSchedulerToken token;
  token.id = Uuid::random();
  token.kind = kind;
  token.waitMs = waitMs;
  token.budgetMs = finalBudgetMs_;
  // Only a final request can miss the budget, and only by a strictly longer wait: with a 300 ms
  // budget, 300 ms is within it and 301 ms counts a miss.
  token.budgetExceeded = kind == NativeASRRequestKind::final && waitMs > finalBudgetMs_;
  if (token.budgetExceeded) ++budgetMissCount_;
  // Called with mutex_ held; this token stays the single active grant until end() gets its id.
  activeToken_ = token;
  return token;
}

std::optional<ASRSchedulerToken> ASRScheduler::tryBeginEager() {
  std::lock_guard lock(mutex_);
  // An eager request never waits: it is refused while any grant is held or any final request is
  // queued.
  if (activeToken_ || !finalWaiters_.empty()) return std::nullopt;
  return makeGrant(NativeASRRequestKind::eager, 0);
}

ASRSchedulerToken ASRScheduler::beginFinal(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (stop.stop_requested()) throw CancellationError{};
    if (!activeToken_) return makeGrant(NativeASRRequestKind::final, 0);
  }

  auto state = std::make_shared<FinalWaiterState>();
  auto continuation = std::make_shared<OneShot<ASRSchedulerToken>>();

  // Runs on whichever thread stops the token (or right here when it already is). It
  // marks the phase and lets the scheduler answer; it never answers by itself, so it
  // cannot race a promotion into a second answer.
  std::stop_callback onCancel(stop, [this, state] {
    {
      std::lock_guard phaseLock(state->lock);
      if (state->phase == FinalWaiterPhase::pending || state->phase == FinalWaiterPhase::waiting) {
        state->phase = FinalWaiterPhase::cancelled;
      }
    }
    cancelFinalWaiter(state);
  });

  // The stop callback is registered before queueing, so a stop that already fired has turned the
  // phase from pending to cancelled. enqueueFinalWaiter then answers with CancellationError
  // instead of queueing.
  enqueueFinalWaiter(state, continuation);
  // Unregistering onCancel (at return) waits for a handler that is running right now,
  // so the handler never outlives this call.
  return continuation->wait(std::stop_token{});
}

void ASRScheduler::enqueueFinalWaiter(const std::shared_ptr<FinalWaiterState>& state,
                                      const std::shared_ptr<OneShot<ASRSchedulerToken>>& continuation) {
  Answers answers;
  {
    std::lock_guard lock(mutex_);
    bool queued = false;
    {
      std::lock_guard phaseLock(state->lock);
      // Only a pending waiter is queued, because a cancelled one's handler ran before there was an
      // entry to remove.
      if (state->phase == FinalWaiterPhase::pending) {
        state->phase = FinalWaiterPhase::waiting;
        queued = true;
      }
    }
    if (queued) {
      finalWaiters_.push_back(FinalWaiter{state, clock_->nowMs(), continuation});
      // The grant may have been given back between the decision to wait and now.
      promoteNextFinalIfNeeded(answers);
    } else {
      bool answer = false;
      {
        std::lock_guard phaseLock(state->lock);
        if (state->phase == FinalWaiterPhase::cancelled) {
          state->phase = FinalWaiterPhase::resumed;
          answer = true;
        }
      }
      if (answer) answers.push_back(PendingAnswer{continuation, std::nullopt});
    }
  }
  deliver(answers);
}

void ASRScheduler::cancelFinalWaiter(const std::shared_ptr<FinalWaiterState>& state) {
  Answers answers;
  {
    std::lock_guard lock(mutex_);
    const auto entry = std::find_if(finalWaiters_.begin(), finalWaiters_.end(),
                                    [&](const FinalWaiter& waiter) { return waiter.state == state; });
    if (entry == finalWaiters_.end()) return;  // already granted or already answered
    FinalWaiter waiter = std::move(*entry);
    finalWaiters_.erase(entry);
    bool answer = false;
    {
      std::lock_guard phaseLock(state->lock);
      if (state->phase == FinalWaiterPhase::cancelled) {
        state->phase = FinalWaiterPhase::resumed;
        answer = true;
      }
    }
    if (answer) answers.push_back(PendingAnswer{std::move(waiter.continuation), std::nullopt});
    // Removing a waiter never frees the engine, so there is nothing to promote.
  }
  deliver(answers);
}

void ASRScheduler::end(const ASRSchedulerToken& token) {
  Answers answers;
  {
    std::lock_guard lock(mutex_);
    // A stale or repeated end is ignored, since only the active id frees the slot, so ending twice
    // cannot release a later grant.
    if (!activeToken_ || activeToken_->id != token.id) return;
    activeToken_.reset();
    promoteNextFinalIfNeeded(answers);
  }
  deliver(answers);
}

void ASRScheduler::promoteNextFinalIfNeeded(Answers& answers) {
  // Grants at most one waiter: cancelled entries are failed and skipped until the first waiting
  // one takes the slot.
  if (activeToken_) return;
  while (!finalWaiters_.empty()) {
    FinalWaiter waiter = std::move(finalWaiters_.front());
    finalWaiters_.pop_front();
    FinalWaiterPhase seen;
    {
      std::lock_guard phaseLock(waiter.state->lock);
      seen = waiter.state->phase;
      if (seen == FinalWaiterPhase::cancelled || seen == FinalWaiterPhase::waiting) {
        waiter.state->phase = FinalWaiterPhase::resumed;
      }
    }
    if (seen == FinalWaiterPhase::cancelled) {
      answers.push_back(PendingAnswer{std::move(waiter.continuation), std::nullopt});
      continue;
    }
    if (seen == FinalWaiterPhase::waiting) {
      // The wait counts from queueing, so a waiter queued at 1000 ms and granted at 1450 ms waited
      // 450 ms, which makeGrant checks against the budget.
      const std::int64_t waitMs = clock_->nowMs() - waiter.startedAtMs;
      answers.push_back(PendingAnswer{std::move(waiter.continuation), makeGrant(NativeASRRequestKind::final, waitMs)});
      return;
    }
    // Any other phase cannot be queued; drop the entry unanswered.
  }
}

// Runs without mutex_ held, so a woken caller may call back into the scheduler; an answer without
// a grant fails with CancellationError.
void ASRScheduler::deliver(Answers& answers) {
  for (PendingAnswer& answer : answers) {
    if (answer.grant) {
      answer.continuation->resolve(*answer.grant);
    } else {
      answer.continuation->fail(std::make_exception_ptr(CancellationError{}));
    }
  }
}

std::int64_t ASRScheduler::budgetMissCount() const {
  std::lock_guard lock(mutex_);
  return budgetMissCount_;
}

std::optional<NativeASRRequestKind> ASRScheduler::activeKind() const {
  std::lock_guard lock(mutex_);
  if (!activeToken_) return std::nullopt;
  return activeToken_->kind;
}

std::size_t ASRScheduler::finalWaiterCount() const {
  std::lock_guard lock(mutex_);
  return finalWaiters_.size();
}

}  // namespace murmurel
