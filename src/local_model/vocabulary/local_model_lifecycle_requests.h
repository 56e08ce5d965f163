#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/uuid.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"
#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"
#include "local_model/vocabulary/local_model_operation_handle.h"
#include "local_model/vocabulary/local_model_trust_evidence.h"

namespace murmurel {

// A new model set staged beside the selected one.
struct LocalModelPreparedCandidate {
  LocalModelLifecycleGeneration generation;
  std::string catalogFingerprint;
  LocalModelArtifactSetLocation managedLocation;  // managed, with a new generation id
  Uuid nonce;

  bool operator==(const LocalModelPreparedCandidate&) const = default;
};

// Which model set an operation concerns: a staged candidate, or the selected set.
class LocalModelTrustSubject {
 public:
  enum class Kind : std::uint8_t { candidate = 0, selected = 1 };

  static LocalModelTrustSubject candidate(LocalModelPreparedCandidate candidate) {
    return LocalModelTrustSubject(std::move(candidate));
  }
  static LocalModelTrustSubject selected() { return LocalModelTrustSubject(std::nullopt); }

  Kind kind() const { return candidate_ ? Kind::candidate : Kind::selected; }
  // The staged candidate; absent for the selected set.
  const std::optional<LocalModelPreparedCandidate>& preparedCandidate() const { return candidate_; }

  bool operator==(const LocalModelTrustSubject&) const = default;

 private:
  explicit LocalModelTrustSubject(std::optional<LocalModelPreparedCandidate> candidate)
      : candidate_(std::move(candidate)) {}

  std::optional<LocalModelPreparedCandidate> candidate_;
};

// Why an activation runs; lets the engine discard results that come too late.
class LocalModelActivationContext {
 public:
  enum class Kind : std::uint8_t { inspection = 0, action = 1 };

  // Made by a start for that engine epoch.
  static LocalModelActivationContext inspection(std::uint64_t epoch) {
    return LocalModelActivationContext(epoch, std::nullopt);
  }
  // Made inside a user action.
  static LocalModelActivationContext action(LocalModelLifecycleActionToken token) {
    return LocalModelActivationContext(0, token);
  }

  Kind kind() const { return token_ ? Kind::action : Kind::inspection; }
  std::optional<std::uint64_t> inspectionEpoch() const {
    if (token_) return std::nullopt;
    return epoch_;
  }
  const std::optional<LocalModelLifecycleActionToken>& actionToken() const { return token_; }

  // An inspection is current while the engine is still at its epoch and no user action
  // is active; an action while its token's epoch is the engine's and it is the active
  // action.
  bool isCurrent(std::uint64_t engineEpoch,
                 const std::optional<LocalModelLifecycleActionToken>& activeAction) const;

  bool operator==(const LocalModelActivationContext&) const = default;

 private:
  LocalModelActivationContext(std::uint64_t epoch, std::optional<LocalModelLifecycleActionToken> token)
      : epoch_(epoch), token_(std::move(token)) {}

  std::uint64_t epoch_;
  std::optional<LocalModelLifecycleActionToken> token_;
};

// What a successful worker activation proved.
struct LocalModelRuntimeValidation {
  LocalModelTrustSubject subject;
  LocalModelVerifiedArtifactSet verifiedArtifactSet;
  LocalModelActivationProof proof;
  bool polishAvailable = false;

  bool operator==(const LocalModelRuntimeValidation&) const = default;
};

// Result of an activation: ready (all models) or degraded (speech without polish).
struct LocalModelRuntimeActivation {
  enum class Kind : std::uint8_t { ready = 0, degraded = 1 };

  Kind kind;
  LocalModelRuntimeValidation validation;

  static LocalModelRuntimeActivation ready(LocalModelRuntimeValidation validation) {
    return {Kind::ready, std::move(validation)};
  }
  static LocalModelRuntimeActivation degraded(LocalModelRuntimeValidation validation) {
    return {Kind::degraded, std::move(validation)};
  }

