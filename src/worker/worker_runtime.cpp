/*
 * Coordinates the worker's speech and polish engines. Each native operation is admitted and
 * counted in activeNativeOperationIDs_. Concurrent initialize calls join one shared load task. A
 * changed configuration unloads the engines, checks and opens the model files, builds new engines
 * through the factory and swaps them in. Reloads on demand update the health. Shared fields live
 * behind mutex_, while engine loads, unloads and file-system work run outside it on shared_ptr
 * copies. After retaking the lock, each step checks isShuttingDown_ again, so a shutdown that
 * began meanwhile wins.
 */
#include "worker/worker_runtime.h"

#include <stdexcept>
#include <utility>

#include "base/clock.h"
#include "base/paths.h"
#include "base/timer_queue.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "worker/native_worker_support_logger.h"
#include "worker/worker_error_code.h"

namespace murmurel {
namespace {

constexpr std::string_view kInitializeOperation = "initialize";

// Every error raised this way is a NativeRuntimeException, which workerErrorCode logs by its code
// text.
[[noreturn]] void fail(NativeRuntimeError error) { throw NativeRuntimeException(error); }

}  // namespace

// The scheduler clock defaults to one over clocks.continuous, the build to currentBuild(), and
// polish timeouts run on a timer queue over the shared pool with the monotonic clock.
WorkerRuntime::WorkerRuntime(WorkerRuntimeEngines engines, std::chrono::nanoseconds shutdownDrainTimeout,
                             std::shared_ptr<NativeWorkerSupportLogger> logger, const WorkerClocks& clocks,
                             TaskPool& pool, FileSystem& fileSystem, WorkerRuntimeOptions options)
    : asrScheduler_(std::make_shared<ASRScheduler>(
          options.finalBudgetMs, options.schedulerClock
                                     ? options.schedulerClock
                                     : std::make_shared<const SystemASRSchedulerClock>(clocks.continuous))),
      configurableModelPaths_(engines.configurableModelPaths),
      logger_(std::move(logger)),
      shutdownDrainTimeout_(shutdownDrainTimeout),
      drainClock_(clocks.continuous),
      engineFactory_(std::move(options.engineFactory)),
      workerBuild_(options.workerBuild.value_or(WorkerConfigurationAcceptance::currentBuild())),
      allowlist_(std::move(options.allowlist)),
      polishClock_(clocks.monotonic),
      pool_(pool),
      fileSystem_(fileSystem),
      polishTimeouts_(
          std::make_unique<TimerQueue>(pool, polishClock_, "com.murmurel.nativeworker.polish-timeout")),
      currentHealth_(std::move(options.initialHealth)),
      whisperRuntime_(std::move(engines.whisper)),
      polishRuntime_(std::move(engines.polish)) {
  // reconfigure calls allowlist_ for every configuration it checks, so a runtime with configurable
  // paths cannot be built without one. Runtimes with fixed paths never call it.
  if (configurableModelPaths_ && !allowlist_) {
    throw std::invalid_argument("WorkerRuntime needs the allowlist of the model folders");
  }
}

WorkerRuntime::~WorkerRuntime() {
  // Taken out under the lock so that a task finishing now finds its field empty; the
  // handles join their threads when they go at the end of this scope, while every
  // other member still exists.
  SharedTask<NativeRuntimeHealth> initialize;
  SharedTask<void> reload;
  SharedTask<NativeShutdownResponse> shutdown;
  {
    std::lock_guard lock(mutex_);
    initialize = std::move(initializeTask_);
    reload = std::move(backgroundPolishReloadTask_);
    shutdown = std::move(shutdownTask_);
  }
  // All three stop requests go out before any handle is destroyed, so no join at the end of the
  // scope waits on a task that has not yet been asked to stop.
  if (initialize.valid()) initialize.requestStop();
  if (reload.valid()) reload.requestStop();
  if (shutdown.valid()) shutdown.requestStop();
}

// ---- Small steps under the lock ----

std::optional<Uuid> WorkerRuntime::beginNativeOperationLocked() {
  // Refuses while shutting down. Otherwise it records a fresh id, which endNativeOperation erases,
  // normally through OperationScope.
  if (isShuttingDown_) return std::nullopt;
  const Uuid id = Uuid::random();
  activeNativeOperationIDs_.insert(id);
  return id;
}

// Reads the engines' live loaded flags but stores nothing in currentHealth_.
NativeRuntimeHealth WorkerRuntime::shuttingDownHealthLocked() const {
  NativeRuntimeHealth health;
  health.state = NativeRuntimeState::shuttingDown;
  health.whisperLoaded = whisperRuntime_ && whisperRuntime_->isLoaded();
  health.polishAvailable = polishRuntime_ && polishRuntime_->isLoaded();
  health.workerRestartCount = currentHealth_.workerRestartCount;
  return health;
}

// Builds a new health from scratch, so any handshake stored earlier is dropped. Only the restart
// count carries over.
NativeRuntimeHealth WorkerRuntime::setHealthLocked(NativeRuntimeState state, bool whisperLoaded, bool polishAvailable) {
  NativeRuntimeHealth health;
  health.state = state;
  health.whisperLoaded = whisperLoaded;
  health.polishAvailable = polishAvailable;
  health.workerRestartCount = currentHealth_.workerRestartCount;
  currentHealth_ = health;
  return health;
}

void WorkerRuntime::reopenAfterShutdownLocked() {
  // A runtime that finished a shutdown accepts a new initialization.
  if (currentHealth_.state == NativeRuntimeState::shutdown) isShuttingDown_ = false;
}

std::optional<Uuid> WorkerRuntime::beginNativeOperation() {
  std::lock_guard lock(mutex_);
  return beginNativeOperationLocked();
}

void WorkerRuntime::endNativeOperation(const Uuid& id) {
  std::lock_guard lock(mutex_);
  activeNativeOperationIDs_.erase(id);
}

std::size_t WorkerRuntime::activeNativeOperationCount() const {
  std::lock_guard lock(mutex_);
  return activeNativeOperationIDs_.size();
}

std::size_t WorkerRuntime::activePolishRequestCount() const {
  std::lock_guard lock(mutex_);
  return activePolishRequestIDs_.size();
}

NativeRuntimeHealth WorkerRuntime::shuttingDownHealth() const {
  std::lock_guard lock(mutex_);
  return shuttingDownHealthLocked();
}

NativeRuntimeHealth WorkerRuntime::currentHealth() const {
  std::lock_guard lock(mutex_);
  return currentHealth_;
}

WorkerModelPathAllowlist WorkerRuntime::currentAllowlist() const {
  // Calls the provider on every check, so each reconfiguration resolves and opens the folders
  // anew.
  return allowlist_();
}

// ---- Initialization ----

NativeRuntimeHealth WorkerRuntime::initialize(const std::optional<NativeModelRuntimeConfiguration>& configuration) {
  Uuid id;
  bool reconfiguring = false;
  {
    std::lock_guard lock(mutex_);
    reopenAfterShutdownLocked();
    const auto admitted = beginNativeOperationLocked();
    if (!admitted) return shuttingDownHealthLocked();
    id = *admitted;
    // An identical configuration skips reconfiguration and goes straight to the load. For example,
    // repeating the active configuration on a ready runtime returns the current health without
    // touching the files.
    reconfiguring = configurableModelPaths_ && configuration != activeConfiguration_;
  }
  OperationScope operation(*this, id);

  if (reconfiguring) {
    // An answer means reconfiguration ended the call early, through failure or shutdown. nullopt
    // means new engines are in place and still need loading.
    if (auto answer = reconfigure(configuration)) return *answer;
  }
  // The inner initialize admits and counts its own operation, alongside this one.
  const NativeRuntimeHealth loaded = initialize();

  std::lock_guard lock(mutex_);
  if (isShuttingDown_) return shuttingDownHealthLocked();
  // Without a configuration the health carries no handshake.
  if (!configuration) return loaded;
  std::optional<NativeModelArtifactIdentitySet> opened;
  // The identities of the files actually opened. There are none when no descriptor set is held.
  if (activeArtifactDescriptors_) opened = activeArtifactDescriptors_->identities();
  NativeRuntimeHealth health = loaded;
  health.handshake = NativeRuntimeHandshakePayload::forConfiguration(*configuration, workerBuild_, std::move(opened));
  // Stored so later currentHealth() calls report the handshake, until the next setHealthLocked
  // replaces it.
  currentHealth_ = health;
  return health;
}

NativeRuntimeHealth WorkerRuntime::initialize() {
  Uuid id;
  SharedTask<NativeRuntimeHealth> load;
  bool created = false;
  {
    std::lock_guard lock(mutex_);
    reopenAfterShutdownLocked();
    const auto admitted = beginNativeOperationLocked();
    if (!admitted) return shuttingDownHealthLocked();
    const bool polishLoaded = polishRuntime_ && polishRuntime_->isLoaded();
    // The fast path needs a ready state with speech loaded, and a recorded polish flag that still
    // matches the engine. If polish was unloaded since, the flags differ and a load runs.
    if (currentHealth_.state == NativeRuntimeState::ready && currentHealth_.whisperLoaded &&
        currentHealth_.polishAvailable == polishLoaded) {
      // Erased directly because no OperationScope exists yet for this id.
      activeNativeOperationIDs_.erase(*admitted);
      return currentHealth_;
    }
    id = *admitted;
    // A concurrent caller joins the running task. Both block on the same result, and only the
    // creator clears the field afterwards.
    if (initializeTask_.valid()) {
      load = initializeTask_;
    } else {
      // Runs on the pool with a stop token, which the destructor can trigger.
      load = SharedTask<NativeRuntimeHealth>(pool_, [this](std::stop_token stop) { return loadNativeRuntimes(stop); });
      initializeTask_ = load;
      created = true;
    }
  }
  OperationScope operation(*this, id);
  const NativeRuntimeHealth result = load.get();
  if (created) {
    // Only the creator clears the field; the handle taken out here goes after the lock.
    SharedTask<NativeRuntimeHealth> finished;
    std::lock_guard lock(mutex_);
    // The field may already have been emptied by the destructor. The comparison makes sure only
    // this task's handle is taken out.
    if (initializeTask_ == load) finished = std::move(initializeTask_);
  }
  return result;
}

// Loads speech first, then polish. A speech failure gives failed with both flags false. A polish
// failure gives degradedPolish with speech loaded. If shutdown began, each return under the lock
// hands back currentHealth_ unchanged.
NativeRuntimeHealth WorkerRuntime::loadNativeRuntimes(std::stop_token stop) {
  auto whisperFailed = [this](std::string_view errorCode) {
    logger_->error("native_worker_whisper_initialization_failed",
                   {{"operation", kInitializeOperation}, {"error_code", errorCode}});
  };

  std::shared_ptr<WorkerWhisperTranscribing> whisper;
  bool whisperWarm = false;
  {
    std::lock_guard lock(mutex_);
    whisper = whisperRuntime_;
    // Read under the lock; isLoaded never blocks.
    if (whisper) whisperWarm = whisper->isLoaded();
  }
  if (!whisper) {
    // A worker that cannot transcribe has failed, whatever else it can do; reporting it
    // ready would send the application's dictations into certain failure.
    NativeRuntimeHealth health;
    {
      std::lock_guard lock(mutex_);
      if (isShuttingDown_) return currentHealth_;
      health = setHealthLocked(NativeRuntimeState::failed, false, false);
    }
    whisperFailed(toString(NativeRuntimeError::whisperUnavailable));
    return health;
  }

  // A warm engine is not loaded again.
  if (!whisperWarm) {
    std::exception_ptr failure;
    try {
      whisper->load(stop);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      NativeRuntimeHealth health;
      {
        std::lock_guard lock(mutex_);
        if (isShuttingDown_) return currentHealth_;
        health = setHealthLocked(NativeRuntimeState::failed, false, false);
      }
      whisperFailed(workerErrorCode(failure));
      return health;
    }
  }

  std::shared_ptr<WorkerPolishProcessing> polish;
  {
    std::unique_lock lock(mutex_);
    if (isShuttingDown_) return currentHealth_;
    // A normal return from load() proves nothing, so the flag decides. A load that returned but
    // left the engine cold counts as a failure.
    if (!whisper->isLoaded()) {
      const NativeRuntimeHealth health = setHealthLocked(NativeRuntimeState::failed, false, false);
      lock.unlock();
      whisperFailed(toString(NativeRuntimeError::whisperUnavailable));
      return health;
    }
    polish = polishRuntime_;
    if (!polish) return setHealthLocked(NativeRuntimeState::ready, true, false);
    if (polish->isLoaded()) return setHealthLocked(NativeRuntimeState::ready, true, true);
  }

  std::exception_ptr failure;
  try {
    // Runs outside the lock, because the load and the path checks around it may take long.
    initializePolishRuntime(stop, polish);
  } catch (...) {
    failure = std::current_exception();
  }
  NativeRuntimeHealth health;
  {
    std::lock_guard lock(mutex_);
    if (isShuttingDown_) return currentHealth_;
    // Without an exception polish may still be cold. The worker is then ready with polishAvailable
    // false, and nothing is logged.
    if (!failure) return setHealthLocked(NativeRuntimeState::ready, true, polish->isLoaded());
    health = setHealthLocked(NativeRuntimeState::degradedPolish, true, false);
  }
  // Logged after the lock is released.
  logger_->error("native_worker_polish_initialization_failed", {{"operation", kInitializeOperation},
                                                                {"error_code", workerErrorCode(failure)},
                                                                {"error_detail", workerErrorDetail(failure)},
                                                                {"fallback_reason", "polishUnavailable"}});
  return health;
}

void WorkerRuntime::initializePolishRuntime(std::stop_token stop, const std::shared_ptr<WorkerPolishProcessing>& engine) {
  std::shared_ptr<const NativeModelArtifactDescriptorSet> set;
  {
    std::lock_guard lock(mutex_);
    set = activeArtifactDescriptors_;
  }
  // Without a descriptor set there is no open file to compare with, so the engine loads unchecked
  // and the log says why: fixed paths, or configurable paths with no set.
  if (!set) {
    logger_->info("native_worker_polish_path_validation_bypassed",
                  {{"operation", kInitializeOperation},
                   {"fallback_reason", configurableModelPaths_ ? "descriptor_set_unavailable" : "static_model_paths"}});
    engine->load(stop);
    return;
  }
  // The engine opens the polish model by its path, so the path must name the open,
  // verified file right before the load and still right after it.
  validatePolishPathBinding(*set, "before_initialize");
  engine->load(stop);
  try {
    // If the path no longer names the verified file after the load, the engine is unloaded before
    // invalidPayload goes on, so it never stays loaded from an unverified file.
    validatePolishPathBinding(*set, "after_initialize");
  } catch (...) {
    engine->unload();
    throw;
  }
}

void WorkerRuntime::validatePolishPathBinding(const NativeModelArtifactDescriptorSet& set, std::string_view stage) {
  // An empty result means the polish path still names the open, verified file.
  const auto failure = set.textPolish().sourcePathBindingFailure();
  if (!failure) {
    logger_->info("native_worker_polish_path_validation_succeeded",
                  {{"operation", kInitializeOperation}, {"validation_stage", stage}});
    return;
  }
  logger_->error("native_worker_polish_path_validation_failed", {{"operation", kInitializeOperation},
                                                                 {"validation_stage", stage},
                                                                 {"error_detail", toString(*failure)}});
  fail(NativeRuntimeError::invalidPayload);
}

// ---- Reconfiguration ----

std::optional<NativeRuntimeHealth> WorkerRuntime::reconfigure(
    const std::optional<NativeModelRuntimeConfiguration>& configuration) {
  {
    // The unload is admitted and counted as its own operation. Its scope ends before the file
    // checks begin.
    Uuid id;
    {
      std::lock_guard lock(mutex_);
      const auto admitted = beginNativeOperationLocked();
      if (!admitted) return shuttingDownHealthLocked();
      id = *admitted;
    }
    OperationScope operation(*this, id);
    // Sets the health to idle. With configurable paths it also drops engines, configuration and
    // descriptors, so any failure below leaves the runtime without engines.
    unloadConfiguredRuntimes();
  }
  {
    std::lock_guard lock(mutex_);
    if (isShuttingDown_) return shuttingDownHealthLocked();
  }

  // The checks and opens touch the file system, so they run outside the lock.
  std::shared_ptr<const NativeModelArtifactDescriptorSet> set;
  try {
    // The allowlist needs the home folder; without one nothing is allowed. Its folders
    // are resolved and opened once, and the files opened from them.
    if (configuration) {
      // One allowlist serves both the check and the opens, so the files are opened from the same
      // folders that passed the check.
      const WorkerModelPathAllowlist allowlist = currentAllowlist();
      if (WorkerConfigurationAcceptance::pathsAreAllowed(configuration, workerBuild_, allowlist)) {
        set = NativeModelArtifactDescriptorSet::open(*configuration, allowlist);
      }
    }
  } catch (...) {
    // Which file or check failed is not told; the health says failed.
    set.reset();
  }
  // Reached for an absent configuration too. activeConfiguration_ was reset, so retrying the same
  // configuration compares unequal and runs reconfigure again.
  if (!set) {
    std::lock_guard lock(mutex_);
    return setHealthLocked(NativeRuntimeState::failed, false, false);
  }

  WorkerEngines engines;
  // Without a factory the engines stay null, and loadNativeRuntimes then reports failed for the
  // missing speech engine.
  if (engineFactory_) {
    WorkerEngineConfiguration engineConfiguration;
    // Derived from the open set: the speech and voice-activity models become descriptor paths, and
    // polish keeps its checked path.
    engineConfiguration.models = set->runtimeConfiguration(*configuration);
    try {
      engines = engineFactory_->makeEngines(engineConfiguration);
    } catch (...) {
      engines = {};  // a factory that breaks its promise leaves the runtime without engines
    }
  }

  // Whatever is displaced goes after the lock is released.
  std::shared_ptr<const NativeModelArtifactDescriptorSet> previousSet;
  std::shared_ptr<WorkerWhisperTranscribing> previousWhisper;
  std::shared_ptr<WorkerPolishProcessing> previousPolish;
  // The lock is declared last, so it is released first. The displaced polish and speech engines go
  // next and their files last.
  std::lock_guard lock(mutex_);
  // The new engines and descriptors are dropped unused when the function returns.
  if (isShuttingDown_) return shuttingDownHealthLocked();
  previousWhisper = std::exchange(whisperRuntime_, std::move(engines.whisper));
  previousPolish = std::exchange(polishRuntime_, std::move(engines.polish));
  previousSet = std::exchange(activeArtifactDescriptors_, std::move(set));
  // Recorded so that an identical initialize skips reconfiguration.
  activeConfiguration_ = configuration;
  return std::nullopt;
}

void WorkerRuntime::unloadConfiguredRuntimes() {
  std::shared_ptr<WorkerWhisperTranscribing> whisper;
  std::shared_ptr<WorkerPolishProcessing> polish;
  {
    std::lock_guard lock(mutex_);
    whisper = whisperRuntime_;
    polish = polishRuntime_;
  }
  // Unloaded outside the lock; unload() never throws. Polish goes first.
  if (polish) polish->unload();
  if (whisper) whisper->unload();

  std::shared_ptr<const NativeModelArtifactDescriptorSet> droppedSet;
  {
    std::lock_guard lock(mutex_);
    // With fixed paths the engines stay in place and only the health turns idle, so the next
    // initialize loads them again.
    if (configurableModelPaths_) {
      polishRuntime_.reset();
      whisperRuntime_.reset();
      activeConfiguration_.reset();
      droppedSet = std::move(activeArtifactDescriptors_);
    }
    setHealthLocked(NativeRuntimeState::idle, false, false);
  }
  // Engines before the files they may read.
  polish.reset();
  whisper.reset();
  droppedSet.reset();
}

// ---- Reloads ----

void WorkerRuntime::ensureWhisperLoaded(std::stop_token stop, std::string_view operation) {
  auto failed = [&](std::string_view errorCode) {
    logger_->error("native_worker_whisper_initialization_failed",
                   {{"operation", operation}, {"error_code", errorCode}});
  };

  std::shared_ptr<WorkerWhisperTranscribing> whisper;
  {
    std::lock_guard lock(mutex_);
    whisper = whisperRuntime_;
    if (!whisper) {
      setHealthLocked(NativeRuntimeState::failed, false, false);
      fail(NativeRuntimeError::whisperUnavailable);
    }
    if (whisper->isLoaded()) return;
  }
  logger_->info("native_worker_whisper_reloading", {{"operation", operation}, {"fallback_reason", "cold_worker"}});

  std::exception_ptr failure;
  try {
    whisper->load(stop);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    // A shutdown that began during the load wins over the load's outcome.
    if (isShuttingDown_) fail(NativeRuntimeError::shuttingDown);
    if (!failure && whisper->isLoaded()) {
      const bool polishLoaded = polishRuntime_ && polishRuntime_->isLoaded();
      const NativeRuntimeState state =
          !polishRuntime_ || polishLoaded ? NativeRuntimeState::ready : NativeRuntimeState::degradedPolish;
      setHealthLocked(state, true, polishLoaded);
      return;
    }
    setHealthLocked(NativeRuntimeState::failed, false, false);
  }
  // Logged after the lock is released.
  failed(failure ? workerErrorCode(failure) : std::string(toString(NativeRuntimeError::whisperUnavailable)));
  fail(NativeRuntimeError::whisperUnavailable);
}

// A polish outcome never lowers speech. If polish loads while speech is down and the state is
// failed, the state stays failed and only polishAvailable becomes true.
void WorkerRuntime::ensurePolishLoaded(std::stop_token stop, std::string_view operation) {
  // (S, W, P): W is whether the speech engine is loaded, S ready when it is and
  // otherwise the state already reported.
  auto setReachableLocked = [this](bool polishAvailable) {
    const bool whisperLoaded = whisperRuntime_ && whisperRuntime_->isLoaded();
    setHealthLocked(whisperLoaded ? NativeRuntimeState::ready : currentHealth_.state, whisperLoaded, polishAvailable);
  };
  auto setDegradedLocked = [this] {
    const bool whisperLoaded = whisperRuntime_ && whisperRuntime_->isLoaded();
    setHealthLocked(NativeRuntimeState::degradedPolish, whisperLoaded, false);
  };
  auto failed = [&](std::string_view errorCode) {
    logger_->error("native_worker_polish_initialization_failed", {{"operation", operation},
                                                                  {"error_code", errorCode},
                                                                  {"fallback_reason", "polishUnavailable"}});
  };

  std::shared_ptr<WorkerPolishProcessing> polish;
  {
    std::lock_guard lock(mutex_);
    polish = polishRuntime_;
    // With no engine, the health records polish as unavailable before the error is thrown.
    if (!polish) {
      setReachableLocked(false);
      fail(NativeRuntimeError::polishUnavailable);
    }
    if (polish->isLoaded()) {
      setReachableLocked(true);
      return;
    }
  }
  logger_->info("native_worker_polish_reloading", {{"operation", operation}, {"fallback_reason", "cold_worker"}});

  std::exception_ptr failure;
  try {
    initializePolishRuntime(stop, polish);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    if (isShuttingDown_) fail(NativeRuntimeError::shuttingDown);
    if (!failure && polish->isLoaded()) {
      setReachableLocked(true);
      return;
    }
    setDegradedLocked();
  }
  failed(failure ? workerErrorCode(failure) : std::string(toString(NativeRuntimeError::polishUnavailable)));
  fail(NativeRuntimeError::polishUnavailable);
}

// At most one background reload at a time, and none while shutting down. Callers do not wait for
// it.
void WorkerRuntime::scheduleBackgroundPolishReload(std::string_view operation) {
  std::lock_guard lock(mutex_);
  if (backgroundPolishReloadTask_.valid() || isShuttingDown_) return;
  // Counted directly (admission has just been checked) so that shutdown waits for it.
  const Uuid id = Uuid::random();
  activeNativeOperationIDs_.insert(id);
  // The operation name is copied into a std::string, because the view need not outlive this call.
  auto reload = [this, id, operation = std::string(operation)](std::stop_token stop) {
    try {
      ensurePolishLoaded(stop, operation);
    } catch (...) {
      // Already logged and put into the health.
    }
    SharedTask<void> self;  // the task's own handle goes after the lock
    std::lock_guard lock(mutex_);
    // After the destructor took the handle out, the field is empty and self stays invalid.
    self = std::move(backgroundPolishReloadTask_);
    activeNativeOperationIDs_.erase(id);
  };
  // Assigned while the lock is held. The task needs the same lock to clear the field, so it cannot
  // do so before the field is set.
  backgroundPolishReloadTask_ = SharedTask<void>(pool_, std::move(reload));
}

}  // namespace murmurel
