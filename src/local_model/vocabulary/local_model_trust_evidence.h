#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"

namespace murmurel {

// The three local models; the set of all three is the required set of a complete catalog.
enum class LocalModelArtifactKind : std::uint8_t {
  speechRecognition = 0,
  voiceActivityDetection = 1,
  textPolish = 2,
};

// The verdict on one model file.
enum class LocalModelArtifactEvidence : std::uint8_t {
  missing = 0,
  verified = 1,
  invalid = 2,
};

std::string_view toString(LocalModelArtifactKind kind);
// "missing", "verified", "invalid": the word an activation record stores per model.
std::string_view toString(LocalModelArtifactEvidence evidence);
// The verdict of an exact word; any other text has no value.
std::optional<LocalModelArtifactEvidence> localModelArtifactEvidenceFromString(std::string_view word);

// Identity of one verified file; the same fields, in the same order, as the artifact
// identity the worker is told to open.
struct LocalModelArtifactFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t byteCount = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::int64_t changeTimeSeconds = 0;
  std::int64_t changeTimeNanoseconds = 0;

  bool operator==(const LocalModelArtifactFileIdentity&) const = default;
};

// Where a model set lives: a generation inside the managed store, named by its id, or
// the locations older versions of the application used.
class LocalModelArtifactSetLocation {
 public:
  enum class Kind : std::uint8_t { managed = 0, legacy = 1 };

  static LocalModelArtifactSetLocation managed(Uuid generationID) { return {Kind::managed, generationID}; }
  static LocalModelArtifactSetLocation legacy() { return {Kind::legacy, Uuid{}}; }

  Kind kind() const { return kind_; }
  bool isManaged() const { return kind_ == Kind::managed; }
  // The generation id of a managed location; absent for legacy.
  std::optional<Uuid> generationID() const {
    if (kind_ == Kind::managed) return generationID_;
    return std::nullopt;
  }

  // Same case and, for managed, the same generation id (legacy always stores a zero id).
  bool operator==(const LocalModelArtifactSetLocation&) const = default;

 private:
  LocalModelArtifactSetLocation(Kind kind, Uuid generationID) : kind_(kind), generationID_(generationID) {}

  Kind kind_;
  Uuid generationID_;
};

// A model set whose files were all verified.
struct LocalModelVerifiedArtifactSet {
  LocalModelArtifactSetLocation location;
  std::map<LocalModelArtifactKind, LocalModelArtifactFileIdentity> artifacts;

  bool operator==(const LocalModelVerifiedArtifactSet&) const = default;
};

// What an interrupted installation left behind.
enum class LocalModelRecoveryIntent : std::uint8_t {
  resume = 0,
};

// What one durable activation proves.
struct LocalModelActivationProof {
  std::string catalogFingerprint;
  LocalModelLifecycleGeneration generation;
  LocalModelRuntimeHandshake runtimeHandshake;

  bool operator==(const LocalModelActivationProof&) const = default;
};

// The verdict of one trust inspection.
struct LocalModelTrustEvidence {
  std::string catalogFingerprint;
  std::map<LocalModelArtifactKind, LocalModelArtifactEvidence> artifacts;
  std::optional<LocalModelArtifactSetLocation> artifactSetLocation;
  // Present only when every catalog kind is verified.
  std::optional<LocalModelVerifiedArtifactSet> verifiedArtifactSet;
  // Present when the last durable activation was made for this catalog and this set.
  std::optional<LocalModelActivationProof> activationProof;
  std::optional<LocalModelRecoveryIntent> recoveryIntent;

  bool operator==(const LocalModelTrustEvidence&) const = default;
};

// The test the lifecycle applies before it activates a set and before it admits a
// dictation: a verified set is present, both maps hold exactly the three kinds, every
// verdict is verified, the measured location equals the verified set's, and every
// identity is plausible (device and inode not 0, at least one byte, a digest of 64
// lower-case hexadecimal digits). Reads nothing but its argument.
bool hasCompleteVerifiedCatalog(const LocalModelTrustEvidence& evidence);

}  // namespace murmurel
