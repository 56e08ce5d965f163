#pragma once

// How far the three model files of one subject can be trusted: each file missing,
// verified against the pinned catalog or invalid; the verified set when all three are;
// and the stored activation proof when it covers exactly that set. The inspector reads
// no file and writes nothing: it measures through a measurer and reads proofs through a
// record loader.

#include <map>
#include <memory>
#include <optional>
#include <stop_token>

#include "local_model/vocabulary/local_model_lifecycle_requests.h"
#include "local_model/vocabulary/local_model_operation_handle.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"
#include "local_model/vocabulary/local_model_trust_evidence.h"

namespace murmurel {

// One model file as measured: present with its identity (content SHA-256 included), or
// missing.
struct LocalModelArtifactMeasurement {
  std::optional<LocalModelArtifactFileIdentity> identity;

  static LocalModelArtifactMeasurement present(LocalModelArtifactFileIdentity identity) {
    return {std::move(identity)};
  }
  static LocalModelArtifactMeasurement missing() { return {}; }
  bool isPresent() const { return identity.has_value(); }

  bool operator==(const LocalModelArtifactMeasurement&) const = default;
};

struct LocalModelArtifactSetMeasurement {
  LocalModelArtifactSetLocation location;
  std::map<LocalModelArtifactKind, LocalModelArtifactMeasurement> artifacts;
  // resume when the measurer found an interrupted repository transaction.
  std::optional<LocalModelRecoveryIntent> recoveryIntent;

  bool operator==(const LocalModelArtifactSetMeasurement&) const = default;
};

// What to measure. Fence and handle compare by identity.
struct LocalModelArtifactSetMeasurementRequest {
  LocalModelTrustSubject subject;
  LocalModelPinnedCatalog catalog;
  LocalModelLifecycleGeneration generation;
  std::shared_ptr<LocalModelGenerationFence> generationFence;
  std::shared_ptr<LocalModelOperationHandle> operation;
  // The verified set of the latest activation record made for this catalog: a measurer
  // may skip hashing a file whose identity it still matches.
  std::optional<LocalModelVerifiedArtifactSet> priorVerifiedArtifactSet;

  bool operator==(const LocalModelArtifactSetMeasurementRequest&) const = default;
};

// Measures the files of a subject: exactly one measurement per catalog kind, each
// present one with the digest of the file's whole content (or the prior digest of an
// unchanged file). Throws its own errors.
class LocalModelArtifactSetMeasuring {
 public:
  virtual ~LocalModelArtifactSetMeasuring() = default;
  virtual LocalModelArtifactSetMeasurement measure(std::stop_token token,
                                                   const LocalModelArtifactSetMeasurementRequest& request) = 0;
};

class LocalModelCatalogTrustInspector final : public LocalModelTrustInspecting {
 public:
  // When `activationRecordLoader` also loads the latest record whatever its generation
  // (LocalModelLatestActivationRecordLoading), that record lets the measurer skip
  // unchanged files and stands in for a missing current record.
  LocalModelCatalogTrustInspector(LocalModelPinnedCatalog catalog,
                                  std::shared_ptr<LocalModelArtifactSetMeasuring> measurer,
                                  std::shared_ptr<LocalModelActivationRecordLoading> activationRecordLoader);

  const LocalModelPinnedCatalog& catalog() const { return catalog_; }

  // Measures, classifies and looks for a reusable proof. CancellationError when the
  // request's generation is not its handle's and fence's, or the handle stops being live
  // (checked at the start, after measuring and after loading the current record);
  // LocalModelOperationError blocked(unexpectedAdapterFailure) when the measurement's
  // kinds are not the catalog's; the measurer's and loaders' errors unchanged. The
  // handle is quiescent when it returns or throws.
  LocalModelTrustEvidence inspect(std::stop_token token, const LocalModelTrustInspectionRequest& request) override;

 private:
  std::map<LocalModelArtifactKind, LocalModelArtifactEvidence> classify(
      const LocalModelArtifactSetMeasurement& measurement) const;
  std::optional<LocalModelVerifiedArtifactSet> makeVerifiedSet(
      const LocalModelArtifactSetMeasurement& measurement,
      const std::map<LocalModelArtifactKind, LocalModelArtifactEvidence>& classified) const;
  std::optional<LocalModelActivationProof> reusableProof(
      const std::optional<LocalModelActivationRecord>& record,
      const std::optional<LocalModelVerifiedArtifactSet>& verifiedSet) const;

  LocalModelPinnedCatalog catalog_;
  std::shared_ptr<LocalModelArtifactSetMeasuring> measurer_;
  std::shared_ptr<LocalModelActivationRecordLoading> activationRecordLoader_;
};

}  // namespace murmurel
