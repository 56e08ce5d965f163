/*
 * Holds the shared state of one phase of work, behind one mutex: the cancelled and quiescent
 * flags, the stored cancellation handlers, the parked quiescence waiters, and a slot for the
 * single commit permit. cancel() moves the stored handlers out under the lock and posts each one
 * to the pool's cancellation queue. markQuiescent() drops the handlers unrun and resolves every
 * parked waiter. waitForQuiescence() parks on a one-shot waiter that is resolved either by
 * quiescence or by its own stop token. Permits are issued and consumed only while the handle is
 * live and the shared generation fence is still valid, taking the handle's mutex before the
 * fence's.
 */
#include "local_model/vocabulary/local_model_operation_handle.h"

#include <array>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancellation.h"
#include "base/enum_names.h"
#include "base/one_shot.h"
#include "local_model/vocabulary/local_model_concurrent_queue.h"

namespace murmurel {

namespace {

// One table serves both directions of the name mapping, so toString and the parser cannot drift
// apart.
constexpr auto kLocalModelManagedStateFileNames = std::to_array<EnumName<LocalModelManagedStateFile>>({
    {LocalModelManagedStateFile::generation, "generation"},
    {LocalModelManagedStateFile::activationProof, "activationProof"},
    {LocalModelManagedStateFile::artifactRepository, "artifactRepository"},
});
static_assert(coversDenseEnumeration(kLocalModelManagedStateFileNames));

}  // namespace

std::string_view toString(LocalModelManagedStateFile file) {
  // A value outside the table, such as a byte cast into the enum, gets the fallback "unknown"
  // rather than a name.
  return nameOf(kLocalModelManagedStateFileNames, file, "unknown");
}

std::optional<LocalModelManagedStateFile> localModelManagedStateFileFromString(std::string_view rawValue) {
  return enumFromName(kLocalModelManagedStateFileNames, rawValue);
}

LocalModelGenerationFence::LocalModelGenerationFence(LocalModelLifecycleGeneration generation)
    : generation_(generation) {}

bool LocalModelGenerationFence::isValid() const {
  // The flag has its own mutex so that consumeCommitPermit can hold it together with a handle's
  // mutex and read valid_ in the same step as its own checks.
  std::lock_guard lock(mutex_);
  return valid_;
}

void LocalModelGenerationFence::invalidate() {
  std::lock_guard lock(mutex_);
  valid_ = false;
}

// One parked waitForQuiescence(). Resolved exactly once, by quiescence or by the stop of
// the waiting call, whichever comes first; a resolution that lands before the caller has
// parked is kept for it, so a quiescence between registration and parking is not lost.
class LocalModelOperationHandle::QuiescenceWaiter {
 public:
  // The stop callback is registered before parking, so a stop that comes before, during or after
  // the park still reaches this waiter. Whichever of resolveQuiescent or resolveCancelled comes
  // first decides what the wait reports.
  void wait(std::stop_token token) {
    // Runs at once, before parking, when the token is already stopped.
    std::stop_callback onStop(token, [this] { resolveCancelled(); });
    // The wait is given an empty token, so it ends only when result_ is resolved; a stop reaches
    // it only through the callback's failure.
    result_.wait(std::stop_token{});
  }

  void resolveQuiescent() { result_.resolve(std::monostate{}); }
  void resolveCancelled() { result_.fail(std::make_exception_ptr(CancellationError{})); }

 private:
  OneShot<std::monostate> result_;
};

// generation_ is read from the fence before fence_ takes ownership of the pointer; this relies on
// generation_ being declared before fence_.
LocalModelOperationHandle::LocalModelOperationHandle(TaskPool& pool, std::shared_ptr<LocalModelGenerationFence> fence)
    : pool_(pool), generation_(fence->generation()), fence_(std::move(fence)) {}

LocalModelOperationHandle::~LocalModelOperationHandle() = default;

std::shared_ptr<LocalModelOperationHandle> LocalModelOperationHandle::make(
    TaskPool& pool, std::shared_ptr<LocalModelGenerationFence> fence) {
  // Uses new instead of make_shared because the constructor is private; weak_from_this later
  // depends on the handle being owned this way.
  return std::shared_ptr<LocalModelOperationHandle>(new LocalModelOperationHandle(pool, std::move(fence)));
}

void LocalModelOperationHandle::dispatchCancellation(CancellationHandler handler) {
  LocalModelConcurrentQueue::cancellationOn(pool_).post(std::move(handler));
}

// Handlers are moved out under the lock and dispatched after it is released, so a handler that
// calls back into the handle cannot deadlock.
void LocalModelOperationHandle::cancel() {
  std::vector<CancellationHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    // A second cancel is a no-op, so no handler is dispatched twice. A cancel after quiescence
    // also does nothing, so a quiescent handle never becomes cancelled.
    if (cancellationRequested_ || quiescent_) return;
    cancellationRequested_ = true;
    handlers.reserve(cancellationHandlers_.size());
    for (auto& [key, handler] : cancellationHandlers_) handlers.push_back(std::move(handler));
    cancellationHandlers_.clear();
  }
  // Never on the caller's thread: a slow handler must not delay whoever cancels.
  for (auto& handler : handlers) dispatchCancellation(std::move(handler));
}

