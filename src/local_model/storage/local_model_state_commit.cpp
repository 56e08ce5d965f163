/*
 * Writes a new value for one managed state file through a pair of envelope folders, each holding a
 * payload and a manifest: the envelope whose manifest is canonical is current, and the other is
 * rewritten. prepareStateStage builds the next manifest body, chained to the current one by
 * sequence, digest and folder identity; stageStateFile rechecks it, then writes and syncs the
 * payload and a manifest with an empty digest. publishStateFile consumes a commit permit and
 * rewrites that manifest with its digest. Each write runs inside withProtectedEnvelopeMutation,
 * which holds the staging folder at the protected mode, and the validate functions recheck the
 * disk between steps.
 */
#include "local_model/storage/local_model_state_commit.h"

#include <exception>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_state_posix.h"
#include "local_model/storage/local_model_storage_file_checks.h"

namespace murmurel {

using namespace local_model_storage;
using Error = LocalModelManagedStorageError;
using Op = LocalModelStorageOperation;
using Entry = LocalModelStateEntryID;
using POSIX = LocalModelManagedStoragePOSIX;
using Digest = LocalModelStateEnvelopeDigest;

namespace {

// The layout must record exactly the two envelopes that are open for `file`.
void requireRecordedEnvelopes(LocalModelManagedStateFile file, const LocalModelStateLayout& layout,
                              const LocalModelStateEnvelopePair& envelopes) {
  // A file absent from the layout's record is malformed; comparing as sets ignores which envelope
  // is active and asks only that the two live identities are the recorded ones.
  const auto recorded = layout.envelopeIdentities.find(file);
  if (recorded == layout.envelopeIdentities.end()) throw Error::malformedState();
  const std::set<LocalModelStateEnvelopeIdentity> live{liveEnvelopeIdentity(envelopes.active, kPrivateFolderMode),
                                                        liveEnvelopeIdentity(envelopes.inactive, kPrivateFolderMode)};
  if (live != recorded->second) throw Error::malformedState();
}

// The envelope that holds the value is the current one; the other receives the write.
LocalModelStateEnvelopeSelection makeSelection(LocalModelManagedStateFile file,
                                               const LocalModelStateEnvelopePair& envelopes,
                                               const LocalModelCanonicalEnvelope& canonical) {
  // Example: canonical role inactive makes the inactive envelope current and the active one the
  // staging target; role active gives the reverse. The fields are current entry, staging entry,
  // current descriptors, staging descriptors, current document.
  const bool inactiveIsCurrent = canonical.role == LocalModelEnvelopeRole::inactive;
  const Entry active = Entry::activeEnvelope(file);
  const Entry inactive = Entry::inactiveEnvelope(file);
  return {inactiveIsCurrent ? inactive : active, inactiveIsCurrent ? active : inactive,
          inactiveIsCurrent ? envelopes.inactive : envelopes.active,
          inactiveIsCurrent ? envelopes.active : envelopes.inactive, canonical.document};
}

LocalModelStateEnvelopeDocument readStagingManifest(const LocalModelStateEnvelopeDescriptors& staging) {
  // The read is bounded by kLocalModelStateManifestByteLimit before the bytes are decoded as an
  // envelope document.
  const std::string bytes = LocalModelStatePOSIX::read(staging.manifest, kLocalModelStateManifestByteLimit);
  return decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(bytes);
}

// The folder named `entry` is the open `envelope`'s folder (with `permissions`), and
// the open files still pass the file checks. A differing folder throws `mismatch`.
void requireEnvelopeAtName(const Entry& entry, const LocalModelStateEnvelopeDescriptors& envelope,
                           const LocalModelStorageDirectoryDescriptor& state, mode_t permissions,
                           const Error& mismatch) {
  // Compares the folder reached by name under the state folder with the folder already held open,
  // so a name that now leads to another folder is caught; the identity calls below run only for
  // their checks, their results dropped.
  if (LocalModelStatePOSIX::validatedDirectoryIdentity(entry, state, permissions) !=
      LocalModelStatePOSIX::directoryIdentity(envelope.directory, permissions)) {
    throw mismatch;
  }
  (void)LocalModelStatePOSIX::identity(envelope.payload);
  (void)LocalModelStatePOSIX::identity(envelope.manifest);
}

void changeFolderMode(const LocalModelStorageDirectoryDescriptor& folder, mode_t mode) {
  // fchmod on the open descriptor changes the folder that was opened and checked, not whatever its
  // name leads to now; a negative result is thrown as a POSIX error for the chmod operation.
  if (const int result = folder.fileSystem().fchmod(folder.rawValue(), mode); result < 0) {
    throwPosix(Op::chmodStateEnvelope, result);
  }
}

}  // namespace

LocalModelCommitPermitScope LocalModelStateCommitPOSIX::permitScope(const LocalModelStagedStateFile& staged) {
  // The scope binds a permit to this generation, operation, file and catalog fingerprint;
  // publishStateFile passes it to consume.
  return {staged.authority().generation, staged.operationID(), staged.file(), staged.authority().catalogFingerprint};
}

LocalModelStateStagePreparation LocalModelStateCommitPOSIX::prepareStateStage(
    const LocalModelStateStageRequest& request, const LocalModelStorageDirectoryDescriptor& state) {
  // Layout and envelopes are loaded fresh from the state folder, and the recorded-identity check
  // runs before the canonical envelope is chosen.
  auto layout = POSIX::loadStateLayout(state);
  auto envelopes = POSIX::openStateEnvelopes(request.file, state);
  requireRecordedEnvelopes(request.file, layout, envelopes);

  const auto canonical = POSIX::selectCanonicalEnvelope(request.file, layout, envelopes);
  auto selection = makeSelection(request.file, envelopes, canonical);
  const auto& current = selection.currentDocument;
  // The next sequence is current + 1, so a current sequence of 2^64-1 would wrap to 0; it is
  // refused as malformed state instead.
  if (current.body.sequence == std::numeric_limits<std::uint64_t>::max()) throw Error::malformedState();

  LocalModelStateEnvelopeBody body;
  body.version = kLocalModelStateLayoutVersion;
  body.layoutID = layout.layoutID;
  body.destination = request.file;
  body.operationID = request.operationID.rawValue;
  body.sequence = current.body.sequence + 1;
  // Predecessor digest and identity chain the new body to the current envelope;
  // validateStagedStateFile checks the same links on disk.
  body.predecessorDigest = current.digest;
  body.predecessorEnvelopeIdentity = liveEnvelopeIdentity(selection.currentEnvelope, kPrivateFolderMode);
  // Rewritten in place, the staging envelope's files keep these identities.
  body.envelopeIdentity = liveEnvelopeIdentity(selection.stagingEnvelope, kPrivateFolderMode);
  body.lifecycleID = request.authority.generation.lifecycleID;
  body.lifecycleEpoch = request.authority.generation.epoch;
  body.catalogFingerprint = request.authority.catalogFingerprint;
  body.hasValue = true;
  // The size_t length is cast to the signed 64-bit count the body holds.
  body.byteCount = static_cast<std::int64_t>(request.data.size());
  body.payloadSHA256 = sha256Text(request.data);
  // The digest is computed here and kept in the proposal, but staging writes the body with an
  // empty digest; only publishing writes it, which is how a prepared manifest differs from a
  // canonical one.
  std::string digest = localModelStateDigest(body);

  // Captured at preparation so revalidation can tell whether the staging envelope was replaced in
  // between.
  auto stagingIdentity = liveEnvelopeIdentity(selection.stagingEnvelope, kPrivateFolderMode);
  return {std::move(layout), std::move(envelopes), std::move(selection),
          LocalModelStateEnvelopeDocument{std::move(body), std::move(digest)}, stagingIdentity};
}

LocalModelStateEnvelopeSelection LocalModelStateCommitPOSIX::revalidateStateStage(
    const LocalModelStateStageRequest& request, const LocalModelStateStagePreparation& preparation) {
  // Repeats the preparation's checks from the same open descriptors; a changed current document or
  // a changed identity of either envelope throws pathIdentityChanged rather than staging over
  // state that moved.
  requireRecordedEnvelopes(request.file, preparation.layout, preparation.envelopes);
  const auto canonical = POSIX::selectCanonicalEnvelope(request.file, preparation.layout, preparation.envelopes);
  auto selection = makeSelection(request.file, preparation.envelopes, canonical);

  if (selection.currentDocument != preparation.selection.currentDocument ||
      liveEnvelopeIdentity(selection.currentEnvelope, kPrivateFolderMode) !=
          liveEnvelopeIdentity(preparation.selection.currentEnvelope, kPrivateFolderMode) ||
      liveEnvelopeIdentity(selection.stagingEnvelope, kPrivateFolderMode) != preparation.stagingIdentity) {
    throw Error::pathIdentityChanged();
  }
  (void)POSIX::validateEnvelope(selection.currentDocument, Digest::canonical, request.file, preparation.layout,
                                selection.currentEnvelope, kPrivateFolderMode, true);
  return selection;
}

std::shared_ptr<LocalModelStagedStateFile> LocalModelStateCommitPOSIX::stageStateFile(
    const LocalModelStateStageRequest& request, LocalModelManagedStorageSerial storage,
    const LocalModelStorageDirectoryDescriptor& state, const Hook& beforeMutationProtection,
    const Hook& beforeFileSync, const Hook& beforePermissionRestore) {
  // Order matters: prepare, run the caller's hook, then revalidate, so anything that changed
  // during the hook is seen before the staging envelope is touched.
  auto preparation = prepareStateStage(request, state);
  beforeMutationProtection();
  auto selection = revalidateStateStage(request, preparation);

  const auto& staging = selection.stagingEnvelope;
  // Within the protected section the payload is replaced, the hook runs, the payload is synced,
  // and only then is the manifest written with an empty digest, marking the envelope as prepared
  // rather than canonical.
  withProtectedEnvelopeMutation(staging, preparation.stagingIdentity, beforePermissionRestore, [&] {
    LocalModelStatePOSIX::replaceContents(request.data, staging.payload);
    beforeFileSync();
    syncDescriptor(staging.payload, Op::fsyncInactiveStatePayload);
    // The payload is on the disk before any manifest can describe it.
    writePreparedEnvelope({preparation.proposed.body, std::string()}, staging);
  });

  // The current document kept is the preparation's copy, which revalidation proved equal to the
  // one read again just now.
  LocalModelStagedStateFile::Fields fields{request.file,
                                           request.operationID,
                                           request.authority,
                                           std::move(preparation.layout),
                                           std::move(selection.currentEntry),
                                           std::move(selection.stagingEntry),
                                           std::move(selection.currentEnvelope),
                                           std::move(selection.stagingEnvelope),
                                           std::move(preparation.selection.currentDocument),
                                           std::move(preparation.proposed)};
  return std::make_shared<LocalModelStagedStateFile>(std::move(fields), storage);
}

void LocalModelStateCommitPOSIX::withProtectedEnvelopeMutation(const LocalModelStateEnvelopeDescriptors& envelope,
                                                               const LocalModelStateEnvelopeIdentity& expectedIdentity,
                                                               const Hook& beforePermissionRestore,
                                                               const std::function<void()>& body) {
  // The mode change is synced before the body runs, so the protection is on disk before any
  // content changes.
  changeFolderMode(envelope.directory, kProtectedFolderMode);
  // Left at 0400 when this fails: the next writable open puts it back.
  syncDescriptor(envelope.directory, Op::fsyncStateEnvelopePermissions);

  // The body's exception is held rather than thrown so that the folder mode is restored whether
  // the body succeeds or fails.
  std::exception_ptr primary;
  try {
    // The identity is compared only after the protected mode is set, so any change to the envelope
    // before protection took effect stops the body from running.
    if (liveEnvelopeIdentity(envelope, kProtectedFolderMode) != expectedIdentity) throw Error::pathIdentityChanged();
    body();
  } catch (...) {
    primary = std::current_exception();
  }

  std::exception_ptr restoration;
  try {
    // Restoration runs after every body outcome; the hook sits between the chmod back and its
    // sync.
    changeFolderMode(envelope.directory, kPrivateFolderMode);
    beforePermissionRestore();
    syncDescriptor(envelope.directory, Op::fsyncStateEnvelopePermissions);
  } catch (...) {
    restoration = std::current_exception();
  }

  // With one failure, that one is rethrown; example: the body threw and restoration succeeded, so
  // the body's error propagates.
  if (!restoration) {
    if (primary) std::rethrow_exception(primary);
    return;
  }
  if (!primary) std::rethrow_exception(restoration);
  // Both failed: both are reported when both are the store's own errors.
  try {
    std::rethrow_exception(primary);
  } catch (const Error& primaryError) {
    try {
      std::rethrow_exception(restoration);
    } catch (const Error& restorationError) {
      throw Error::protectedMutationAndRestorationFailed(primaryError, restorationError);
    } catch (...) {
    }
  } catch (...) {
  }
  // Reached when either exception is not an Error: the body's failure is rethrown and the
  // restoration failure is dropped.
  std::rethrow_exception(primary);
}

// The manifest is synced, then its folder, so the new contents are durable before the next step;
// the operation names mark failures as belonging to the inactive-envelope write.
void LocalModelStateCommitPOSIX::writePreparedEnvelope(const LocalModelStateEnvelopeDocument& document,
                                                       const LocalModelStateEnvelopeDescriptors& staging) {
  LocalModelStatePOSIX::replaceContents(encodeLocalModelStateDocument(document), staging.manifest);
  syncDescriptor(staging.manifest, Op::fsyncInactiveStateManifest);
  syncDescriptor(staging.directory, Op::fsyncInactiveStateEnvelope);
}

// Same sequence as writePreparedEnvelope, with a hook before the syncs and operation names that
// mark the authorized, canonical write.
void LocalModelStateCommitPOSIX::writeCanonicalEnvelope(const LocalModelStateEnvelopeDocument& document,
                                                        const LocalModelStateEnvelopeDescriptors& staging,
                                                        const Hook& beforeSync) {
  LocalModelStatePOSIX::replaceContents(encodeLocalModelStateDocument(document), staging.manifest);
  beforeSync();
  syncDescriptor(staging.manifest, Op::fsyncAuthorizedStateManifest);
  syncDescriptor(staging.directory, Op::fsyncAuthorizedStateEnvelope);
}

bool LocalModelStateCommitPOSIX::publishStateFile(const LocalModelStagedStateFile& staged,
                                                  const LocalModelCommitPermit& permit,
                                                  const LocalModelStorageDirectoryDescriptor& state,
                                                  const Hook& beforeCanonicalSync,
                                                  const Hook& beforePermissionRestore) {
  const auto& staging = staged.stagingEnvelope();
  // Taken while the folder is still at the private mode, before withProtectedEnvelopeMutation
  // changes it.
  const auto expected = liveEnvelopeIdentity(staging, kPrivateFolderMode);
  bool published = false;
  withProtectedEnvelopeMutation(staging, expected, beforePermissionRestore, [&] {
    // Full validation runs inside the protected section, so the checks and the write see the same
    // folder state.
    validateProtectedStagedStateFile(staged, state);
    // Consumed immediately before the write: a cancellation up to here refuses it.
    if (!permit.consume(permitScope(staged))) return;
    // Returning early leaves published false; a refused permit reaches the caller through the
    // return value, not an exception.
    published = true;
    writeCanonicalEnvelope(staged.proposed(), staging, beforeCanonicalSync);
  });
  return published;
}

void LocalModelStateCommitPOSIX::validateSelectorPaths(const LocalModelStagedStateFile& staged,
                                                       const LocalModelStorageDirectoryDescriptor& state) {
  // Both names must still lead to the folders held open, at the private mode; a mismatch here
  // reports malformedState.
  requireEnvelopeAtName(staged.currentEntry(), staged.currentEnvelope(), state, kPrivateFolderMode,
                        Error::malformedState());
  requireEnvelopeAtName(staged.stagingEntry(), staged.stagingEnvelope(), state, kPrivateFolderMode,
                        Error::malformedState());
}

// Checks a staged file before publishing: the current envelope still validates as canonical, the
// staging manifest equals the proposal with an empty digest, its sequence is exactly one above the
// current, and the predecessor digest and identity match.
void LocalModelStateCommitPOSIX::validateStagedStateFile(const LocalModelStagedStateFile& staged,
                                                         const LocalModelStorageDirectoryDescriptor& state) {
  validateSelectorPaths(staged, state);
  (void)POSIX::validateEnvelope(staged.current(), Digest::canonical, staged.file(), staged.layout(),
                                staged.currentEnvelope(), kPrivateFolderMode, true);
  const auto decoded = readStagingManifest(staged.stagingEnvelope());
  const auto currentIdentity = liveEnvelopeIdentity(staged.currentEnvelope(), kPrivateFolderMode);
  const auto& current = staged.current();
  // The max test comes before the +1 comparison so the sum cannot wrap; example: a current
  // sequence of 7 requires a staged 8.
  if (decoded.body != staged.proposed().body || !decoded.digest.empty() ||
      current.body.sequence == std::numeric_limits<std::uint64_t>::max() ||
      decoded.body.sequence != current.body.sequence + 1 || decoded.body.predecessorDigest != current.digest ||
      decoded.body.predecessorEnvelopeIdentity != currentIdentity) {
    throw Error::malformedState();
  }
  (void)POSIX::validateEnvelope(decoded, Digest::prepared, staged.file(), staged.layout(), staged.stagingEnvelope(),
                                kPrivateFolderMode, true);
}

void LocalModelStateCommitPOSIX::validateProtectedStagedStateFile(const LocalModelStagedStateFile& staged,
                                                                  const LocalModelStorageDirectoryDescriptor& state) {
  // Runs from publishStateFile while the staging folder is protected, so that folder is expected
  // at the protected mode and a name mismatch reports pathIdentityChanged.
  requireEnvelopeAtName(staged.currentEntry(), staged.currentEnvelope(), state, kPrivateFolderMode,
                        Error::pathIdentityChanged());
  requireEnvelopeAtName(staged.stagingEntry(), staged.stagingEnvelope(), state, kProtectedFolderMode,
                        Error::pathIdentityChanged());
  (void)POSIX::validateEnvelope(staged.current(), Digest::canonical, staged.file(), staged.layout(),
                                staged.currentEnvelope(), kPrivateFolderMode, true);
  const auto decoded = readStagingManifest(staged.stagingEnvelope());
  // Body equality with the proposal already pins the sequence and predecessor identity; the digest
  // must still be empty because publishing has not written it yet.
  if (decoded.body != staged.proposed().body || !decoded.digest.empty() ||
      decoded.body.predecessorDigest != staged.current().digest) {
    throw Error::malformedState();
  }
  // The names inside a folder at 0400 cannot be looked up by a user without the
  // search right; the folder's own name was checked above.
  (void)POSIX::validateEnvelope(decoded, Digest::prepared, staged.file(), staged.layout(), staged.stagingEnvelope(),
                                kProtectedFolderMode, false);
}

void LocalModelStateCommitPOSIX::validatePublishedStateFile(const LocalModelStagedStateFile& staged,
                                                            const LocalModelStorageDirectoryDescriptor& state) {
  // After publishing, the staging manifest must carry the proposed body and its digest, and the
  // staging envelope now validates as canonical.
  validateSelectorPaths(staged, state);
  const auto decoded = readStagingManifest(staged.stagingEnvelope());
  if (decoded.body != staged.proposed().body || decoded.digest != staged.proposed().digest) {
    throw Error::malformedState();
  }
  (void)POSIX::validateEnvelope(staged.proposed(), Digest::canonical, staged.file(), staged.layout(),
                                staged.stagingEnvelope(), kPrivateFolderMode, true);
}

}  // namespace murmurel
