#pragma once

// What the application asks the worker to load, and the worker's proof of what it runs.
// Every record compares equal field by field with no tolerance; an optional field is
// equal only when both sides are absent or both are present and equal.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/uuid.h"

namespace murmurel {

// One model file as the file system reports it, plus the content digest the
// application's verification computed (the worker never computes it).
struct NativeModelArtifactIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t byteCount = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::int64_t changeTimeSeconds = 0;
  std::int64_t changeTimeNanoseconds = 0;

  bool operator==(const NativeModelArtifactIdentity&) const = default;

  nlohmann::json toJson() const;
  static NativeModelArtifactIdentity fromJson(const nlohmann::json& object);
};

struct NativeModelArtifactIdentitySet {
  NativeModelArtifactIdentity speechRecognition;
  NativeModelArtifactIdentity voiceActivityDetection;
  NativeModelArtifactIdentity textPolish;

  bool operator==(const NativeModelArtifactIdentitySet&) const = default;

  nlohmann::json toJson() const;
  static NativeModelArtifactIdentitySet fromJson(const nlohmann::json& object);
};

struct NativeModelRuntimeConfiguration {
  // The interface the two executables speak; the worker accepts no other.
  static constexpr std::uint32_t kProtocolVersion = 1;

  std::uint32_t protocolVersion = kProtocolVersion;
  std::string appBuild;
  std::string expectedWorkerBuild;
  std::string catalogFingerprint;
  Uuid lifecycleID;
  std::uint64_t lifecycleEpoch = 0;
  std::string speechModelPath;
  std::string vadModelPath;
  std::string polishModelPath;
  // Optional here; the worker's acceptance insists on it.
  std::optional<NativeModelArtifactIdentitySet> artifactIdentities;

  bool operator==(const NativeModelRuntimeConfiguration&) const = default;

  nlohmann::json toJson() const;
  static NativeModelRuntimeConfiguration fromJson(const nlohmann::json& object);
};

// The worker's statement of what it runs. It carries neither the paths nor the
// expected worker build of the configuration it answers.
struct NativeRuntimeHandshakePayload {
  std::uint32_t protocolVersion = 0;
  std::string appBuild;
  std::string workerBuild;
  std::string catalogFingerprint;
  Uuid lifecycleID;
  std::uint64_t lifecycleEpoch = 0;
  // The identities of the model files the worker holds open; absent when it holds none.
  std::optional<NativeModelArtifactIdentitySet> artifactIdentities;

  bool operator==(const NativeRuntimeHandshakePayload&) const = default;

  nlohmann::json toJson() const;
  static NativeRuntimeHandshakePayload fromJson(const nlohmann::json& object);

  // The worker's handshake for a configuration it accepted: the configuration's
  // version, builds, catalog and lifecycle, its own build, and the identities of the
  // files it opened (absent when it opened none).
  static NativeRuntimeHandshakePayload forConfiguration(
      const NativeModelRuntimeConfiguration& configuration, std::string workerBuild,
      std::optional<NativeModelArtifactIdentitySet> openedArtifacts);

  // The handshake the application must see back before it trusts an activation: the
  // one a worker of the expected build gives after opening exactly the pinned files.
  static NativeRuntimeHandshakePayload expectedFor(const NativeModelRuntimeConfiguration& configuration);
};

}  // namespace murmurel
