#pragma once

// The disk side of one state-file write. The new value goes into the envelope that does
// not hold the current one (the staging envelope) with a manifest whose digest is empty,
// so every reader keeps choosing the old value; only the write of the manifest with its
// digest, under the commit permit, makes the new value the current one. Each change of
// the staging envelope happens with its folder at 0400, and every change is fsynced
// before the next one, so an interruption at any step leaves the old or the new value
// on disk, never a mixture.
//
// The storage's transaction is the only caller: it checks the refusals, consults the
// fault points and poisons the storage around these steps.

#include <sys/types.h>

#include <functional>
#include <memory>

#include "local_model/storage/local_model_state_records.h"
#include "local_model/storage/local_model_storage_descriptor.h"
#include "local_model/vocabulary/local_model_operation_handle.h"

namespace murmurel {

class LocalModelStateCommitPOSIX {
 public:
  LocalModelStateCommitPOSIX() = delete;

  // A step the caller runs at a fixed point of an operation (a fault point); it may throw.
  using Hook = std::function<void()>;

  // Loads the layout, opens both envelopes, checks them against the layout, selects the
  // current one and builds the successor manifest.
  static LocalModelStateStagePreparation prepareStateStage(const LocalModelStateStageRequest& request,
                                                           const LocalModelStorageDirectoryDescriptor& state);
  // The same checks again just before the staging envelope is protected; nothing may
  // have moved since the preparation (pathIdentityChanged).
  static LocalModelStateEnvelopeSelection revalidateStateStage(const LocalModelStateStageRequest& request,
                                                               const LocalModelStateStagePreparation& preparation);
  // Writes the value and the prepared manifest into the staging envelope. The hooks run
  // before the envelope is protected, before the new payload is fsynced and before the
  // restored folder mode is fsynced.
  static std::shared_ptr<LocalModelStagedStateFile> stageStateFile(const LocalModelStateStageRequest& request,
                                                                   LocalModelManagedStorageSerial storage,
                                                                   const LocalModelStorageDirectoryDescriptor& state,
                                                                   const Hook& beforeMutationProtection,
                                                                   const Hook& beforeFileSync,
                                                                   const Hook& beforePermissionRestore);
  // Runs `body` with the envelope's folder at 0400 and its identities checked against
  // `expectedIdentity`, and sets the folder back to 0700 on every path.
  static void withProtectedEnvelopeMutation(const LocalModelStateEnvelopeDescriptors& envelope,
                                            const LocalModelStateEnvelopeIdentity& expectedIdentity,
                                            const Hook& beforePermissionRestore, const std::function<void()>& body);
  static void writePreparedEnvelope(const LocalModelStateEnvelopeDocument& document,
                                    const LocalModelStateEnvelopeDescriptors& staging);
  static void writeCanonicalEnvelope(const LocalModelStateEnvelopeDocument& document,
                                     const LocalModelStateEnvelopeDescriptors& staging, const Hook& beforeSync);
  // Consumes the permit and writes the canonical manifest; false, with nothing written,
  // when the permit does not match the staged file.
  static bool publishStateFile(const LocalModelStagedStateFile& staged, const LocalModelCommitPermit& permit,
                               const LocalModelStorageDirectoryDescriptor& state, const Hook& beforeCanonicalSync,
                               const Hook& beforePermissionRestore);

  // The names of both envelopes still lead to the open folders, whose files still pass
  // the file checks.
  static void validateSelectorPaths(const LocalModelStagedStateFile& staged,
                                    const LocalModelStorageDirectoryDescriptor& state);
  // The staged write is still exactly prepared and the old value still canonical.
  static void validateStagedStateFile(const LocalModelStagedStateFile& staged,
                                      const LocalModelStorageDirectoryDescriptor& state);
  // As validateStagedStateFile, while the staging folder is at 0400.
  static void validateProtectedStagedStateFile(const LocalModelStagedStateFile& staged,
                                               const LocalModelStorageDirectoryDescriptor& state);
  // The staging envelope now holds exactly the proposed canonical manifest.
  static void validatePublishedStateFile(const LocalModelStagedStateFile& staged,
                                         const LocalModelStorageDirectoryDescriptor& state);

  // What a permit for this staged write must name.
  static LocalModelCommitPermitScope permitScope(const LocalModelStagedStateFile& staged);
};

}  // namespace murmurel
