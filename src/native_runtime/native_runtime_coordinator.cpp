#include "native_runtime/native_runtime_coordinator.h"

#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/type_name.h"
#include "diagnostics/logger.h"
#include "native_runtime/native_worker_client_timeout.h"
#include "native_runtime/protocol/native_runtime_error.h"

namespace murmurel {

namespace {

using json = nlohmann::json;

[[noreturn]] void refuse(NativeRuntimeError error) { throw NativeRuntimeException(error); }

bool isCleanShutdown(const NativeShutdownResponse& response) {
  return response.clean && response.health.state == NativeRuntimeState::shutdown && !response.health.whisperLoaded &&
         !response.health.polishAvailable;
}

json healthData(const NativeRuntimeHealth& health) {
  return json{{"state", std::string(toString(health.state))},
              {"whisper_loaded", health.whisperLoaded},
              {"polish_available", health.polishAvailable},
              {"worker_restart_count", health.workerRestartCount}};
}

// Moves the tasks that have finished out of `live`, to be destroyed once the mutex is
// released.
template <typename T>
void reap(std::vector<SharedTask<T>>& live, std::vector<SharedTask<T>>& retired) {
  std::vector<SharedTask<T>> running;
  for (SharedTask<T>& task : live) {
    (task.isDone() ? retired : running).push_back(std::move(task));
  }
  live = std::move(running);
}

}  // namespace

struct NativeRuntimeCoordinator::Effects {
  struct Entry {
    Logger::Level level;
    std::string message;
    json data;
  };

  bool publish = false;
  std::vector<Entry> entries;
  std::vector<std::shared_ptr<OneShot<bool>>> drained;

