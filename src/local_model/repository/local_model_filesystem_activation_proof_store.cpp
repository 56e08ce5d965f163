/*
 * Keeps the lifecycle's generation and its activation record as two state files, each read and
 * written inside a managed-storage transaction. advance() publishes a generation document without
 * reading what is stored. compareAndCommit() reads the stored generation and publishes the record
 * in the same transaction, and only when that generation equals the request's. Both writers first
 * check the stop token, agreement of the request, handle and fence generations, and that the
 * operation is live, and they leave the handle quiescent however they exit. Both loaders decode
 * inside a transaction and filter through isValid(). Decoding errors become malformedState.
 */
#include "local_model/repository/local_model_filesystem_activation_proof_store.h"

#include <exception>
#include <utility>

#include "base/json.h"
#include "base/uuid.h"
#include "local_model/repository/local_model_activation_proof_documents.h"
#include "local_model/repository/local_model_artifact_repository_rules.h"
#include "local_model/storage/local_model_managed_storage_error.h"

namespace murmurel {
namespace {

// The three kinds a valid record must cover, no more and no fewer.
constexpr LocalModelArtifactKind kRequiredKinds[] = {LocalModelArtifactKind::speechRecognition,
                                                     LocalModelArtifactKind::voiceActivityDetection,
                                                     LocalModelArtifactKind::textPolish};

template <typename Value>
bool holdsExactlyTheRequiredKinds(const std::map<LocalModelArtifactKind, Value>& map) {
  // Since map keys are unique, a size of 3 with every required key present rules out any other
  // key. A map of three kinds that lacks textPolish has the right size but fails the membership
  // loop.
  if (map.size() != std::size(kRequiredKinds)) return false;
  for (const auto kind : kRequiredKinds) {
    if (!map.contains(kind)) return false;
  }
  return true;
}

// The generation checks of the liveness test: the request is for the handle's and the
// fence's generation.
template <typename Request>
bool isCurrentRequest(const Request& request) {
  // The null checks short-circuit before either pointer is dereferenced. The request's generation
  // must equal both the handle's and the fence's, so a handle of G1 on a request for G2 fails.
  return request.operation && request.generationFence && request.generation == request.operation->generation() &&
         request.generation == request.generationFence->generation();
}

// Marks the handle quiescent on every way out, once the transaction scope has closed.
}  // namespace

LocalModelFilesystemActivationProofStore::LocalModelFilesystemActivationProofStore(
    std::shared_ptr<LocalModelManagedStorage> storage)
    : storage_(std::move(storage)) {}

bool LocalModelFilesystemActivationProofStore::advance(std::stop_token token,
                                                       const LocalModelProofGenerationAdvanceRequest& request) {
  // Built before the first check so that early false returns, throws and the transactional path
  // all end with the handle quiescent.
  const LocalModelQuiescentOnExit quiescent{request.operation.get()};
  // The stored generation is never read here, so advancing to a lower epoch than the stored one is
  // accepted.
  if (token.stop_requested() || !isCurrentRequest(request) || !request.operation->isActive()) return false;

  // Encoded before the storage lock is taken, so the lock covers only the file work.
  const std::string bytes = encodeLocalModelActivationDocument(LocalModelGenerationDocument{
      kLocalModelGenerationDocumentVersion, request.generation.lifecycleID, request.generation.epoch});
  return withStateTransaction(storage_, [&](LocalModelManagedStorageTransaction& transaction) {
    // The authority names the generation and carries no catalog fingerprint.
    return stageAndPublish(LocalModelManagedStateFile::generation, bytes, *request.operation,
                           {request.generation, std::nullopt}, transaction);
  });
}

bool LocalModelFilesystemActivationProofStore::compareAndCommit(std::stop_token token,
                                                                const LocalModelProofCommitRequest& request) {
  const LocalModelQuiescentOnExit quiescent{request.operation.get()};
  // Validity is judged before storage is touched, so an invalid record leaves nothing staged.
  if (token.stop_requested() || !isCurrentRequest(request) || !isValid(request.record, request.generation) ||
      !request.operation->isActive()) {
    return false;
  }

  const std::string bytes = encodeLocalModelActivationDocument(LocalModelActivationRecordDocument(request.record));
  return withStateTransaction(storage_, [&](LocalModelManagedStorageTransaction& transaction) {
    // The read and the publish run in one transaction. A missing generation file gives false, so
    // no record can be committed before the first advance.
    const auto stored = currentGeneration(transaction);
    if (!stored || *stored != request.generation) return false;
    // This authority carries the record's catalog fingerprint alongside the generation.
    return stageAndPublish(LocalModelManagedStateFile::activationProof, bytes, *request.operation,
                           {request.generation, request.record.proof.catalogFingerprint}, transaction);
  });
}

std::optional<LocalModelActivationRecord> LocalModelFilesystemActivationProofStore::loadActivationRecord(
    std::stop_token) {
  return withStateTransaction(
      storage_, [&](LocalModelManagedStorageTransaction& transaction) -> std::optional<LocalModelActivationRecord> {
        // No stored generation means no record is served, even if a record file exists. An
        // unreadable generation document throws before the record is read.
        const auto generation = currentGeneration(transaction);
        if (!generation) return std::nullopt;
        auto record = storedRecord(transaction);
        // A record of an older generation is hidden here, though it is still on disk.
        if (!record || !isValid(*record, *generation)) return std::nullopt;
        return record;
      });
}

std::optional<LocalModelActivationRecord> LocalModelFilesystemActivationProofStore::loadLatestActivationRecord(
    std::stop_token) {
  return withStateTransaction(
      storage_, [&](LocalModelManagedStorageTransaction& transaction) -> std::optional<LocalModelActivationRecord> {
        auto record = storedRecord(transaction);
        // The generation file is not read, so a record retired by advance() is still returned.
        if (!record || !isValid(*record, record->proof.generation)) return std::nullopt;
        return record;
      });
}

// Checks run from cheapest to costliest. Change times in the identities are not judged.
bool LocalModelFilesystemActivationProofStore::isValid(const LocalModelActivationRecord& record,
                                                       const LocalModelLifecycleGeneration& generation) {
  const auto& evidence = record.evidence;
  if (!evidence.verifiedArtifactSet) return false;
  if (record.proof.generation != generation) return false;
  // The evidence must repeat exactly the same proof, field by field.
  if (!evidence.activationProof || *evidence.activationProof != record.proof) return false;
  if (evidence.catalogFingerprint != record.proof.catalogFingerprint) return false;
  if (!holdsExactlyTheRequiredKinds(evidence.artifacts)) return false;
  for (const auto& [kind, verdict] : evidence.artifacts) {
    if (verdict != LocalModelArtifactEvidence::verified) return false;
  }
  const auto& verifiedSet = *evidence.verifiedArtifactSet;
  // The evidence's location must be present and equal to the verified set's own location.
  if (!evidence.artifactSetLocation || *evidence.artifactSetLocation != verifiedSet.location) return false;
  if (!holdsExactlyTheRequiredKinds(verifiedSet.artifacts)) return false;
  for (const auto& [kind, identity] : verifiedSet.artifacts) {
    // A byte count of 0 fails here, as does a device or inode of 0.
    if (identity.device == 0 || identity.inode == 0 || identity.byteCount < 1) return false;
    if (!LocalModelArtifactRepositoryRules::isValidHash(identity.sha256)) return false;
  }
  return true;
}

std::optional<LocalModelLifecycleGeneration> LocalModelFilesystemActivationProofStore::currentGeneration(
    LocalModelManagedStorageTransaction& transaction) const {
  // An absent file is not an error: it means nothing has been advanced yet.
  const auto bytes = transaction.readStateFile(LocalModelManagedStateFile::generation);
  if (!bytes) return std::nullopt;
  LocalModelGenerationDocument document;
  try {
    document = decodeLocalModelGenerationDocument(*bytes);
  } catch (const json::JsonShapeError&) {
    throw LocalModelManagedStorageError::malformedState();
  }
  // A well-formed document of another version, such as 2, is treated as malformed rather than
  // ignored.
  if (document.version != kLocalModelGenerationDocumentVersion) throw LocalModelManagedStorageError::malformedState();
  return LocalModelLifecycleGeneration{document.lifecycleID, document.epoch};
}

std::optional<LocalModelActivationRecord> LocalModelFilesystemActivationProofStore::storedRecord(
    LocalModelManagedStorageTransaction& transaction) const {
  // Only a shape error becomes malformedState. A document that decodes into an invalid record is
  // left for the callers' isValid() to reject.
  const auto bytes = transaction.readStateFile(LocalModelManagedStateFile::activationProof);
  if (!bytes) return std::nullopt;
  try {
    return decodeLocalModelActivationRecordDocument(*bytes).record();
  } catch (const json::JsonShapeError&) {
    throw LocalModelManagedStorageError::malformedState();
  }
}

bool LocalModelFilesystemActivationProofStore::stageAndPublish(LocalModelManagedStateFile file,
                                                               const std::string& data,
                                                               LocalModelOperationHandle& operation,
                                                               const LocalModelStateCommitAuthority& authority,
                                                               LocalModelManagedStorageTransaction& transaction) const {
  // Every transaction call below checks that the transaction is still active and on its
  // own thread (inactiveTransaction otherwise). A staging failure leaves nothing to
  // discard.
  const auto staged = transaction.stageStateFile(file, data, LocalModelStorageOperationID{Uuid::random()}, authority);
  // Only the steps after staging are guarded. If staging throws, the exception passes out as it
  // is.
  try {
    transaction.prepareStateFilePublish(*staged);
    const auto permit = transaction.issueCommitPermit(*staged, operation);
    // A refused permit or a publish that reports false leaves the previous value canonical once
    // the staged file is discarded.
    if (!permit || !transaction.publishStateFile(*staged, *permit)) {
      transaction.discardStateFile(*staged);
      return false;
    }
  } catch (...) {
    // A published or uncertain write has nothing a discard could undo. Otherwise the
    // discard proves the previous value is still canonical; when it cannot, its own
    // failure is the more urgent one to report.
    if (staged->published() || staged->uncertain()) throw;
    // The original exception is kept so that it is rethrown after a successful discard.
    const std::exception_ptr first = std::current_exception();
    transaction.discardStateFile(*staged);
    std::rethrow_exception(first);
  }
  // Already published: a failure here is thrown as it is, with nothing to discard.
  transaction.validatePublishedStateFile(*staged);
  // True only after the published file has been validated.
  return true;
}

}  // namespace murmurel
