#pragma once

// The worker runtime reaches its two inference engines only through these interfaces.
// What the runtime relies on:
// - isLoaded() is true only while the engine's model is usable, and is cheap and never
//   blocks (an atomic flag): the runtime reads it under its own lock, also while a
//   load() runs on another thread. The runtime never trusts a normal return of load():
//   it reads isLoaded() afterwards and treats false as a failed load.
// - A second load() may arrive while, or after, a first one runs; it must be tolerated.
//   A stopped token may end load() early; the runtime then reads isLoaded() as usual.
// - unload() and cancel() never throw.
// - cancel(requestId) may come from any thread at any moment: while polish() runs, after
//   the request finished, before the engine saw it, or with an id the engine never knew
//   (ignored).
// - An engine error that is a NativeRuntimeException travels to the application as its
//   code; any other exception becomes "workerUnavailable" for a transcription and
//   "polishRequestFailed" or "polishUnavailable" for polish.
// - The speech and voice-activity models may be named by "/dev/fd/N" paths of
//   descriptors the runtime keeps open while the engine lives; the polish model by its
//   checked path, which the runtime verifies right before and right after the polish
//   engine's load().

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "native_runtime/protocol/native_model_runtime_configuration.h"
#include "native_runtime/protocol/native_worker_messages.h"
#include "native_runtime/protocol/transcription_request.h"
#include "worker/asr_scheduler.h"

namespace murmurel {

class WorkerWhisperTranscribing {
 public:
  virtual ~WorkerWhisperTranscribing() = default;

  virtual bool isLoaded() const = 0;
  // May throw.
  virtual void load(std::stop_token stop) = 0;
  // May throw. Returns the response the runtime passes on unchanged, so the engine fills
  // every field; the wait and budget figures of `asr` come from `grant`.
  virtual NativeTranscriptionResponse transcribe(std::stop_token stop, const TranscriptionRequest& request,
                                                 const ASRSchedulerToken& grant) = 0;
  virtual void unload() noexcept = 0;
};

class WorkerPolishProcessing {
 public:
  virtual ~WorkerPolishProcessing() = default;

  virtual bool isLoaded() const = 0;
  // May throw. Started only by the runtime's guarded polish start.
  virtual void load(std::stop_token stop) = 0;
  // May throw. Sets fallbackReason when the engine's own validation rejected its output.
  virtual NativePolishResponse polish(std::stop_token stop, const NativePolishRequest& request) = 0;
  // Synchronous, any thread; asks the engine to stop the request with that id.
  virtual void cancel(std::string_view requestId) noexcept = 0;
  virtual void unload() noexcept = 0;
};

// What the engines are built from.
struct WorkerEngineConfiguration {
  // The derived model configuration: speechModelPath and vadModelPath are "/dev/fd/N"
  // paths of descriptors the runtime holds open, polishModelPath is the checked path,
  // artifactIdentities are the identities of the open files. With fixed model paths it
  // is whatever the worker's entry point fixed.
  NativeModelRuntimeConfiguration models;
};

struct WorkerEngines {
  std::shared_ptr<WorkerWhisperTranscribing> whisper;  // null: no speech engine
  std::shared_ptr<WorkerPolishProcessing> polish;      // null: no polish engine
};

// Builds the engines for a configuration, at start and after every reconfiguration.
// Never throws: an engine that cannot exist here is left null (and the reason logged).
// Building does not load; the runtime loads.
class WorkerEngineFactory {
 public:
  virtual ~WorkerEngineFactory() = default;
  virtual WorkerEngines makeEngines(const WorkerEngineConfiguration& configuration) = 0;
};

}  // namespace murmurel
