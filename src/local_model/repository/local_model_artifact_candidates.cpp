/*
 * Prepares, commits and abandons candidate generations against the durable repository state. Each
 * operation holds a quiescence guard for the handle. Each also loads the stored state and
 * validates it against the catalog; prepare and commit also remove blobs an earlier commit left
 * listed as retired. Prepare publishes a pending record before obtaining any blob. Commit
 * publishes the prepared manifest as active, with the superseded hashes listed, before removing
 * those blobs. The in-memory manifest and legacy-source maps, keyed by generation id, carry what
 * prepare obtained into commit, and every operation erases its own id from both.
 */
#include "local_model/repository/local_model_artifact_candidates.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "local_model/repository/local_model_artifact_repository_rules.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_managed_storage_error.h"

namespace murmurel {
namespace {

// A null handle counts as not live; both cases throw CancellationError.
void requireLive(const std::shared_ptr<LocalModelOperationHandle>& operation) {
  if (!operation || !operation->isActive()) throw CancellationError{};
}

}  // namespace

LocalModelPreparedCandidate LocalModelArtifactCandidates::prepare(
    std::stop_token token, const LocalModelCandidatePreparationRequest& request) {
  // Declared first, so its destructor runs on every exit path, including throws.
  const LocalModelQuiescentOnExit quiescent{request.operation.get()};
  // Only a managed location has a generation id, so a candidate at the legacy location is refused
  // here.
  const auto candidateID = request.candidate.managedLocation.generationID();
  if (!candidateID) throw CancellationError{};
  requireLive(request.operation);

  // Earlier retired blobs go first. The returned state lists none, so the state written below
  // carries no retired list.
  auto state = withoutRetiredBlobs(loadValidState());
  const auto& catalog = parts_.catalog;
  // A pending record with the same id and fingerprint is kept, so preparing the same candidate
  // again reuses what it already published.
  if (state.pending &&
      !(state.pending->generationID == *candidateID && state.pending->catalogFingerprint == catalog.fingerprint)) {
    // Another candidate's leftovers: its staged files go; its published blobs stay for
    // reuse unless they were pinned by another catalog.
    parts_.importer.cleanupPendingCandidate(*state.pending, state.active,
                                            state.pending->catalogFingerprint != catalog.fingerprint);
    parts_.candidateManifests.erase(state.pending->generationID);
    legacySources_.erase(state.pending->generationID);
  }

  // Measured before the first write, so a full disk is reported before anything changes.
  const auto preflight = parts_.importer.preflightDiskCapacity(token, state.active, *request.operation);

  LocalModelPendingCandidate pending;
  pending.generationID = *candidateID;
  pending.catalogFingerprint = catalog.fingerprint;
  // Sorting makes the stored hash list independent of the order in which the catalog lists its
  // artifacts.
  for (const auto& artifact : catalog.artifacts) pending.artifactSHA256.push_back(artifact.sha256);
  std::sort(pending.artifactSHA256.begin(), pending.artifactSHA256.end());
  LocalModelRepositoryState written;
  // The active generation is copied unchanged; prepare never changes which generation is active.
  written.active = state.active;
  written.pending = std::move(pending);
  // The write-ahead point: from here on the durable state names the candidate, so an
  // interruption is reported as resumable and its blobs are found again.
  parts_.stateStore.publish(written, *request.operation, catalog.fingerprint);

  // Filled by reference as artifacts are obtained, and kept only if the whole manifest succeeds.
  LegacySources legacySources;
  auto manifest = prepareCandidateManifest(token, request, *candidateID, preflight, legacySources);
  // insert_or_assign replaces what an earlier preparation of the same id left in memory.
  parts_.candidateManifests.insert_or_assign(*candidateID, std::move(manifest));
  legacySources_.insert_or_assign(*candidateID, std::move(legacySources));
  return request.candidate;
}

LocalModelGenerationManifest LocalModelArtifactCandidates::prepareCandidateManifest(
    std::stop_token token, const LocalModelCandidatePreparationRequest& request, const Uuid& candidateID,
    const std::map<LocalModelArtifactKind, LocalModelArtifactFileIdentity>& preflight, LegacySources& legacySources) {
  // On any failure, both maps lose this id's entries, including those of an earlier preparation,
  // and the original exception is rethrown.
  try {
    std::map<std::string, LocalModelManifestArtifact> artifacts;
    for (const auto& artifact : parts_.catalog.downloadOrder()) {
      if (token.stop_requested()) throw CancellationError{};
      requireLive(request.operation);
      const auto identity = obtainArtifact(token, artifact, request, candidateID, preflight, legacySources);
      artifacts.insert_or_assign(std::string(localModelArtifactKindKey(artifact.kind)),
                                 LocalModelManifestArtifact::from(identity));
      // A negative catalog byte count is clamped to 0: 1000 is reported as {1000, 1000}, and -5 as
      // {0, 0}.
      const std::int64_t total = std::max<std::int64_t>(artifact.byteCount, 0);
      if (parts_.progress) parts_.progress(artifact.kind, LocalModelArtifactTransfer{total, total});
    }
    LocalModelGenerationManifest manifest;
    manifest.generationID = candidateID;
    manifest.catalogFingerprint = parts_.catalog.fingerprint;
    manifest.artifacts = std::move(artifacts);
    return manifest;
  } catch (...) {
    parts_.candidateManifests.erase(candidateID);
    legacySources_.erase(candidateID);
    throw;
  }
}

LocalModelArtifactFileIdentity LocalModelArtifactCandidates::obtainArtifact(
    std::stop_token token, const LocalModelPinnedArtifact& artifact,
    const LocalModelCandidatePreparationRequest& request, const Uuid& candidateID,
    const std::map<LocalModelArtifactKind, LocalModelArtifactFileIdentity>& preflight,
    LegacySources& legacySources) const {
  // A blob the preflight measured as the pinned file is taken as it is: no file touched.
  if (const auto found = preflight.find(artifact.kind);
      found != preflight.end() && LocalModelArtifactRepositoryRules::isPinnedFile(found->second, artifact)) {
    return found->second;
  }

  const auto& evidence = request.currentEvidence;
  const auto verdict = evidence.artifacts.find(artifact.kind);
  // The older file is used only when the current evidence places the set at the legacy location
  // and gives this kind the word verified; otherwise the artifact is downloaded.
  const bool olderFileVerified = evidence.artifactSetLocation == LocalModelArtifactSetLocation::legacy() &&
                                 verdict != evidence.artifacts.end() &&
                                 verdict->second == LocalModelArtifactEvidence::verified;
  if (olderFileVerified) {
    const auto url = parts_.legacyArtifactURLs.find(artifact.kind);
    // A verified older file with no known path is refused as unsafe rather than downloaded.
    if (url == parts_.legacyArtifactURLs.end()) {
      throwArtifactRepositoryError(LocalModelArtifactRepositoryError::unsafeArtifact);
    }
    if (!parts_.artifactStore.allowsMutation()) throw LocalModelManagedStorageError::mutationLeaseUnavailable();
    std::optional<LocalModelArtifactFileIdentity> source;
    auto imported =
        parts_.importer.importLegacyArtifact(token, artifact, candidateID, *request.operation, url->second, &source);
    // Recorded only when the importer reports the file it copied from; commit later hands it to
    // the cleaner as the legacy identity.
    if (source) legacySources[artifact.kind] = *source;
    return imported;
  }
  return parts_.importer.downloadAndImport(token, artifact, candidateID, request.operation);
}

void LocalModelArtifactCandidates::commit(std::stop_token token, const LocalModelCandidateCommitRequest& request) {
  const LocalModelQuiescentOnExit quiescent{request.operation.get()};
  // The candidate comes from the runtime validation, so it is checked again against this catalog
  // and the prepared manifest.
  const auto& candidate = request.runtimeValidation.candidate();
  const auto candidateID = candidate.managedLocation.generationID();
  if (!candidateID || candidate.catalogFingerprint != parts_.catalog.fingerprint) {
    throwArtifactRepositoryError(LocalModelArtifactRepositoryError::candidateMismatch);
  }
  const auto prepared = parts_.candidateManifests.find(*candidateID);
  // Only a candidate prepared by this object has a manifest, since the map lives only in memory.
  if (prepared == parts_.candidateManifests.end() || prepared->second.generationID != *candidateID) {
    throwArtifactRepositoryError(LocalModelArtifactRepositoryError::candidateMismatch);
  }
  // Copied, because the map entry is erased below before the superseded blobs are removed.
  const LocalModelGenerationManifest manifest = prepared->second;

  // Any failure up to the publish, including removing earlier retired blobs, leaves the previous
  // generation active.
  const auto state = withoutRetiredBlobs(loadValidState());
  const auto superseded = LocalModelArtifactRepositoryRules::supersededArtifactHashes(state.active, manifest);

  LocalModelRepositoryState written;
  // A fresh state leaves pending unset, so the commit clears the pending record along with making
  // the manifest active.
  written.active = manifest;
  // Listed before any of them is removed, so a crash from here on leaves exactly the
  // blobs still to remove named in the durable document.
  written.retiredArtifactSHA256.assign(superseded.begin(), superseded.end());
  parts_.stateStore.publish(written, *request.operation, parts_.catalog.fingerprint);

  const auto sources = legacySources_.find(*candidateID);
  // The cleaner gets the location the runtime validated, and an empty source map when prepare
  // copied no older file.
  cleanupLegacyArtifacts(token, manifest, request.runtimeValidation.runtimeValidation().verifiedArtifactSet.location,
                         *request.operation, sources == legacySources_.end() ? LegacySources{} : sources->second);
  // Forgotten before the removal below, so even a LeftoversException leaves no entry for this id
  // in memory.
  parts_.candidateManifests.erase(*candidateID);
  legacySources_.erase(*candidateID);
  try {
    parts_.importer.cleanupArtifactHashes(superseded);
  } catch (...) {
    // Wrapped so the caller can tell this post-publish failure from the same blob-store errors
    // raised before the publish.
    throw LocalModelCommittedWithLeftoversException(std::current_exception());
  }
}

void LocalModelArtifactCandidates::abandon(std::stop_token, const LocalModelCandidateAbandonRequest& request) {
  const LocalModelQuiescentOnExit quiescent{request.operation.get()};
  const auto candidateID = request.candidate.managedLocation.generationID();
  if (!candidateID) throwArtifactRepositoryError(LocalModelArtifactRepositoryError::candidateMismatch);

  // Retired blobs are not removed here, and nothing is published.
  const auto state = loadValidState();
  const bool pendingIsCandidate = state.pending && state.pending->generationID == *candidateID;
  // The candidate's own staged files go even when its phase is already over.
  if (pendingIsCandidate) {
    parts_.artifactStore.removeCandidateStaging(*candidateID, state.pending->artifactSHA256);
  }
  // Checked only after the pending staging is removed, so a dead handle still lets that removal
  // happen but stops the fallback below.
  requireLive(request.operation);
  if (!pendingIsCandidate) {
    // Without a matching pending record, staging is removed for every hash the catalog pins.
    std::vector<std::string> pinned;
    for (const auto& artifact : parts_.catalog.artifacts) pinned.push_back(artifact.sha256);
    parts_.artifactStore.removeCandidateStaging(*candidateID, pinned);
  }
  parts_.candidateManifests.erase(*candidateID);
  legacySources_.erase(*candidateID);
}

void LocalModelArtifactCandidates::cleanupLegacyArtifacts(std::stop_token token,
                                                          const LocalModelGenerationManifest& active,
                                                          const LocalModelArtifactSetLocation& runtimeLocation,
                                                          const LocalModelOperationHandle& operation,
                                                          const LegacySources& legacySources) const noexcept {
  // A null cleaner means no requests are built at all.
  if (!parts_.legacyArtifactCleaner) return;
  // One request per required kind, even for a kind the manifest lacks; that request then has no
  // managed URL.
  for (const auto kind : kLocalModelRequiredArtifactKinds) {
    LocalModelLegacyArtifactCleanupRequest cleanup;
    cleanup.kind = kind;
    cleanup.activeLocation = LocalModelArtifactSetLocation::managed(active.generationID);
    cleanup.runtimeLocation = runtimeLocation;
    cleanup.pinnedArtifact = parts_.catalog.artifact(kind);
    const auto entry = active.artifact(kind);
    if (entry) {
      try {
        // If the serving path cannot be resolved, managedURL stays unset.
        cleanup.managedURL = parts_.artifactStore.servingURL(entry->sha256, kind);
      } catch (...) {
        // An unresolvable serving path tells the cleaner the managed copy is unproved.
      }
    }
    // The manifest's identity is the expected one, so the blob is hashed again only when it no
    // longer matches it.
    cleanup.managedIdentity = measuredManagedArtifact(
        token, cleanup.pinnedArtifact, entry ? std::optional(entry->identity()) : std::nullopt, operation);
    if (const auto url = parts_.legacyArtifactURLs.find(kind); url != parts_.legacyArtifactURLs.end()) {
      cleanup.legacyURL = url->second;
    }
    if (const auto source = legacySources.find(kind); source != legacySources.end()) {
      cleanup.legacyIdentity = source->second;
    }
    parts_.legacyArtifactCleaner->cleanup(cleanup);
  }
}

std::optional<LocalModelArtifactFileIdentity> LocalModelArtifactCandidates::measuredManagedArtifact(
    std::stop_token token, const std::optional<LocalModelPinnedArtifact>& artifact,
    const std::optional<LocalModelArtifactFileIdentity>& expected,
    const LocalModelOperationHandle& operation) const noexcept {
  // A kind with no catalog entry is never measured.
  if (!artifact) return std::nullopt;
  try {
    return parts_.artifactStore.measure(token, *artifact, expected, operation, parts_.afterFullHash);
  } catch (...) {
    // The cleaner treats an unmeasurable blob as absent and keeps the older file.
    return std::nullopt;
  }
}

LocalModelRepositoryState LocalModelArtifactCandidates::loadValidState() const {
  auto state = parts_.stateStore.load();
  LocalModelArtifactRepositoryRules::validateState(state, parts_.catalog);
  return state;
}

// A failed removal throws before the list is cleared. The legacy retirement is dropped together
// with the retired list.
LocalModelRepositoryState LocalModelArtifactCandidates::withoutRetiredBlobs(LocalModelRepositoryState state) const {
  if (!state.retiredArtifactSHA256.empty()) {
    parts_.importer.cleanupArtifactHashes(
        std::set<std::string>(state.retiredArtifactSHA256.begin(), state.retiredArtifactSHA256.end()));
  }
  state.retiredArtifactSHA256.clear();
  state.legacyRetirement.reset();
  return state;
}

}  // namespace murmurel
