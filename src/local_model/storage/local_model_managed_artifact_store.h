#pragma once

// The folder "blobs" of the managed root: every model file once, named by its SHA-256.
// A file enters by being cloned or copied to a private staging name, checked against
// its pin and renamed exclusively to its final name; it leaves through a removal
// quarantine, a rename to a name that records its device, inode and size, so that an
// interrupted removal can be finished later without ever deleting another file.
//
// Everything works relative to the open descriptor of "blobs" and through the file
// system that opened it. Entries are opened without following links and without
// blocking (a FIFO under our names must not stall the store), then checked for type,
// owner, link count and mode before a name is trusted. The store keeps no record of its
// own and no lock: its one user, the model repository, calls it one call at a time.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_storage_descriptor.h"
#include "local_model/vocabulary/local_model_operation_handle.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"
#include "local_model/vocabulary/local_model_trust_evidence.h"

namespace murmurel {

// Every full hash and byte copy reads in chunks of this size through one buffer, and
// gives up before the next chunk once its operation is no longer live.
inline constexpr std::size_t kLocalModelArtifactChunkBytes = 1048576;

struct LocalModelManagedArtifactStoreHooks {
  // Runs immediately before an entry is renamed into its removal quarantine.
  std::function<void()> beforeRemovalQuarantine;
};

// The numbers a removal quarantine's name records.
struct LocalModelRemovalQuarantineIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;

  bool operator==(const LocalModelRemovalQuarantineIdentity&) const = default;
};

class LocalModelManagedArtifactStore {
 public:
  // `directory` is the open "blobs" folder, `rootURL` the path of the managed root it
  // lies in (used only for serving paths). A store that allows mutation first finishes
  // what interrupted removals and older versions left behind (reconcileRemovalQuarantines,
  // then reconcileLegacyDownloadStaging) and throws what they throw; a read-only store
  // touches nothing.
  LocalModelManagedArtifactStore(LocalModelStorageDirectoryDescriptor directory, std::filesystem::path rootURL,
                                 bool allowsMutation, LocalModelManagedArtifactStoreHooks hooks = {});
  // The store of an opened managed root at `rootURL`: its "blobs" folder, writable when
  // the root was opened with the mutation lease.
  LocalModelManagedArtifactStore(const LocalModelManagedStorage& storage, std::filesystem::path rootURL,
                                 LocalModelManagedArtifactStoreHooks hooks = {});

  const LocalModelStorageDirectoryDescriptor& directory() const { return directory_; }
  const std::filesystem::path& rootURL() const { return rootURL_; }
  bool allowsMutation() const { return allowsMutation_; }

  // --- Names -------------------------------------------------------------------------

  // The digest unchanged when it is 64 lower-case hexadecimal digits; anything else
  // (upper case included) throws LocalModelArtifactRepositoryError::malformedManifest.
  static std::string normalizedSHA256(std::string_view digest);
  // The published name: the digest, plus ".litertlm" for the polish model.
  static std::string finalName(std::string_view digest, LocalModelArtifactKind kind);
  static std::string finalName(const LocalModelPinnedArtifact& artifact);
  // "." + digest + "." + lower-case candidate UUID + ".staged", for every kind.
  static std::string stagingName(std::string_view digest, const Uuid& candidateID);
  // A bare digest, or a digest followed by exactly ".litertlm".
  static bool isArtifactName(std::string_view name);
  // ".deleting-v2-<device>-<inode>-<size>-<lower-case uuid>", numbers in lower-case
  // hexadecimal without leading zeros.
  static std::string removalQuarantineName(std::uint64_t device, std::uint64_t inode, std::int64_t size,
                                           const Uuid& nonce);
  // The numbers of a removal quarantine's name; absent for any other name.
  static std::optional<LocalModelRemovalQuarantineIdentity> removalQuarantineIdentity(std::string_view name);
  // "." + digest + "." + upper-case UUID + ".download", left by earlier versions.
  static bool isLegacyDownloadStagingName(std::string_view name);

  // --- Entry checks ------------------------------------------------------------------

  // Regular (a link: symbolicLinkDetected; else unexpectedFileType), the effective
  // user's (ownershipMismatch), one link (none: pathIdentityChanged; more:
  // hardLinkDetected) and, when asked, mode exactly 0600 (unsafePermissions).
  static void validateMetadata(const struct stat& status, bool requiresPrivateMode);
  // No-follow status of a name ("stat_bound_artifact"); not checked.
  struct stat metadataForName(std::string_view name) const;
  // Status of an open file ("stat_managed_artifact"), then the entry check.
  struct stat validatedMetadata(int fd, bool requiresPrivateMode) const;

  // --- Import ------------------------------------------------------------------------

