#pragma once

// The two documents the activation-proof store keeps: "generation.json", the lifecycle
// generation last advanced to, and "activation-proof.json", the proof and verified
// evidence of the last committed activation. Written with sorted keys, compact, UUIDs in
// upper case and absent optionals left out.
//
// Reading is split in two on purpose. Decoding fails only for bytes that are no document
// at all (broken JSON, a required key missing or of the wrong type, a number out of its
// field's range, a bad UUID, an unknown location kind). A document that decodes but
// cannot stand for a record (another version, an empty fingerprint, an unknown kind key
// or evidence word, no location) gives no record rather than an error, so that a record
// written by another version is simply not reused.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "local_model/vocabulary/local_model_lifecycle_requests.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"
#include "local_model/vocabulary/local_model_trust_evidence.h"

namespace murmurel {

inline constexpr std::int64_t kLocalModelGenerationDocumentVersion = 1;
inline constexpr std::int64_t kLocalModelActivationRecordDocumentVersion = 2;

struct LocalModelGenerationDocument {
  std::int64_t version = kLocalModelGenerationDocumentVersion;
  Uuid lifecycleID;
  std::uint64_t epoch = 0;

  bool operator==(const LocalModelGenerationDocument&) const = default;
};

struct LocalModelArtifactSetLocationDocument {
  enum class Kind : std::uint8_t { managed = 0, legacy = 1 };

  Kind kind = Kind::legacy;
  std::optional<Uuid> generationID;

  static LocalModelArtifactSetLocationDocument from(const LocalModelArtifactSetLocation& location);
  // Managed with an id, or legacy without one; any other combination has no location.
  std::optional<LocalModelArtifactSetLocation> location() const;

  bool operator==(const LocalModelArtifactSetLocationDocument&) const = default;
};

struct LocalModelArtifactFileIdentityDocument {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t byteCount = 0;
  std::string sha256;
  // Always written; documents without them read as 0.
  std::optional<std::int64_t> changeTimeSeconds;
  std::optional<std::int64_t> changeTimeNanoseconds;

  bool operator==(const LocalModelArtifactFileIdentityDocument&) const = default;
};

struct LocalModelActivationRecordDocument {
  std::int64_t version = kLocalModelActivationRecordDocumentVersion;
  std::string catalogFingerprint;
  Uuid lifecycleID;
  std::uint64_t epoch = 0;
  std::uint32_t protocolVersion = 0;
  std::string appBuild;
  std::string workerBuild;
  // Kind key to evidence word, as stored; unknown entries are kept for record() to refuse.
  std::map<std::string, std::string> artifacts;
  std::optional<LocalModelArtifactSetLocationDocument> artifactSetLocation;
  std::optional<std::map<std::string, LocalModelArtifactFileIdentityDocument>> verifiedArtifacts;

  LocalModelActivationRecordDocument() = default;
  // Stores the proof, the per-kind verdicts and the verified set; the rest of the
  // evidence is rebuilt from these when read.
  explicit LocalModelActivationRecordDocument(const LocalModelActivationRecord& record);

  // The record this document stands for, or nothing when its shape does not allow one.
  // Whether the record is valid for a generation is the store's judgement.
  std::optional<LocalModelActivationRecord> record() const;

  bool operator==(const LocalModelActivationRecordDocument&) const = default;
};

// The canonical bytes. Throws json::JsonWriteError for text that is not UTF-8.
std::string encodeLocalModelActivationDocument(const LocalModelGenerationDocument& document);
std::string encodeLocalModelActivationDocument(const LocalModelActivationRecordDocument& document);

// Throws json::JsonShapeError for bytes that are not the document (see above), more bytes
// than a state payload may hold or deeper nesting than the document has.
LocalModelGenerationDocument decodeLocalModelGenerationDocument(std::string_view bytes);
LocalModelActivationRecordDocument decodeLocalModelActivationRecordDocument(std::string_view bytes);

}  // namespace murmurel
