#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_model/vocabulary/local_model_trust_evidence.h"

namespace murmurel {

// The text key of a kind: "speech", "vad", "polish". It names the kind's entry in a
// generation manifest and in the catalog's fingerprint document, and orders the
// catalog's artifacts ("polish" < "speech" < "vad").
std::string_view localModelArtifactKindKey(LocalModelArtifactKind kind);
// The kind of an exact key; any other text has no value.
std::optional<LocalModelArtifactKind> localModelArtifactKindFromKey(std::string_view key);

// One model file the application accepts, pinned by revision, size and digest.
struct LocalModelPinnedArtifact {
  LocalModelArtifactKind kind = LocalModelArtifactKind::speechRecognition;
  std::string revision;
  std::string sourceURL;  // https
  std::int64_t byteCount = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits

  bool operator==(const LocalModelPinnedArtifact&) const = default;
};

// The model files the application accepts: one artifact per kind, in kind-key order,
// and the fingerprint (64 lower-case hexadecimal digits) that names the whole set.
struct LocalModelPinnedCatalog {
  std::vector<LocalModelPinnedArtifact> artifacts;
  std::string fingerprint;

  // The first artifact of the kind, if any.
  std::optional<LocalModelPinnedArtifact> artifact(LocalModelArtifactKind kind) const;
  // The artifacts in the order installs fetch and stage them: speech recognition, voice
  // activity, polish; a kind the catalog lacks is skipped.
  std::vector<LocalModelPinnedArtifact> downloadOrder() const;

  bool operator==(const LocalModelPinnedCatalog&) const = default;
};

}  // namespace murmurel
