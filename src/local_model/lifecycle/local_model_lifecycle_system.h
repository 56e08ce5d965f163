#pragma once

// The one entry of the application to its local models. It builds the lifecycle's
// components on demand (read-only at launch, writable for the user's install, repair
// and recovery) under a bootstrap deadline, runs one lifecycle operation at a time
// (a caller arriving meanwhile gets that operation's result), keeps the last snapshot,
// hands every snapshot it settles to the user interface on the main executor, and logs
// each failure.
//
// One instance per application, owned by its composition root and passed by reference;
// the catalog, the clock, the task pool and the way components are built are handed in.
//
// Concurrency: an actor made of one mutex, never held while a bootstrap, an operation
// or a main-thread step runs. An operation runs on a task of its own, on the pool the
// system is handed, as do the bootstrap and its deadline: callers wait for
// it with their stop token (a stopped caller gets CancellationError, the operation goes
// on). Every dictation lease it hands out is counted here, whichever engine granted it,
// so that an operation on newer components waits for the dictations the older ones
// admitted before it activates the worker again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/task.h"
#include "base/uuid.h"
#include "local_model/lifecycle/local_model_lifecycle_bootstrap.h"
#include "local_model/vocabulary/local_model_concurrent_queue.h"
#include "local_model/vocabulary/local_model_dictation_lease.h"
#include "local_model/vocabulary/local_model_lifecycle_clock.h"
#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"

namespace murmurel {

class Logger;
class MainExecutor;
class TaskPool;

class LocalModelLifecycleSystem final : public LocalModelLifecycleServicing {
 public:
  using Duration = LocalModelLifecycleClock::Duration;
  // Builds components for a mode; throws what the bootstrap throws. It runs on a task
  // of its own and may be abandoned on the deadline, so it must own or share what it
  // uses: a result that comes too late is destroyed where that task ends.
  using ComponentFactory = std::function<LocalModelLifecycleComponents(LocalModelLifecycleBootstrapMode)>;
  // Moves the managed root aside: where it went, or nothing when there was none.
  // Throws LocalModelManagedStorageError.
  using StorageRecovery = std::function<std::optional<std::filesystem::path>()>;
  // Shows one settled snapshot; runs on the main executor.
  using Publish = std::function<void(const LocalModelLifecycleSnapshot&)>;

  static constexpr Duration kBootstrapTimeout = std::chrono::seconds(30);
  // How long an operation on new components waits for the dictations that older ones
  // admitted (the lifecycle's quiescence deadline).
  static constexpr Duration kDictationDrainTimeout = std::chrono::seconds(15);

  struct Configuration {
    Duration bootstrapTimeout = kBootstrapTimeout;
    // The clock of the bootstrap deadline and of the drain; required.
    std::shared_ptr<const LocalModelLifecycleClock> bootstrapClock;
    // Required.
    ComponentFactory componentFactory;
    // Taken as a bootstrap is handed to its task and kept by that task until it ends,
    // also when nobody waits for it any more (a deadline or the system's destruction
    // gave up on it): the owner of what the factory borrows waits for the last hold
    // before it destroys that. Empty: nothing is taken.
    std::function<std::shared_ptr<void>()> holdWhileBootstrapping;
    // Required.
    StorageRecovery storageRecovery;
    // Where snapshots are published and the progress relay's operation begins; with
    // none, both run on the thread that settles or begins (publish must then not call
    // back into the system).
    MainExecutor* mainExecutor = nullptr;
    Publish publish;
    // Whether the application's quit has begun: from its first step on the worker's
    // runtime refuses every start. An operation cancelled from then on was stopped by the
    // quit: its failure is logged at info as such ("local_model_lifecycle_stopped_by_quit"),
    // not as a failure. Empty: never.
    std::function<bool()> quitRefusesRuntimeStarts;
  };

  // The production configuration over one bootstrap context (its catalog is the one the
  // system uses: production's pins unless a test hands its own): components from
  // LocalModelLifecycleBootstrap::makeComponents, each bootstrap holding the context's
  // `referencesHeld` while it runs, the managed root quarantined by
  // LocalModelManagedStorageRecovery with `wallClock`'s time, the bootstrap deadline of
  // 30 s on `bootstrapClock`, the quit told by the context's runtime coordinator. The
  // context's references must outlive every component and the system.
  static Configuration standard(std::shared_ptr<const LocalModelLifecycleBootstrapContext> context,
                                const Clock& wallClock, std::shared_ptr<const LocalModelLifecycleClock> bootstrapClock,
                                MainExecutor* mainExecutor, Publish publish);

  // Throws std::invalid_argument when a required part is missing. `logger` must
  // outlive the system; `pool` (the application's, the bootstrap context's in the
  // product) must also outlive a bootstrap abandoned on its deadline.
  LocalModelLifecycleSystem(Configuration configuration, TaskPool& pool, Logger& logger);
  // Stops a running operation and waits for it.
  ~LocalModelLifecycleSystem() override;
  LocalModelLifecycleSystem(const LocalModelLifecycleSystem&) = delete;
  LocalModelLifecycleSystem& operator=(const LocalModelLifecycleSystem&) = delete;