  void log(Logger::Level level, std::string message, json data) {
    entries.push_back(Entry{level, std::move(message), std::move(data)});
  }
};

NativeRuntimeCoordinator::NativeRuntimeCoordinator(std::shared_ptr<NativeWorkerServicing> worker,
                                                   NativeRuntimeCrashDiagnosticsRecording& crashDiagnostics,
                                                   Logger& logger, TaskPool& pool, Observers observers,
                                                   std::shared_ptr<NativeRuntimeStartGate> startGate)
    : worker_(std::move(worker)),
      connectionStateProvider_(dynamic_cast<const NativeWorkerConnectionStateProviding*>(worker_.get())),
      exitCounter_(dynamic_cast<const NativeWorkerExitCounting*>(worker_.get())),
      crashDiagnostics_(crashDiagnostics),
      observers_(std::move(observers)),
      logger_(logger),
      pool_(pool),
      startGate_(startGate ? std::move(startGate) : std::make_shared<NativeRuntimeStartGate>()) {}

NativeRuntimeCoordinator::~NativeRuntimeCoordinator() {
  std::vector<SharedTask<InitializeOutcome>> initializeTasks;
  std::vector<SharedTask<ShutdownOutcome>> shutdownTasks;
  {
    // Every handle leaves the mutex first: dropping the last one joins its thread,
    // which may need the mutex to finish.
    std::lock_guard lock(mutex_);
    initializeTasks = std::move(initializeTasks_);
    shutdownTasks = std::move(shutdownTasks_);
    initializeTasks.push_back(std::exchange(initializeTask_, {}));
    shutdownTasks.push_back(std::exchange(shutdownTask_, {}));
  }
  // A shutdown task waiting for the drain stops waiting; worker calls end on their own.
  for (auto& task : shutdownTasks) {
    if (task.valid()) task.requestStop();
  }
  for (auto& task : initializeTasks) {
    if (task.valid()) task.requestStop();
  }
  shutdownTasks.clear();
  initializeTasks.clear();
}

std::unique_ptr<NativeRuntimeCoordinator> NativeRuntimeCoordinator::makeForApplication(
    NativeWorkerClient::TransportFactory transportFactory, NativeRuntimeCrashDiagnosticsRecording& crashDiagnostics,
    Logger& logger, TaskPool& pool, const Clock& monotonicClock, std::shared_ptr<NativeRuntimeStartGate> startGate) {
  // One gate for the client and the coordinator: what the quit refuses and what it
  // stops are judged alike.
  if (!startGate) startGate = std::make_shared<NativeRuntimeStartGate>();
  NativeWorkerClient::Configuration configuration;
  configuration.transportFactory = std::move(transportFactory);
  configuration.startGate = startGate;
  configuration.requestTimeout = 30;
  configuration.polishRequestTimeout = 20;
  configuration.shutdownRequestTimeout = 2;
  configuration.timeoutScheduler = TimerQueueTimeoutScheduler::makeDefault(pool, monotonicClock);
  auto client = NativeWorkerClient::create(logger, std::move(configuration));
  return std::make_unique<NativeRuntimeCoordinator>(std::move(client), crashDiagnostics, logger, pool, Observers{},
                                                    std::move(startGate));
}

// --- Lifecycle ---

NativeRuntimeHealth NativeRuntimeCoordinator::initialize(
    std::stop_token token, const std::optional<NativeModelRuntimeConfiguration>& configuration) {
  return startOrJoinInitialize(std::move(token), configuration);
}

NativeRuntimeHealth NativeRuntimeCoordinator::initialize(std::stop_token token) {
  return startOrJoinInitialize(std::move(token), std::nullopt);
}

NativeRuntimeHealth NativeRuntimeCoordinator::startOrJoinInitialize(
    std::stop_token token, const std::optional<NativeModelRuntimeConfiguration>& configuration,
    bool replacingLostWorker) {
  enum class Decision { join, own, returnLastHealth, restart };
  Decision decision = Decision::own;
  SharedTask<InitializeOutcome> task;
  std::uint64_t generation = 0;
  NativeRuntimeHealth health;
  Effects effects;
  std::vector<SharedTask<InitializeOutcome>> retired;
  // Read before the mutex: it takes the client's lock.
  const std::uint64_t exits = workerExitCount();
  {
    std::lock_guard lock(mutex_);
    if (startGate_->isClosed()) refuse(NativeRuntimeError::shuttingDown);
    if (initializeTask_.valid()) {
      if (initializeConfiguration_ != configuration) refuse(NativeRuntimeError::runtimeNotReady);
      decision = Decision::join;
      task = initializeTask_;
      generation = initializeGeneration_.value_or(0);
    } else {
      const bool sameConfiguration = configuration == activeConfiguration_;
      switch (state_) {
        case NativeRuntimeState::ready:
          if (sameConfiguration) {
            decision = replacingLostWorker ? Decision::own : Decision::returnLastHealth;
          } else {
            decision = Decision::restart;
          }
          break;
        case NativeRuntimeState::degradedPolish:
          decision = sameConfiguration ? Decision::own : Decision::restart;
          break;
        case NativeRuntimeState::idle:
        case NativeRuntimeState::launchingWorker:
        case NativeRuntimeState::initializing:
        case NativeRuntimeState::restarting:
          decision = Decision::own;
          break;
        case NativeRuntimeState::failed:
          // A shutdown that failed leaves the worker's stop unconfirmed: nothing is
          // started again in this process.
          if (shutdownWasRequested_) refuse(NativeRuntimeError::runtimeNotReady);
          decision = Decision::own;
          break;
        case NativeRuntimeState::shuttingDown:
        case NativeRuntimeState::shutdown:
          refuse(NativeRuntimeError::shuttingDown);
      }
      if (decision == Decision::returnLastHealth) health = lastHealth_;
      if (decision == Decision::own) {
        task = startInitializeLocked(configuration, exits, generation, effects, retired);
        initializeReplacesLostWorker_ = replacingLostWorker;
      }
    }
  }
  retired.clear();
  apply(effects);

  switch (decision) {
    case Decision::returnLastHealth:
      return health;
    case Decision::restart:
      return restart(std::move(token), configuration);
    case Decision::join:
      return awaitExistingInitialize(std::move(token), std::move(task), generation);
    case Decision::own:
      break;
  }
  // The task commits its own result, so a caller that stops waiting loses nothing.
  const InitializeOutcome outcome = task.get(std::move(token));
  if (outcome.committedError.isSet()) outcome.committedError.raise();
  return *outcome.committedHealth;
}

SharedTask<NativeRuntimeCoordinator::InitializeOutcome> NativeRuntimeCoordinator::startInitializeLocked(
    const std::optional<NativeModelRuntimeConfiguration>& configuration, std::uint64_t workerExitCount,
    std::uint64_t& generation, Effects& effects, std::vector<SharedTask<InitializeOutcome>>& retired) {
  stateBeforeInitialize_ = state_;
  state_ = NativeRuntimeState::initializing;
  generation = ++lifecycleGeneration_;
  initializeGeneration_ = generation;
  initializeConfiguration_ = configuration;
  initializeWorkerExitCount_ = workerExitCount;
  publishCrashDiagnosticsLocked(effects);
  // The worker call counts as active work, so a shutdown waits for it.
  ++activeWorkerCallCount_;
  SharedTask<InitializeOutcome> task(pool_, [this, configuration, generation](std::stop_token token) {
    return runInitialize(std::move(token), configuration, generation);
  });
  initializeTask_ = task;
  reap(initializeTasks_, retired);
  initializeTasks_.push_back(task);
  return task;
}

NativeRuntimeCoordinator::InitializeOutcome NativeRuntimeCoordinator::runInitialize(
    std::stop_token token, std::optional<NativeModelRuntimeConfiguration> configuration, std::uint64_t generation) {
  // The heartbeat shows the initialize before the worker is asked, whichever of this
  // task and its creator gets to the queued report first.
  deliverCrashDiagnostics();
  if (observers_.onInitializeTaskStarted) observers_.onInitializeTaskStarted();
  InitializeOutcome outcome;
  {
    // The quit began after this initialize started, before it asked the worker: it
    // never asks, so no worker process is started for it.
    Effects effects;
    bool withdrawn = false;
    {
      std::lock_guard lock(mutex_);
      if (startGate_->isClosed()) {
        withdrawn = true;
        finishWorkerCallLocked(std::nullopt, effects);
        if (isCurrentInitializeLocked(generation)) withdrawInitializeLocked(effects);
      }
    }
    apply(effects);
    if (withdrawn) {
      outcome.workerError.runtimeError = NativeRuntimeError::shuttingDown;
      outcome.committedError.runtimeError = NativeRuntimeError::shuttingDown;
      return outcome;
    }
  }
  logger_.info(Logger::Component::service, "native_runtime_initializing", json{{"state", "initializing"}});
  std::exception_ptr failure;
  try {
    outcome.workerHealth = worker_->initialize(token, configuration);
  } catch (...) {
    failure = std::current_exception();
    outcome.workerError = SharedError::from(failure);
  }

  Effects effects;
  {
    std::lock_guard lock(mutex_);
    finishWorkerCallLocked(std::nullopt, effects);
    if (!isCurrentInitializeLocked(generation)) {
      // A shutdown or a newer initialize started meanwhile: this result is dropped.
      outcome.committedError.runtimeError = NativeRuntimeError::shuttingDown;
    } else if (outcome.workerHealth) {
      commitInitializeSuccessLocked(*outcome.workerHealth, effects);
      outcome.committedHealth = outcome.workerHealth;
    } else if (isRefusedByQuit(failure)) {
      // The quit began after the look above, before a worker process was spawned for
      // the call: no worker was asked, as for an initialize withdrawn before it asked.
      withdrawInitializeLocked(effects);
      outcome.committedError.runtimeError = NativeRuntimeError::shuttingDown;
    } else {
      commitInitializeFailureLocked(failure, effects);
      outcome.committedError = outcome.workerError;
    }
  }
  apply(effects);
  return outcome;
}

void NativeRuntimeCoordinator::withdrawInitializeLocked(Effects& effects) {
  initializeTask_ = {};
  initializeGeneration_.reset();
  initializeConfiguration_.reset();
  initializeReplacesLostWorker_ = false;
  // Nothing of the runtime changed: the worker (if one runs) and the last health are
  // what they were before the initialize started.
  state_ = stateBeforeInitialize_;
  publishCrashDiagnosticsLocked(effects);
}

void NativeRuntimeCoordinator::commitInitializeSuccessLocked(const NativeRuntimeHealth& health, Effects& effects) {
  initializeTask_ = {};
  initializeGeneration_.reset();
  activeConfiguration_ = std::move(initializeConfiguration_);
  initializeConfiguration_.reset();
  activeWorkerExitCount_ = initializeWorkerExitCount_;
  // The worker decides the state, whatever it reports.
  state_ = health.state;
  lastHealth_ = health;
  publishCrashDiagnosticsLocked(effects);
  effects.log(Logger::Level::info, "native_runtime_initialized", healthData(health));
}

void NativeRuntimeCoordinator::commitInitializeFailureLocked(const std::exception_ptr& error, Effects& effects) {
  initializeTask_ = {};
  initializeGeneration_.reset();
  initializeConfiguration_.reset();
  activeConfiguration_.reset();
  state_ = NativeRuntimeState::failed;
  lastHealth_ = derivedHealthLocked(NativeRuntimeState::failed, false, false);
  publishCrashDiagnosticsLocked(effects);
  effects.log(Logger::Level::error, "native_runtime_initialization_failed",
              json{{"state", "failed"}, {"error_code", errorCode(error)}});
}

NativeRuntimeHealth NativeRuntimeCoordinator::awaitExistingInitialize(std::stop_token token,
                                                                      SharedTask<InitializeOutcome> task,
                                                                      std::uint64_t generation) {
  if (observers_.onJoinedInitializeAwaitStarted) observers_.onJoinedInitializeAwaitStarted();
  const InitializeOutcome outcome = task.get(std::move(token));
  if (outcome.workerHealth) {
    if (observers_.onJoinedInitializeTaskCompleted) observers_.onJoinedInitializeTaskCompleted();
    std::lock_guard lock(mutex_);
    // The result stands while its initialize is still current, or once it has been
    // committed and nothing has moved the runtime on since.
    if (isCurrentInitializeLocked(generation) || (lastHealth_ == *outcome.workerHealth && isServingStateLocked())) {
      return *outcome.workerHealth;
    }
    refuse(NativeRuntimeError::shuttingDown);
  }
  {
    std::lock_guard lock(mutex_);
    if (!isCurrentInitializeLocked(generation) && state_ != NativeRuntimeState::failed) {
      refuse(NativeRuntimeError::shuttingDown);
    }
  }
  outcome.workerError.raise();
}

NativeRuntimeHealth NativeRuntimeCoordinator::restart(
    std::stop_token token, const std::optional<NativeModelRuntimeConfiguration>& configuration) {
  bool needsShutdown = false;
  {
    std::lock_guard lock(mutex_);
    if (startGate_->isClosed()) refuse(NativeRuntimeError::shuttingDown);
    needsShutdown = state_ != NativeRuntimeState::shutdown;
  }
  if (needsShutdown) shutdown(token);

  Effects effects;
  {
    std::lock_guard lock(mutex_);
    // The quit may have shut the runtime down for good while this restart shut it down
    // (or joined the quit's own shutdown): then it stays down.
    if (startGate_->isClosed()) refuse(NativeRuntimeError::shuttingDown);
    // Only the runtime we saw shut down is reset. When another caller has moved it on
    // meanwhile (started it again, or begun another shutdown), resetting would pull
    // the state out from under that operation: an initialize could then reach the
    // worker beside a shutdown that had already drained, and a stopped worker be taken
    // for ready. The initialize below then decides by the state it finds.
    if (state_ == NativeRuntimeState::shutdown) {
      state_ = NativeRuntimeState::idle;
      shutdownWasRequested_ = false;
      lastHealth_ = derivedHealthLocked(NativeRuntimeState::idle, false, false);
      publishCrashDiagnosticsLocked(effects);
    }
  }
  apply(effects);
  return startOrJoinInitialize(std::move(token), configuration);
}

NativeRuntimeHealth NativeRuntimeCoordinator::restart(std::stop_token token) {
  return restart(std::move(token), std::nullopt);
}

NativeShutdownResponse NativeRuntimeCoordinator::shutdown(std::stop_token token) {
  return requestShutdown(std::move(token), /*forGood=*/false);
}

void NativeRuntimeCoordinator::refuseStartsForGood() { startGate_->closeForGood(); }

NativeShutdownResponse NativeRuntimeCoordinator::shutdownForGood(std::stop_token token) {
  return requestShutdown(std::move(token), /*forGood=*/true);
}

bool NativeRuntimeCoordinator::areStartsRefusedForGood() const { return startGate_->isClosed(); }

NativeShutdownResponse NativeRuntimeCoordinator::requestShutdown(std::stop_token token, bool forGood) {
  SharedTask<ShutdownOutcome> task;
  bool joined = false;
  std::vector<SharedTask<ShutdownOutcome>> retired;
  SharedTask<InitializeOutcome> cancelledInitialize;
  {
    std::lock_guard lock(mutex_);
    // Before anything that may refuse or wait: from here on nothing starts the runtime,
    // also when this shutdown joins another one, finds the runtime down or fails.
    if (forGood) startGate_->closeForGood();
    const bool requestedBefore = shutdownWasRequested_;
    shutdownWasRequested_ = true;
    if (state_ == NativeRuntimeState::shutdown) return NativeShutdownResponse{true, lastHealth_};
    if (shutdownTask_.valid()) {
      task = shutdownTask_;
      joined = true;
    } else {
      if (state_ == NativeRuntimeState::failed && requestedBefore) refuse(NativeRuntimeError::runtimeNotReady);

      state_ = NativeRuntimeState::shuttingDown;
      ++lifecycleGeneration_;
      if (initializeTask_.valid()) {
        // Its worker call runs on and is drained below; its result is no longer
        // committed, because the generation moved on.
        initializeTask_.requestStop();
        cancelledInitialize = std::move(initializeTask_);
        initializeTask_ = {};
      }
      initializeGeneration_.reset();
      initializeConfiguration_.reset();
      Effects deliveredByTheTask;
      publishCrashDiagnosticsLocked(deliveredByTheTask);
      task = SharedTask<ShutdownOutcome>(
          pool_, [this](std::stop_token taskToken) { return performShutdown(std::move(taskToken)); });
      shutdownTask_ = task;
      reap(shutdownTasks_, retired);
      shutdownTasks_.push_back(task);
    }
  }
  retired.clear();
  cancelledInitialize = {};
  if (joined && observers_.onJoinedShutdownAwaitStarted) observers_.onJoinedShutdownAwaitStarted();
  const ShutdownOutcome outcome = task.get(std::move(token));
  if (outcome.error.isSet()) outcome.error.raise();
  return *outcome.response;
}

NativeRuntimeCoordinator::ShutdownOutcome NativeRuntimeCoordinator::performShutdown(std::stop_token token) {
  // Reported and logged here rather than by the caller that started the shutdown, so
  // that they come before everything the shutdown does next.
  deliverCrashDiagnostics();
  logger_.info(Logger::Component::service, "native_runtime_shutting_down", json{{"state", "shuttingDown"}});

  try {
    waitForActiveWorkToDrain(token);
  } catch (...) {
    // Only the coordinator's own end stops this wait; nobody is left to tell.
    return ShutdownOutcome{std::nullopt, SharedError::from(std::current_exception())};
  }

  NativeShutdownResponse response;
  std::exception_ptr failure;
  // Without a connection no worker runs: none was started yet, or the last one is gone.
  // A request would start one only to tell it to stop.
  bool workerRunning = currentWorkerConnectionState() != "disconnected";
  if (workerRunning) {
    try {
      response = worker_->shutdown(token);
      if (!isCleanShutdown(response)) {
        failure = std::make_exception_ptr(NativeRuntimeException(NativeRuntimeError::uncleanShutdown));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // The connection's worker was gone (ended by the same logout as the application,
    // say) and the request needed a new one, which the quit refused: none runs.
    if (isRefusedByQuit(failure)) {
      failure = nullptr;
      workerRunning = false;
    }
  }
  if (!workerRunning) {
    std::lock_guard lock(mutex_);
    response = NativeShutdownResponse{true, derivedHealthLocked(NativeRuntimeState::shutdown, false, false)};
  }

  Effects effects;
  {
    std::lock_guard lock(mutex_);
    shutdownTask_ = {};
    if (failure) {
      markShutdownFailedLocked(failure, effects);
    } else {
      state_ = NativeRuntimeState::shutdown;
      lastHealth_ = response.health;
      publishCrashDiagnosticsLocked(effects);
      json data = healthData(response.health);
      data["clean"] = true;
      if (!workerRunning) data["worker_running"] = false;
      effects.log(Logger::Level::info, "native_runtime_shutdown_complete", std::move(data));
    }
  }
  apply(effects);
  if (failure) return ShutdownOutcome{std::nullopt, SharedError::from(failure)};
  return ShutdownOutcome{response, {}};
}

void NativeRuntimeCoordinator::markShutdownFailedLocked(const std::exception_ptr& error, Effects& effects) {
  // shutdownWasRequested_ stays set: from here on every lifecycle operation is refused.
  state_ = NativeRuntimeState::failed;
  lastHealth_ = derivedHealthLocked(NativeRuntimeState::failed, false, false);
  publishCrashDiagnosticsLocked(effects);
  effects.log(Logger::Level::error, "native_runtime_shutdown_failed",
              json{{"state", "failed"}, {"error_code", errorCode(error)}});
}

// --- Requests ---

std::uint64_t NativeRuntimeCoordinator::workerExitCount() const {
  return exitCounter_ != nullptr ? exitCounter_->workerExitCount() : 0;
}

void NativeRuntimeCoordinator::replaceLostWorkerBeforeRequest(std::stop_token token) {
  const std::uint64_t exits = workerExitCount();
  std::optional<NativeModelRuntimeConfiguration> configuration;
  NativeRuntimeState state = NativeRuntimeState::idle;
  bool joining = false;
  {
    std::lock_guard lock(mutex_);
    if (exits <= activeWorkerExitCount_) return;
    // No fresh worker once the quit has begun: the request cannot be served.
    if (startGate_->isClosed()) refuse(NativeRuntimeError::shuttingDown);
    if (initializeTask_.valid() && initializeReplacesLostWorker_) {
      // Another request is bringing the fresh worker up: wait for it with them.
      joining = true;
      configuration = initializeConfiguration_;
    } else if (isServingStateLocked()) {
      configuration = activeConfiguration_;
    } else {
      // Outside a serving state the gate answers; the lifecycle's next initialize
      // brings up a fresh worker anyway.
      return;
    }
    state = state_;
  }
  if (!joining) {
    logger_.log(Logger::Level::warn, Logger::Component::service, "native_runtime_worker_lost",
                 json{{"state", std::string(toString(state))}, {"worker_exit_count", exits}});
  }
  // A failure of this initialize is the request's failure, and the runtime's.
  startOrJoinInitialize(std::move(token), configuration, /*replacingLostWorker=*/true);
}

template <typename Call>
NativeTranscriptionResponse NativeRuntimeCoordinator::transcribe(NativeASRRequestKind kind, Call call) {
  std::uint64_t generation = 0;
  {
    Effects effects;
    {
      std::lock_guard lock(mutex_);
      beginWorkerCallLocked(kind, effects);
      generation = lifecycleGeneration_;
    }
    apply(effects);
  }
  std::exception_ptr failure;
  NativeTranscriptionResponse response;
  try {
    response = call();
  } catch (...) {
    failure = std::current_exception();
  }
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    finishWorkerCallLocked(kind, effects);
    // A request that needed a new worker the quit refused says nothing of the runtime,
    // which the quit's shutdown takes down as it is.
    if (failure && !isRefusedByQuit(failure)) refreshHealthAfterSpeechFailureLocked(failure, generation, effects);
  }
  apply(effects);
  if (failure) std::rethrow_exception(failure);
  return response;
}

NativeTranscriptionResponse NativeRuntimeCoordinator::transcribeFinal(std::stop_token token,
                                                                      const TranscriptionRequest& request) {
  replaceLostWorkerBeforeRequest(token);
  return transcribe(NativeASRRequestKind::final, [&] { return worker_->transcribeFinal(token, request); });
}

NativeTranscriptionResponse NativeRuntimeCoordinator::tryTranscribeEager(std::stop_token token,
                                                                         const TranscriptionRequest& request) {
  replaceLostWorkerBeforeRequest(token);
  return transcribe(NativeASRRequestKind::eager, [&] { return worker_->tryTranscribeEager(token, request); });
}

NativePolishResponse NativeRuntimeCoordinator::polish(std::stop_token token, const NativePolishRequest& request) {
  replaceLostWorkerBeforeRequest(token);
  std::uint64_t generation = 0;
  bool polishAvailable = false;
  {
    Effects effects;
    {
      std::lock_guard lock(mutex_);
      beginWorkerCallLocked(std::nullopt, effects);
      generation = lifecycleGeneration_;
      polishAvailable = lastHealth_.polishAvailable;
      if (!polishAvailable) finishWorkerCallLocked(std::nullopt, effects);
    }
    apply(effects);
  }
  if (!polishAvailable) refuse(NativeRuntimeError::polishUnavailable);

  std::exception_ptr failure;
  NativePolishResponse response;
  try {
    response = worker_->polish(token, request);
  } catch (...) {
    failure = std::current_exception();
  }
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    if (failure && !isRefusedByQuit(failure)) {
      if (preservesPolishAvailability(failure)) {
        json data = healthData(lastHealth_);
        data["state"] = std::string(toString(state_));
        data["error_code"] = errorCode(failure);
        effects.log(Logger::Level::info, "native_runtime_polish_failure_recoverable", std::move(data));
      } else {
        refreshHealthAfterPolishFailureLocked(failure, generation, effects);
      }
    }
    finishWorkerCallLocked(std::nullopt, effects);
  }
  apply(effects);
  if (failure) std::rethrow_exception(failure);
  return response;
}

void NativeRuntimeCoordinator::refreshHealthAfterSpeechFailureLocked(const std::exception_ptr& error,
                                                                     std::uint64_t generation, Effects& effects) {
  if (generation != lifecycleGeneration_ || !isServingStateLocked() || !isStructuralSpeechFailure(error)) return;
  state_ = NativeRuntimeState::failed;
  activeConfiguration_.reset();
  lastHealth_ = derivedHealthLocked(NativeRuntimeState::failed, false, false);
  publishCrashDiagnosticsLocked(effects);
  effects.log(Logger::Level::error, "native_runtime_speech_unavailable",
              json{{"state", "failed"}, {"error_code", errorCode(error)}});
}

void NativeRuntimeCoordinator::refreshHealthAfterPolishFailureLocked(const std::exception_ptr& error,
                                                                     std::uint64_t generation, Effects& effects) {
  // Only a serving runtime degrades. In the same generation the only other state is
  // failed, set by a structural speech failure, and polish must not revive that.
  if (generation != lifecycleGeneration_ || !isServingStateLocked()) return;
  state_ = NativeRuntimeState::degradedPolish;
  // activeConfiguration_ stays, so initializing again with it can bring polish back.
  lastHealth_ = derivedHealthLocked(NativeRuntimeState::degradedPolish, lastHealth_.whisperLoaded, false);
  publishCrashDiagnosticsLocked(effects);
  json data = healthData(lastHealth_);
  data["trigger"] = "polish_failure";
  data["error_code"] = errorCode(error);
  effects.log(Logger::Level::info, "native_runtime_health_refreshed", std::move(data));
}

// --- Admission and drain ---

void NativeRuntimeCoordinator::beginWorkerCallLocked(std::optional<NativeASRRequestKind> kind, Effects& effects) {
  switch (state_) {
    case NativeRuntimeState::ready:
    case NativeRuntimeState::degradedPolish:
      break;
    case NativeRuntimeState::idle:
    case NativeRuntimeState::launchingWorker:
    case NativeRuntimeState::initializing:
    case NativeRuntimeState::restarting:
    case NativeRuntimeState::failed:
      refuse(NativeRuntimeError::runtimeNotReady);
    case NativeRuntimeState::shuttingDown:
    case NativeRuntimeState::shutdown:
      refuse(NativeRuntimeError::shuttingDown);
  }
  ++activeWorkerCallCount_;
  if (kind) {
    activeASRRequestKinds_.push_back(*kind);
    publishCrashDiagnosticsLocked(effects);
  }
}

void NativeRuntimeCoordinator::finishWorkerCallLocked(std::optional<NativeASRRequestKind> kind, Effects& effects) {
  --activeWorkerCallCount_;
  if (kind) {
    for (auto it = activeASRRequestKinds_.begin(); it != activeASRRequestKinds_.end(); ++it) {
      if (*it == *kind) {
        activeASRRequestKinds_.erase(it);
        publishCrashDiagnosticsLocked(effects);
        break;
      }
    }
  }
  if (activeWorkerCallCount_ == 0) {
    auto waiters = std::move(workDrainWaiters_);
    workDrainWaiters_.clear();
    for (auto& waiter : waiters) effects.drained.push_back(std::move(waiter));
  }
}

void NativeRuntimeCoordinator::waitForActiveWorkToDrain(std::stop_token token) {
  auto waiter = std::make_shared<OneShot<bool>>();
  {
    std::lock_guard lock(mutex_);
    if (activeWorkerCallCount_ == 0) return;
    // Registered before the observer runs: a finish in between must find it.
    workDrainWaiters_.push_back(waiter);
  }
  if (observers_.onDrainWaitStarted) observers_.onDrainWaitStarted();
  // No re-check afterwards: the state is shuttingDown, so nothing new is admitted.
  waiter->wait(std::move(token));
}

// --- Derived values ---

bool NativeRuntimeCoordinator::isRefusedByQuit(const std::exception_ptr& error) const {
  return error && nativeRuntimeErrorOf(error) == NativeRuntimeError::shuttingDown && startGate_->isClosed();
}

bool NativeRuntimeCoordinator::isServingStateLocked() const {
  return state_ == NativeRuntimeState::ready || state_ == NativeRuntimeState::degradedPolish;
}

bool NativeRuntimeCoordinator::isCurrentInitializeLocked(std::optional<std::uint64_t> generation) const {
  return generation && *generation == lifecycleGeneration_ && initializeGeneration_ &&
         *initializeGeneration_ == *generation && state_ != NativeRuntimeState::shuttingDown &&
         state_ != NativeRuntimeState::shutdown;
}

NativeRuntimeHealth NativeRuntimeCoordinator::derivedHealthLocked(NativeRuntimeState state, bool whisperLoaded,
                                                                  bool polishAvailable) const {
  return NativeRuntimeHealth{state, whisperLoaded, polishAvailable, lastHealth_.workerRestartCount, std::nullopt};
}

void NativeRuntimeCoordinator::publishCrashDiagnosticsLocked(Effects& effects) {
  Publication publication;
  publication.state = state_;
  if (!activeASRRequestKinds_.empty()) publication.activeASRRequestKind = activeASRRequestKinds_.back();
  publication.workerRestartCount = lastHealth_.workerRestartCount;
  pendingPublications_.push_back(publication);
  effects.publish = true;
}

std::string NativeRuntimeCoordinator::currentWorkerConnectionState() const {
  return connectionStateProvider_ != nullptr ? connectionStateProvider_->workerConnectionState() : "unknown";
}

void NativeRuntimeCoordinator::deliverCrashDiagnostics() {
  // Whoever holds the delivery lock reports everything queued so far, in order; a
  // caller whose report another thread took over returns once that one is through.
  std::lock_guard delivering(deliveryMutex_);
  for (;;) {
    Publication next;
    {
      std::lock_guard lock(mutex_);
      if (pendingPublications_.empty()) return;
      next = pendingPublications_.front();
      pendingPublications_.pop_front();
    }
    crashDiagnostics_.updateNativeRuntime(next.state, currentWorkerConnectionState(), next.activeASRRequestKind,
                                          next.workerRestartCount);
  }
}

void NativeRuntimeCoordinator::apply(Effects& effects) {
  if (effects.publish) deliverCrashDiagnostics();
  for (const Effects::Entry& entry : effects.entries) {
    logger_.log(entry.level, Logger::Component::service, entry.message, entry.data);
  }
  // Last, so that a shutdown waiting for the drain goes on only after this call's
  // health refresh has been reported.
  for (auto& waiter : effects.drained) waiter->resolve(true);
}

// --- Inspection ---

NativeRuntimeHealth NativeRuntimeCoordinator::lastHealth() const {
  std::lock_guard lock(mutex_);
  return lastHealth_;
}

NativeRuntimeState NativeRuntimeCoordinator::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::uint64_t NativeRuntimeCoordinator::lifecycleGeneration() const {
  std::lock_guard lock(mutex_);
  return lifecycleGeneration_;
}

std::int64_t NativeRuntimeCoordinator::activeWorkerCallCount() const {
  std::lock_guard lock(mutex_);
  return activeWorkerCallCount_;
}

std::vector<NativeASRRequestKind> NativeRuntimeCoordinator::activeASRRequestKinds() const {
  std::lock_guard lock(mutex_);
  return activeASRRequestKinds_;
}

std::optional<NativeModelRuntimeConfiguration> NativeRuntimeCoordinator::activeConfiguration() const {
  std::lock_guard lock(mutex_);
  return activeConfiguration_;
}

// --- Rules ---

NativeRuntimeCoordinator::SharedError NativeRuntimeCoordinator::SharedError::from(const std::exception_ptr& error) {
  SharedError shared;
  try {
    std::rethrow_exception(error);
  } catch (const NativeRuntimeException& runtime) {
    shared.runtimeError = runtime.error();
  } catch (const NativeFailure& failure) {
    shared.failure = failure;
  } catch (...) {
    shared.other = error;
  }
  return shared;
}

void NativeRuntimeCoordinator::SharedError::raise() const {
  if (runtimeError) throw NativeRuntimeException(*runtimeError);
  if (failure) throw NativeFailure(*failure);
  std::rethrow_exception(other);
}

std::string NativeRuntimeCoordinator::errorCode(const std::exception_ptr& error) {
  if (auto runtimeCase = nativeRuntimeErrorOf(error)) return std::string(toString(*runtimeCase));
  return thrownTypeName(error);
}

bool NativeRuntimeCoordinator::isStructuralSpeechFailure(const std::exception_ptr& error) {
  return NativeSpeechFailureClassifier::isStructural(error);
}

bool NativeRuntimeCoordinator::preservesPolishAvailability(const std::exception_ptr& error) {
  return NativePolishFailureClassifier::preservesAvailability(error);
}

}  // namespace murmurel
