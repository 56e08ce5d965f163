#pragma once

// The model repository's document "artifact-repository.json" and its parts, which are
// also the contents of the older repository layout's "active.json", "pending.json" and
// per-generation manifests. Written with sorted keys, compact, UUIDs in upper case,
// absent optionals left out and every integer exact (device and inode numbers use all
// 64 bits). Reading checks shapes only; what the values must satisfy is the
// repository's business.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"
#include "local_model/vocabulary/local_model_trust_evidence.h"

namespace murmurel {

inline constexpr std::int64_t kLocalModelRepositoryStateVersion = 2;

// The recorded identity of one published model file.
struct LocalModelManifestArtifact {
  std::string sha256;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t byteCount = 0;
  std::int64_t changeTimeSeconds = 0;
  std::int64_t changeTimeNanoseconds = 0;

  static LocalModelManifestArtifact from(const LocalModelArtifactFileIdentity& identity);
  LocalModelArtifactFileIdentity identity() const;

  bool operator==(const LocalModelManifestArtifact&) const = default;
};

// One generation of the three model files, keyed by kind key ("speech", "vad",
// "polish"); as read, the keys are whatever the document holds.
struct LocalModelGenerationManifest {
  std::int64_t version = kLocalModelRepositoryStateVersion;
  Uuid generationID;
  std::string catalogFingerprint;
  std::map<std::string, LocalModelManifestArtifact> artifacts;

  // The entry under the kind's key, if any.
  std::optional<LocalModelManifestArtifact> artifact(LocalModelArtifactKind kind) const;

  bool operator==(const LocalModelGenerationManifest&) const = default;
};

// The write-ahead record of a candidate generation. Reading sorts `artifactSHA256`
// ascending and keeps duplicates; a missing or null list reads as empty.
struct LocalModelPendingCandidate {
  std::int64_t version = kLocalModelRepositoryStateVersion;
  Uuid generationID;
  std::string catalogFingerprint;
  std::vector<std::string> artifactSHA256;

  bool operator==(const LocalModelPendingCandidate&) const = default;
};

// The older layout's "active.json"; read, never written by the application.
struct LocalModelActiveSelector {
  std::int64_t version = 1;
  Uuid generationID;
  std::string catalogFingerprint;

  bool operator==(const LocalModelActiveSelector&) const = default;
};

struct LocalModelLegacyFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t byteCount = 0;

  bool operator==(const LocalModelLegacyFileIdentity&) const = default;
};

struct LocalModelLegacyDirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const LocalModelLegacyDirectoryIdentity&) const = default;
};

// The older-layout files a migration read, so that retiring them removes exactly those.
struct LocalModelLegacyRepositoryRetirement {
  std::map<std::string, LocalModelLegacyFileIdentity> rootFiles;        // "active.json", "pending.json"
  std::map<std::string, LocalModelLegacyFileIdentity> generationFiles;  // "<lower-case uuid>.json"
  std::optional<LocalModelLegacyDirectoryIdentity> generationsDirectory;

  bool operator==(const LocalModelLegacyRepositoryRetirement&) const = default;
};

// "artifact-repository.json". Equal only when both hash lists are in the same order.
struct LocalModelRepositoryState {
  std::int64_t version = kLocalModelRepositoryStateVersion;
  std::optional<LocalModelGenerationManifest> active;
  std::optional<LocalModelPendingCandidate> pending;
  std::vector<std::string> retiredArtifactSHA256;
  std::optional<LocalModelLegacyRepositoryRetirement> legacyRetirement;

  bool operator==(const LocalModelRepositoryState&) const = default;
};

// The canonical bytes. Throws json::JsonWriteError for a text that is not UTF-8.
std::string encodeLocalModelRepositoryDocument(const LocalModelManifestArtifact& value);
std::string encodeLocalModelRepositoryDocument(const LocalModelGenerationManifest& value);
std::string encodeLocalModelRepositoryDocument(const LocalModelPendingCandidate& value);
std::string encodeLocalModelRepositoryDocument(const LocalModelActiveSelector& value);
std::string encodeLocalModelRepositoryDocument(const LocalModelLegacyFileIdentity& value);
std::string encodeLocalModelRepositoryDocument(const LocalModelLegacyDirectoryIdentity& value);
std::string encodeLocalModelRepositoryDocument(const LocalModelLegacyRepositoryRetirement& value);
std::string encodeLocalModelRepositoryDocument(const LocalModelRepositoryState& value);

// Reads one document of the type. Throws json::JsonShapeError for anything else: broken
// JSON, a required key missing, null or of the wrong JSON type, a fractional or
// out-of-range number, a text that is no UUID where one is required, a key twice in one
// object, more bytes than a state payload may hold or deeper nesting than any of these
// documents has. Unknown keys are ignored; a null optional reads as absent.
template <typename Document>
Document decodeLocalModelRepositoryDocument(std::string_view bytes);
// The documents there are; each reader is declared before any use of it.
template <>
LocalModelManifestArtifact decodeLocalModelRepositoryDocument<LocalModelManifestArtifact>(std::string_view bytes);
template <>
LocalModelGenerationManifest decodeLocalModelRepositoryDocument<LocalModelGenerationManifest>(std::string_view bytes);
template <>
LocalModelPendingCandidate decodeLocalModelRepositoryDocument<LocalModelPendingCandidate>(std::string_view bytes);
template <>
LocalModelActiveSelector decodeLocalModelRepositoryDocument<LocalModelActiveSelector>(std::string_view bytes);
template <>
LocalModelLegacyFileIdentity decodeLocalModelRepositoryDocument<LocalModelLegacyFileIdentity>(std::string_view bytes);
template <>
LocalModelLegacyDirectoryIdentity decodeLocalModelRepositoryDocument<LocalModelLegacyDirectoryIdentity>(std::string_view bytes);
template <>
LocalModelLegacyRepositoryRetirement decodeLocalModelRepositoryDocument<LocalModelLegacyRepositoryRetirement>(std::string_view bytes);
template <>
LocalModelRepositoryState decodeLocalModelRepositoryDocument<LocalModelRepositoryState>(std::string_view bytes);

}  // namespace murmurel
