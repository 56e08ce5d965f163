#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "diagnostics/native_runtime_state.h"
#include "native_runtime/protocol/native_model_runtime_configuration.h"

namespace murmurel {

// The worker's condition as it reports it in its initialize, health and shutdown
// replies, and as the coordinator keeps it as its last known health.
struct NativeRuntimeHealth {
  NativeRuntimeState state = NativeRuntimeState::idle;
  bool whisperLoaded = false;
  bool polishAvailable = false;
  std::int64_t workerRestartCount = 0;
  std::optional<NativeRuntimeHandshakePayload> handshake;

  bool operator==(const NativeRuntimeHealth&) const = default;

  nlohmann::json toJson() const;
  static NativeRuntimeHealth fromJson(const nlohmann::json& object);
};

}  // namespace murmurel
