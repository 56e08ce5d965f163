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
#include "native_runtime/protocol/native_model_runtime_configuration.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/protocol/native_runtime_health.h"
#include "native_runtime/protocol/native_worker_messages.h"
#include "native_runtime/protocol/transcription_request.h"
#include "worker/asr_scheduler.h"
#include "worker/native_model_artifact_descriptor.h"
#include "worker/worker_configuration_acceptance.h"
#include "worker/worker_engines.h"

namespace murmurel {

class Clock;
class FileSystem;
class NativeWorkerSupportLogger;
class TimerQueue;

// The clocks the runtime reads, chosen by the worker's main (or a test); they must
// outlive the runtime.
struct WorkerClocks {
  // Dates what the worker writes (its support log); never times anything.
  const Clock& wall;
  // The polish time-out: its deadline and the elapsed time that decides whether a
  // request was late, both on this one clock, so neither a change of the system time
  // nor the time the machine sleeps counts against a polish request.
  const Clock& monotonic;
  // The shutdown drain, and the speech scheduler's milliseconds unless it is given one.
  const Clock& continuous;
};

// What the runtime needs beyond its engines and clocks; every field has a production
// default.
struct WorkerRuntimeOptions {
  // How long a final transcription may wait for the speech engine before its grant is
  // reported as over budget. Never enforced. Every eager answer reports it too, granted
  // or refused, and a refusal has always reported 250.
  static constexpr std::int64_t kDefaultFinalBudgetMs = 250;

  // Builds the engines after every reconfiguration. Absent: the engine slots stay empty
  // after a reconfiguration.
  std::shared_ptr<WorkerEngineFactory> engineFactory;
  std::int64_t finalBudgetMs = kDefaultFinalBudgetMs;
  // Absent: whole milliseconds of the continuous clock since the runtime was made.
  std::shared_ptr<const ASRSchedulerClock> schedulerClock;
  // Absent: WorkerConfigurationAcceptance::currentBuild().
  std::optional<std::string> workerBuild;
  // The folders model files may come from (the worker's main builds it from its
  // folders). Required when the model paths are configurable.
  std::function<WorkerModelPathAllowlist()> allowlist;
  // The health before the first initialize call.
  NativeRuntimeHealth initialHealth;
};

// Where a runtime's engines come from, by name:
//   WorkerRuntimeEngines{.configurableModelPaths = true}
//   WorkerRuntimeEngines{.whisper = speech, .polish = text}
struct WorkerRuntimeEngines {
  // The engines to start with; with configurable paths every reconfiguration replaces
  // both with what the options' factory builds.
  std::shared_ptr<WorkerWhisperTranscribing> whisper = nullptr;
  std::shared_ptr<WorkerPolishProcessing> polish = nullptr;
  // True: model files come from the application's configuration and are opened and
  // bound here; false: the engines use the files fixed when they were built, and
  // configurations are not checked.
  bool configurableModelPaths = false;
};

class WorkerRuntime {
 public:
  // The shutdown drain should stay well below the application's 2 s wait for the
  // shutdown reply. Loads, reloads, shutdowns and polish time-outs run on `pool`; model
  // files are opened through `fileSystem`. Both must outlive the runtime.
  WorkerRuntime(WorkerRuntimeEngines engines, std::chrono::nanoseconds shutdownDrainTimeout,
                std::shared_ptr<NativeWorkerSupportLogger> logger,
                const WorkerClocks& clocks, TaskPool& pool, FileSystem& fileSystem,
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

  // Eager recognition: never loads the speech engine and never waits for it. A busy
  // engine, or a failure that concerns only this request, is answered with a skipped
  // response; structural failures are thrown. Throws NativeRuntimeException
  // shuttingDown or whisperUnavailable, or a structural engine error unchanged.
  NativeTranscriptionResponse tryTranscribeEager(std::stop_token stop, const TranscriptionRequest& request);
  // Final recognition: loads a cold speech engine, waits for it in arrival order and
  // throws every failure (the engine's own errors unchanged). A stopped `stop` ends a
  // wait for the engine with CancellationError.
  NativeTranscriptionResponse transcribeFinal(std::stop_token stop, const TranscriptionRequest& request);

  // Polishes under the request's own time-out: at the deadline the engine is asked to
  // stop the request, and any result that comes at or after it is a time-out. Throws
  // NativeRuntimeException shuttingDown, requestTimedOut, polishRequestFailed or
  // polishUnavailable; nothing else.
  NativePolishResponse polish(std::stop_token stop, const NativePolishRequest& request);

  // Refuses new work, stops what can be stopped, waits at most the drain time-out for
  // the operations in progress and then unloads polish, then speech. Concurrent callers
  // share one attempt. `clean` is false when the drain timed out; nothing was unloaded
  // then, and a later call tries again. Throws only CancellationError, when `stop` is
  // stopped while the caller waits (the attempt goes on).
  NativeShutdownResponse shutdown(std::stop_token stop);

  // The answer of an eager request that did not run: `grant` absent means the engine
  // was never granted, and the budget reported is the one a grant would have carried,
  // so that a dictation's figures never mix two budgets.
  NativeTranscriptionResponse skippedASR(std::string reason, const std::optional<ASRSchedulerToken>& grant) const;
  // The code a failed polish request is answered with.
  static NativeRuntimeError polishFailureError(const std::exception_ptr& error, bool requestScoped);
  // Characters of `text` that are one of the 13 Latin and full-width sentence marks,
  // each compared as a whole character (a mark with a combining mark is not counted).
  static std::int64_t punctuationCount(std::string_view text);
  // "0", "1-64", "65-160", "161-320", "321-640" or "641+".
  static std::string_view countBucket(std::int64_t count);

  // Admission of a native operation: an id counted until endNativeOperation, or nothing
  // once shutdown has begun. Shutdown waits for every counted operation.
  std::optional<Uuid> beginNativeOperation();
  void endNativeOperation(const Uuid& id);
  std::size_t activeNativeOperationCount() const;
  std::size_t activePolishRequestCount() const;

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

  // Ends an admitted operation on every way out of the scope that admitted it.
  class OperationScope {
   public:
    OperationScope(WorkerRuntime& runtime, Uuid id) : runtime_(runtime), id_(id) {}
    ~OperationScope() { runtime_.endNativeOperation(id_); }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

   private:
    WorkerRuntime& runtime_;
    Uuid id_;
  };

  std::optional<NativeRuntimeHealth> reconfigure(const std::optional<NativeModelRuntimeConfiguration>& configuration);
  void unloadConfiguredRuntimes();
  NativeRuntimeHealth loadNativeRuntimes(std::stop_token stop);
  void initializePolishRuntime(std::stop_token stop, const std::shared_ptr<WorkerPolishProcessing>& engine);
  void validatePolishPathBinding(const NativeModelArtifactDescriptorSet& set, std::string_view stage);
  WorkerModelPathAllowlist currentAllowlist() const;

  NativeShutdownResponse performShutdown(std::stop_token stop);
  bool waitForNativeOperationsToDrain(std::stop_token stop);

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
  const std::string workerBuild_;
  const std::function<WorkerModelPathAllowlist()> allowlist_;
  const Clock& polishClock_;  // the time-out's deadline and elapsed time
  TaskPool& pool_;
  FileSystem& fileSystem_;
  // Runs the polish time-outs; before the tasks, so it outlives them.
  const std::unique_ptr<TimerQueue> polishTimeouts_;

  // The tasks' own state locks (asked whether a task is done) are the only locks
  // taken while it is held; they take nothing further.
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
