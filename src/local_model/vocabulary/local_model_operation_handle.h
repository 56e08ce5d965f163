#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"

namespace murmurel {

// Identifies one staged write of a managed state file.
struct LocalModelStorageOperationID {
  Uuid rawValue;

  bool operator==(const LocalModelStorageOperationID&) const = default;
};

// The managed state files that are published only under a commit permit.
enum class LocalModelManagedStateFile : std::uint8_t {
  generation = 0,
  activationProof = 1,
  artifactRepository = 2,
};

inline constexpr LocalModelManagedStateFile kAllLocalModelManagedStateFiles[] = {
    LocalModelManagedStateFile::generation,
    LocalModelManagedStateFile::activationProof,
    LocalModelManagedStateFile::artifactRepository,
};

// The raw value: the key of a state file in the stored layout and the destination
// written in its envelopes.
std::string_view toString(LocalModelManagedStateFile file);
// Exactly one of the three raw values, case-sensitive; any other text has no value.
std::optional<LocalModelManagedStateFile> localModelManagedStateFileFromString(std::string_view rawValue);

// Exactly what one commit permit authorises.
struct LocalModelCommitPermitScope {
  LocalModelLifecycleGeneration generation;
  LocalModelStorageOperationID operationID;
  LocalModelManagedStateFile destination;
  std::optional<std::string> catalogFingerprint;

  bool operator==(const LocalModelCommitPermitScope&) const = default;
};

// Whether one lifecycle generation may still change anything. Once invalidated it stays
// invalid; only the lifecycle engine invalidates fences.
class LocalModelGenerationFence {
 public:
  explicit LocalModelGenerationFence(LocalModelLifecycleGeneration generation);
  LocalModelGenerationFence(const LocalModelGenerationFence&) = delete;
  LocalModelGenerationFence& operator=(const LocalModelGenerationFence&) = delete;

  static std::shared_ptr<LocalModelGenerationFence> make(LocalModelLifecycleGeneration generation) {
    return std::make_shared<LocalModelGenerationFence>(generation);
  }

  const LocalModelLifecycleGeneration& generation() const { return generation_; }
  bool isValid() const;
  void invalidate();

 private:
  friend class LocalModelOperationHandle;

  const LocalModelLifecycleGeneration generation_;
  // A leaf: taken alone or inside an operation handle's mutex_, and nothing is taken
  // while it is held.
  mutable std::mutex mutex_;
  bool valid_ = true;
};

class LocalModelOperationHandle;
class TaskPool;

// The single-use authority to publish one state file. Issued once by a live operation
// handle for one exact scope; consumed immediately before the write. It never keeps its
// handle alive.
class LocalModelCommitPermit {
 public:
  LocalModelCommitPermit(LocalModelCommitPermit&&) noexcept = default;
  LocalModelCommitPermit& operator=(LocalModelCommitPermit&&) noexcept = default;
  LocalModelCommitPermit(const LocalModelCommitPermit&) = delete;
  LocalModelCommitPermit& operator=(const LocalModelCommitPermit&) = delete;

  // True exactly once, for the permit's own scope, while its handle is live and the
  // fence valid. A refusal for another scope leaves the permit consumable.
  bool consume(const LocalModelCommitPermitScope& matching) const;

 private:
  friend class LocalModelOperationHandle;
  LocalModelCommitPermit(Uuid permitID, LocalModelCommitPermitScope scope,
                         std::weak_ptr<LocalModelOperationHandle> operation)
      : permitID_(permitID), scope_(std::move(scope)), operation_(std::move(operation)) {}

  Uuid permitID_;
  LocalModelCommitPermitScope scope_;
  std::weak_ptr<LocalModelOperationHandle> operation_;
};

// One phase of the lifecycle (or the admitted dictations as a group). The engine
// cancels it and waits for its quiescence; the component doing the work checks
// isActive() at every step and marks it quiescent when it stops touching shared state.
//
// Handles compare by identity: hold them through std::shared_ptr and compare pointers.
class LocalModelOperationHandle : public std::enable_shared_from_this<LocalModelOperationHandle> {
 public:
  using CancellationHandler = std::function<void()>;

