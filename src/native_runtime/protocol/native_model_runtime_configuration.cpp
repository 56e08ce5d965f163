/*
 * Converts the runtime configuration, the worker's handshake and their model-file identities to
 * and from JSON objects, and derives the handshake a worker gives for a configuration. Each
 * fromJson fills a local record key by key, so an exception from any reader abandons the
 * half-filled local and callers never receive a partial record. The optional identity set is
 * written only when present and read back as absent when its key is missing, which keeps a round
 * trip equal under the records' field-by-field comparison. expectedFor is built on
 * forConfiguration, so both share one set of copied fields.
 */
#include "native_runtime/protocol/native_model_runtime_configuration.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "native_runtime/protocol/native_protocol_json.h"

namespace murmurel {

// The keys written here must match the ones fromJson reads, or a round trip loses fields.
nlohmann::json NativeModelArtifactIdentity::toJson() const {
  return nlohmann::json{
      {"device", device},
      {"inode", inode},
      {"byteCount", byteCount},
      {"sha256", sha256},
      {"changeTimeSeconds", changeTimeSeconds},
      {"changeTimeNanoseconds", changeTimeNanoseconds},
  };
}

NativeModelArtifactIdentity NativeModelArtifactIdentity::fromJson(const nlohmann::json& object) {
  NativeModelArtifactIdentity identity;
  identity.device = json::requireUInt64(object, "device");
  identity.inode = json::requireUInt64(object, "inode");
  // byteCount and the change times use the signed readers and device and inode the unsigned ones,
  // following the struct's field types.
  identity.byteCount = json::requireInt64(object, "byteCount");
  identity.sha256 = json::requireString(object, "sha256");
  identity.changeTimeSeconds = json::requireInt64(object, "changeTimeSeconds");
  identity.changeTimeNanoseconds = json::requireInt64(object, "changeTimeNanoseconds");
  return identity;
}

nlohmann::json NativeModelArtifactIdentitySet::toJson() const {
  return nlohmann::json{
      {"speechRecognition", speechRecognition.toJson()},
      {"voiceActivityDetection", voiceActivityDetection.toJson()},
      {"textPolish", textPolish.toJson()},
  };
}

NativeModelArtifactIdentitySet NativeModelArtifactIdentitySet::fromJson(const nlohmann::json& object) {
  NativeModelArtifactIdentitySet set;
  // All three nested identities are required; requireObject hands each nested object to
  // NativeModelArtifactIdentity::fromJson.
  set.speechRecognition = NativeModelArtifactIdentity::fromJson(json::requireObject(object, "speechRecognition"));
  set.voiceActivityDetection =
      NativeModelArtifactIdentity::fromJson(json::requireObject(object, "voiceActivityDetection"));
  set.textPolish = NativeModelArtifactIdentity::fromJson(json::requireObject(object, "textPolish"));
  return set;
}

// The nine scalar fields are always written; lifecycleID goes out as its text form, which fromJson
// turns back into a Uuid with requireUuid.
nlohmann::json NativeModelRuntimeConfiguration::toJson() const {
  nlohmann::json object{
      {"protocolVersion", protocolVersion},
      {"appBuild", appBuild},
      {"expectedWorkerBuild", expectedWorkerBuild},
      {"catalogFingerprint", catalogFingerprint},
      {"lifecycleID", lifecycleID.toString()},
      {"lifecycleEpoch", lifecycleEpoch},
      {"speechModelPath", speechModelPath},
      {"vadModelPath", vadModelPath},
      {"polishModelPath", polishModelPath},
  };
  // The key is left out rather than written as null, so optionalRecord on the reading side finds
  // no object and restores std::nullopt.
  if (artifactIdentities) object["artifactIdentities"] = artifactIdentities->toJson();
  return object;
}

NativeModelRuntimeConfiguration NativeModelRuntimeConfiguration::fromJson(const nlohmann::json& object) {
  NativeModelRuntimeConfiguration configuration;
  configuration.protocolVersion = json::requireUInt32(object, "protocolVersion");
  configuration.appBuild = json::requireString(object, "appBuild");
  configuration.expectedWorkerBuild = json::requireString(object, "expectedWorkerBuild");
  configuration.catalogFingerprint = json::requireString(object, "catalogFingerprint");
  // Text that Uuid::parse rejects throws JsonShapeError instead of leaving a default lifecycleID.
  configuration.lifecycleID = protocol_json::requireUuid(object, "lifecycleID");
  configuration.lifecycleEpoch = json::requireUInt64(object, "lifecycleEpoch");
  configuration.speechModelPath = json::requireString(object, "speechModelPath");
  configuration.vadModelPath = json::requireString(object, "vadModelPath");
  configuration.polishModelPath = json::requireString(object, "polishModelPath");
  // A missing key leaves artifactIdentities empty; a present one must decode as a full set of
  // three identities.
  configuration.artifactIdentities =
      protocol_json::optionalRecord<NativeModelArtifactIdentitySet>(object, "artifactIdentities");
  return configuration;
}

nlohmann::json NativeRuntimeHandshakePayload::toJson() const {
  nlohmann::json object{
      {"protocolVersion", protocolVersion},
      {"appBuild", appBuild},
      {"workerBuild", workerBuild},
      {"catalogFingerprint", catalogFingerprint},
      {"lifecycleID", lifecycleID.toString()},
      {"lifecycleEpoch", lifecycleEpoch},
  };
  if (artifactIdentities) object["artifactIdentities"] = artifactIdentities->toJson();
  return object;
}

NativeRuntimeHandshakePayload NativeRuntimeHandshakePayload::fromJson(const nlohmann::json& object) {
  NativeRuntimeHandshakePayload handshake;
  handshake.protocolVersion = json::requireUInt32(object, "protocolVersion");
  handshake.appBuild = json::requireString(object, "appBuild");
  handshake.workerBuild = json::requireString(object, "workerBuild");
  handshake.catalogFingerprint = json::requireString(object, "catalogFingerprint");
  handshake.lifecycleID = protocol_json::requireUuid(object, "lifecycleID");
  handshake.lifecycleEpoch = json::requireUInt64(object, "lifecycleEpoch");
  handshake.artifactIdentities =
      protocol_json::optionalRecord<NativeModelArtifactIdentitySet>(object, "artifactIdentities");
  return handshake;
}

// openedArtifacts is stored as given and never checked against the configuration's pinned set.
// Comparing the result with expectedFor is what shows that a worker opened other files.
NativeRuntimeHandshakePayload NativeRuntimeHandshakePayload::forConfiguration(
    const NativeModelRuntimeConfiguration& configuration, std::string workerBuild,
    std::optional<NativeModelArtifactIdentitySet> openedArtifacts) {
  NativeRuntimeHandshakePayload handshake;
  handshake.protocolVersion = configuration.protocolVersion;
  handshake.appBuild = configuration.appBuild;
  handshake.workerBuild = std::move(workerBuild);
  handshake.catalogFingerprint = configuration.catalogFingerprint;
  handshake.lifecycleID = configuration.lifecycleID;
  handshake.lifecycleEpoch = configuration.lifecycleEpoch;
  handshake.artifactIdentities = std::move(openedArtifacts);
  return handshake;
}

NativeRuntimeHandshakePayload NativeRuntimeHandshakePayload::expectedFor(
    const NativeModelRuntimeConfiguration& configuration) {
  // Passing the configuration's own expected build and pinned identities yields the only handshake
  // that compares equal. For example, with expectedWorkerBuild "42" and identities pinned, a
  // worker answering "42" with those identities matches, while "41" or absent identities do not.
  return forConfiguration(configuration, configuration.expectedWorkerBuild, configuration.artifactIdentities);
}

}  // namespace murmurel
