#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/one_shot.h"
#include "base/task.h"
#include "diagnostics/native_runtime_crash_diagnostics_recording.h"
#include "diagnostics/native_runtime_state.h"
#include "native_runtime/native_runtime_coordinating.h"
#include "native_runtime/native_runtime_start_gate.h"
#include "native_runtime/native_worker_client.h"
#include "native_runtime/native_worker_servicing.h"
#include "native_runtime/protocol/native_runtime_error.h"

namespace murmurel {

class Clock;
class Logger;

// The application's one owner of the worker's lifecycle and the gate of every request
// to it. It initializes the worker's runtime with a model configuration, restarts it
// with another, drains and shuts it down, keeps the last known health, and admits
// recognition and polish requests only while the runtime serves (ready or
// degradedPolish), counting them until they end so that a shutdown can wait for them.
// Every change of state is reported to the run-state heartbeat. A worker that goes away
// on its own while idle is replaced before the next request is sent to it: the request
// first brings up a fresh worker with the active configuration, and only a failure of
// that is the request's failure. The application's quit refuses every start from its
// first step on and then shuts the runtime down for good: whatever was still under way
// then (an activation of the models, a request) can no longer start it again. The
// refusal is a start gate the coordinator shares with the connection, which looks at it
// where it spawns a worker process: a start the gate stops there (the quit began after
// the coordinator's own last look) is withdrawn as if it had never begun.
//
// An actor: its fields sit under one mutex that is never held while it calls the
// worker, waits, logs or reports to the heartbeat. Results that come back after the
// coordinator has moved on are made harmless by the lifecycle generation, raised when
// an initialize and when a shutdown starts: an initialize commits, and a failed
// request changes the health, only in the generation it started under.
class NativeRuntimeCoordinator final : public NativeRuntimeCoordinating {
 public:
  // Moments a test can watch for. Each is called on the thread that reaches it, with
  // no lock held; the coordinator behaves the same with or without them.
  struct Observers {
    // The shutdown found admitted calls still running and is about to wait for them.
    std::function<void()> onDrainWaitStarted;
    // A caller joined an initialize already in flight and is about to wait for it.
    std::function<void()> onJoinedInitializeAwaitStarted;
    // A joined caller saw the shared initialize succeed and has not judged it yet;
    // the call blocks that caller until it returns.
    std::function<void()> onJoinedInitializeTaskCompleted;
    // A caller joined a shutdown already in flight and is about to wait for it.
    std::function<void()> onJoinedShutdownAwaitStarted;
    // An initialize's task has started and is about to decide whether it still asks
    // the worker; the call blocks the task until it returns.
    std::function<void()> onInitializeTaskStarted;
  };

  // `crashDiagnostics`, `logger` and `pool` (which runs the initialize and shutdown
  // tasks) must outlive the coordinator. When `worker` also implements
  // NativeWorkerConnectionStateProviding its connection state goes to the heartbeat,
  // otherwise "unknown". `startGate` is the refusal of starts, shared with whatever
  // spawns the worker; nullptr: one of the coordinator's own.
  NativeRuntimeCoordinator(std::shared_ptr<NativeWorkerServicing> worker,
                           NativeRuntimeCrashDiagnosticsRecording& crashDiagnostics, Logger& logger, TaskPool& pool,
                           Observers observers = {}, std::shared_ptr<NativeRuntimeStartGate> startGate = nullptr);
  // Waits for the initialize and shutdown tasks still running; their worker calls end
  // by reply or time-out.
  ~NativeRuntimeCoordinator() override;
  NativeRuntimeCoordinator(const NativeRuntimeCoordinator&) = delete;
  NativeRuntimeCoordinator& operator=(const NativeRuntimeCoordinator&) = delete;

  // The application's coordinator: over a NativeWorkerClient for the worker service
  // with the production time-outs (30 s for initialize and recognition, at most 20 s for
  // polish, 2 s for shutdown), run on `monotonicClock`, and `transportFactory` for its
  // connections, whose spawns look at `startGate`; the client reads a worker lost once
  // it is closed as stopped by the quit. Everything handed in must outlive it.
  static std::unique_ptr<NativeRuntimeCoordinator> makeForApplication(
      NativeWorkerClient::TransportFactory transportFactory, NativeRuntimeCrashDiagnosticsRecording& crashDiagnostics,
      Logger& logger, TaskPool& pool, const Clock& monotonicClock,
      std::shared_ptr<NativeRuntimeStartGate> startGate = nullptr);

