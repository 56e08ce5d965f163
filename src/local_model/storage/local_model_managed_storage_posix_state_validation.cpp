// The state envelopes: their first contents, the rules a manifest must pass, the hash
// chain between the two envelopes of a file, and the choice of the one that holds the
// file's value. No pointer names that envelope; it is decided from both manifests at
// every read.

#include <cerrno>
#include <limits>
#include <optional>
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

// A fresh envelope's file: an existing one means the folder was not new after all.
LocalModelStorageOwnedDescriptor createEnvelopeFile(const Entry& entry,
                                                    const LocalModelStorageDirectoryDescriptor& folder) {
  // openOrCreate reports whether it made the file. A payload or manifest that already existed is
  // reported as EEXIST for an exclusive create, and it is never overwritten.
  auto [descriptor, created] = LocalModelStatePOSIX::openOrCreate(entry, folder);
  if (!created) throw Error::posixFailure(Op::createExclusiveStateFile, EEXIST);
  return std::move(descriptor);
}

// The chain fields are all absent in an initial envelope and all present in a
// successor; a successor of the activation proof also names its catalog.
bool chainFieldsAreConsistent(const LocalModelStateEnvelopeBody& body, LocalModelManagedStateFile file) {
  // Sequence 0 marks the envelope written by initializeEnvelope. Such an envelope must also carry
  // no value, matching the hasValue false set there.
  if (body.sequence == 0) {
    return !body.lifecycleID && !body.lifecycleEpoch && !body.predecessorDigest &&
           !body.predecessorEnvelopeIdentity && !body.hasValue;
  }
  if (!body.lifecycleID || !body.lifecycleEpoch || !body.predecessorDigest || !body.predecessorEnvelopeIdentity) {
    return false;
  }
  if (file == LocalModelManagedStateFile::activationProof) {
    // An empty fingerprint counts as absent, so a successor of the activation proof with "" fails.
    return body.catalogFingerprint && !body.catalogFingerprint->empty();
  }
  return true;
}

// The envelope as a candidate for the canonical one, or nothing when its manifest does
// not pass; errors other than malformedState (a link, a wrong mode, a failed call) are
// not about this envelope's contents and end the selection.
std::optional<LocalModelCanonicalEnvelope> evaluate(LocalModelEnvelopeRole role,
                                                    const LocalModelStateEnvelopeDescriptors& envelope,
                                                    LocalModelManagedStateFile file,
                                                    const LocalModelStateLayout& layout) {
  try {
    // Reading, decoding and validation all report through Error. When any of them fails with
    // malformedState, only this candidate is dropped.
    const std::string bytes = LocalModelStatePOSIX::read(envelope.manifest, kLocalModelStateManifestByteLimit);
    auto document = decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(bytes);
    (void)LocalModelManagedStoragePOSIX::validateEnvelope(document, LocalModelStateEnvelopeDigest::canonical, file,
                                                          layout, envelope, kPrivateFolderMode, true);
    // The document is kept with its role and descriptors, so selectCanonicalEnvelope can compare
    // the two chains.
    return LocalModelCanonicalEnvelope{role, envelope, std::move(document)};
  } catch (const Error& error) {
    if (error.errorCase() == LocalModelManagedStorageErrorCase::malformedState) return std::nullopt;
    throw;
  }
}

}  // namespace

// Creates the active and inactive envelope of every managed state file under `state`, and returns
// the live identities of both for each file. The state folder is synced once, after all envelopes
// exist, so their entries become durable together.
LocalModelManagedStoragePOSIX::EnvelopeIdentities LocalModelManagedStoragePOSIX::initializeStateEnvelopes(
    const LocalModelStateLayoutInitialization& initialization, const LocalModelStorageDirectoryDescriptor& state,
    LocalModelStorageFaultInjector& faultInjector) {
  EnvelopeIdentities identities;
  for (const auto file : kAllLocalModelManagedStateFiles) {
    const auto active =
        initializeEnvelope({Entry::activeEnvelope(file), file, initialization.layoutID, true}, state, faultInjector);
    const auto inactive =
        initializeEnvelope({Entry::inactiveEnvelope(file), file, initialization.layoutID, false}, state, faultInjector);
    // The identities come from the descriptors initializeEnvelope returns, after that envelope's
    // own payload, manifest and folder syncs.
    identities[file] = {liveEnvelopeIdentity(active, kPrivateFolderMode),
                        liveEnvelopeIdentity(inactive, kPrivateFolderMode)};
  }
  faultInjector.check(Fault::initializedEnvelopesParentSync);
  syncDescriptor(state, Op::fsyncInitializedStateEnvelopes);
  return identities;
}

