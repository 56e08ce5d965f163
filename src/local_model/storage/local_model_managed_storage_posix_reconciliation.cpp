// What a writable open does to the envelopes before anyone reads them: folders an
// interrupted write left read-only are put back, every state file's envelopes are
// checked against the layout, and the envelope that holds each value is made durable.
// Nothing is rolled forward: an envelope's contents are never repaired here.

#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_state_posix.h"
#include "local_model/storage/local_model_storage_file_checks.h"

namespace murmurel {

using namespace local_model_storage;
using Error = LocalModelManagedStorageError;
using Op = LocalModelStorageOperation;
using Fault = LocalModelStorageFaultPoint;
using Entry = LocalModelStateEntryID;

void LocalModelManagedStoragePOSIX::reconcileStateSelectors(const LocalModelStorageDirectoryDescriptor& state,
                                                            LocalModelStorageFaultInjector& faultInjector) {
  const auto layout = loadStateLayout(state);
  for (const auto file : kAllLocalModelManagedStateFiles) {
    const auto recorded = layout.envelopeIdentities.find(file);
    if (recorded == layout.envelopeIdentities.end()) throw Error::malformedState();
    std::set<LocalModelStateFileIdentity> folders;
    for (const auto& identity : recorded->second) folders.insert(identity.directory);

    // The layout does not say which of its two folders is ".active": either name may
    // hold either folder.
    restoreProtectedEnvelopeMode(Entry::activeEnvelope(file), folders, state, faultInjector);
    restoreProtectedEnvelopeMode(Entry::inactiveEnvelope(file), folders, state, faultInjector);

    const auto envelopes = openStateEnvelopes(file, state);
    const std::set<LocalModelStateEnvelopeIdentity> live{liveEnvelopeIdentity(envelopes.active, kPrivateFolderMode),
                                                          liveEnvelopeIdentity(envelopes.inactive, kPrivateFolderMode)};
    if (live != recorded->second) throw Error::malformedState();

    const auto canonical = selectCanonicalEnvelope(file, layout, envelopes);
    syncDescriptor(canonical.envelope.payload, Op::fsyncReconciledStatePayload);
    syncDescriptor(canonical.envelope.manifest, Op::fsyncReconciledStateManifest);
    syncDescriptor(canonical.envelope.directory, Op::fsyncReconciledStateEnvelope);
  }
}

void LocalModelManagedStoragePOSIX::restoreProtectedEnvelopeMode(
    const LocalModelStateEntryID& entry, const std::set<LocalModelStateFileIdentity>& expectedDirectories,
    const LocalModelStorageDirectoryDescriptor& state, LocalModelStorageFaultInjector& faultInjector) {
  const auto metadata = LocalModelStatePOSIX::directoryMetadata(entry, state);
  if (!expectedDirectories.contains(metadata.identity)) throw Error::malformedState();
  if (metadata.permissions == kPrivateFolderMode) return;
  // 0400 is the one mode a protected write leaves behind; anything else was done by
  // someone else and is not ours to change.
  if (metadata.permissions != kProtectedFolderMode) throw Error::unsafePermissions();

  const auto folder = LocalModelStatePOSIX::openEnvelopeDirectory(entry, state, kProtectedFolderMode);
  if (LocalModelStatePOSIX::directoryIdentity(folder, kProtectedFolderMode) != metadata.identity ||
      LocalModelStatePOSIX::validatedDirectoryIdentity(entry, state, kProtectedFolderMode) != metadata.identity) {
    throw Error::pathIdentityChanged();
  }
  faultInjector.check(Fault::protectedEnvelopeModeRestore);
  if (const int result = folder.fileSystem().fchmod(folder.rawValue(), kPrivateFolderMode); result < 0) {
    throwPosix(Op::chmodStateEnvelope, result);
  }
  faultInjector.check(Fault::restoredEnvelopeModeSync);
  syncDescriptor(folder, Op::fsyncStateEnvelopePermissions);
  if (LocalModelStatePOSIX::validatedDirectoryIdentity(entry, state, kPrivateFolderMode) != metadata.identity) {
    throw Error::pathIdentityChanged();
  }
}

}  // namespace murmurel