  NativeRuntimeHealth initialize(std::stop_token token,
                                 const std::optional<NativeModelRuntimeConfiguration>& configuration) override;
  NativeRuntimeHealth initialize(std::stop_token token) override;
  NativeRuntimeHealth restart(std::stop_token token,
                              const std::optional<NativeModelRuntimeConfiguration>& configuration) override;
  NativeRuntimeHealth restart(std::stop_token token) override;
  NativeShutdownResponse shutdown(std::stop_token token) override;
  void refuseStartsForGood() override;
  NativeShutdownResponse shutdownForGood(std::stop_token token) override;
  bool areStartsRefusedForGood() const override;

  NativeTranscriptionResponse transcribeFinal(std::stop_token token,
                                              const TranscriptionRequest& request) override;
  NativeTranscriptionResponse tryTranscribeEager(std::stop_token token,
                                                 const TranscriptionRequest& request) override;
  NativePolishResponse polish(std::stop_token token, const NativePolishRequest& request) override;

  NativeRuntimeHealth lastHealth() const override;

  // "connected" or "disconnected" as the worker reports it, "unknown" when it cannot.
  std::string currentWorkerConnectionState() const;

  // For inspection (tests and diagnostics).
  NativeRuntimeState state() const;
  std::uint64_t lifecycleGeneration() const;
  std::int64_t activeWorkerCallCount() const;
  std::vector<NativeASRRequestKind> activeASRRequestKinds() const;
  std::optional<NativeModelRuntimeConfiguration> activeConfiguration() const;

  // The code an error is logged with: a NativeRuntimeError's code text, a
  // NativeFailure's code text, otherwise the name of the error's type without its
  // namespaces.
  static std::string errorCode(const std::exception_ptr& error);
  // A failure of a recognition request that leaves the runtime unusable.
  static bool isStructuralSpeechFailure(const std::exception_ptr& error);
  // A polish failure that concerns only that request (a failed or slow polish), as a
  // NativeRuntimeError or as a NativeFailure's code; the worker's rule as well.
  static bool preservesPolishAvailability(const std::exception_ptr& error);

 private:
  // An error kept as data, so that each of several waiters throws an exception object
  // of its own. Sharing one object between threads is allowed, but its release by the
  // library's reference count is invisible to the race checker we run the tests under.
  // Errors of other types than the runtime's own are kept as they are.
  struct SharedError {
    std::optional<NativeRuntimeError> runtimeError;
    std::optional<NativeFailure> failure;
    std::exception_ptr other;

    static SharedError from(const std::exception_ptr& error);
    bool isSet() const { return runtimeError || failure || other; }
    [[noreturn]] void raise() const;
  };
  // What the initialize task hands to everyone waiting for it: the worker call's own
  // outcome, which joined callers judge, and the outcome of its commit, which its
  // creator returns.
  struct InitializeOutcome {
    std::optional<NativeRuntimeHealth> workerHealth;
    SharedError workerError;
    std::optional<NativeRuntimeHealth> committedHealth;
    SharedError committedError;
  };
  struct ShutdownOutcome {
    std::optional<NativeShutdownResponse> response;
    SharedError error;
  };
  // The values one report to the heartbeat carries.
  struct Publication {
    NativeRuntimeState state = NativeRuntimeState::idle;
    std::optional<NativeASRRequestKind> activeASRRequestKind;
    std::int64_t workerRestartCount = 0;
  };
  // What a step under the mutex leaves to do once the mutex is released.
  struct Effects;

  // `replacingLostWorker`: the worker serving the active configuration is gone, so a
  // serving state with that configuration starts the initialize anew instead of
  // answering the last health.
  NativeRuntimeHealth startOrJoinInitialize(std::stop_token token,
                                            const std::optional<NativeModelRuntimeConfiguration>& configuration,
                                            bool replacingLostWorker = false);
  SharedTask<InitializeOutcome> startInitializeLocked(const std::optional<NativeModelRuntimeConfiguration>& configuration,
                                                      std::uint64_t workerExitCount, std::uint64_t& generation,
                                                      Effects& effects,
                                                      std::vector<SharedTask<InitializeOutcome>>& retired);
  // Before a request: when the worker has gone away on its own since the runtime was
  // last started, brings up a fresh one with the active configuration (one attempt).
  // Throws what that initialize throws; the request is then not sent.
  void replaceLostWorkerBeforeRequest(std::stop_token token);
  std::uint64_t workerExitCount() const;
  InitializeOutcome runInitialize(std::stop_token token, std::optional<NativeModelRuntimeConfiguration> configuration,
                                  std::uint64_t generation);
  NativeRuntimeHealth awaitExistingInitialize(std::stop_token token, SharedTask<InitializeOutcome> task,
                                              std::uint64_t generation);
  // Ends the initialize in flight without a worker call, as if it had never started.
  void withdrawInitializeLocked(Effects& effects);
  void commitInitializeSuccessLocked(const NativeRuntimeHealth& health, Effects& effects);
  void commitInitializeFailureLocked(const std::exception_ptr& error, Effects& effects);