  // The start-up validation: a read-only start, once; afterwards the held snapshot
  // unless it is still checking. Before that, joins a running operation.
  LocalModelLifecycleSnapshot start(std::stop_token token) override;
  // Takes the held snapshot's primary action: install, repair, resume or retry run a
  // writable start and perform what it offers, with download progress; recoverStorage
  // quarantines the managed root and installs again; relaunch and no action change
  // nothing. Joins a running operation instead of taking the action.
  LocalModelLifecycleSnapshot performPrimaryAction(std::stop_token token) override;
  // A lease from the engine of the cached components (read-only ones are built first
  // when none are cached and no bootstrap is running); null when none admits dictation.
  std::shared_ptr<LocalModelDictationLease> acquireDictationLease(std::stop_token token) override;
  // Relabels the cached engine's activation; the held snapshot when there is no engine.
  LocalModelLifecycleSnapshot reportRuntimeHealth(std::stop_token token,
                                                  LocalModelObservedRuntimeHealth health) override;

  // The held snapshot (for inspection; what was last settled).
  LocalModelLifecycleSnapshot cachedSnapshot() const;
  // The mode of the cached components, if any.
  std::optional<LocalModelLifecycleBootstrapMode> cachedComponentsMode() const;
  // Dictation leases handed out and not yet released.
  std::size_t outstandingDictationLeases() const;

 private:
  enum class OperationKind { readOnlyStart, primaryAction, storageRecovery };
  struct LeaseRegistry;
  struct ActiveOperation {
    Uuid id;
    SharedTask<LocalModelLifecycleSnapshot> task;
  };
  // What an operation ended with: the snapshot to settle (none: what it ended with was
  // settled already) and whether it counts as a start.
  struct Outcome {
    std::optional<LocalModelLifecycleSnapshot> snapshot;
    bool started = false;
  };
  using Lock = std::unique_lock<std::mutex>;
  using LifecyclePtr = std::shared_ptr<LocalModelLifecycle>;

  // Joins the running operation, or claims the slot for a new one and waits for it.
  LocalModelLifecycleSnapshot runOperation(Lock& lock, std::stop_token token, OperationKind kind);
  LocalModelLifecycleSnapshot operationBody(std::stop_token token, const Uuid& operationID, OperationKind kind);
  Outcome runLifecycleOperation(std::stop_token token, const Uuid& operationID, OperationKind kind);
  // The cached engine of `mode`, a replayed stored failure (nothing), or a new bootstrap.
  LifecyclePtr lifecycle(std::stop_token token, LocalModelLifecycleBootstrapMode mode);
  // The engine for a lease or a health report: the cached one of either mode; with none
  // cached and no bootstrap running, a read-only bootstrap.
  LifecyclePtr servingLifecycle(std::stop_token token);
  // Closes admissions until the operation ends and waits until no lease the system
  // handed out, from whichever engine, is outstanding; false when the drain deadline
  // passed (the needsRelaunch snapshot is then settled).
  bool drainDictations(std::stop_token token);
  void beginProgress(const std::shared_ptr<LocalModelProgressRelay>& relay, const Uuid& operationID);
  std::shared_ptr<LocalModelProgressRelay> cachedRelay() const;

  // --- Storage recovery.
  Outcome recoverStorageAndReinstall(std::stop_token token, const Uuid& operationID);
  // A snapshot when the quarantine failed.
  std::optional<LocalModelLifecycleSnapshot> quarantineStorageForRecovery();
  // Nothing when what it ended with was settled already.
  std::optional<LocalModelLifecycleSnapshot> reinstallModelsAfterRecovery(std::stop_token token,
                                                                          const Uuid& operationID);

  // Stores, logs a failure, and publishes on the main executor.
  void settle(const LocalModelLifecycleSnapshot& snapshot);
  void settle(const Lock&, const LocalModelLifecycleSnapshot& snapshot);
  void recordFailure(const LocalModelLifecycleSnapshot& snapshot) const;
  LocalModelLifecycleSnapshot repairingSnapshot(const Lock&) const;

  const Configuration configuration_;
  TaskPool& pool_;
  // The bootstrap and the drain race their deadlines here.
  LocalModelConcurrentQueue tasks_;
  Logger& logger_;
  const std::shared_ptr<LeaseRegistry> leases_;

  mutable std::mutex mutex_;
  std::condition_variable_any bootstrapEnded_;
  std::optional<LocalModelLifecycleComponents> components_;
  struct BootstrapFailure {
    LocalModelLifecycleBootstrapMode mode;
    LocalModelLifecycleSnapshot snapshot;
  };
  std::optional<BootstrapFailure> bootstrapFailure_;
  // A bootstrap is running: a second one waits for it (and then finds its result).
  bool bootstrapping_ = false;
  // An operation is draining dictations or running on drained ones: no lease is given.
  bool admissionsClosed_ = false;
  std::optional<ActiveOperation> activeOperation_;
  bool hasStarted_ = false;
  LocalModelLifecycleSnapshot cachedSnapshot_ = LocalModelLifecycleSnapshot::initial();
};

}  // namespace murmurel
