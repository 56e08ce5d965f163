#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "native_runtime/protocol/native_model_runtime_configuration.h"
#include "native_runtime/protocol/native_runtime_health.h"
#include "native_runtime/protocol/native_worker_messages.h"
#include "native_runtime/protocol/transcription_request.h"

namespace murmurel {

// The coordinator's view of the worker. Each operation blocks until it has exactly
// one outcome, the worker's answer or one error; its time-out bounds the wait, so the
// stop token does not cut it short.
class NativeWorkerServicing {
 public:
  virtual ~NativeWorkerServicing() = default;

  virtual NativeRuntimeHealth initialize(std::stop_token token,
                                         const std::optional<NativeModelRuntimeConfiguration>& configuration) = 0;
  virtual NativeTranscriptionResponse transcribeFinal(std::stop_token token,
                                                      const TranscriptionRequest& request) = 0;
  virtual NativeTranscriptionResponse tryTranscribeEager(std::stop_token token,
                                                         const TranscriptionRequest& request) = 0;
  virtual NativePolishResponse polish(std::stop_token token, const NativePolishRequest& request) = 0;
  virtual NativeShutdownResponse shutdown(std::stop_token token) = 0;
};

// How many times the worker was found gone on its own (a crash, an out-of-memory kill)
// while its connection was held: exits nobody asked for. The coordinator compares the
// count with the one it saw when it last started the worker's runtime, and brings up a
// fresh worker before it sends the next request to one that is gone.
class NativeWorkerExitCounting {
 public:
  virtual ~NativeWorkerExitCounting() = default;
  virtual std::uint64_t workerExitCount() const = 0;
};

// Whether a connection to the worker is held, for the crash diagnostics.
class NativeWorkerConnectionStateProviding {
 public:
  virtual ~NativeWorkerConnectionStateProviding() = default;
  // "connected" or "disconnected".
  virtual std::string workerConnectionState() const = 0;
};

}  // namespace murmurel