  // A live handle for the fence's generation, whose cancellation handlers run on
  // `pool`; the pool must outlive the handle.
  static std::shared_ptr<LocalModelOperationHandle> make(TaskPool& pool,
                                                         std::shared_ptr<LocalModelGenerationFence> fence);

  LocalModelOperationHandle(const LocalModelOperationHandle&) = delete;
  LocalModelOperationHandle& operator=(const LocalModelOperationHandle&) = delete;
  ~LocalModelOperationHandle();

  const LocalModelLifecycleGeneration& generation() const { return generation_; }
  const std::shared_ptr<LocalModelGenerationFence>& generationFence() const { return fence_; }

  // Requests cancellation and hands every registered handler to the cancellation queue;
  // returns at once. No effect once cancelled or quiescent.
  void cancel();

  // True when the handler was stored and will run if cancellation comes before
  // quiescence. After cancel() it returns false and the handler still runs, once, on
  // the cancellation queue; after markQuiescent() it returns false and the handler
  // never runs.
  bool registerCancellation(CancellationHandler handler);

  // The work under this handle has stopped: drops the handlers unrun and releases every
  // waiter. Only the first call has an effect.
  void markQuiescent();

  // Blocks until the handle is quiescent. Returns at once when it already is, even for
  // a stopped token; otherwise a stop of `token` first throws CancellationError and
  // leaves the other waiters waiting.
  void waitForQuiescence(std::stop_token token);

  // A new live handle on the same fence, independent of this one afterwards; null when
  // this handle is cancelled or quiescent or the fence is invalid.
  std::shared_ptr<LocalModelOperationHandle> makeCommitChild();

  // The one permit of this handle's life, for `scope`; absent when cancelled, quiescent,
  // already issued, for another generation, or when the fence is invalid.
  std::optional<LocalModelCommitPermit> issueCommitPermit(const LocalModelCommitPermitScope& scope);

  // Neither cancelled nor quiescent, and the fence still valid. Cheap enough to call
  // before every unit of long work.
  bool isActive() const;

 private:
  class QuiescenceWaiter;
  friend class LocalModelCommitPermit;

  LocalModelOperationHandle(TaskPool& pool, std::shared_ptr<LocalModelGenerationFence> fence);

  bool registerQuiescenceWaiter(std::shared_ptr<QuiescenceWaiter> waiter, std::uint64_t waiterID);
  bool consumeCommitPermit(const Uuid& permitID, const LocalModelCommitPermitScope& scope);
  void dispatchCancellation(CancellationHandler handler);

  struct IssuedPermit {
    Uuid permitID;
    LocalModelCommitPermitScope scope;
  };

  TaskPool& pool_;
  const LocalModelLifecycleGeneration generation_;
  const std::shared_ptr<LocalModelGenerationFence> fence_;
  // Lock order: mutex_ before the fence's mutex_ (a permit is issued, consumed or the
  // handle found active only while the fence is valid, in one step).
  mutable std::mutex mutex_;
  std::map<std::uint64_t, CancellationHandler> cancellationHandlers_;
  std::map<std::uint64_t, std::shared_ptr<QuiescenceWaiter>> quiescenceWaiters_;
  std::uint64_t nextKey_ = 0;
  bool cancellationRequested_ = false;
  bool quiescent_ = false;
  std::optional<IssuedPermit> issuedCommitPermit_;
  bool commitPermitConsumed_ = false;
};

// Marks the handle quiescent on every way out of a scope; a null handle is left alone.
class LocalModelQuiescentOnExit {
 public:
  explicit LocalModelQuiescentOnExit(LocalModelOperationHandle* operation) : operation_(operation) {}
  ~LocalModelQuiescentOnExit() {
    if (operation_) operation_->markQuiescent();
  }
  LocalModelQuiescentOnExit(const LocalModelQuiescentOnExit&) = delete;
  LocalModelQuiescentOnExit& operator=(const LocalModelQuiescentOnExit&) = delete;

 private:
  LocalModelOperationHandle* operation_;
};

}  // namespace murmurel