bool LocalModelOperationHandle::registerCancellation(CancellationHandler handler) {
  std::unique_lock lock(mutex_);
  // Cancellation is checked before quiescence, so a handle that was cancelled and then quiesced
  // still dispatches a late handler instead of dropping it.
  if (cancellationRequested_) {
    // The lock is released before posting, for the same reason as in cancel().
    lock.unlock();
    dispatchCancellation(std::move(handler));
    return false;
  }
  if (quiescent_) return false;
  // Handlers and waiters draw their keys from the same counter, so a key is never reused while the
  // handle lives.
  cancellationHandlers_.emplace(nextKey_++, std::move(handler));
  return true;
}

void LocalModelOperationHandle::markQuiescent() {
  std::vector<std::shared_ptr<QuiescenceWaiter>> waiters;
  std::map<std::uint64_t, CancellationHandler> dropped;
  {
    std::lock_guard lock(mutex_);
    // Only the first call does anything, so waiters are resolved at most once.
    if (quiescent_) return;
    quiescent_ = true;
    // Destroyed after the lock is released: a handler's captures may do anything.
    dropped.swap(cancellationHandlers_);
    waiters.reserve(quiescenceWaiters_.size());
    for (auto& [key, waiter] : quiescenceWaiters_) waiters.push_back(std::move(waiter));
    quiescenceWaiters_.clear();
  }
  // Waiters are resolved outside the lock. A waiter that has not parked yet keeps the resolution
  // in its OneShot.
  for (auto& waiter : waiters) waiter->resolveQuiescent();
}

// The check and the insert happen under one lock. Either the handle is already quiescent and the
// waiter is not stored (true), or the waiter is stored and the later markQuiescent will find it.
bool LocalModelOperationHandle::registerQuiescenceWaiter(std::shared_ptr<QuiescenceWaiter> waiter,
                                                         std::uint64_t waiterID) {
  std::lock_guard lock(mutex_);
  if (!quiescent_) quiescenceWaiters_.emplace(waiterID, std::move(waiter));
  return quiescent_;
}

void LocalModelOperationHandle::waitForQuiescence(std::stop_token token) {
  auto waiter = std::make_shared<QuiescenceWaiter>();
  std::uint64_t waiterID;
  {
    std::lock_guard lock(mutex_);
    waiterID = nextKey_++;
  }
  // Already quiescent: return even when the token is already stopped.
  if (registerQuiescenceWaiter(waiter, waiterID)) return;

  // After quiescence the map is already cleared, so the erase does nothing. After a stop it
  // removes only this waiter, and the others keep waiting.
  auto forget = [&] {
    std::lock_guard lock(mutex_);
    quiescenceWaiters_.erase(waiterID);
  };
  try {
    waiter->wait(std::move(token));
  } catch (...) {
    forget();
    throw;
  }
  forget();
}

// The child shares the fence but has its own flags, handlers and permit slot, so the parent's
// cancel or quiescence never reaches it.
std::shared_ptr<LocalModelOperationHandle> LocalModelOperationHandle::makeCommitChild() {
  std::lock_guard lock(mutex_);
  if (cancellationRequested_ || quiescent_) return nullptr;
  if (!fence_->isValid()) return nullptr;
  return make(pool_, fence_);
}

std::optional<LocalModelCommitPermit> LocalModelOperationHandle::issueCommitPermit(
    const LocalModelCommitPermitScope& scope) {
  std::lock_guard lock(mutex_);
  if (cancellationRequested_ || quiescent_) return std::nullopt;
  // One permit per handle, whether or not the first was ever consumed.
  if (issuedCommitPermit_) return std::nullopt;
  // A scope for another lifecycle or epoch is refused, even though the fence alone would accept
  // it.
  if (!(scope.generation == generation_)) return std::nullopt;
  if (!fence_->isValid()) return std::nullopt;
  Uuid permitID = Uuid::random();
  // The permit is recorded before it is returned, so a permit that is discarded unused still uses
  // up the handle's one permit.
  issuedCommitPermit_ = IssuedPermit{permitID, scope};
  // The permit holds only a weak reference, so it never keeps the handle alive.
  return LocalModelCommitPermit(permitID, scope, weak_from_this());
}

bool LocalModelOperationHandle::consumeCommitPermit(const Uuid& permitID, const LocalModelCommitPermitScope& scope) {
  std::lock_guard lock(mutex_);
  if (cancellationRequested_ || quiescent_ || commitPermitConsumed_) return false;
  // Only the permit ID recorded at issue is accepted, together with its exact scope.
  if (!issuedCommitPermit_ || issuedCommitPermit_->permitID != permitID) return false;
  if (!(issuedCommitPermit_->scope == scope)) return false;
  // The fence lock is taken inside the handle's mutex, matching the lock order. Consumption and a
  // concurrent invalidate are therefore ordered: a consume that wins sees valid_ still true.
  std::lock_guard fenceLock(fence_->mutex_);
  // Refused for an invalid fence without being marked consumed; it can never succeed
  // later because fences do not come back.
  if (fence_->valid_) commitPermitConsumed_ = true;
  return fence_->valid_;
}

bool LocalModelOperationHandle::isActive() const {
  std::lock_guard lock(mutex_);
  if (cancellationRequested_ || quiescent_) return false;
  return fence_->isValid();
}

bool LocalModelCommitPermit::consume(const LocalModelCommitPermitScope& matching) const {
  // A mismatched scope is refused before the handle is touched, so the permit stays consumable.
  if (!(matching == scope_)) return false;
  std::shared_ptr<LocalModelOperationHandle> operation = operation_.lock();
  // If the handle has been released, the permit can no longer be consumed.
  if (!operation) return false;
  return operation->consumeCommitPermit(permitID_, scope_);
}

}  // namespace murmurel