  bool operator==(const LocalModelRuntimeActivation&) const = default;
};

// A runtime validation bound to the candidate it validated; the only way to a commit.
class LocalModelCandidateRuntimeValidation {
 public:
  // The binding, with a fresh nonce, only when the validation is of exactly this
  // candidate: its subject is the candidate, its verified set lives at the candidate's
  // managed location, and its proof carries the candidate's generation and catalog
  // fingerprint. Absent otherwise.
  static std::optional<LocalModelCandidateRuntimeValidation> make(const LocalModelPreparedCandidate& candidate,
                                                                  const LocalModelRuntimeValidation& runtimeValidation);

  const LocalModelPreparedCandidate& candidate() const { return candidate_; }
  const LocalModelRuntimeValidation& runtimeValidation() const { return runtimeValidation_; }
  const Uuid& nonce() const { return nonce_; }

  bool operator==(const LocalModelCandidateRuntimeValidation&) const = default;

 private:
  LocalModelCandidateRuntimeValidation(LocalModelPreparedCandidate candidate,
                                       LocalModelRuntimeValidation runtimeValidation, Uuid nonce)
      : candidate_(std::move(candidate)), runtimeValidation_(std::move(runtimeValidation)), nonce_(nonce) {}

  LocalModelPreparedCandidate candidate_;
  LocalModelRuntimeValidation runtimeValidation_;
  Uuid nonce_;
};

// The phase the engine runs now. The handle compares by identity.
struct LocalModelActiveOperation {
  LocalModelOperationBoundary boundary;
  std::shared_ptr<LocalModelOperationHandle> handle;

  bool operator==(const LocalModelActiveOperation&) const = default;
};

// What the proof store keeps of the last activation.
struct LocalModelActivationRecord {
  LocalModelActivationProof proof;
  LocalModelTrustEvidence evidence;

  bool operator==(const LocalModelActivationRecord&) const = default;
};

// Requests. Each ends with the generation it works for, that generation's fence and the
// phase's handle, which was made on that fence; fence and handle compare by identity.

struct LocalModelTrustInspectionRequest {
  LocalModelTrustSubject subject;
  LocalModelLifecycleGeneration generation;
  std::shared_ptr<LocalModelGenerationFence> generationFence;
  std::shared_ptr<LocalModelOperationHandle> operation;

  bool operator==(const LocalModelTrustInspectionRequest&) const = default;
};

struct LocalModelRuntimeActivationRequest {
  LocalModelTrustSubject subject;
  LocalModelTrustEvidence evidence;
  LocalModelLifecycleGeneration generation;
  std::shared_ptr<LocalModelGenerationFence> generationFence;
  std::shared_ptr<LocalModelOperationHandle> operation;
  // The build identity the worker must confirm.
  LocalModelRuntimeHandshake requiredHandshake;

  bool operator==(const LocalModelRuntimeActivationRequest&) const = default;
};

struct LocalModelCandidatePreparationRequest {
  LocalModelPreparedCandidate candidate;
  LocalModelTrustEvidence currentEvidence;
  LocalModelLifecycleActionToken action;
  LocalModelLifecycleGeneration generation;
  std::shared_ptr<LocalModelGenerationFence> generationFence;
  std::shared_ptr<LocalModelOperationHandle> operation;

  bool operator==(const LocalModelCandidatePreparationRequest&) const = default;
};

struct LocalModelCandidateCommitRequest {
  LocalModelCandidateRuntimeValidation runtimeValidation;
  LocalModelLifecycleActionToken action;
  LocalModelLifecycleGeneration generation;
  std::shared_ptr<LocalModelGenerationFence> generationFence;
  std::shared_ptr<LocalModelOperationHandle> operation;

  bool operator==(const LocalModelCandidateCommitRequest&) const = default;
};

struct LocalModelCandidateAbandonRequest {
  LocalModelPreparedCandidate candidate;
  LocalModelLifecycleGeneration generation;
  std::shared_ptr<LocalModelGenerationFence> generationFence;
  std::shared_ptr<LocalModelOperationHandle> operation;