  // SHA-256 of the whole file from offset 0 in lower-case hexadecimal; the descriptor is
  // left at the end. CancellationError before the next chunk once `token` is stopped or
  // `operation` is no longer live.
  std::string hash(std::stop_token token, int fd, const LocalModelOperationHandle& operation) const;
  // Opens a file outside the store for import: a regular single-link file of the
  // effective user (else unsafeArtifact), opened without following a final link and
  // proved to be the file that was looked at.
  LocalModelStorageOwnedDescriptor openExternalSource(const std::filesystem::path& path) const;
  // Creates the staged copy (0600, exclusively): a clone sharing the source's extents
  // where the volume can, otherwise a copy in chunks (in-kernel where it can, through
  // one buffer where it cannot). On failure a partial staged file may stay for the
  // caller to remove.
  void cloneOrCopy(std::stop_token token, const LocalModelStorageOwnedDescriptor& source,
                   std::string_view stagingName, const LocalModelOperationHandle& operation) const;
  // The entry opened and checked, or nothing when the name is absent.
  std::optional<LocalModelStorageOwnedDescriptor> openArtifactIfPresent(std::string_view name,
                                                                        bool requiresPrivateMode) const;
  // Mode 0600 and fsync of the staged file.
  void prepareStagedArtifact(const LocalModelStorageOwnedDescriptor& staged) const;
  // The staged file's digest once its size and SHA-256 are the pin's (otherwise
  // integrityFailure; a file that changed while it was hashed is not the one verified
  // and fails the same way). `afterFullHash` runs right after the hash.
  std::string validateStagedArtifact(std::stop_token token, const LocalModelStorageOwnedDescriptor& staged,
                                     const LocalModelPinnedArtifact& artifact,
                                     const LocalModelOperationHandle& operation,
                                     const std::function<void()>& afterFullHash) const;
  // Exclusive rename, then fsync of "blobs". An existing final name stays untouched: the
  // staged copy is removed and the publish fails with pathIdentityChanged.
  void publish(std::string_view stagingName, std::string_view finalName) const;
  // The identity of the file just published, once the final name is proved to bind to it.
  LocalModelArtifactFileIdentity publishedIdentity(const LocalModelStorageOwnedDescriptor& staged,
                                                   std::string_view finalName, std::string_view digest) const;

  // --- Published blobs ---------------------------------------------------------------

  // The identity of the pin's published blob, or nothing when it is absent. When
  // `expectedIdentity` has the open blob's device, inode, size and change time, its
  // digest is reused without reading; otherwise the blob is hashed in full (then
  // `afterFullHash`). The digest is not compared with the pin.
  std::optional<LocalModelArtifactFileIdentity> measure(std::stop_token token,
                                                        const LocalModelPinnedArtifact& artifact,
                                                        const std::optional<LocalModelArtifactFileIdentity>& expectedIdentity,
                                                        const LocalModelOperationHandle& operation,
                                                        const std::function<void()>& afterFullHash) const;
  // The path of a published blob, after proving that the path, walked now through the
  // root and "blobs" (owned, 0700), leads to the very file checked through descriptors.
  std::filesystem::path servingURL(std::string_view sha256, LocalModelArtifactKind kind) const;
  // Free bytes of the volume for an unprivileged user, saturating at the largest signed
  // 64-bit value.
  std::int64_t availableCapacity() const;

  // --- Removal -----------------------------------------------------------------------

  // Removes the name through a removal quarantine; an absent name is fine.
  void removeEntryIfPresent(std::string_view name, bool requiresPrivateMode) const;
  // Removes every published entry of the digest, then fsyncs "blobs" (also when none matched).
  void removeArtifact(std::string_view sha256) const;
  // removeArtifact for each distinct digest in ascending order, so that which blobs remain
  // after a failure does not depend on the order the caller holds them in; the first
  // failure stops.
  void removeArtifacts(std::vector<std::string> sha256s) const;
  // Removes the staged copies of a candidate: of the given digests, or every one found
  // when the list is empty; then fsyncs "blobs".
  void removeCandidateStaging(const Uuid& candidateID, const std::vector<std::string>& artifactSHA256) const;
  // The staged copies of a candidate present in the folder, sorted.
  std::vector<std::string> stagingEntries(const Uuid& candidateID) const;

  // --- Reconciliation ----------------------------------------------------------------

  // Unlinks every removal quarantine whose file still has the device, inode and size of
  // its name (any other stops the pass), then removes the single-link regular files
  // under the quarantine names of earlier versions.
  void reconcileRemovalQuarantines() const;
  // Removes every download staging entry of earlier versions.
  void reconcileLegacyDownloadStaging() const;

 private:
  struct OpenedEntry {
    LocalModelStorageOwnedDescriptor descriptor;
    struct stat status;
  };

  FileSystem& fileSystem() const { return directory_.fileSystem(); }
  void requireMutation() const;
  void syncDirectory() const;
  // Every name in "blobs" but "." and "..", in the stream's order.
  std::vector<std::string> entryNames() const;
  std::optional<OpenedEntry> openEntryIfPresent(std::string_view name, bool requiresPrivateMode) const;
  struct stat descriptorStatus(int fd) const;
  void removeQuarantinedEntry(std::string_view name, std::string_view quarantine, const struct stat& original,
                              bool requiresPrivateMode) const;
  void copyBytes(std::stop_token token, int source, int staged, const LocalModelOperationHandle& operation) const;
  void reconcilePredecessorRemovalQuarantines() const;

  LocalModelStorageDirectoryDescriptor directory_;
  std::filesystem::path rootURL_;
  bool allowsMutation_;
  LocalModelManagedArtifactStoreHooks hooks_;
};

}  // namespace murmurel
