/*
 * Manages model blobs in one folder held open by a directory descriptor. Published blobs are named
 * by their digest, with ".litertlm" added for text polish models, and staged copies are named
 * ".<digest>.<candidate uuid>.staged". Publishing renames a staged copy onto its final name
 * without replacing anything, then checks by device and inode that the name and the open
 * descriptor are the same file. Measuring reuses a recorded identity when device, inode, size and
 * change time all match, and otherwise hashes the open file. Removal renames an entry to a
 * quarantine name that encodes its device, inode and size, and unlinks it only if it is still that
 * file.
 */
#include "local_model/storage/local_model_managed_artifact_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>

#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_managed_artifact_store_internal.h"
#include "local_model/storage/local_model_managed_storage_error.h"

namespace murmurel {

using Error = LocalModelManagedStorageError;
using Operation = LocalModelStorageOperation;
using namespace local_model_artifact_store;

namespace {

// kept: the stored polish model files are named with it.
constexpr std::string_view kPolishExtension = ".litertlm";

// Emits nibbles from least to most significant, inserting each at the front. Zero is handled first
// because the loop would otherwise return an empty string. Example: 4096 is 0x1000, so the loop
// yields "0", "00", "000" and then "1000".
std::string lowerHex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (value == 0) return "0";
  std::string text;
  while (value != 0) {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  }
  return text;
}

// Checks one folder on the serving path: it must not be a link, must be a directory, must be owned
// by the effective user, and must have permission bits of exactly 0700, so 0750 fails.
void validateDirectoryMetadata(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) throw Error::symbolicLinkDetected();
  if (!S_ISDIR(status.st_mode)) throw Error::unexpectedFileType();
  if (status.st_uid != ::geteuid()) throw Error::ownershipMismatch();
  if ((status.st_mode & 0777) != 0700) throw Error::unsafePermissions();
}

// Two stats name the same file when both device and inode match. Size and times are not compared
// here.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

LocalModelManagedArtifactStore::LocalModelManagedArtifactStore(LocalModelStorageDirectoryDescriptor directory,
                                                               std::filesystem::path rootURL, bool allowsMutation,
                                                               LocalModelManagedArtifactStoreHooks hooks)
    : directory_(std::move(directory)),
      rootURL_(std::move(rootURL)),
      allowsMutation_(allowsMutation),
      hooks_(std::move(hooks)) {
  // A store without mutation leaves the folder as it finds it. A mutating store runs both
  // reconcile passes before any other method can be called on it.
  if (!allowsMutation_) return;
  reconcileRemovalQuarantines();
  reconcileLegacyDownloadStaging();
}

LocalModelManagedArtifactStore::LocalModelManagedArtifactStore(const LocalModelManagedStorage& storage,
                                                               std::filesystem::path rootURL,
                                                               LocalModelManagedArtifactStoreHooks hooks)
    : LocalModelManagedArtifactStore(storage.blobDescriptor(), std::move(rootURL), storage.allowsMutation(),
                                     std::move(hooks)) {}

// --- Names -------------------------------------------------------------------------

std::string LocalModelManagedArtifactStore::normalizedSHA256(std::string_view digest) {
  // No case folding takes place: text that isLowerHexDigest rejects throws malformedManifest, and
  // accepted text is returned unchanged.
  if (!isLowerHexDigest(digest)) {
    throw LocalModelArtifactRepositoryException(LocalModelArtifactRepositoryError::malformedManifest);
  }
  return std::string(digest);
}

// The digest is checked before any name exists. Example: a textPolish pin with digest D is stored
// as "D.litertlm", and every other kind as plain "D".
std::string LocalModelManagedArtifactStore::finalName(std::string_view digest, LocalModelArtifactKind kind) {
  std::string name = normalizedSHA256(digest);
  if (kind == LocalModelArtifactKind::textPolish) name += kPolishExtension;
  return name;
}