// Builds one envelope folder holding an empty payload and a sequence-0 manifest, then syncs the
// payload, the manifest and the folder in that order. A folder that already exists throws
// incompleteTransaction before anything inside it is created.
LocalModelStateEnvelopeDescriptors LocalModelManagedStoragePOSIX::initializeEnvelope(
    const LocalModelEnvelopeInitialization& initialization, const LocalModelStorageDirectoryDescriptor& state,
    LocalModelStorageFaultInjector& faultInjector) {
  auto [directory, created] = LocalModelStatePOSIX::openOrCreateEnvelopeDirectory(initialization.entry, state);
  if (!created) throw Error::incompleteTransaction();
  auto payload = createEnvelopeFile(Entry::payload(), directory);
  auto manifest = createEnvelopeFile(Entry::manifest(), directory);
  LocalModelStateEnvelopeDescriptors envelope{std::move(directory), std::move(payload), std::move(manifest)};

  faultInjector.check(Fault::envelopePayloadWrite);
  // The payload is left empty, which matches payloadSHA256 = sha256Text("") and byteCount 0 below.
  // Later checks hash this file and compare it with those fields.
  LocalModelStatePOSIX::replaceContents("", envelope.payload);

  LocalModelStateEnvelopeBody body;
  body.version = kLocalModelStateLayoutVersion;
  body.layoutID = initialization.layoutID;
  body.destination = initialization.file;
  body.operationID = Uuid::random();
  body.sequence = 0;
  // The identity is taken from the live descriptors. validateEnvelope later rejects a manifest
  // whose folder or files no longer have this identity.
  body.envelopeIdentity = liveEnvelopeIdentity(envelope, kPrivateFolderMode);
  body.hasValue = false;
  body.byteCount = 0;
  body.payloadSHA256 = sha256Text("");
  // The digest covers the whole body, envelopeIdentity included. validateEnvelope recomputes it
  // and compares it with the stored digest.
  const std::string digest = localModelStateDigest(body);

  faultInjector.check(Fault::envelopeManifestWrite);
  // Only the ".active" folder starts canonical; the other carries the empty digest and
  // so is never chosen until a write fills it.
  const LocalModelStateEnvelopeDocument document{std::move(body), initialization.canonical ? digest : std::string()};
  LocalModelStatePOSIX::replaceContents(encodeLocalModelStateDocument(document), envelope.manifest);

  // The folder is synced last, so the entries it records point at files whose contents are already
  // on disk.
  faultInjector.check(Fault::envelopePayloadSync);
  syncDescriptor(envelope.payload, Op::fsyncInitializedEnvelopePayload);
  faultInjector.check(Fault::envelopeManifestSync);
  syncDescriptor(envelope.manifest, Op::fsyncInitializedEnvelopeManifest);
  faultInjector.check(Fault::envelopeDirectorySync);
  syncDescriptor(envelope.directory, Op::fsyncInitializedEnvelopeDirectory);
  return envelope;
}

// Checks a decoded manifest against the expected version, layout, destination file and the
// envelope's live identity. It then reads the payload and returns it once its size and SHA-256
// match the body. Every content mismatch throws malformedState. With digest canonical, the stored
// digest must equal the recomputed one; otherwise it must be empty.
std::string LocalModelManagedStoragePOSIX::validateEnvelope(const LocalModelStateEnvelopeDocument& document,
                                                            LocalModelStateEnvelopeDigest digest,
                                                            LocalModelManagedStateFile file,
                                                            const LocalModelStateLayout& layout,
                                                            const LocalModelStateEnvelopeDescriptors& envelope,
                                                            mode_t directoryPermissions, bool requirePathMatches) {
  if (requirePathMatches) validateEnvelopePaths(envelope);
  const auto live = liveEnvelopeIdentity(envelope, directoryPermissions);

  const LocalModelStateEnvelopeBody& body = document.body;
  if (body.version != kLocalModelStateLayoutVersion || body.layoutID != layout.layoutID || body.destination != file ||
      body.envelopeIdentity != live) {
    throw Error::malformedState();
  }
  // Negative counts and counts above kLocalModelStatePayloadByteLimit are refused before the cast,
  // so the size comparison below never sees a wrapped value.
  if (body.byteCount < 0 || static_cast<std::uint64_t>(body.byteCount) > kLocalModelStatePayloadByteLimit) {
    throw Error::malformedState();
  }
  // A non-zero byteCount needs hasValue. The reverse is allowed: hasValue with 0 bytes is an empty
  // value, distinct from no value.
  if (body.byteCount != 0 && !body.hasValue) throw Error::malformedState();

  // Example: an inactive envelope fresh from initializeEnvelope stores an empty digest. It passes
  // only the non-canonical check, so evaluate, which asks for canonical, drops it.
  const bool digestPasses = digest == LocalModelStateEnvelopeDigest::canonical
                                ? document.digest == localModelStateDigest(body)
                                : document.digest.empty();
  if (!digestPasses || !chainFieldsAreConsistent(body, file)) throw Error::malformedState();

  std::string payload = LocalModelStatePOSIX::read(envelope.payload, kLocalModelStatePayloadByteLimit);
  // The read stops at the payload limit, and any file whose length differs from byteCount is
  // refused, whether it is longer or shorter.
  if (payload.size() != static_cast<std::uint64_t>(body.byteCount)) throw Error::malformedState();
  if (sha256Text(payload) != body.payloadSHA256) throw Error::malformedState();
  return payload;
}