  bool operator==(const LocalModelCandidateAbandonRequest&) const = default;
};

struct LocalModelProofGenerationAdvanceRequest {
  LocalModelLifecycleGeneration generation;
  std::shared_ptr<LocalModelGenerationFence> generationFence;
  std::shared_ptr<LocalModelOperationHandle> operation;

  bool operator==(const LocalModelProofGenerationAdvanceRequest&) const = default;
};

struct LocalModelProofCommitRequest {
  LocalModelActivationRecord record;
  LocalModelLifecycleGeneration generation;
  std::shared_ptr<LocalModelGenerationFence> generationFence;
  std::shared_ptr<LocalModelOperationHandle> operation;

  bool operator==(const LocalModelProofCommitRequest&) const = default;
};

// The check every component makes before it changes anything and again before each
// durable publish: throws CancellationError when `token` is stopped, when the handle is
// not live (cancelled, quiescent, or its fence invalidated), or when the request's
// generation is not the handle's.
void throwUnlessLocalModelOperationLive(const std::stop_token& token,
                                        const LocalModelLifecycleGeneration& requestGeneration,
                                        const LocalModelOperationHandle& operation);

// The component interfaces the lifecycle engine drives. Every operation blocks for its
// result, may throw (the engine classifies what it throws into a failure record) and
// throws CancellationError when its token is stopped or its handle stops being live.

// Measures a model set and classifies it against the pinned catalog. Marks the
// request's handle quiescent when it returns or throws.
class LocalModelTrustInspecting {
 public:
  virtual ~LocalModelTrustInspecting() = default;
  virtual LocalModelTrustEvidence inspect(std::stop_token token, const LocalModelTrustInspectionRequest& request) = 0;
};

// Starts or restarts the worker with the evidence's verified files for the request's
// generation and handshake, and checks its health: ready with polish, degraded without.
// Registers a cancellation handler on the handle while it waits for the worker; the
// engine marks the handle quiescent itself.
class LocalModelRuntimeActivating {
 public:
  virtual ~LocalModelRuntimeActivating() = default;
  virtual LocalModelRuntimeActivation activate(std::stop_token token,
                                               const LocalModelRuntimeActivationRequest& request) = 0;
};

// Stages, publishes and discards candidate model sets. Each operation marks the
// request's handle quiescent when it returns or throws.
class LocalModelCandidateManaging {
 public:
  virtual ~LocalModelCandidateManaging() = default;
  // Stages a complete candidate (reusing verified files, taking over older ones or
  // downloading), recording it durably first so an interruption leaves a recovery intent.
  virtual LocalModelPreparedCandidate prepare(std::stop_token token,
                                              const LocalModelCandidatePreparationRequest& request) = 0;
  // Makes the validated candidate the selected set and retires what it replaces.
  virtual void commit(std::stop_token token, const LocalModelCandidateCommitRequest& request) = 0;
  // Removes a prepared candidate's staging and its record.
  virtual void abandon(std::stop_token token, const LocalModelCandidateAbandonRequest& request) = 0;
};

// Makes the lifecycle generation and each activation durable.
class LocalModelActivationProofPersisting {
 public:
  virtual ~LocalModelActivationProofPersisting() = default;
  // True when the request's generation was written durably as the current one.
  virtual bool advance(std::stop_token token, const LocalModelProofGenerationAdvanceRequest& request) = 0;
  // True when the record was written durably, which happens only while the stored
  // generation equals the request's.
  virtual bool compareAndCommit(std::stop_token token, const LocalModelProofCommitRequest& request) = 0;
};

class LocalModelActivationRecordLoading {
 public:
  virtual ~LocalModelActivationRecordLoading() = default;
  // The stored record only when it belongs to the stored current generation.
  virtual std::optional<LocalModelActivationRecord> loadActivationRecord(std::stop_token token) = 0;
};

class LocalModelLatestActivationRecordLoading {
 public:
  virtual ~LocalModelLatestActivationRecordLoading() = default;
  // The last stored record, whatever its generation.
  virtual std::optional<LocalModelActivationRecord> loadLatestActivationRecord(std::stop_token token) = 0;
};

}  // namespace murmurel
