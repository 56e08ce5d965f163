#pragma once

// The worker process's runtime: it owns the speech and polish engines, the scheduler of
// the speech engine, the model configuration the application sent with its open model
// files, and the health the worker reports.
//
// An actor: its state sits under mutex_, which is never held across an engine's load,
// unload or request, a wait for a task, file I/O or logging. Every operation that
// releases the lock re-reads what may have changed meanwhile. Engines' isLoaded() is
// read under the lock (the engine interface asks for it to be cheap).
//
// Health notation in comments: (S, W, P) is the health with state S, whisperLoaded W,
// polishAvailable P, the restart count already in currentHealth_ and no handshake.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/task.h"
#include "base/uuid.h"
#include "native_runtime/native_model_runtime_configuration.h"
#include "native_runtime/native_runtime_health.h"
#include "native_runtime/native_worker_messages.h"
#include "worker/asr_scheduler.h"
#include "worker/native_model_artifact_descriptor.h"
#include "worker/polish_runtime_selection.h"
#include "worker/worker_configuration_acceptance.h"
#include "worker/worker_engines.h"

namespace murmurel {

class Clock;
class NativeWorkerSupportLogger;

// What the runtime needs beyond its engines; every field has a production default.
struct WorkerRuntimeOptions {
  // How long a final transcription may wait for the speech engine before its grant is
  // reported as over budget. Never enforced. A final request usually waits behind one
  // eager snapshot of a few seconds of audio; a wait of a second is worth reporting.
  static constexpr std::int64_t kDefaultFinalBudgetMs = 1000;

  // Builds the engines after every reconfiguration. Absent: the engine slots stay empty
  // after a reconfiguration.
  std::shared_ptr<WorkerEngineFactory> engineFactory;
  // The polish runtime and its settings handed to the factory. Absent: read from the
  // process environment when the runtime is made.
  std::optional<WorkerPolishSettings> polishSettings;
  std::int64_t finalBudgetMs = kDefaultFinalBudgetMs;
  // Absent: whole milliseconds of the continuous clock since the runtime was made.
  std::shared_ptr<const ASRSchedulerClock> schedulerClock;
  // For the shutdown drain. Absent: the continuous clock.
  const Clock* drainClock = nullptr;
  // Absent: WorkerConfigurationAcceptance::currentBuild().
  std::optional<std::string> workerBuild;
  // Absent: built from the process environment for every check.
  std::function<WorkerModelPathAllowlist()> allowlist;
  // The health before the first initialize call.
  NativeRuntimeHealth initialHealth;
};

class WorkerRuntime {
 public:
  // `configurableModelPaths` true: model files come from the application's configuration
  // and are opened and bound here; false: the engines use the files fixed when they
  // were built, and configurations are not checked. The shutdown drain should stay well
  // below the application's 2 s wait for the shutdown reply.
  WorkerRuntime(std::shared_ptr<WorkerWhisperTranscribing> whisperRuntime,
                std::shared_ptr<WorkerPolishProcessing> polishRuntime, bool configurableModelPaths,
                std::chrono::nanoseconds shutdownDrainTimeout, std::shared_ptr<NativeWorkerSupportLogger> logger,
                WorkerRuntimeOptions options = {});
  ~WorkerRuntime();
  WorkerRuntime(const WorkerRuntime&) = delete;
  WorkerRuntime& operator=(const WorkerRuntime&) = delete;

  // The initialize operation. Applies a configuration that differs from the active one
  // (with configurable paths), loads the engines and, when a configuration was given,
  // answers the health with a handshake. Never throws: every failure is in the health.
  // Not cancellable by its caller: the load it joins belongs to the runtime, and only
  // shutdown stops it.
  NativeRuntimeHealth initialize(const std::optional<NativeModelRuntimeConfiguration>& configuration);
  // Makes sure the engines are loaded; concurrent callers share one load.
  NativeRuntimeHealth initialize();

  NativeRuntimeHealth currentHealth() const;

  // Admission of a native operation: an id counted until endNativeOperation, or nothing
  // once shutdown has begun. Shutdown waits for every counted operation.
  std::optional<Uuid> beginNativeOperation();
  void endNativeOperation(const Uuid& id);
  std::size_t activeNativeOperationCount() const;

  // (shuttingDown, speech engine loaded, polish engine loaded); not stored.
  NativeRuntimeHealth shuttingDownHealth() const;

  // Loads a cold speech engine in place for `operation` (a name for the log). Throws
  // NativeRuntimeException whisperUnavailable, or shuttingDown when shutdown began
  // during the load.
  void ensureWhisperLoaded(std::stop_token stop, std::string_view operation);
  // The same for the polish engine: polishUnavailable or shuttingDown.
  void ensurePolishLoaded(std::stop_token stop, std::string_view operation);
  // Starts one background reload of the polish engine unless one runs or shutdown began;
  // returns at once.
  void scheduleBackgroundPolishReload(std::string_view operation);

  ASRScheduler& asrScheduler() { return *asrScheduler_; }

 private:
  friend class WorkerRuntimeTestAccess;

  std::optional<NativeRuntimeHealth> reconfigure(const std::optional<NativeModelRuntimeConfiguration>& configuration);
  void unloadConfiguredRuntimes();
  NativeRuntimeHealth loadNativeRuntimes(std::stop_token stop);
  void initializePolishRuntime(std::stop_token stop, const std::shared_ptr<WorkerPolishProcessing>& engine);
  void validatePolishPathBinding(const NativeModelArtifactDescriptorSet& set, std::string_view stage);
  WorkerModelPathAllowlist currentAllowlist() const;

  // Under mutex_.
  std::optional<Uuid> beginNativeOperationLocked();
  NativeRuntimeHealth shuttingDownHealthLocked() const;
  NativeRuntimeHealth setHealthLocked(NativeRuntimeState state, bool whisperLoaded, bool polishAvailable);
  void reopenAfterShutdownLocked();

  // Fixed at construction.
  const std::shared_ptr<ASRScheduler> asrScheduler_;
  const bool configurableModelPaths_;
  const std::shared_ptr<NativeWorkerSupportLogger> logger_;
  const std::chrono::nanoseconds shutdownDrainTimeout_;
  const Clock& drainClock_;
  const std::shared_ptr<WorkerEngineFactory> engineFactory_;
  const WorkerPolishSettings polishSettings_;
  const std::string workerBuild_;
  const std::function<WorkerModelPathAllowlist()> allowlist_;

  mutable std::mutex mutex_;
  NativeRuntimeHealth currentHealth_;
  std::shared_ptr<WorkerWhisperTranscribing> whisperRuntime_;
  std::shared_ptr<WorkerPolishProcessing> polishRuntime_;
  std::optional<NativeModelRuntimeConfiguration> activeConfiguration_;
  std::shared_ptr<const NativeModelArtifactDescriptorSet> activeArtifactDescriptors_;
  std::set<Uuid> activeNativeOperationIDs_;
  std::set<std::string> activePolishRequestIDs_;
  bool isShuttingDown_ = false;
  // Last, so that nothing they touch is gone while the destructor stops them.
  SharedTask<NativeRuntimeHealth> initializeTask_;
  SharedTask<void> backgroundPolishReloadTask_;
  SharedTask<NativeShutdownResponse> shutdownTask_;
};

}  // namespace murmurel
