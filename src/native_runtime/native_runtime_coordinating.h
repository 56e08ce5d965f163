#pragma once

#include <optional>
#include <stop_token>

#include "native_runtime/protocol/native_model_runtime_configuration.h"
#include "native_runtime/protocol/native_runtime_health.h"
#include "native_runtime/protocol/native_worker_messages.h"
#include "native_runtime/protocol/transcription_request.h"

namespace murmurel {

// How the dictation service and the runtime adapter hold the runtime coordinator.
// Every operation blocks until it has its result and throws on failure: a
// NativeRuntimeException for the coordinator's own refusals, the worker call's error
// unchanged otherwise, and CancellationError when the caller's token stops its wait
// (the shared initialize or shutdown it waited for goes on without it).
class NativeRuntimeCoordinating {
 public:
  virtual ~NativeRuntimeCoordinating() = default;

  // Concurrent calls with equal configurations share one worker call. In state ready
  // with the active configuration the answer is the last health, with no worker call;
  // another configuration there restarts the runtime.
  virtual NativeRuntimeHealth initialize(std::stop_token token,
                                         const std::optional<NativeModelRuntimeConfiguration>& configuration) = 0;
  virtual NativeRuntimeHealth initialize(std::stop_token token) = 0;
  // Shuts the worker down unless it already is, then initializes it afresh.
  virtual NativeRuntimeHealth restart(std::stop_token token,
                                      const std::optional<NativeModelRuntimeConfiguration>& configuration) = 0;
  virtual NativeRuntimeHealth restart(std::stop_token token) = 0;
  // Returns only a clean shutdown (health shutdown, neither engine loaded); concurrent
  // calls share one worker call.
  virtual NativeShutdownResponse shutdown(std::stop_token token) = 0;
  // The quit's first step, before it stops anything else: from here on initialize and
  // restart refuse with shuttingDown, whoever calls them, and an initialize already
  // under way that has not asked the worker yet never asks it (its callers get
  // shuttingDown), so no worker process is started for it; a request that would need a
  // new worker process (its worker gone) gets shuttingDown too. A runtime that runs goes
  // on serving until shutdownForGood(). Never blocks.
  virtual void refuseStartsForGood() = 0;
  // refuseStartsForGood(), then shutdown(): the application's quit, after which nothing
  // the quit did not wait for brings a worker back, however the shutdown ends. An
  // ordinary shutdown is followed by a restart; this one never is.
  virtual NativeShutdownResponse shutdownForGood(std::stop_token token) = 0;
  // Whether the quit has begun (refuseStartsForGood() or shutdownForGood() was called,
  // or the quit was asked for before that, by a signal): a refusal with shuttingDown is
  // then the quit's.
  virtual bool areStartsRefusedForGood() const = 0;

  virtual NativeTranscriptionResponse transcribeFinal(std::stop_token token,
                                                      const TranscriptionRequest& request) = 0;
  virtual NativeTranscriptionResponse tryTranscribeEager(std::stop_token token,
                                                         const TranscriptionRequest& request) = 0;
  virtual NativePolishResponse polish(std::stop_token token, const NativePolishRequest& request) = 0;

  // The last health the worker reported or the coordinator derived.
  virtual NativeRuntimeHealth lastHealth() const = 0;
};

}  // namespace murmurel
