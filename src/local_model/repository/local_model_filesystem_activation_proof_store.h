#pragma once

// The lifecycle's durable proof, kept in two state files of the managed root: the
// generation the lifecycle last advanced to ("generation.json") and the record of the
// last committed activation ("activation-proof.json").
//
// A record is written only while the stored generation is the request's, and served by
// loadActivationRecord() only while it is valid for the stored generation: advancing
// retires the previous record without deleting it, and loadLatestActivationRecord()
// still serves it. Every write goes through the storage's staged, permit-guarded commit
// under the caller's operation handle, so a stale or dead request writes nothing.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_managed_storage_transaction.h"
#include "local_model/vocabulary/local_model_lifecycle_requests.h"

namespace murmurel {

class LocalModelFilesystemActivationProofStore final : public LocalModelActivationProofPersisting,
                                                       public LocalModelActivationRecordLoading,
                                                       public LocalModelLatestActivationRecordLoading {
 public:
  explicit LocalModelFilesystemActivationProofStore(std::shared_ptr<LocalModelManagedStorage> storage);

  // Makes the request's generation the stored one, whatever was stored before (ordering
  // generations is the lifecycle's business). True once published and validated; false
  // when the request is stale, its operation not live or its permit refused, and then
  // nothing is published. Throws the encoder's and the storage's errors (a read-only
  // storage refuses to stage). The operation is quiescent when it returns or throws.
  bool advance(std::stop_token token, const LocalModelProofGenerationAdvanceRequest& request) override;

  // Stores the record only while the stored generation is the request's and the record
  // is valid for it; false, with nothing staged, otherwise. Other results as advance().
  // Throws malformedState for a stored generation document it cannot read.
  bool compareAndCommit(std::stop_token token, const LocalModelProofCommitRequest& request) override;

  // The stored record when it is valid for the stored generation. malformedState when
  // either document is undecodable (or the generation document of another version); a
  // record document that decodes but cannot stand for a valid record gives nothing.
  std::optional<LocalModelActivationRecord> loadActivationRecord(std::stop_token token) override;

  // The stored record when it is valid for its own generation, whatever is stored now.
  std::optional<LocalModelActivationRecord> loadLatestActivationRecord(std::stop_token token) override;

  // A record the lifecycle may rely on for `generation`: a complete verified set of the
  // three kinds, all verified, at the evidence's own location, the proof made for this
  // generation and repeated in the evidence, and plausible file identities (device and
  // inode not 0, at least one byte, a 64-digit lower-case hexadecimal digest).
  static bool isValid(const LocalModelActivationRecord& record, const LocalModelLifecycleGeneration& generation);

 private:
  std::optional<LocalModelLifecycleGeneration> currentGeneration(LocalModelManagedStorageTransaction& transaction) const;
  std::optional<LocalModelActivationRecord> storedRecord(LocalModelManagedStorageTransaction& transaction) const;
  bool stageAndPublish(LocalModelManagedStateFile file, const std::string& data, LocalModelOperationHandle& operation,
                       const LocalModelStateCommitAuthority& authority,
                       LocalModelManagedStorageTransaction& transaction) const;

  const std::shared_ptr<LocalModelManagedStorage> storage_;
};

}  // namespace murmurel
