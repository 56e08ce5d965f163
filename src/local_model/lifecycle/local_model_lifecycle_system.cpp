#include "local_model/lifecycle/local_model_lifecycle_system.h"

#include <condition_variable>
#include <map>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/clock.h"
#include "base/main_executor.h"
#include "diagnostics/logger.h"
#include "local_model/storage/local_model_managed_storage_recovery.h"
#include "local_model/vocabulary/local_model_deadline.h"

namespace murmurel {
namespace {

using BootstrapMode = LocalModelLifecycleBootstrapMode;
using ActionKind = LocalModelLifecycleActionKind;

}  // namespace

// Every lease the system handed out, by lease, with the engine that granted it.
struct LocalModelLifecycleSystem::LeaseRegistry {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::map<Uuid, Uuid> engineOfLease;

  void add(const Uuid& lease, const Uuid& engine) {
    std::lock_guard lock(mutex);
    engineOfLease.emplace(lease, engine);
  }
  void remove(const Uuid& lease) {
    {
      std::lock_guard lock(mutex);
      engineOfLease.erase(lease);
    }
    changed.notify_all();
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return engineOfLease.size();
  }
  // Throws CancellationError when `token` stops first.
  void waitUntilEmpty(std::stop_token token) {
    std::unique_lock lock(mutex);
    if (!changed.wait(lock, token, [&] { return engineOfLease.empty(); })) throw CancellationError{};
  }
};

LocalModelLifecycleSystem::Configuration LocalModelLifecycleSystem::standard(
    std::shared_ptr<const LocalModelLifecycleBootstrapContext> context, const Clock& wallClock,
    std::shared_ptr<const LocalModelLifecycleClock> bootstrapClock, MainExecutor* mainExecutor, Publish publish) {
  if (!context) throw std::invalid_argument("the lifecycle system needs its bootstrap context");
  Configuration configuration;
  configuration.bootstrapTimeout = kBootstrapTimeout;
  configuration.bootstrapClock = std::move(bootstrapClock);
  configuration.componentFactory = [context](BootstrapMode mode) {
    return LocalModelLifecycleBootstrap::makeComponents(mode, *context);
  };
  configuration.holdWhileBootstrapping = [context]() -> std::shared_ptr<void> { return context->referencesHeld.lock(); };
  configuration.storageRecovery = [context, &wallClock]() -> std::optional<std::filesystem::path> {
    auto quarantined = LocalModelManagedStorageRecovery::quarantineManagedRoot(
        context->paths.appSupportFolder, WallClock::toTimePoint(wallClock.now()), Uuid::random(), context->logger,
        context->fileSystem);
    if (!quarantined) return std::nullopt;
    return quarantined->path;
  };
  configuration.mainExecutor = mainExecutor;
  configuration.publish = std::move(publish);
  configuration.quitRefusesRuntimeStarts = [context] { return context->runtime.areStartsRefusedForGood(); };
  return configuration;
}

LocalModelLifecycleSystem::LocalModelLifecycleSystem(Configuration configuration, TaskPool& pool, Logger& logger)
    : configuration_(std::move(configuration)),
      pool_(pool),
      tasks_(LocalModelConcurrentQueue::tasksOn(pool)),
      logger_(logger),
      leases_(std::make_shared<LeaseRegistry>()) {
  if (!configuration_.bootstrapClock) throw std::invalid_argument("the lifecycle system needs its bootstrap clock");
  if (!configuration_.componentFactory) throw std::invalid_argument("the lifecycle system needs a component factory");
  if (!configuration_.storageRecovery) throw std::invalid_argument("the lifecycle system needs its storage recovery");
}

LocalModelLifecycleSystem::~LocalModelLifecycleSystem() {
  std::optional<SharedTask<LocalModelLifecycleSnapshot>> running;
  {
    Lock lock(mutex_);
    if (activeOperation_) running = activeOperation_->task;
  }
  if (running) {
    running->requestStop();
    try {
      running->get();
    } catch (...) {
    }
  }
}

// ---- The servicing interface ----

LocalModelLifecycleSnapshot LocalModelLifecycleSystem::start(std::stop_token token) {
  Lock lock(mutex_);
  // Once started, the held snapshot: a start never waits for an install or repair.
  if (hasStarted_ && cachedSnapshot_.state != LocalModelLifecycleState::checking) return cachedSnapshot_;
  return runOperation(lock, std::move(token), OperationKind::readOnlyStart);
}

LocalModelLifecycleSnapshot LocalModelLifecycleSystem::performPrimaryAction(std::stop_token token) {
  Lock lock(mutex_);
  if (activeOperation_) return runOperation(lock, std::move(token), OperationKind::primaryAction);
  const auto& action = cachedSnapshot_.primaryAction;
  if (!action || action->kind == ActionKind::relaunch) return cachedSnapshot_;
  if (action->kind == ActionKind::recoverStorage) {
    return runOperation(lock, std::move(token), OperationKind::storageRecovery);
  }
  // A bootstrap that failed outside the managed storage offers resume; taking it tries
  // the bootstrap again instead of replaying that failure for the life of the process.
  if (action->kind == ActionKind::resume && bootstrapFailure_ && bootstrapFailure_->snapshot.primaryAction &&
      bootstrapFailure_->snapshot.primaryAction->kind == ActionKind::resume) {
    bootstrapFailure_.reset();
  }
  return runOperation(lock, std::move(token), OperationKind::primaryAction);
}

std::shared_ptr<LocalModelDictationLease> LocalModelLifecycleSystem::acquireDictationLease(std::stop_token token) {
  if (!servingLifecycle(std::move(token))) return nullptr;
  // Under the system's lock, so that an operation that replaced the components or
  // closed admissions sees every lease the older engine granted.
  Lock lock(mutex_);
  if (!components_ || admissionsClosed_) return nullptr;
  const LifecyclePtr engine = components_->lifecycle;
  std::shared_ptr<LocalModelDictationLease> granted = engine->acquireDictationLease();
  if (!granted) return nullptr;
  try {
    const Uuid id = Uuid::random();
    leases_->add(id, engine->lifecycleID());
    try {
      return std::make_shared<LocalModelDictationLease>(
          tasks_.pool(), granted->permit(), id,
          [granted, registry = leases_](const Uuid& leaseID, const LocalModelLifecycleGeneration&) {
            granted->release();
            registry->remove(leaseID);
          });
    } catch (...) {
      leases_->remove(id);
      throw;
    }
  } catch (...) {
    return nullptr;  // out of memory: no admission; the engine's lease goes with `granted`
  }
}

LocalModelLifecycleSnapshot LocalModelLifecycleSystem::reportRuntimeHealth(std::stop_token token,
                                                                           LocalModelObservedRuntimeHealth health) {
  const LifecyclePtr engine = servingLifecycle(std::move(token));
  if (!engine) return cachedSnapshot();
  const LocalModelLifecycleSnapshot snapshot = engine->reportRuntimeHealth(health);
  settle(snapshot);
  return snapshot;
}

LocalModelLifecycleSnapshot LocalModelLifecycleSystem::cachedSnapshot() const {
  Lock lock(mutex_);
  return cachedSnapshot_;
}

std::optional<LocalModelLifecycleBootstrapMode> LocalModelLifecycleSystem::cachedComponentsMode() const {
  Lock lock(mutex_);
  if (!components_) return std::nullopt;
  return components_->mode;
}

std::size_t LocalModelLifecycleSystem::outstandingDictationLeases() const { return leases_->size(); }

// ---- Operations ----

LocalModelLifecycleSnapshot LocalModelLifecycleSystem::runOperation(Lock& lock, std::stop_token token,
                                                                    OperationKind kind) {
  // The slot is claimed here, before anything is bootstrapped: a caller arriving later
  // joins this operation and never bootstraps beside it.
  if (!activeOperation_) {
    const Uuid id = Uuid::random();
    activeOperation_ = ActiveOperation{
        id, SharedTask<LocalModelLifecycleSnapshot>(
                pool_, [this, id, kind](std::stop_token stop) { return operationBody(std::move(stop), id, kind); })};
  }
  SharedTask<LocalModelLifecycleSnapshot> task = activeOperation_->task;
  lock.unlock();
  return task.get(std::move(token));
}

LocalModelLifecycleSnapshot LocalModelLifecycleSystem::operationBody(std::stop_token token, const Uuid& operationID,
                                                                     OperationKind kind) {
  std::optional<Outcome> outcome;
  try {
    outcome = kind == OperationKind::storageRecovery ? recoverStorageAndReinstall(token, operationID)
                                                     : runLifecycleOperation(token, operationID, kind);
  } catch (const CancellationError&) {
    // The system is going away: nothing is settled.
  }
  std::optional<ActiveOperation> finished;
  Lock lock(mutex_);
  admissionsClosed_ = false;
  if (activeOperation_ && activeOperation_->id == operationID) {
    finished = std::move(activeOperation_);
    activeOperation_.reset();
  }
  LocalModelLifecycleSnapshot result = cachedSnapshot_;
  if (outcome) {
    if (outcome->started) hasStarted_ = true;
    if (outcome->snapshot) {
      result = *outcome->snapshot;
      settle(lock, result);
    }
  }
  lock.unlock();
  finished.reset();  // this very task: dropping it here does not wait for itself
  return result;
}

LocalModelLifecycleSystem::Outcome LocalModelLifecycleSystem::runLifecycleOperation(std::stop_token token,
                                                                                    const Uuid& operationID,
                                                                                    OperationKind kind) {
  const bool writable = kind == OperationKind::primaryAction;
  const LifecyclePtr engine = lifecycle(token, writable ? BootstrapMode::writable : BootstrapMode::readOnly);
  // The bootstrap's failure was settled where it happened; an operation that never
  // ran does not count as a start.
  if (!engine) return {std::nullopt, false};
  if (!drainDictations(token)) return {std::nullopt, true};

  const auto relay = writable ? cachedRelay() : nullptr;
  if (relay) beginProgress(relay, operationID);
  if (writable) {
    Lock lock(mutex_);
    settle(lock, repairingSnapshot(lock));
  }
  LocalModelLifecycleSnapshot result;
  if (!writable) {
    result = engine->start(token, LocalModelLifecycleStartMode::readOnly);
  } else {
    // The token the writable start offers now, not the cached one that led here.
    const LocalModelLifecycleSnapshot started = engine->start(token, LocalModelLifecycleStartMode::writable);
    result = started.primaryAction && started.primaryAction->kind != ActionKind::relaunch
                 ? engine->perform(token, *started.primaryAction)
                 : started;
  }
  if (relay) relay->end(operationID);
  return {result, true};
}

LocalModelLifecycleSystem::LifecyclePtr LocalModelLifecycleSystem::lifecycle(std::stop_token token,
                                                                             BootstrapMode mode) {
  Lock lock(mutex_);
  if (!bootstrapEnded_.wait(lock, token, [&] { return !bootstrapping_; })) throw CancellationError{};
  if (components_ && components_->mode == mode) return components_->lifecycle;
  if (bootstrapFailure_ && bootstrapFailure_->mode == mode) {
    settle(lock, bootstrapFailure_->snapshot);
    return nullptr;
  }
  bootstrapping_ = true;
  lock.unlock();

  std::optional<LocalModelLifecycleComponents> built;
  std::exception_ptr error;
  try {
    // The factory runs on a task of its own; when the deadline wins, its late result
    // is destroyed where that task ends, and a writable store's lease closes with it.
    // The hold is taken here, before the task exists: taken by the task, it could come
    // after the owner found no holder left and destroyed what the factory borrows.
    std::shared_ptr<void> hold =
        configuration_.holdWhileBootstrapping ? configuration_.holdWhileBootstrapping() : nullptr;
    built = withLocalModelDeadline(tasks_, token, configuration_.bootstrapClock, configuration_.bootstrapTimeout,
                                   LocalModelDeadlineError::timedOut,
                                   [factory = configuration_.componentFactory, mode, hold = std::move(hold)](
                                       std::stop_token) { return factory(mode); });
  } catch (const CancellationError&) {
    lock.lock();
    bootstrapping_ = false;
    bootstrapEnded_.notify_all();
    throw;
  } catch (...) {
    error = std::current_exception();
  }

  std::optional<LocalModelLifecycleComponents> replaced;
  lock.lock();
  bootstrapping_ = false;
  bootstrapEnded_.notify_all();
  if (built) {
    replaced = std::move(components_);
    components_ = std::move(built);
    LifecyclePtr engine = components_->lifecycle;
    lock.unlock();
    replaced.reset();  // the previous set, of either mode, outside the lock
    return engine;
  }
  const LocalModelLifecycleSnapshot snapshot = LocalModelLifecycleBootstrap::failureSnapshot(error, mode);
  bootstrapFailure_ = BootstrapFailure{mode, snapshot};
  settle(lock, snapshot);
  logger_.log(Logger::Level::error, Logger::Component::service, "local_model_lifecycle_bootstrap_failed",
              nlohmann::json{{"error_code", LocalModelLifecycleBootstrap::errorCode(error)}});
  return nullptr;
}

LocalModelLifecycleSystem::LifecyclePtr LocalModelLifecycleSystem::servingLifecycle(std::stop_token token) {
  {
    Lock lock(mutex_);
    if (components_) return components_->lifecycle;
    // An operation is obtaining its components: nothing admits dictation before they
    // exist, so no second bootstrap is started beside it.
    if (bootstrapping_ || activeOperation_) return nullptr;
  }
  return lifecycle(std::move(token), BootstrapMode::readOnly);
}

bool LocalModelLifecycleSystem::drainDictations(std::stop_token token) {
  {
    Lock lock(mutex_);
    admissionsClosed_ = true;
  }
  if (leases_->size() == 0) return true;
  try {
    withLocalModelDeadline(tasks_, token, configuration_.bootstrapClock, kDictationDrainTimeout,
                           LocalModelDeadlineError::timedOut,
                           [registry = leases_](std::stop_token waitToken) { registry->waitUntilEmpty(waitToken); });
    return true;
  } catch (const LocalModelDeadlineException&) {
  }
  Lock lock(mutex_);
  LocalModelLifecycleSnapshot snapshot;
  snapshot.state = LocalModelLifecycleState::needsRelaunch;
  snapshot.capabilities = {};
  snapshot.epoch = cachedSnapshot_.epoch;
  snapshot.primaryAction = LocalModelLifecycleActionToken::make(ActionKind::relaunch, cachedSnapshot_.epoch);
  snapshot.failure =
      LocalModelLifecycleFailure{LocalModelFailureComponent::runtimeActivation, LocalModelFailureDisposition::needsRelaunch,
                                 LocalModelFailureReason::workerNotQuiescent, std::nullopt, std::nullopt, std::nullopt};
  settle(lock, snapshot);
  return false;
}

void LocalModelLifecycleSystem::beginProgress(const std::shared_ptr<LocalModelProgressRelay>& relay,
                                              const Uuid& operationID) {
  if (configuration_.mainExecutor == nullptr) {
    relay->begin(operationID);
    return;
  }
  // Posted, not awaited: a caller on the main thread (the dictation service's start at
  // launch) may be waiting for this very operation. The inspection and activation that
  // come before any download give the main thread ample time to begin.
  configuration_.mainExecutor->post([relay, operationID] { relay->begin(operationID); });
}

std::shared_ptr<LocalModelProgressRelay> LocalModelLifecycleSystem::cachedRelay() const {
  Lock lock(mutex_);
  return components_ ? components_->progressRelay : nullptr;
}

// ---- Storage recovery ----

LocalModelLifecycleSystem::Outcome LocalModelLifecycleSystem::recoverStorageAndReinstall(std::stop_token token,
                                                                                         const Uuid& operationID) {
  {
    Lock lock(mutex_);
    settle(lock, repairingSnapshot(lock));
  }
  logger_.info(Logger::Component::service, "local_model_storage_recovery_started",
               nlohmann::json{{"action", "recover_storage"}});
  if (auto failed = quarantineStorageForRecovery()) return {*failed, true};
  const std::optional<LocalModelLifecycleSnapshot> result = reinstallModelsAfterRecovery(token, operationID);
  if (const auto relay = cachedRelay()) relay->end(operationID);
  return {result, true};
}

std::optional<LocalModelLifecycleSnapshot> LocalModelLifecycleSystem::quarantineStorageForRecovery() {
  std::optional<std::filesystem::path> quarantined;
  try {
    quarantined = configuration_.storageRecovery();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    logger_.log(Logger::Level::error, Logger::Component::service, "local_model_storage_recovery_failed",
                nlohmann::json{{"error_code", LocalModelLifecycleBootstrap::errorCode(error)}, {"result", "blocked"}});
    return LocalModelLifecycleBootstrap::failureSnapshot(error, BootstrapMode::writable);
  }
  if (!quarantined) {
    logger_.info(Logger::Component::service, "local_model_storage_recovery_bypassed_quarantine",
                 nlohmann::json{{"reason", "managed_root_absent"}});
  } else {
    logger_.info(Logger::Component::service, "local_model_storage_recovery_quarantined",
                 nlohmann::json{{"quarantine_path", quarantined->string()}});
  }
  return std::nullopt;
}

std::optional<LocalModelLifecycleSnapshot> LocalModelLifecycleSystem::reinstallModelsAfterRecovery(
    std::stop_token token, const Uuid& operationID) {
  std::optional<LocalModelLifecycleComponents> dropped;
  {
    Lock lock(mutex_);
    dropped = std::move(components_);
    components_.reset();
    bootstrapFailure_.reset();
    hasStarted_ = false;
  }
  // The old store's descriptors (its lease included) close when its last user lets go.
  dropped.reset();

  const LifecyclePtr engine = lifecycle(token, BootstrapMode::writable);
  if (!engine) {
    logger_.log(Logger::Level::error, Logger::Component::service, "local_model_storage_recovery_failed",
                nlohmann::json{{"error_code", "writable_bootstrap_failed"}, {"result", "blocked"}});
    return std::nullopt;  // the bootstrap's failure, settled already
  }
  if (!drainDictations(token)) return std::nullopt;
  if (const auto relay = cachedRelay()) beginProgress(relay, operationID);
  const LocalModelLifecycleSnapshot started = engine->start(token, LocalModelLifecycleStartMode::writable);
  LocalModelLifecycleSnapshot result = started;
  if (started.primaryAction && started.primaryAction->kind != ActionKind::recoverStorage &&
      started.primaryAction->kind != ActionKind::relaunch) {
    result = engine->perform(token, *started.primaryAction);
  }
  logger_.info(Logger::Component::service, "local_model_storage_recovery_finished",
               nlohmann::json{{"result_state", toString(result.state)}});
  return result;
}

// ---- Settling ----

LocalModelLifecycleSnapshot LocalModelLifecycleSystem::repairingSnapshot(const Lock&) const {
  LocalModelLifecycleSnapshot snapshot;
  snapshot.state = LocalModelLifecycleState::repairing;
  snapshot.capabilities = {};
  snapshot.epoch = cachedSnapshot_.epoch;
  return snapshot;
}

void LocalModelLifecycleSystem::settle(const LocalModelLifecycleSnapshot& snapshot) {
  Lock lock(mutex_);
  settle(lock, snapshot);
}

void LocalModelLifecycleSystem::settle(const Lock&, const LocalModelLifecycleSnapshot& snapshot) {
  cachedSnapshot_ = snapshot;
  recordFailure(snapshot);
  // Posted under the lock, so that the windows see the snapshots in the order they
  // were settled. Posting only queues the work.
  if (!configuration_.publish) return;
  if (configuration_.mainExecutor == nullptr) {
    configuration_.publish(snapshot);
  } else {
    configuration_.mainExecutor->post([publish = configuration_.publish, snapshot] { publish(snapshot); });
  }
}

void LocalModelLifecycleSystem::recordFailure(const LocalModelLifecycleSnapshot& snapshot) const {
  if (!snapshot.failure) return;
  const LocalModelLifecycleFailure& failure = *snapshot.failure;
  nlohmann::json data{{"state", toString(snapshot.state)},
                      {"component", toString(failure.component)},
                      {"disposition", toString(failure.disposition)},
                      {"reason", toString(failure.reason)}};
  if (failure.diagnostic) data["diagnostic"] = *failure.diagnostic;
  // What the quit cancels (the system's end stops the operation, and the runtime refuses
  // every start once the quit has begun) is no failure: the next launch starts over.
  // Any other reason is one, quit or not.
  if (failure.reason == LocalModelFailureReason::operationCancelled && configuration_.quitRefusesRuntimeStarts &&
      configuration_.quitRefusesRuntimeStarts()) {
    logger_.info(Logger::Component::service, "local_model_lifecycle_stopped_by_quit", std::move(data));
    return;
  }
  logger_.log(Logger::Level::error, Logger::Component::service, "local_model_lifecycle_failed", std::move(data));
}

}  // namespace murmurel
