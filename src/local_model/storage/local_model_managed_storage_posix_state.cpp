// The state layout: the frame of six envelope folders and the two files that record it,
// built once at the first writable open, checked again at every later one and loaded
// from disk by every reader and writer of a state file.

#include <cerrno>
#include <string>

#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_state_posix.h"
#include "local_model/storage/local_model_storage_file_checks.h"

namespace murmurel {

using namespace local_model_storage;
using Error = LocalModelManagedStorageError;
using Op = LocalModelStorageOperation;
using Fault = LocalModelStorageFaultPoint;
using Entry = LocalModelStateEntryID;

namespace {

// Built once, in the order of kAllLocalModelManagedStateFiles. The vector comparison in
// isCurrentInitialization depends on order, so a record listing the same files in another order is
// not current.
const std::vector<LocalModelManagedStateFile>& layoutDestinations() {
  static const std::vector<LocalModelManagedStateFile> destinations(std::begin(kAllLocalModelManagedStateFiles),
                                                                    std::end(kAllLocalModelManagedStateFiles));
  return destinations;
}

bool isCurrentInitialization(const LocalModelStateLayoutInitialization& initialization) {
  // Both the version and the destination list must match; a difference in either makes the record
  // not current.
  return initialization.version == kLocalModelStateLayoutVersion && initialization.destinations == layoutDestinations();
}

LocalModelStorageOwnedDescriptor openEnvelopeFile(const Entry& entry, const LocalModelStorageDirectoryDescriptor& folder,
                                                  LocalModelStateEnvelopeAccess access) {
  // The access value decides whether payload and manifest are opened read-write or read-only.
  return access == LocalModelStateEnvelopeAccess::readWrite ? LocalModelStatePOSIX::openReadWrite(entry, folder)
                                                            : LocalModelStatePOSIX::openReadOnly(entry, folder);
}

LocalModelStateEnvelopeDescriptors openEnvelope(const Entry& entry, const LocalModelStorageDirectoryDescriptor& state,
                                                LocalModelStateEnvelopeAccess access) {
  // The folder is opened with kPrivateFolderMode as its mode, and its payload and manifest are
  // opened relative to that folder, not by path from state.
  auto directory = LocalModelStatePOSIX::openEnvelopeDirectory(entry, state, kPrivateFolderMode);
  auto payload = openEnvelopeFile(Entry::payload(), directory, access);
  auto manifest = openEnvelopeFile(Entry::manifest(), directory, access);
  return {std::move(directory), std::move(payload), std::move(manifest)};
}

// The name must still lead to the open file.
void requireBound(const Entry& name, const LocalModelStorageOwnedDescriptor& open,
                  const LocalModelStorageDirectoryDescriptor& folder) {
  // A missing name is reported as ENOENT on statStateFile. A name that leads to a different file
  // is malformedState.
  const auto byName = LocalModelStatePOSIX::validatedIdentityIfPresent(name, folder);
  if (!byName) throw Error::posixFailure(Op::statStateFile, ENOENT);
  if (*byName != LocalModelStatePOSIX::identity(open)) throw Error::malformedState();
}

}  // namespace

void LocalModelManagedStoragePOSIX::establishStateLayout(const LocalModelStorageDirectoryDescriptor& state,
                                                         LocalModelStorageFaultInjector& faultInjector) {
  // The ready file is read first: a non-empty one means the layout was built before, and only
  // needs checking.
  const auto ready = LocalModelStatePOSIX::read(Entry::layoutReady(), state, kLocalModelStateLayoutByteLimit);
  // An empty ready file is what a crash can leave of a write that never came; it does
  // not count as a layout (the build then stops at the exclusive rename onto it).
  if (ready && !ready->empty()) {
    validateAndSynchronizeReadyLayout(state);
    return;
  }
  // A leftover candidate with no usable ready file means a publish was interrupted. It is reported
  // as incompleteTransaction rather than rebuilt over.
  if (LocalModelStatePOSIX::validatedIdentityIfPresent(Entry::layoutReadyCandidate(), state)) {
    throw Error::incompleteTransaction();
  }
  // The order matters: the initialization record, then the envelopes, then the ready file. Each
  // file exists only if the step before it finished, so a crash leaves a state that the checks
  // above can tell apart.
  const auto initialization = establishLayoutInitialization(state, faultInjector);
  const auto identities = initializeStateEnvelopes(initialization, state, faultInjector);
  publishReadyLayout(initialization, identities, state, faultInjector);
}

LocalModelStateLayoutInitialization LocalModelManagedStoragePOSIX::establishLayoutInitialization(
    const LocalModelStorageDirectoryDescriptor& state, LocalModelStorageFaultInjector& faultInjector) {
  const auto [file, created] = LocalModelStatePOSIX::openOrCreate(Entry::layoutInitializing(), state);
  // created is false when the initializing file already existed, which can only be left behind by
  // an earlier build.
  if (!created) {
    // A layout was begun before and never finished: nothing is rolled forward or back.
    const std::string existing = LocalModelStatePOSIX::read(file, kLocalModelStateLayoutInitializationByteLimit);
    // An empty record is what a crash between creating and writing the file leaves.
    if (existing.empty()) throw Error::incompleteTransaction();
    const auto decoded = decodeLocalModelStateDocument<LocalModelStateLayoutInitialization>(existing);
    // A readable, current record still means the build stopped partway, so it is incomplete. A
    // record from another version or destination list is malformedState.
    if (isCurrentInitialization(decoded)) throw Error::incompleteTransaction();
    throw Error::malformedState();
  }

  // Before the record is written, no envelope folder may exist yet. Any envelope name found here
  // belongs to a build that no record describes.
  const auto names = LocalModelStatePOSIX::snapshot(state).names;
  for (const auto stateFile : kAllLocalModelManagedStateFiles) {
    if (names.contains(Entry::activeEnvelope(stateFile).fileName) ||
        names.contains(Entry::inactiveEnvelope(stateFile).fileName)) {
      throw Error::incompleteTransaction();
    }
  }

  LocalModelStateLayoutInitialization initialization;
  initialization.version = kLocalModelStateLayoutVersion;
  // A fresh random layoutID ties the ready document to this record. loadStateLayout rejects a
  // ready file that carries any other ID.
  initialization.layoutID = Uuid::random();
  initialization.destinations = layoutDestinations();

  faultInjector.check(Fault::layoutInitializationWrite);
  LocalModelStatePOSIX::replaceContents(encodeLocalModelStateDocument(initialization), file);
  faultInjector.check(Fault::layoutInitializationFileSync);
  // The file is synced and then its folder, so that both the record's contents and its name are
  // durable before any envelope is built.
  syncDescriptor(file, Op::fsyncStateLayoutInitializing);
  faultInjector.check(Fault::layoutInitializationParentSync);
  syncDescriptor(state, Op::fsyncStateLayoutInitializingParent);
  return initialization;
}

void LocalModelManagedStoragePOSIX::publishReadyLayout(const LocalModelStateLayoutInitialization& initialization,
                                                       const EnvelopeIdentities& identities,
                                                       const LocalModelStorageDirectoryDescriptor& state,
                                                       LocalModelStorageFaultInjector& faultInjector) {
  LocalModelStateLayoutDocument document;
  document.body = LocalModelStateLayoutBody::make(initialization.layoutID, kLocalModelStateLayoutVersion, identities);
  // The digest covers the body and is checked again by loadStateLayout on every load.
  document.digest = localModelStateDigest(document.body);

  const auto [candidate, created] = LocalModelStatePOSIX::openOrCreate(Entry::layoutReadyCandidate(), state);
  // The candidate must be made here; if one already exists, the publish fails as EEXIST instead of
  // reusing it.
  if (!created) throw Error::posixFailure(Op::createExclusiveStateFile, EEXIST);
  faultInjector.check(Fault::layoutReadyWrite);
  LocalModelStatePOSIX::replaceContents(encodeLocalModelStateDocument(document), candidate);
  faultInjector.check(Fault::layoutReadyFileSync);
  syncDescriptor(candidate, Op::fsyncStateLayoutReadyCandidate);
  faultInjector.check(Fault::layoutReadyPublish);
  // The candidate is moved onto the ready name exclusively. An empty ready file left by a crash
  // therefore stops the build here instead of being replaced.
  LocalModelStatePOSIX::claimExclusive(Entry::layoutReadyCandidate(), Entry::layoutReady(), state);
  faultInjector.check(Fault::layoutReadyParentSync);
  // The folder sync makes the rename durable. The layout is then loaded back, so it fails here if
  // what was published does not load.
  syncDescriptor(state, Op::fsyncReadyStateLayout);
  (void)loadStateLayout(state);
}

void LocalModelManagedStoragePOSIX::validateAndSynchronizeReadyLayout(const LocalModelStorageDirectoryDescriptor& state) {
  // A candidate next to a valid ready file still marks an unfinished publish.
  if (LocalModelStatePOSIX::validatedIdentityIfPresent(Entry::layoutReadyCandidate(), state)) {
    throw Error::incompleteTransaction();
  }
  (void)loadStateLayout(state);
  // A crash right after the rename may have left the ready file or its name unsynced.
  const auto ready = LocalModelStatePOSIX::openReadWrite(Entry::layoutReady(), state);
  // The file and then its folder are synced, so both the contents and the rename are durable
  // before the layout is relied on.
  syncDescriptor(ready, Op::fsyncReopenedStateLayoutReady);
  syncDescriptor(state, Op::fsyncReopenedReadyStateLayout);
}

LocalModelStateLayout LocalModelManagedStoragePOSIX::loadStateLayout(const LocalModelStorageDirectoryDescriptor& state) {
  const auto initializationBytes =
      LocalModelStatePOSIX::read(Entry::layoutInitializing(), state, kLocalModelStateLayoutInitializationByteLimit);
  // Both files are required. The record alone means the build stopped before publishing.
  if (!initializationBytes) throw Error::incompleteTransaction();
  const auto readyBytes = LocalModelStatePOSIX::read(Entry::layoutReady(), state, kLocalModelStateLayoutByteLimit);
  if (!readyBytes) throw Error::incompleteTransaction();

  const auto initialization = decodeLocalModelStateDocument<LocalModelStateLayoutInitialization>(*initializationBytes);
  const auto ready = decodeLocalModelStateDocument<LocalModelStateLayoutDocument>(*readyBytes);
  // The ready document must carry the current version and the same layoutID as a current
  // initialization record.
  if (!isCurrentInitialization(initialization) || ready.body.version != kLocalModelStateLayoutVersion ||
      ready.body.layoutID != initialization.layoutID) {
    throw Error::malformedState();
  }
  if (!localModelStateDigestMatches(ready)) throw Error::malformedState();

  LocalModelStateLayout layout;
  layout.layoutID = ready.body.layoutID;
  for (const auto file : kAllLocalModelManagedStateFiles) {
    // Keys other than the three raw values are data the digest covers; they are ignored.
    const auto found = ready.body.envelopeIdentities.find(std::string(toString(file)));
    // Each state file needs exactly two different identities. For example, [A, A] or a single
    // entry is malformedState.
    if (found == ready.body.envelopeIdentities.end() || found->second.size() != 2 ||
        found->second[0] == found->second[1]) {
      throw Error::malformedState();
    }
    // The pair does not record which identity is active. Reconciliation compares it with the set
    // of the two live identities.
    layout.envelopeIdentities[file] = {found->second[0], found->second[1]};
  }
  return layout;
}

LocalModelStateEnvelopePair LocalModelManagedStoragePOSIX::openStateEnvelopes(
    LocalModelManagedStateFile file, const LocalModelStorageDirectoryDescriptor& state,
    LocalModelStateEnvelopeAccess access) {
  // The active envelope is opened first, then the inactive one; each gets its own folder, payload
  // and manifest.
  auto active = openEnvelope(Entry::activeEnvelope(file), state, access);
  auto inactive = openEnvelope(Entry::inactiveEnvelope(file), state, access);
  return {std::move(active), std::move(inactive)};
}

void LocalModelManagedStoragePOSIX::validateEnvelopePaths(const LocalModelStateEnvelopeDescriptors& envelope) {
  // Both files must still be named by their envelope folder, as the identical descriptors opened
  // earlier.
  requireBound(Entry::payload(), envelope.payload, envelope.directory);
  requireBound(Entry::manifest(), envelope.manifest, envelope.directory);
}

}  // namespace murmurel
