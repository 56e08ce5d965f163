/*
 * Converts NativeRuntimeHealth to and from its JSON object: state, whisperLoaded, polishAvailable
 * and workerRestartCount are always written and required on read, while the handshake is written
 * only when present and read as optional.
 */
#include "native_runtime/protocol/native_runtime_health.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "native_runtime/protocol/native_protocol_json.h"

namespace murmurel {

nlohmann::json NativeRuntimeHealth::toJson() const {
  nlohmann::json object{
      {"state", toString(state)},
      {"whisperLoaded", whisperLoaded},
      {"polishAvailable", polishAvailable},
      {"workerRestartCount", workerRestartCount},
  };
  // An absent handshake leaves the key out rather than writing null.
  if (handshake) object["handshake"] = handshake->toJson();
  return object;
}

NativeRuntimeHealth NativeRuntimeHealth::fromJson(const nlohmann::json& object) {
  NativeRuntimeHealth health;
  health.state = protocol_json::requireEnum(object, "state", nativeRuntimeStateFromString);
  health.whisperLoaded = json::requireBool(object, "whisperLoaded");
  health.polishAvailable = json::requireBool(object, "polishAvailable");
  health.workerRestartCount = json::requireInt64(object, "workerRestartCount");
  // The handshake's own object is read through its record's fromJson.
  health.handshake = protocol_json::optionalRecord<NativeRuntimeHandshakePayload>(object, "handshake");
  return health;
}

}  // namespace murmurel