// True when candidate directly follows other. Its sequence must be exactly one higher, its
// predecessorDigest must equal other's stored digest, and its predecessorEnvelopeIdentity must
// equal other's live identity. Example: with other at sequence 4 and digest D, only a candidate at
// 5 that names D and other's identity passes.
bool LocalModelManagedStoragePOSIX::isExactSuccessor(const LocalModelCanonicalEnvelope& candidate,
                                                     const LocalModelCanonicalEnvelope& other) {
  const auto& otherBody = other.document.body;
  // At the largest sequence, other + 1 would wrap to 0, so no successor is possible.
  if (otherBody.sequence == std::numeric_limits<std::uint64_t>::max()) return false;
  const auto& body = candidate.document.body;
  if (body.sequence != otherBody.sequence + 1) return false;
  if (!body.predecessorDigest || *body.predecessorDigest != other.document.digest) return false;
  const auto otherIdentity = liveEnvelopeIdentity(other.envelope, kPrivateFolderMode);
  return body.predecessorEnvelopeIdentity && *body.predecessorEnvelopeIdentity == otherIdentity;
}

// Chooses the envelope whose manifest holds the file's current value. A single valid envelope wins
// on its own. With two, the one that chains directly onto the other wins. With none,
// incompleteTransaction is thrown.
LocalModelCanonicalEnvelope LocalModelManagedStoragePOSIX::selectCanonicalEnvelope(
    LocalModelManagedStateFile file, const LocalModelStateLayout& layout, const LocalModelStateEnvelopePair& envelopes) {
  auto active = evaluate(LocalModelEnvelopeRole::active, envelopes.active, file, layout);
  auto inactive = evaluate(LocalModelEnvelopeRole::inactive, envelopes.inactive, file, layout);
  if (!active && !inactive) throw Error::incompleteTransaction();
  if (!inactive) return std::move(*active);
  if (!active) return std::move(*inactive);
  if (isExactSuccessor(*active, *inactive)) return std::move(*active);
  if (isExactSuccessor(*inactive, *active)) return std::move(*inactive);
  // Two valid envelopes that do not chain: no rule says which one is current.
  throw Error::malformedState();
}

// Returns nothing when the canonical envelope has hasValue false, and its payload otherwise. The
// identities of the two envelopes opened now must first equal, as a set, those the layout recorded
// for this file.
std::optional<std::string> LocalModelManagedStoragePOSIX::readStateFile(
    LocalModelManagedStateFile file, const LocalModelStorageDirectoryDescriptor& state,
    LocalModelStateEnvelopeAccess access) {
  const auto layout = loadStateLayout(state);
  const auto envelopes = openStateEnvelopes(file, state, access);
  const auto recorded = layout.envelopeIdentities.find(file);
  if (recorded == layout.envelopeIdentities.end()) throw Error::malformedState();
  // Being a set, the comparison ignores which identity belongs to which role.
  const std::set<LocalModelStateEnvelopeIdentity> live{liveEnvelopeIdentity(envelopes.active, kPrivateFolderMode),
                                                        liveEnvelopeIdentity(envelopes.inactive, kPrivateFolderMode)};
  if (live != recorded->second) throw Error::malformedState();

  const auto canonical = selectCanonicalEnvelope(file, layout, envelopes);
  // The chosen envelope is validated again to obtain its payload, because evaluate kept only the
  // document.
  std::string payload = validateEnvelope(canonical.document, LocalModelStateEnvelopeDigest::canonical, file, layout,
                                         canonical.envelope, kPrivateFolderMode, true);
  if (!canonical.document.body.hasValue) return std::nullopt;
  return payload;
}

}  // namespace murmurel
