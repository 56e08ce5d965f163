#pragma once

#include <cstdint>
#include <exception>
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

// Why a list of artifacts is not a catalog.
enum class LocalModelPinnedCatalogError : std::uint8_t {
  // Not exactly one artifact of each of the three kinds.
  invalidRequiredArtifactSet = 0,
  // An artifact's revision, URL, byte count or digest breaks a rule.
  invalidArtifactMetadata = 1,
};

std::string_view toString(LocalModelPinnedCatalogError error);

class LocalModelPinnedCatalogException : public std::exception {
 public:
  explicit LocalModelPinnedCatalogException(LocalModelPinnedCatalogError error) : error_(error) {}
  LocalModelPinnedCatalogError error() const noexcept { return error_; }
  const char* what() const noexcept override { return toString(error_).data(); }

 private:
  LocalModelPinnedCatalogError error_;
};

// The model files the application accepts: one artifact per kind, in kind-key order,
// and the fingerprint (64 lower-case hexadecimal digits) that names the whole set.
//
// A catalog the application works with comes from make() or production(), which keep
// those rules. The fields stay open so that tests can hand a component a catalog that
// breaks them (a missing kind, a made-up fingerprint) and see it refuse.
struct LocalModelPinnedCatalog {
  std::vector<LocalModelPinnedArtifact> artifacts;
  std::string fingerprint;

  // The catalog of exactly one artifact per kind, given in any order. Throws
  // LocalModelPinnedCatalogException: invalidRequiredArtifactSet when the kinds are not
  // exactly the three (checked before any artifact's fields), otherwise
  // invalidArtifactMetadata for the first artifact, in the order given, whose revision is
  // empty, whose URL is not https or does not hold "/<revision>/", whose byte count is not
  // positive, or whose digest is not 64 lower-case hexadecimal digits.
  static LocalModelPinnedCatalog make(std::vector<LocalModelPinnedArtifact> artifacts);

  // The catalog of the three production pins, built on first use.
  static const LocalModelPinnedCatalog& production();

  // The first artifact of the kind, if any.
  std::optional<LocalModelPinnedArtifact> artifact(LocalModelArtifactKind kind) const;
  // The artifacts in the order installs fetch and stage them: speech recognition, voice
  // activity, polish; a kind the catalog lacks is skipped.
  std::vector<LocalModelPinnedArtifact> downloadOrder() const;

  bool operator==(const LocalModelPinnedCatalog&) const = default;
};

// The bytes the fingerprint is the SHA-256 of, for artifacts in the order given:
// {"artifacts":[{"byteCount":N,"kind":"<key>","revision":"...","sha256":"...",
// "sourceURL":"https:\/\/..."}],"version":1} with keys sorted, no white space, integers
// in plain decimal and every "/" written "\/". Stored state and the worker's
// configuration carry the fingerprint, so these bytes must never change for equal pins.
std::string localModelCatalogFingerprintDocument(const std::vector<LocalModelPinnedArtifact>& artifacts);

// One model file the application ships with: the same fields as a pinned artifact,
// without the kind.
struct LocalModelProductionPin {
  std::string revision;
  std::string sourceURL;
  std::int64_t byteCount = 0;
  std::string sha256;

  bool operator==(const LocalModelProductionPin&) const = default;
};

// The three files on the model hub, each pinned to a commit (never a branch: a file on a
// branch can change under the same name).
struct LocalModelProductionPins {
  LocalModelProductionPins() = delete;

  static const LocalModelProductionPin& speechRecognition();
  static const LocalModelProductionPin& voiceActivityDetection();
  static const LocalModelProductionPin& textPolish();
};

}  // namespace murmurel