  NativeShutdownResponse requestShutdown(std::stop_token token, bool forGood);
  ShutdownOutcome performShutdown(std::stop_token token);
  void markShutdownFailedLocked(const std::exception_ptr& error, Effects& effects);

  template <typename Call>
  NativeTranscriptionResponse transcribe(NativeASRRequestKind kind, Call call);
  void refreshHealthAfterSpeechFailureLocked(const std::exception_ptr& error, std::uint64_t generation,
                                             Effects& effects);
  void refreshHealthAfterPolishFailureLocked(const std::exception_ptr& error, std::uint64_t generation,
                                             Effects& effects);

  void beginWorkerCallLocked(std::optional<NativeASRRequestKind> kind, Effects& effects);
  void finishWorkerCallLocked(std::optional<NativeASRRequestKind> kind, Effects& effects);
  void waitForActiveWorkToDrain(std::stop_token token);

  // A worker call that failed with shuttingDown once the gate is closed: the quit's
  // refusal, whoever made it (the connection, which spawned no worker for the call, the
  // client, whose worker went with the quit, or a worker the quit is shutting down), and
  // no fault of the runtime.
  bool isRefusedByQuit(const std::exception_ptr& error) const;
  bool isServingStateLocked() const;
  bool isCurrentInitializeLocked(std::optional<std::uint64_t> generation) const;
  NativeRuntimeHealth derivedHealthLocked(NativeRuntimeState state, bool whisperLoaded, bool polishAvailable) const;
  // Queues a report of the current values; apply() delivers it.
  void publishCrashDiagnosticsLocked(Effects& effects);
  // Reports everything queued, in the order the changes were made, with no lock of
  // the state held: the heartbeat writes a file.
  void deliverCrashDiagnostics();
  void apply(Effects& effects);

  const std::shared_ptr<NativeWorkerServicing> worker_;
  const NativeWorkerConnectionStateProviding* const connectionStateProvider_;
  const NativeWorkerExitCounting* const exitCounter_;
  NativeRuntimeCrashDiagnosticsRecording& crashDiagnostics_;
  const Observers observers_;
  Logger& logger_;
  TaskPool& pool_;

  mutable std::mutex mutex_;
  NativeRuntimeState state_ = NativeRuntimeState::idle;
  SharedTask<InitializeOutcome> initializeTask_;
  SharedTask<ShutdownOutcome> shutdownTask_;
  std::uint64_t lifecycleGeneration_ = 0;
  std::optional<std::uint64_t> initializeGeneration_;
  std::optional<NativeModelRuntimeConfiguration> initializeConfiguration_;
  std::optional<NativeModelRuntimeConfiguration> activeConfiguration_;
  // The worker's exit count when the initialize in flight started, and when the one
  // that was last committed started: a higher count means the worker serving the
  // active configuration has gone since.
  std::uint64_t initializeWorkerExitCount_ = 0;
  std::uint64_t activeWorkerExitCount_ = 0;
  // The initialize in flight brings up a fresh worker for requests that found theirs gone.
  bool initializeReplacesLostWorker_ = false;
  bool shutdownWasRequested_ = false;
  // Closed by refuseStartsForGood() (and shutdownForGood()), or by a quit asked for
  // before that, and never opened again: no initialize or restart is let through, no
  // initialize task asks the worker, and no worker process is spawned.
  const std::shared_ptr<NativeRuntimeStartGate> startGate_;
  // The state the initialize in flight found; a withdrawn initialize puts it back.
  NativeRuntimeState stateBeforeInitialize_ = NativeRuntimeState::idle;
  std::int64_t activeWorkerCallCount_ = 0;
  std::vector<NativeASRRequestKind> activeASRRequestKinds_;
  std::vector<std::shared_ptr<OneShot<bool>>> workDrainWaiters_;
  NativeRuntimeHealth lastHealth_;
  std::deque<Publication> pendingPublications_;
  // Every task started and not yet reaped, so that none outlives the coordinator even
  // when all its callers have stopped waiting for it.
  std::vector<SharedTask<InitializeOutcome>> initializeTasks_;
  std::vector<SharedTask<ShutdownOutcome>> shutdownTasks_;

  // Held while reports are delivered, so that they reach the heartbeat one at a time
  // and in order. Taken before mutex_, never while holding it; whatever the heartbeat
  // and the connection-state provider lock is taken inside it, after mutex_ is let go.
  std::mutex deliveryMutex_;
};

}  // namespace murmurel