std::string LocalModelManagedArtifactStore::finalName(const LocalModelPinnedArtifact& artifact) {
  return finalName(artifact.sha256, artifact.kind);
}

// The leading dot and the ".staged" suffix keep staging names apart from published names. The
// candidate UUID lets stagingEntries find every copy that belongs to one candidate.
std::string LocalModelManagedArtifactStore::stagingName(std::string_view digest, const Uuid& candidateID) {
  return "." + normalizedSHA256(digest) + "." + lowerCaseUuid(candidateID) + ".staged";
}

// Accepts "D" or "D.litertlm", where D must pass isLowerHexDigest. When the name has no dot,
// substr(0, npos) takes the whole name. A staging name starts with ".", so the part tested as a
// digest is empty.
bool LocalModelManagedArtifactStore::isArtifactName(std::string_view name) {
  const auto dot = name.find('.');
  if (!isLowerHexDigest(name.substr(0, dot))) return false;
  return dot == std::string_view::npos || name.substr(dot) == kPolishExtension;
}

// The name records the stat taken before the rename, so the quarantined entry can later be matched
// against it. The size is reinterpreted as unsigned. Example: device 1, inode 11 and size 3000
// give "1-b-bb8-<nonce>" after the prefix.
std::string LocalModelManagedArtifactStore::removalQuarantineName(std::uint64_t device, std::uint64_t inode,
                                                                  std::int64_t size, const Uuid& nonce) {
  return std::string(kRemovalQuarantinePrefix) + lowerHex(device) + "-" + lowerHex(inode) + "-" +
         lowerHex(static_cast<std::uint64_t>(size)) + "-" + lowerCaseUuid(nonce);
}

// --- Entry checks ------------------------------------------------------------------

void LocalModelManagedArtifactStore::validateMetadata(const struct stat& status, bool requiresPrivateMode) {
  // The order fixes which error is reported: a link is reported as a link before the regular-file
  // test. An st_nlink of 0 means the file was unlinked after it was opened, and more than 1 means
  // another name shares it. The 0600 test applies only when requiresPrivateMode is set.
  if (S_ISLNK(status.st_mode)) throw Error::symbolicLinkDetected();
  if (!S_ISREG(status.st_mode)) throw Error::unexpectedFileType();
  if (status.st_uid != ::geteuid()) throw Error::ownershipMismatch();
  if (status.st_nlink == 0) throw Error::pathIdentityChanged();
  if (status.st_nlink > 1) throw Error::hardLinkDetected();
  if (requiresPrivateMode && (status.st_mode & 0777) != 0600) throw Error::unsafePermissions();
}

