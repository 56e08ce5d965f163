#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"

namespace murmurel {

class TaskPool;

// What one admitted dictation may rely on. The nonce is fresh for every admission, so
// equal permits mean the same admission. Only the lifecycle engine makes permits.
struct LocalModelDictationPermit {
  LocalModelLifecycleGeneration generation;
  std::string catalogFingerprint;
  LocalModelRuntimeHandshake runtimeHandshake;
  Uuid nonce;

  bool operator==(const LocalModelDictationPermit&) const = default;
};

// Admission of one dictation. While it is unreleased the lifecycle treats the models as
// in use and waits for it before replacing or restarting them. It is released exactly
// once: by release(), or, when its holder forgets, when the last reference goes away.
// No equality: a lease is its own identity.
class LocalModelDictationLease {
 public:
  // Blocks until the engine has counted the release; never throws; callable from any
  // thread. Receives the lease's id and its permit's generation, so that an engine that
  // has moved on to a newer generation can ignore it.
  using ReleaseHandler = std::function<void(const Uuid& id, const LocalModelLifecycleGeneration& generation)>;

  // Only the lifecycle engine makes leases. `pool` runs the release of a lease dropped
  // unreleased and must outlive the lease.
  LocalModelDictationLease(TaskPool& pool, LocalModelDictationPermit permit, Uuid id, ReleaseHandler releaseHandler);
  // Releases an unreleased lease without waiting: the handler runs on an unstructured
  // task of the pool with copies of what it needs, or, when no task can be made for it,
  // right here.
  // Never lets an exception escape.
  ~LocalModelDictationLease();
  LocalModelDictationLease(const LocalModelDictationLease&) = delete;
  LocalModelDictationLease& operator=(const LocalModelDictationLease&) = delete;

  const LocalModelDictationPermit& permit() const { return permit_; }

  // Calls the handler and waits for it, unless the lease was released before; a second
  // or concurrent call returns without calling it. The wait is not cancellable: a
  // release that could be abandoned half-way would leave the models counted as in use.
  void release();

 private:
  TaskPool& pool_;
  const LocalModelDictationPermit permit_;
  const Uuid id_;
  const ReleaseHandler releaseHandler_;
  std::mutex mutex_;
  bool isReleased_ = false;
};

// What the dictation service saw of the worker.
enum class LocalModelObservedRuntimeHealth : std::uint8_t {
  healthy = 0,
  polishUnavailable = 1,
  speechUnavailable = 2,
};

std::string_view toString(LocalModelObservedRuntimeHealth health);

// The one narrow way the dictation side reaches the local-model lifecycle. Any
// implementation may be called concurrently from several threads. Every failure of the
// lifecycle comes back inside the returned snapshot; the only exception any of these
// throws is CancellationError, when the caller's token is stopped while it waits.
class LocalModelLifecycleServicing {
 public:
  virtual ~LocalModelLifecycleServicing() = default;

  // Runs the lifecycle's start without write access, joining a start already running;
  // once started and past checking, returns the held snapshot without starting again.
  virtual LocalModelLifecycleSnapshot start(std::stop_token token) = 0;

  // Performs the current snapshot's primary action with write access and progress;
  // a caller arriving while an operation runs gets that operation's result.
  virtual LocalModelLifecycleSnapshot performPrimaryAction(std::stop_token token) = 0;

  // A new lease whose permit names the current generation, catalog fingerprint and
  // runtime handshake; null when the models do not admit dictation. Never changes the
  // snapshot.
  virtual std::shared_ptr<LocalModelDictationLease> acquireDictationLease(std::stop_token token) = 0;

  // Tells the lifecycle what the dictation service saw of the worker; returns the
  // lifecycle's current snapshot afterwards.
  virtual LocalModelLifecycleSnapshot reportRuntimeHealth(std::stop_token token,
                                                          LocalModelObservedRuntimeHealth health) = 0;
};

}  // namespace murmurel
