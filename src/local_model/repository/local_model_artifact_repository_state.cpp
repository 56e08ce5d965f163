// The repository's measurement of a managed generation, its serving paths and the
// older-file measurer it infers from the older locations.

#include <array>
#include <utility>

#include "local_model/repository/local_model_artifact_repository.h"
#include "local_model/repository/local_model_artifact_repository_rules.h"
#include "local_model/storage/local_model_artifact_repository_error.h"

namespace murmurel {
namespace {

using Error = LocalModelArtifactRepositoryError;
using Kind = LocalModelArtifactKind;

// Whether the manifest was made for this catalog: its fingerprint and, kind by kind, the
// pinned digest (a kind on neither side counts as equal).
bool matchesCatalog(const LocalModelGenerationManifest& manifest, const LocalModelPinnedCatalog& catalog) {
  // A fingerprint mismatch settles it alone. The per-kind loop then catches a manifest that shares
  // the fingerprint but records a different digest.
  if (manifest.catalogFingerprint != catalog.fingerprint) return false;
  for (const auto kind : kLocalModelRequiredArtifactKinds) {
    const auto entry = manifest.artifact(kind);
    const auto pinned = catalog.artifact(kind);
    // Example: a catalog without textPolish and a manifest without a polish entry still match
    // here; one of them alone does not.
    if (entry.has_value() != pinned.has_value()) return false;
    if (entry && entry->sha256 != pinned->sha256) return false;
  }
  return true;
}

}  // namespace

void LocalModelArtifactRepository::validateState(const LocalModelRepositoryState& state) const {
  // The repository's own catalog_ is always used, so callers cannot check a state against another
  // catalog.
  LocalModelArtifactRepositoryRules::validateState(state, catalog_);
}

LocalModelArtifactSetMeasurement LocalModelArtifactRepository::measureManaged(
    std::stop_token token, const LocalModelGenerationManifest& manifest,
    std::optional<LocalModelRecoveryIntent> recoveryIntent, const LocalModelOperationHandle& operation) const {
  // The manifest's shape is checked first, so a malformed one throws malformedManifest before any
  // file is measured.
  LocalModelArtifactRepositoryRules::validateManifest(manifest);
  LocalModelArtifactSetMeasurement measurement{
      LocalModelArtifactSetLocation::managed(manifest.generationID), {}, recoveryIntent};
  if (!matchesCatalog(manifest, catalog_)) {
    // A generation of another catalog proves nothing about this one; no file is read.
    for (const auto kind : kLocalModelRequiredArtifactKinds)
      measurement.artifacts[kind] = LocalModelArtifactMeasurement::missing();
    return measurement;
  }
  for (const auto kind : kLocalModelRequiredArtifactKinds) {
    const auto pinned = catalog_.artifact(kind);
    // A catalog lacking a required kind is reported as malformedManifest, the same error as a bad
    // manifest.
    if (!pinned) throwArtifactRepositoryError(Error::malformedManifest);
    // The recorded identity lets an unchanged blob keep its digest without a re-read.
    const auto expected = manifest.artifact(kind)->identity();
    const auto identity = artifactStore_->measure(token, *pinned, expected, operation, afterFullHash_);
    // An empty result from the store is recorded as missing; a present one carries the measured
    // identity.
    measurement.artifacts[kind] =
        identity ? LocalModelArtifactMeasurement::present(*identity) : LocalModelArtifactMeasurement::missing();
  }
  return measurement;
}

LocalModelArtifactPaths LocalModelArtifactRepository::artifactPaths(
    const LocalModelGenerationManifest& manifest) const {
  LocalModelArtifactRepositoryRules::validateManifest(manifest);
  // Unlike measureManaged, a foreign fingerprint is an error here (candidateMismatch), not a set
  // of missing artifacts. Only the fingerprint is compared, not the per-kind digests.
  if (manifest.catalogFingerprint != catalog_.fingerprint) throwArtifactRepositoryError(Error::candidateMismatch);
  // The paths are filled in the order of kLocalModelRequiredArtifactKinds (speech, VAD, polish),
  // which is the order the returned three-path value is built from.
  std::array<std::filesystem::path, 3> urls;
  for (std::size_t index = 0; index < kLocalModelRequiredArtifactKinds.size(); ++index) {
    const auto entry = manifest.artifact(kLocalModelRequiredArtifactKinds[index]);
    if (!entry) throwArtifactRepositoryError(Error::malformedManifest);
    // The path depends only on the recorded digest and kind, not on the generation ID.
    urls[index] = artifactStore_->servingURL(entry->sha256, kLocalModelRequiredArtifactKinds[index]);
  }
  return {std::move(urls[0]), std::move(urls[1]), std::move(urls[2])};
}

LocalModelArtifactPaths LocalModelArtifactRepository::legacyPaths() const {
  std::array<std::filesystem::path, 3> urls;
  for (std::size_t index = 0; index < kLocalModelRequiredArtifactKinds.size(); ++index) {
    const auto found = legacyArtifactURLs_.find(kLocalModelRequiredArtifactKinds[index]);
    // Every required kind must have an older location; any gap is refused as unsafeArtifact rather
    // than returned as a partial set.
    if (found == legacyArtifactURLs_.end()) throwArtifactRepositoryError(Error::unsafeArtifact);
    urls[index] = found->second;
  }
  return {std::move(urls[0]), std::move(urls[1]), std::move(urls[2])};
}

std::shared_ptr<LocalModelLegacyArtifactSetMeasurer> LocalModelArtifactRepository::inferredLegacyMeasurer(
    const std::map<LocalModelArtifactKind, std::filesystem::path>& legacyArtifactURLs) {
  const auto folders = inferLegacyFolders(legacyArtifactURLs);
  // An empty result from inferLegacyFolders is refused as unsafeArtifact before any measurer is
  // built.
  if (!folders) throwArtifactRepositoryError(Error::unsafeArtifact);
  return std::make_shared<LocalModelLegacyArtifactSetMeasurer>(*folders, kLocalModelLegacyMeasurerChunkBytes);
}

}  // namespace murmurel
