/*
 * Checks the repository document and catalog data: the hash format, the shape of a generation
 * manifest, the older layout's retirement record, the whole state against the pinned catalog, and
 * set arithmetic over manifest hashes. The validators throw through throwArtifactRepositoryError,
 * with candidateMismatch for a bad pending entry and malformedManifest for everything else;
 * isValidHash and isPinnedFile return a bool instead.
 */
#include "local_model/repository/local_model_artifact_repository_rules.h"

#include <algorithm>
#include <cctype>

#include "base/uuid.h"
#include "local_model/storage/local_model_artifact_repository_error.h"

namespace murmurel {
namespace {

using Error = LocalModelArtifactRepositoryError;

constexpr std::string_view kJsonSuffix = ".json";

// A zero device or inode means no identity; a zero byte count is allowed here, unlike manifest
// entries, which need at least one byte.
bool isValidLegacyFileIdentity(const LocalModelLegacyFileIdentity& identity) {
  return identity.device != 0 && identity.inode != 0 && identity.byteCount >= 0;
}

// Each char goes through unsigned char so std::tolower never gets a negative value.
std::string lowerCased(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// "<uuid>.json" where the UUID is in its canonical grouping and lower case.
bool isGenerationFileName(std::string_view name) {
  // The stem must be non-empty: ".json" alone is refused.
  if (name.size() <= kJsonSuffix.size() || !name.ends_with(kJsonSuffix)) return false;
  const auto stem = name.substr(0, name.size() - kJsonSuffix.size());
  // Upper case is refused, and the stem must equal the lower-cased text Uuid::parse gives back, so
  // any other spelling parse accepts is refused too.
  if (lowerCased(stem) != stem) return false;
  const auto uuid = Uuid::parse(stem);
  return uuid && lowerCased(uuid->toString()) == stem;
}

}  // namespace

// Exactly 64 lower-case hex digits; upper-case digits fail.
bool LocalModelArtifactRepositoryRules::isValidHash(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void LocalModelArtifactRepositoryRules::validateManifest(const LocalModelGenerationManifest& manifest) {
  if (manifest.version != kLocalModelRepositoryStateVersion) throwArtifactRepositoryError(Error::malformedManifest);
  if (manifest.catalogFingerprint.empty()) throwArtifactRepositoryError(Error::malformedManifest);
  // Three entries plus the three required keys below means no key outside the three kinds can be
  // present.
  if (manifest.artifacts.size() != 3) throwArtifactRepositoryError(Error::malformedManifest);
  for (const auto kind : {LocalModelArtifactKind::speechRecognition, LocalModelArtifactKind::voiceActivityDetection,
                          LocalModelArtifactKind::textPolish}) {
    if (!manifest.artifacts.contains(std::string(localModelArtifactKindKey(kind)))) {
      throwArtifactRepositoryError(Error::malformedManifest);
    }
  }
  for (const auto& [key, entry] : manifest.artifacts) {
    // byteCount <= 0 also refuses an empty blob.
    if (!isValidHash(entry.sha256) || entry.device == 0 || entry.inode == 0 || entry.byteCount <= 0) {
      throwArtifactRepositoryError(Error::malformedManifest);
    }
  }
}

void LocalModelArtifactRepositoryRules::validateLegacyRetirement(const LocalModelLegacyRepositoryRetirement& retirement) {
  for (const auto& [name, identity] : retirement.rootFiles) {
    if (name != "active.json" && name != "pending.json") throwArtifactRepositoryError(Error::malformedManifest);
    if (!isValidLegacyFileIdentity(identity)) throwArtifactRepositoryError(Error::malformedManifest);
  }
  // A retirement names at most one generation file, and any generation file requires the
  // generations directory's identity to be recorded as well.
  if (retirement.generationFiles.size() > 1) throwArtifactRepositoryError(Error::malformedManifest);
  for (const auto& [name, identity] : retirement.generationFiles) {
    if (!isGenerationFileName(name) || !isValidLegacyFileIdentity(identity)) {
      throwArtifactRepositoryError(Error::malformedManifest);
    }
  }
  if (retirement.generationsDirectory) {
    if (retirement.generationsDirectory->device == 0 || retirement.generationsDirectory->inode == 0) {
      throwArtifactRepositoryError(Error::malformedManifest);
    }
  } else if (!retirement.generationFiles.empty()) {
    throwArtifactRepositoryError(Error::malformedManifest);
  }
}

void LocalModelArtifactRepositoryRules::validateState(const LocalModelRepositoryState& state,
                                                      const LocalModelPinnedCatalog& catalog) {
  if (state.active) validateManifest(*state.active);

  // A pending entry holds at most three distinct valid hashes and version 1 or 2.
  if (state.pending) {
    const auto& hashes = state.pending->artifactSHA256;
    const std::set<std::string> distinct(hashes.begin(), hashes.end());
    if (hashes.size() > 3 || distinct.size() != hashes.size()) throwArtifactRepositoryError(Error::candidateMismatch);
    if (!std::all_of(hashes.begin(), hashes.end(), [](const std::string& hash) { return isValidHash(hash); })) {
      throwArtifactRepositoryError(Error::candidateMismatch);
    }
    if (state.pending->version != 1 && state.pending->version != 2) {
      throwArtifactRepositoryError(Error::candidateMismatch);
    }
    // For the current catalog its hashes must be exactly the pinned set: pinned {a,b,c} with
    // pending {a,b} gives 2 against 3 and fails. An empty list or another fingerprint skips this
    // comparison.
    if (state.pending->catalogFingerprint == catalog.fingerprint && !hashes.empty()) {
      std::set<std::string> pinned;
      for (const auto& artifact : catalog.artifacts) pinned.insert(artifact.sha256);
      if (distinct != pinned) throwArtifactRepositoryError(Error::candidateMismatch);
    }
  }

  // At most three retired hashes, each well formed and none still used by the active generation.
  if (state.retiredArtifactSHA256.size() > 3) throwArtifactRepositoryError(Error::malformedManifest);
  const auto activeHashes = state.active ? hashesOf(*state.active) : std::set<std::string>{};
  for (const auto& hash : state.retiredArtifactSHA256) {
    if (!isValidHash(hash)) throwArtifactRepositoryError(Error::malformedManifest);
  }
  for (const auto& hash : state.retiredArtifactSHA256) {
    if (activeHashes.contains(hash)) throwArtifactRepositoryError(Error::malformedManifest);
  }

  if (state.legacyRetirement) validateLegacyRetirement(*state.legacyRetirement);
}

std::set<std::string> LocalModelArtifactRepositoryRules::hashesOf(const LocalModelGenerationManifest& manifest) {
  std::set<std::string> hashes;
  for (const auto& [key, entry] : manifest.artifacts) hashes.insert(entry.sha256);
  return hashes;
}

// The previous generation's hashes minus those being kept: previous {a,b,c} keeping {a,d,e} gives
// {b,c}; no previous gives none.
std::set<std::string> LocalModelArtifactRepositoryRules::supersededArtifactHashes(
    const std::optional<LocalModelGenerationManifest>& previous, const LocalModelGenerationManifest& keeping) {
  if (!previous) return {};
  auto superseded = hashesOf(*previous);
  for (const auto& hash : hashesOf(keeping)) superseded.erase(hash);
  return superseded;
}

// Matches on byte count and digest only; the file's device and inode play no part.
bool LocalModelArtifactRepositoryRules::isPinnedFile(const LocalModelArtifactFileIdentity& identity,
                                                     const LocalModelPinnedArtifact& artifact) {
  return identity.byteCount == artifact.byteCount && identity.sha256 == artifact.sha256;
}

}  // namespace murmurel
