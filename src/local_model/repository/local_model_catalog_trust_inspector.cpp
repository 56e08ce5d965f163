/*
 * Decides how far a subject's model files can be trusted against the pinned catalog. inspect
 * checks that the request's generation matches its handle and fence, loads the latest activation
 * record when the loader offers one, and measures the files, passing that record's verified set as
 * a prior only for this catalog. It then checks that the measurement covers exactly the catalog's
 * kinds, classifies each file, and builds a verified set when every file matches. Finally it loads
 * the current record and reuses a stored proof only when it was made on that exact set. The
 * handle's liveness is rechecked after each collaborator call.
 */
#include "local_model/repository/local_model_catalog_trust_inspector.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/cancellation.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"

namespace murmurel {
namespace {

// Called after every collaborator call, because measuring and loading may run long while the token
// is stopped or the handle is cancelled or fenced off.
void requireLive(const std::stop_token& token, const LocalModelOperationHandle& operation) {
  if (token.stop_requested() || !operation.isActive()) throw CancellationError{};
}

// Duplicate kinds collapse, so comparing two of these sets compares which kinds appear, not how
// often.
std::set<LocalModelArtifactKind> catalogKinds(const LocalModelPinnedCatalog& catalog) {
  std::set<LocalModelArtifactKind> kinds;
  for (const auto& artifact : catalog.artifacts) kinds.insert(artifact.kind);
  return kinds;
}

// Keys only; used to compare a map's kinds with the catalog's.
template <typename Value>
std::set<LocalModelArtifactKind> kindsOf(const std::map<LocalModelArtifactKind, Value>& map) {
  std::set<LocalModelArtifactKind> kinds;
  for (const auto& [kind, value] : map) kinds.insert(kind);
  return kinds;
}

}  // namespace

LocalModelCatalogTrustInspector::LocalModelCatalogTrustInspector(
    LocalModelPinnedCatalog catalog, std::shared_ptr<LocalModelArtifactSetMeasuring> measurer,
    std::shared_ptr<LocalModelActivationRecordLoading> activationRecordLoader)
    : catalog_(std::move(catalog)),
      measurer_(std::move(measurer)),
      activationRecordLoader_(std::move(activationRecordLoader)) {}

LocalModelTrustEvidence LocalModelCatalogTrustInspector::inspect(std::stop_token token,
                                                                 const LocalModelTrustInspectionRequest& request) {
  // Built before any check, so every exit runs its destructor, the early throws included.
  const LocalModelQuiescentOnExit quiescentOnExit(request.operation.get());
  // A missing handle or fence is reported as cancellation, not as a distinct error.
  if (!request.operation || !request.generationFence) throw CancellationError{};
  const LocalModelOperationHandle& operation = *request.operation;
  // The request's generation must equal both the handle's and the fence's: a request at epoch 8
  // against a handle at epoch 7 throws here, before anything is measured.
  if (!(request.generation == operation.generation()) || !(request.generation == request.generationFence->generation())) {
    throw CancellationError{};
  }
  requireLive(token, operation);

  std::optional<LocalModelActivationRecord> latest;
  if (auto* latestLoader = dynamic_cast<LocalModelLatestActivationRecordLoading*>(activationRecordLoader_.get())) {
    latest = latestLoader->loadLatestActivationRecord(token);
  }
  // Only the evidence's fingerprint decides whether the latest record's set may guide
  // this catalog's measurement.
  std::optional<LocalModelVerifiedArtifactSet> prior;
  // Otherwise no prior is sent.
  if (latest && latest->evidence.catalogFingerprint == catalog_.fingerprint) prior = latest->evidence.verifiedArtifactSet;

  // Generation, fence and handle travel with the request, so the measurer works under the same
  // fence.
  const LocalModelArtifactSetMeasurement measurement = measurer_->measure(
      token, LocalModelArtifactSetMeasurementRequest{request.subject, catalog_, request.generation,
                                                     request.generationFence, request.operation, std::move(prior)});
  // A cancel during measuring throws here, so the current record is never loaded.
  requireLive(token, operation);

  // Also guarantees that classify's at() finds every pinned kind.
  if (kindsOf(measurement.artifacts) != catalogKinds(catalog_)) {
    throw LocalModelOperationException(
        LocalModelOperationError::blocked(LocalModelFailureReason::unexpectedAdapterFailure));
  }
  auto classified = classify(measurement);
  auto verifiedSet = makeVerifiedSet(measurement, classified);

  // Loaded only after measuring, then liveness is checked once more.
  std::optional<LocalModelActivationRecord> current = activationRecordLoader_->loadActivationRecord(token);
  requireLive(token, operation);

  // A present current record wins even when it covers nothing; the latest stands in only when
  // there is no current one. Fingerprints are checked inside reusableProof.
  auto proof = reusableProof(current ? current : latest, verifiedSet);
  return LocalModelTrustEvidence{catalog_.fingerprint,    std::move(classified), measurement.location,
                                 std::move(verifiedSet),  std::move(proof),      measurement.recoveryIntent};
}

// One verdict per pinned artifact: missing without an identity, verified when size and digest both
// equal the pin, and invalid otherwise. For example, size 30 with a digest other than the pinned
// one gives invalid.
std::map<LocalModelArtifactKind, LocalModelArtifactEvidence> LocalModelCatalogTrustInspector::classify(
    const LocalModelArtifactSetMeasurement& measurement) const {
  std::map<LocalModelArtifactKind, LocalModelArtifactEvidence> classified;
  for (const auto& pinned : catalog_.artifacts) {
    const auto& measured = measurement.artifacts.at(pinned.kind);
    LocalModelArtifactEvidence evidence = LocalModelArtifactEvidence::missing;
    if (measured.identity) {
      // Exact text: a digest in upper case is not the pinned one.
      const bool matches =
          measured.identity->byteCount == pinned.byteCount && measured.identity->sha256 == pinned.sha256;
      evidence = matches ? LocalModelArtifactEvidence::verified : LocalModelArtifactEvidence::invalid;
    }
    classified.emplace(pinned.kind, evidence);
  }
  return classified;
}

// Empty unless every verdict is verified; otherwise it holds the measured identities, keyed by
// kind, at the measurement's location.
std::optional<LocalModelVerifiedArtifactSet> LocalModelCatalogTrustInspector::makeVerifiedSet(
    const LocalModelArtifactSetMeasurement& measurement,
    const std::map<LocalModelArtifactKind, LocalModelArtifactEvidence>& classified) const {
  const bool allVerified = std::all_of(classified.begin(), classified.end(), [](const auto& entry) {
    return entry.second == LocalModelArtifactEvidence::verified;
  });
  if (!allVerified) return std::nullopt;
  std::map<LocalModelArtifactKind, LocalModelArtifactFileIdentity> identities;
  for (const auto& [kind, measured] : measurement.artifacts) {
    if (measured.identity) identities.emplace(kind, *measured.identity);
  }
  // A catalog listing a kind twice has more entries than the map has keys, so it never yields a
  // set.
  if (identities.size() != catalog_.artifacts.size()) return std::nullopt;
  return LocalModelVerifiedArtifactSet{measurement.location, std::move(identities)};
}

// Every check must pass, or no proof: both fingerprints name this catalog, the set matches, the
// evidence carries this same proof, and it covers all catalog kinds as verified.
std::optional<LocalModelActivationProof> LocalModelCatalogTrustInspector::reusableProof(
    const std::optional<LocalModelActivationRecord>& record,
    const std::optional<LocalModelVerifiedArtifactSet>& verifiedSet) const {
  if (!record || !verifiedSet) return std::nullopt;
  const LocalModelTrustEvidence& evidence = record->evidence;
  if (record->proof.catalogFingerprint != catalog_.fingerprint) return std::nullopt;
  if (evidence.catalogFingerprint != catalog_.fingerprint) return std::nullopt;
  // Any change of device, inode, size or change time ends reuse, even when the content
  // still matches: the worker was proved on those very files.
  if (!evidence.verifiedArtifactSet || !(*evidence.verifiedArtifactSet == *verifiedSet)) return std::nullopt;
  // The evidence's own proof must equal the record's proof, so a record whose two halves disagree
  // is not reused.
  if (!evidence.activationProof || !(*evidence.activationProof == record->proof)) return std::nullopt;
  // Together with the next check, this requires the stored verdicts to cover exactly the catalog's
  // kinds, each verified.
  if (kindsOf(evidence.artifacts) != catalogKinds(catalog_)) return std::nullopt;
  const bool allVerified = std::all_of(evidence.artifacts.begin(), evidence.artifacts.end(), [](const auto& entry) {
    return entry.second == LocalModelArtifactEvidence::verified;
  });
  if (!allVerified) return std::nullopt;
  return record->proof;
}

}  // namespace murmurel