// Does not follow a final link, so a link reports S_IFLNK for validateMetadata to refuse. A
// missing name throws instead of returning nothing.
struct stat LocalModelManagedArtifactStore::metadataForName(std::string_view name) const {
  const std::string entry(name);
  struct stat status {};
  if (const int result = fileSystem().fstatAt(directory_.rawValue(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW);
      result < 0) {
    throw Error::posixFailure(Operation::statBoundArtifact, -result);
  }
  return status;
}

// Stats the open file itself, which stays reachable even if its name is later renamed or removed.
struct stat LocalModelManagedArtifactStore::descriptorStatus(int fd) const {
  struct stat status {};
  if (const int result = fileSystem().fstat(fd, &status); result < 0) {
    throw Error::posixFailure(Operation::statManagedArtifact, -result);
  }
  return status;
}

struct stat LocalModelManagedArtifactStore::validatedMetadata(int fd, bool requiresPrivateMode) const {
  const struct stat status = descriptorStatus(fd);
  validateMetadata(status, requiresPrivateMode);
  return status;
}

// --- Shared steps ------------------------------------------------------------------

void LocalModelManagedArtifactStore::requireMutation() const {
  // Called by the batch removal entry points, so a store built without mutation throws before
  // anything in the folder changes.
  if (!allowsMutation_) throw Error::mutationLeaseUnavailable();
}

// Flushes the folder itself, so that renames and unlinks made in it are durable.
void LocalModelManagedArtifactStore::syncDirectory() const {
  if (const int result = fileSystem().fsync(directory_.rawValue()); result < 0) {
    throw Error::posixFailure(Operation::fsyncArtifactDirectory, -result);
  }
}

std::vector<std::string> LocalModelManagedArtifactStore::entryNames() const {
  FileSystem& files = fileSystem();
  // Opens "." relative to the held descriptor instead of passing that descriptor on, because
  // fdopendir takes ownership of its fd and closedir closes it.
  const int fd = files.openAt(directory_.rawValue(), ".", kFolderOpenFlags);
  if (fd < 0) throw Error::posixFailure(Operation::enumerateStagedArtifacts, -fd);
  DIR* stream = nullptr;
  if (const int result = files.fdopendir(fd, &stream); result < 0) {
    // fdopendir failed and did not adopt the fd, so it is closed here by hand.
    files.close(fd);
    throw Error::posixFailure(Operation::enumerateStagedArtifacts, -result);
  }
  std::vector<std::string> names;
  for (;;) {
    struct dirent* entry = nullptr;
    // A failing stream is taken as its end: the caller works on the names read so far,
    // and every later step checks the entries it touches anyway.
    if (files.readdir(stream, &entry) < 0 || entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Closing the stream also closes the fd that was opened for it.
  files.closedir(stream);
  return names;
}

std::optional<LocalModelManagedArtifactStore::OpenedEntry> LocalModelManagedArtifactStore::openEntryIfPresent(
    std::string_view name, bool requiresPrivateMode) const {
  const std::string entry(name);
  const int fd = fileSystem().openAt(directory_.rawValue(), entry.c_str(), kEntryOpenFlags);
  // A missing entry is the only case that returns nothing. ELOOP becomes symbolicLinkDetected, and
  // any other negative result becomes a POSIX failure.
  if (fd == -ENOENT) return std::nullopt;
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throw Error::posixFailure(Operation::openManagedArtifact, -fd);
  LocalModelStorageOwnedDescriptor descriptor(fileSystem(), fd);
  const struct stat status = validatedMetadata(descriptor.rawValue(), requiresPrivateMode);
  // Returns the status that was just validated, so callers compare later stats against what was
  // checked at open.
  return OpenedEntry{std::move(descriptor), status};
}

std::optional<LocalModelStorageOwnedDescriptor> LocalModelManagedArtifactStore::openArtifactIfPresent(
    std::string_view name, bool requiresPrivateMode) const {
  auto opened = openEntryIfPresent(name, requiresPrivateMode);
  if (!opened) return std::nullopt;
  return std::move(opened->descriptor);
}

// --- Publishing --------------------------------------------------------------------

void LocalModelManagedArtifactStore::publish(std::string_view stagingName, std::string_view finalName) const {
  const std::string from(stagingName);
  const std::string to(finalName);
  // With RENAME_NOREPLACE the rename fails with EEXIST instead of overwriting a blob that already
  // has the final name.
  const int result =
      fileSystem().renameAt2(directory_.rawValue(), from.c_str(), directory_.rawValue(), to.c_str(), RENAME_NOREPLACE);
  // The folder is flushed only on success, so the new name is durable before the call returns.
  if (result == 0) {
    syncDirectory();
    return;
  }
  if (result == -EEXIST) {
    // The blob already there is the one callers may hold identities of; it stays.
    removeEntryIfPresent(stagingName, false);
    // The call still fails after the staged copy is removed, so no identity is built from a copy
    // that was discarded.
    throw Error::pathIdentityChanged();
  }
  // Any other failure leaves the staged entry in place; the import sequence removes it when
  // anything throws.
  throw Error::posixFailure(Operation::publishArtifact, -result);
}

LocalModelArtifactFileIdentity LocalModelManagedArtifactStore::publishedIdentity(
    const LocalModelStorageOwnedDescriptor& staged, std::string_view finalName, std::string_view digest) const {
  // Confirms that the descriptor opened on the staged name now sits under the final name. Both
  // stats must pass the 0600 rules and match by device and inode. The returned identity comes from
  // the descriptor's stat.
  const struct stat opened = validatedMetadata(staged.rawValue(), true);
  const struct stat named = metadataForName(finalName);
  validateMetadata(named, true);
  if (!sameFile(opened, named)) throw Error::pathIdentityChanged();
  return identityOf(opened, std::string(digest));
}

// --- Published blobs ---------------------------------------------------------------

std::optional<LocalModelArtifactFileIdentity> LocalModelManagedArtifactStore::measure(
    std::stop_token token, const LocalModelPinnedArtifact& artifact,
    const std::optional<LocalModelArtifactFileIdentity>& expectedIdentity, const LocalModelOperationHandle& operation,
    const std::function<void()>& afterFullHash) const {
  const std::string name = finalName(artifact);
  auto opened = openEntryIfPresent(name, true);
  if (!opened) return std::nullopt;
  const struct stat& before = opened->status;

  // A recorded identity that matches device, inode, size and change time to the nanosecond is
  // trusted without reading the file, once the name is confirmed to still point at the opened
  // file. Any mismatch falls through to a full hash, including a change time moved only by a mode
  // change.
  if (expectedIdentity && expectedIdentity->device == static_cast<std::uint64_t>(before.st_dev) &&
      expectedIdentity->inode == static_cast<std::uint64_t>(before.st_ino) &&
      expectedIdentity->byteCount == before.st_size && expectedIdentity->changeTimeSeconds == before.st_ctim.tv_sec &&
      expectedIdentity->changeTimeNanoseconds == before.st_ctim.tv_nsec) {
    const struct stat named = metadataForName(name);
    validateMetadata(named, true);
    if (!sameFile(before, named)) throw Error::pathIdentityChanged();
    return expectedIdentity;
  }

  // Hashes through the open descriptor, so renaming the name during hashing does not change which
  // bytes are read. afterFullHash runs between the hash and the recheck.
  const std::string digest = hash(token, opened->descriptor.rawValue(), operation);
  if (afterFullHash) afterFullHash();
  const struct stat after = validatedMetadata(opened->descriptor.rawValue(), true);
  // A blob written to while it was hashed has no digest that belongs to its change
  // time; recording one would let the next measurement skip a file it never read.
  if (!sameContentStatus(before, after)) throw Error::pathIdentityChanged();
  // The name is checked again after hashing, so a blob swapped under the name while it was read is
  // not recorded.
  const struct stat named = metadataForName(name);
  validateMetadata(named, true);
  if (!sameFile(after, named)) throw Error::pathIdentityChanged();
  return identityOf(after, digest);
}

std::filesystem::path LocalModelManagedArtifactStore::servingURL(std::string_view sha256,
                                                                 LocalModelArtifactKind kind) const {
  const std::string name = finalName(sha256, kind);
  auto opened = openEntryIfPresent(name, false);
  // A missing blob is reported as unsafeArtifact instead of nothing, because a serving path must
  // point at an existing file.
  if (!opened) throw LocalModelArtifactRepositoryException(LocalModelArtifactRepositoryError::unsafeArtifact);
  // The blob was opened without the mode test; the 0600 rule is applied here to the same status.
  validateMetadata(opened->status, true);
  const struct stat named = metadataForName(name);
  validateMetadata(named, true);
  if (!sameFile(opened->status, named)) throw Error::pathIdentityChanged();

  // The path is what the worker will open by name, so it is walked now, as it stands.
  const std::filesystem::path blobsPath = rootURL_ / "blobs";
  const std::filesystem::path blobPath = blobsPath / name;
  FileSystem& files = fileSystem();
  struct stat root {};
  struct stat blobs {};
  struct stat directory {};
  struct stat blob {};
  const auto walked = [](int result) {
    if (result < 0) throw Error::posixFailure(Operation::validateServingPath, -result);
  };
  // All four stats are taken before any of them is judged: the root, "blobs" and the blob by path,
  // and the held folder by its descriptor.
  walked(files.lstat(rootURL_, &root));
  walked(files.lstat(blobsPath, &blobs));
  walked(files.fstat(directory_.rawValue(), &directory));
  walked(files.lstat(blobPath, &blob));
  validateDirectoryMetadata(root);
  validateDirectoryMetadata(blobs);
  validateDirectoryMetadata(directory);
  validateMetadata(blob, true);
  // The "blobs" on the path must be the folder this store holds open, and the blob at the path
  // must be the file opened above; otherwise the call fails with pathIdentityChanged.
  if (!sameFile(blobs, directory) || !sameFile(blob, opened->status)) throw Error::pathIdentityChanged();
  return blobPath;
}

std::int64_t LocalModelManagedArtifactStore::availableCapacity() const {
  struct statfs volume {};
  if (const int result = fileSystem().fstatfs(directory_.rawValue(), &volume); result < 0) {
    throw Error::posixFailure(Operation::statBlobVolume, -result);
  }
  constexpr auto kMaximum = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  // f_bavail, the blocks an unprivileged user may still fill, counts fragments where the
  // volume reports a fragment size, else blocks (statvfs takes the same unit).
  const auto unit = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
  unsigned long long bytes = 0;
  // Both an overflowing product and a result at or above INT64_MAX clamp to INT64_MAX. Example:
  // f_bavail 1,000,000 with f_frsize 4096 gives 4,096,000,000. VolumeWithFreeBytes sets the unit
  // to 1, so its free bytes pass through unchanged.
  if (__builtin_mul_overflow(static_cast<unsigned long long>(volume.f_bavail), static_cast<unsigned long long>(unit),
                             &bytes) ||
      bytes >= kMaximum) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(bytes);
}

// --- Removal -----------------------------------------------------------------------

void LocalModelManagedArtifactStore::removeEntryIfPresent(std::string_view name, bool requiresPrivateMode) const {
  const std::string entry(name);
  struct stat original {};
  if (const int result = fileSystem().fstatAt(directory_.rawValue(), entry.c_str(), &original, AT_SYMLINK_NOFOLLOW);
      result < 0) {
    // A name that is already gone returns quietly, so repeated cleanup calls succeed.
    if (result == -ENOENT) return;
    throw Error::posixFailure(Operation::statArtifactForRemoval, -result);
  }
  validateMetadata(original, requiresPrivateMode);
  // The hook runs in the window between the stat and the rename, which is the window the
  // quarantine comparison covers.
  if (hooks_.beforeRemovalQuarantine) hooks_.beforeRemovalQuarantine();

  // The random nonce keeps the name distinct across removals of the same file.
  const std::string quarantine = removalQuarantineName(static_cast<std::uint64_t>(original.st_dev),
                                                       static_cast<std::uint64_t>(original.st_ino), original.st_size,
                                                       Uuid::random());
  // Renaming before unlinking frees the name at once, while the file is checked under the
  // quarantine name. NOREPLACE refuses to overwrite an entry that already holds that name.
  if (const int result = fileSystem().renameAt2(directory_.rawValue(), entry.c_str(), directory_.rawValue(),
                                                quarantine.c_str(), RENAME_NOREPLACE);
      result < 0) {
    throw Error::posixFailure(Operation::quarantineManagedArtifact, -result);
  }
  // The rename is flushed before the unlink, so it is durable first.
  syncDirectory();
  removeQuarantinedEntry(entry, quarantine, original, requiresPrivateMode);
}

void LocalModelManagedArtifactStore::removeQuarantinedEntry(std::string_view name, std::string_view quarantine,
                                                            const struct stat& original,
                                                            bool requiresPrivateMode) const {
  auto opened = openEntryIfPresent(quarantine, requiresPrivateMode);
  // The quarantined entry vanished after the rename, so this is reported as an identity change.
  if (!opened) throw Error::pathIdentityChanged();
  const std::string quarantined(quarantine);
  // Unlinks only when device and inode match the stat taken before the rename.
  if (sameFile(opened->status, original)) {
    // Not flushed here: callers that remove a batch flush the folder once at the end.
    if (const int result = fileSystem().unlinkAt(directory_.rawValue(), quarantined.c_str(), 0); result < 0) {
      throw Error::posixFailure(Operation::removeManagedArtifact, -result);
    }
    return;
  }
  // Someone exchanged the entry between the status and the rename: it goes back under
  // its name unless that name was taken meanwhile, and nothing is deleted.
  const std::string former(name);
  if (fileSystem().renameAt2(directory_.rawValue(), quarantined.c_str(), directory_.rawValue(), former.c_str(),
                             RENAME_NOREPLACE) == 0) {
    // The folder is flushed only when the restoring rename succeeded; the call throws in both
    // cases.
    syncDirectory();
  }
  throw Error::pathIdentityChanged();
}

// Collects every published name for the digest, removes each with the 0600 rule, and flushes once
// at the end. Example: digest D matches "D" and "D.litertlm". The "D." prefix test keeps a longer
// hex name that merely starts with D from matching.
void LocalModelManagedArtifactStore::removeArtifact(std::string_view sha256) const {
  requireMutation();
  const std::string digest = normalizedSHA256(sha256);
  std::vector<std::string> names;
  for (auto& name : entryNames()) {
    if (!isArtifactName(name)) continue;
    if (name == digest || name.rfind(digest + ".", 0) == 0) names.push_back(std::move(name));
  }
  // Sorting gives a fixed removal order, with "D" before "D.litertlm".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) removeEntryIfPresent(name, true);
  // This single flush covers the unlinks that removeQuarantinedEntry leaves unflushed.
  syncDirectory();
}

void LocalModelManagedArtifactStore::removeArtifacts(std::vector<std::string> sha256s) const {
  // Sorting and deduplicating removes each digest once. An empty list makes no call at all, so it
  // neither checks for mutation nor throws.
  std::sort(sha256s.begin(), sha256s.end());
  sha256s.erase(std::unique(sha256s.begin(), sha256s.end()), sha256s.end());
  for (const auto& digest : sha256s) removeArtifact(digest);
}

void LocalModelManagedArtifactStore::removeCandidateStaging(const Uuid& candidateID,
                                                            const std::vector<std::string>& artifactSHA256) const {
  requireMutation();
  std::vector<std::string> names;
  if (artifactSHA256.empty()) {
    // An empty digest list means every staging entry of this candidate found in the folder.
    names = stagingEntries(candidateID);
  } else {
    // Every name is formed before anything is removed, so a malformed digest removes nothing.
    for (const auto& digest : artifactSHA256) names.push_back(stagingName(digest, candidateID));
  }
  // Staging entries are removed without the 0600 rule.
  for (const auto& name : names) removeEntryIfPresent(name, false);
  syncDirectory();
}

std::vector<std::string> LocalModelManagedArtifactStore::stagingEntries(const Uuid& candidateID) const {
  const std::string suffix = "." + lowerCaseUuid(candidateID) + ".staged";
  std::vector<std::string> names;
  for (auto& name : entryNames()) {
    // The size test requires at least one character between the leading dot and the suffix.
    // Example: for ".abc.<uuid>.staged" the middle part "abc" is what is tested as a digest.
    if (name.size() <= suffix.size() + 1 || name.front() != '.') continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (!isLowerHexDigest(std::string_view(name).substr(1, name.size() - 1 - suffix.size()))) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace murmurel
