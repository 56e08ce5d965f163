#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "diagnostics/native_runtime_state.h"

namespace murmurel {

// How the native runtime coordinator reports the worker into the run-state heartbeat:
// its state, the connection as the coordinator describes it ("connected",
// "disconnected" or "unknown"), the kind of the recognition call still running, if
// any, and the restart count of its last known health.
class NativeRuntimeCrashDiagnosticsRecording {
 public:
  virtual ~NativeRuntimeCrashDiagnosticsRecording() = default;

  virtual void updateNativeRuntime(NativeRuntimeState state, std::string_view workerConnectionState,
                                   std::optional<NativeASRRequestKind> activeASRRequestKind,
                                   std::int64_t workerRestartCount) = 0;
};

}  // namespace murmurel
