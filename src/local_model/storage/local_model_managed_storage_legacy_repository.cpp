/*
 * Reads and retires an older repository layout under a managed root: the selector files
 * active.json and pending.json, plus per-generation manifests in a generations folder. load reads
 * each file through a descriptor and checks that the name and the descriptor show the same file
 * before and after reading. It then decodes the documents and records the device, inode and size
 * of each file it used. retire later removes only files that still match those records. It renames
 * each one to a name that encodes its identity plus a random UUID, syncs, re-checks and only then
 * unlinks. Entries left under such names by an interrupted run are recognised by parsing that
 * identity and finished before new work starts.
 */
#include "local_model/storage/local_model_managed_storage_legacy_repository.h"

#include <fcntl.h>
#include <linux/fs.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <vector>

#include "base/json.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/storage/local_model_storage_file_checks.h"

namespace murmurel {
namespace {

using Error = LocalModelManagedStorageError;
using Operation = LocalModelStorageOperation;
using local_model_storage::EntryStatus;
using local_model_storage::statDescriptor;
using local_model_storage::statName;
using local_model_storage::throwPosix;

// Retirement names start with these prefixes, and the parsers below reject names without them, so
// reconciliation only touches entries named in this format.
constexpr std::string_view kFilePrefix = ".legacy-retiring-v1-";
constexpr std::string_view kDirectoryPrefix = ".legacy-generations-retiring-v1-";
constexpr std::string_view kGenerations = "generations";
constexpr std::string_view kJsonSuffix = ".json";
// O_NOFOLLOW makes opening a symbolic link fail with ELOOP, which is reported as
// symbolicLinkDetected; O_NONBLOCK keeps a FIFO swapped in after the name check from blocking the
// open, and the type is checked again on the descriptor.
constexpr int kFileOpen = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr int kDirectoryOpen = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// Documents that fail decoding or checks are raised as the artifact-repository exception, not as a
// storage error.
[[noreturn]] void repositoryFailure(LocalModelArtifactRepositoryError error) {
  throw LocalModelArtifactRepositoryException(error);
}

std::string lowerCased(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

std::string lowerUuid(const Uuid& uuid) { return lowerCased(uuid.toString()); }

// Accepts only text that parses as a UUID and prints back identically through lowerUuid, so an
// upper-case or other spelling of the same UUID is rejected and each UUID has one name.
bool isCanonicalLowercaseUUID(std::string_view text) {
  if (lowerCased(text) != text) return false;
  const auto uuid = Uuid::parse(text);
  return uuid && lowerUuid(*uuid) == text;
}

// Requires a non-empty stem before ".json", and that stem must be a canonical lower-case UUID.
bool isGenerationFileName(std::string_view name) {
  return name.size() > kJsonSuffix.size() && name.ends_with(kJsonSuffix) &&
         isCanonicalLowercaseUUID(name.substr(0, name.size() - kJsonSuffix.size()));
}

template <typename Number>
std::optional<Number> hexNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The parts between hyphens, splitting at most `splits` times.
std::vector<std::string_view> splitParts(std::string_view text, std::size_t splits) {
  std::vector<std::string_view> parts;
  // The text after the last split stays whole as the final part, so a hyphenated UUID is one part:
  // with splits 3, "a-b-c-x-y" yields a, b, c and "x-y". Fewer hyphens give fewer parts, which
  // callers reject by count.
  while (parts.size() < splits) {
    const auto hyphen = text.find('-');
    if (hyphen == std::string_view::npos) break;
    parts.push_back(text.substr(0, hyphen));
    text.remove_prefix(hyphen + 1);
  }
  parts.push_back(text);
  return parts;
}

std::string hex(std::uint64_t value) {
  // 17 bytes hold the 16 hex digits of any 64-bit value; the digits are lower-case and unpadded,
  // so 255 becomes "ff".
  char buffer[17];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  return std::string(buffer, end);
}

void validateFile(const EntryStatus& status) { local_model_storage::validateRegularMetadata(status); }

// Directories must have exactly kPrivateFolderMode on top of the shared ownership and type checks;
// any other mode is unsafePermissions.
void validateDirectory(const EntryStatus& status) {
  local_model_storage::validateDirectoryOwnershipAndType(status);
  if (status.permissions != local_model_storage::kPrivateFolderMode) throw Error::unsafePermissions();
}

// File bytes together with the identity (device, inode, size) they were read from, which load
// records for later retirement.
struct ReadFile {
  std::string data;
  LocalModelLegacyFileIdentity identity;
};

struct OpenedDirectory {
  LocalModelStorageDirectoryDescriptor descriptor;
  LocalModelLegacyDirectoryIdentity identity;
};

// Status of a name, not following a link: ENOENT gives nothing when `absentIsFine`,
// ELOOP is symbolicLinkDetected, anything else the label's failure.
std::optional<EntryStatus> statusOf(const LocalModelStorageOwnedDescriptor& folder, std::string_view name,
                                    Operation label, bool absentIsFine) {
  EntryStatus status;
  // Copied into a std::string so the name passed on is null-terminated.
  const std::string text(name);
  const int result = statName(folder.fileSystem(), folder.rawValue(), text.c_str(), &status);
  if (result == -ENOENT && absentIsFine) return std::nullopt;
  if (result == -ELOOP) throw Error::symbolicLinkDetected();
  if (result < 0) throwPosix(label, result);
  return status;
}

// A file matches only if device, inode and size all match; the same inode with a changed size
// counts as different.
bool sameFile(const EntryStatus& status, std::uint64_t device, std::uint64_t inode, std::int64_t size) {
  return status.identity.device == device && status.identity.inode == inode && status.size == size;
}

// Gives nothing when the name is absent. Otherwise it stats the name, opens it, requires the
// descriptor to show the same identity within the byte limit, reads to end of file, and stats both
// again; any disagreement is pathIdentityChanged.
std::optional<ReadFile> readFile(const LocalModelStorageOwnedDescriptor& folder, std::string_view name) {
  FileSystem& fileSystem = folder.fileSystem();
  const std::string text(name);
  const auto named = statusOf(folder, name, Operation::statLegacyRepositoryFile, true);
  if (!named) return std::nullopt;
  validateFile(*named);

  const int fd = fileSystem.openAt(folder.rawValue(), text.c_str(), kFileOpen);
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throwPosix(Operation::openLegacyRepositoryFile, fd);
  const LocalModelStorageOwnedDescriptor descriptor(fileSystem, fd);
  EntryStatus opened;
  if (const int result = statDescriptor(fileSystem, fd, &opened); result < 0) {
    throwPosix(Operation::statOpenLegacyRepositoryFile, result);
  }
  validateFile(opened);
  // A file over the limit is refused before a byte of it is read.
  if (opened.identity != named->identity ||
      opened.size > static_cast<std::int64_t>(LocalModelManagedStorageLegacyRepository::kFileByteLimit)) {
    throw Error::pathIdentityChanged();
  }

  std::string data;
  char chunk[local_model_storage::kReadChunkBytes];
  for (;;) {
    const ssize_t count = fileSystem.read(fd, chunk, sizeof chunk);
    // EINTR retries the read; any other negative result fails with the read label.
    if (count == -EINTR) continue;
    if (count < 0) throwPosix(Operation::readLegacyRepositoryFile, static_cast<int>(count));
    if (count == 0) break;
    data.append(chunk, static_cast<std::size_t>(count));
    // Checked after every chunk, so a file that grows while being read stops at the limit instead
    // of filling memory.
    if (data.size() > LocalModelManagedStorageLegacyRepository::kFileByteLimit) throw Error::malformedState();
  }
  // A file that shrank or grew between the descriptor stat and end of file no longer matches the
  // size that would be recorded.
  if (static_cast<std::int64_t>(data.size()) != opened.size) throw Error::pathIdentityChanged();

  // The bytes count only if the name still leads to the very file they came from.
  EntryStatus descriptorAfter;
  EntryStatus nameAfter;
  if (statDescriptor(fileSystem, fd, &descriptorAfter) < 0 ||
      statName(fileSystem, folder.rawValue(), text.c_str(), &nameAfter) < 0 ||
      descriptorAfter.identity != opened.identity || nameAfter.identity != opened.identity ||
      descriptorAfter.size != opened.size) {
    throw Error::pathIdentityChanged();
  }
  // The recorded identity is the descriptor's, which the checks above proved equal to the name's.
  return ReadFile{std::move(data), {opened.identity.device, opened.identity.inode, opened.size}};
}

// With required false a missing generations folder gives nothing; with required true its absence
// is a stat failure.
std::optional<OpenedDirectory> openGenerations(const LocalModelStorageDirectoryDescriptor& root, bool required) {
  FileSystem& fileSystem = root.fileSystem();
  const auto named = statusOf(root, kGenerations, Operation::statLegacyGenerations, !required);
  if (!named) return std::nullopt;
  validateDirectory(*named);
  const int fd = fileSystem.openAt(root.rawValue(), std::string(kGenerations).c_str(), kDirectoryOpen);
  if (fd == -ELOOP) throw Error::symbolicLinkDetected();
  if (fd < 0) throwPosix(Operation::openLegacyGenerations, fd);
  LocalModelStorageDirectoryDescriptor descriptor(fileSystem, fd);
  EntryStatus opened;
  if (const int result = statDescriptor(fileSystem, fd, &opened); result < 0) {
    throwPosix(Operation::statOpenLegacyGenerations, result);
  }
  validateDirectory(opened);
  // The folder opened must be the one the name showed, or a swap between stat and open is
  // reported.
  if (opened.identity != named->identity) throw Error::pathIdentityChanged();
  return OpenedDirectory{std::move(descriptor), {opened.identity.device, opened.identity.inode}};
}

// Sorted, so reconciliation walks entries in a fixed order; "." and ".." are dropped so an empty
// folder lists as empty.
std::vector<std::string> directoryEntryNames(const LocalModelStorageOwnedDescriptor& folder) {
  std::vector<std::string> names = local_model_storage::listEntryNames(
      folder.fileSystem(), folder.rawValue(),
      {Operation::openLegacyDirectoryStream, Operation::createLegacyDirectoryStream,
       Operation::readLegacyDirectoryStream});
  std::erase_if(names, [](const std::string& name) { return name == "." || name == ".."; });
  std::sort(names.begin(), names.end());
  return names;
}

void syncFolder(const LocalModelStorageOwnedDescriptor& folder, Operation label) {
  if (const int result = folder.fileSystem().fsync(folder.rawValue()); result < 0) throwPosix(label, result);
}

// Puts a retired entry back under its name after its identity failed; the identity
// failure is what the caller reports, so this one's outcome is not.
void renameBack(const LocalModelStorageOwnedDescriptor& folder, const std::string& retired, std::string_view name) {
  FileSystem& fileSystem = folder.fileSystem();
  (void)fileSystem.renameAt2(folder.rawValue(), retired.c_str(), folder.rawValue(), std::string(name).c_str(),
                             RENAME_NOREPLACE);
  (void)fileSystem.fsync(folder.rawValue());
}

// Retires in steps: rename to a name encoding the identity, fsync the folder so the rename is
// durable, confirm the renamed entry is still the same file, then unlink and sync again. Device
// 0x803, inode 0x1a2b and size 0x40 give ".legacy-retiring-v1-803-1a2b-40-" plus a UUID; after a
// crash past the rename, reconcileRetiredFiles finishes the removal from that name.
void retireFile(const LocalModelStorageOwnedDescriptor& folder, std::string_view name, const EntryStatus& status) {
  FileSystem& fileSystem = folder.fileSystem();
  const auto retired = LocalModelManagedStorageLegacyRepository::fileRetirementName(
      status.identity.device, status.identity.inode, status.size, Uuid::random());
  // RENAME_NOREPLACE fails rather than overwrite an existing entry under the retirement name.
  if (const int result = fileSystem.renameAt2(folder.rawValue(), std::string(name).c_str(), folder.rawValue(),
                                              retired.c_str(), RENAME_NOREPLACE);
      result < 0) {
    throwPosix(Operation::quarantineLegacyRepositoryFile, result);
  }
  syncFolder(folder, Operation::syncLegacyRepositoryQuarantine);
  EntryStatus after;
  // If the retirement name no longer holds the checked file, it is renamed back and the change
  // reported.
  if (statName(fileSystem, folder.rawValue(), retired.c_str(), &after) < 0 ||
      !sameFile(after, status.identity.device, status.identity.inode, status.size)) {
    renameBack(folder, retired, name);
    throw Error::pathIdentityChanged();
  }
  if (const int result = fileSystem.unlinkAt(folder.rawValue(), retired.c_str(), 0); result < 0) {
    throwPosix(Operation::removeLegacyRepositoryFile, result);
  }
  syncFolder(folder, Operation::removeLegacyRepositoryFile);
}

void removeFileIfPresent(const LocalModelStorageOwnedDescriptor& folder, std::string_view name,
                         const LocalModelLegacyFileIdentity& identity) {
  // An absent name counts as already removed; a present one must still match the identity recorded
  // at load.
  const auto status = statusOf(folder, name, Operation::statLegacyFileForRemoval, true);
  if (!status) return;
  validateFile(*status);
  if (!sameFile(*status, identity.device, identity.inode, identity.byteCount)) throw Error::pathIdentityChanged();
  retireFile(folder, name, *status);
}

// Finishes removals a previous retirement left under retirement names: each entry whose name
// parses to an identity must still have it and is unlinked, while names that do not parse are left
// alone. A mismatch stops the pass with pathIdentityChanged.
void reconcileRetiredFiles(const LocalModelStorageOwnedDescriptor& folder) {
  bool removed = false;
  for (const auto& name : directoryEntryNames(folder)) {
    const auto recorded = LocalModelManagedStorageLegacyRepository::fileRetirementIdentity(name);
    if (!recorded) continue;
    // absentIsFine is false, so a listed entry that vanished is an error and the dereference below
    // always has a value.
    const auto status = statusOf(folder, name, Operation::statRetiredLegacyRepositoryFile, false);
    validateFile(*status);
    if (!sameFile(*status, recorded->device, recorded->inode, recorded->size)) throw Error::pathIdentityChanged();
    if (const int result = folder.fileSystem().unlinkAt(folder.rawValue(), name.c_str(), 0); result < 0) {
      throwPosix(Operation::removeRetiredLegacyRepositoryFile, result);
    }
    removed = true;
  }
  // One sync covers every unlink in the pass, and none is made when nothing was removed.
  if (removed) syncFolder(folder, Operation::syncRetiredLegacyRepositoryFiles);
}

// Works like reconcileRetiredFiles for retired generations folders, but matches device and inode
// only, since a directory's size is not encoded. Each folder is opened, must still be the named
// one and must be empty before AT_REMOVEDIR removes it.
void reconcileRetiredDirectories(const LocalModelStorageDirectoryDescriptor& root) {
  FileSystem& fileSystem = root.fileSystem();
  bool removed = false;
  for (const auto& name : directoryEntryNames(root)) {
    const auto recorded = LocalModelManagedStorageLegacyRepository::directoryRetirementIdentity(name);
    if (!recorded) continue;
    EntryStatus named;
    if (const int result = statName(fileSystem, root.rawValue(), name.c_str(), &named); result < 0) {
      throwPosix(Operation::statRetiredLegacyGenerations, result);
    }
    validateDirectory(named);
    if (named.identity.device != recorded->device || named.identity.inode != recorded->inode) {
      throw Error::pathIdentityChanged();
    }
    const int fd = fileSystem.openAt(root.rawValue(), name.c_str(), kDirectoryOpen);
    if (fd == -ELOOP) throw Error::symbolicLinkDetected();
    if (fd < 0) throwPosix(Operation::openRetiredLegacyGenerations, fd);
    const LocalModelStorageDirectoryDescriptor retired(fileSystem, fd);
    EntryStatus opened;
    if (statDescriptor(fileSystem, fd, &opened) < 0 || opened.identity != named.identity) {
      throw Error::pathIdentityChanged();
    }
    // A retired folder that still has entries is treated as changed, never emptied here.
    if (!directoryEntryNames(retired).empty()) throw Error::pathIdentityChanged();
    if (const int result = fileSystem.unlinkAt(root.rawValue(), name.c_str(), AT_REMOVEDIR); result < 0) {
      throwPosix(Operation::removeRetiredLegacyGenerations, result);
    }
    removed = true;
  }
  if (removed) syncFolder(root, Operation::syncRetiredLegacyGenerations);
}

// Takes the generations descriptor opened earlier, so the emptiness check reads the very folder
// that was renamed.
void retireEmptyGenerations(const LocalModelStorageDirectoryDescriptor& root, const OpenedDirectory& generations,
                            const EntryStatus& status) {
  FileSystem& fileSystem = root.fileSystem();
  const std::string name(kGenerations);
  const auto retired = LocalModelManagedStorageLegacyRepository::directoryRetirementName(
      status.identity.device, status.identity.inode, Uuid::random());
  if (const int result =
          fileSystem.renameAt2(root.rawValue(), name.c_str(), root.rawValue(), retired.c_str(), RENAME_NOREPLACE);
      result < 0) {
    throwPosix(Operation::quarantineLegacyGenerations, result);
  }
  syncFolder(root, Operation::syncLegacyGenerationsQuarantine);
  EntryStatus after;
  // If the retirement name no longer leads to the folder that was renamed, it is put back.
  if (statName(fileSystem, root.rawValue(), retired.c_str(), &after) < 0 || after.identity != status.identity) {
    renameBack(root, retired, name);
    throw Error::pathIdentityChanged();
  }
  // A listing that fails leaves the folder under its retirement name; the next
  // retirement finishes it.
  if (!directoryEntryNames(generations.descriptor).empty()) {
    renameBack(root, retired, name);
    throw Error::pathIdentityChanged();
  }
  // The rename, sync and identity check above are done before this removal, so a crash leaves a
  // name that reconcileRetiredDirectories can finish.
  if (const int result = fileSystem.unlinkAt(root.rawValue(), retired.c_str(), AT_REMOVEDIR); result < 0) {
    throwPosix(Operation::removeLegacyGenerations, result);
  }
  syncFolder(root, Operation::removeLegacyGenerations);
}

}  // namespace

// Joins lower-case hex device, inode and size with hyphens after kFilePrefix, then a random UUID,
// so two retirements of one identity get different names; fileRetirementIdentity reads the fields
// back.
std::string LocalModelManagedStorageLegacyRepository::fileRetirementName(std::uint64_t device, std::uint64_t inode,
                                                                         std::int64_t size, const Uuid& nonce) {
  return std::string(kFilePrefix) + hex(device) + "-" + hex(inode) + "-" + hex(static_cast<std::uint64_t>(size)) +
         "-" + lowerUuid(nonce);
}

std::string LocalModelManagedStorageLegacyRepository::directoryRetirementName(std::uint64_t device,
                                                                              std::uint64_t inode, const Uuid& nonce) {
  return std::string(kDirectoryPrefix) + hex(device) + "-" + hex(inode) + "-" + lowerUuid(nonce);
}

// Needs exactly four parts after the prefix: three hex fields and a canonical UUID.
// ".legacy-retiring-v1-803-1a2b-40-" plus a UUID gives device 0x803, inode 0x1a2b and size 64; a
// negative or unparsable field, or a missing one, rejects the name.
std::optional<LocalModelLegacyFileRetirementName> LocalModelManagedStorageLegacyRepository::fileRetirementIdentity(
    std::string_view name) {
  if (!name.starts_with(kFilePrefix)) return std::nullopt;
  const auto parts = splitParts(name.substr(kFilePrefix.size()), 3);
  if (parts.size() != 4) return std::nullopt;
  const auto device = hexNumber<std::uint64_t>(parts[0]);
  const auto inode = hexNumber<std::uint64_t>(parts[1]);
  const auto size = hexNumber<std::int64_t>(parts[2]);
  if (!device || !inode || !size || *size < 0 || !isCanonicalLowercaseUUID(parts[3])) return std::nullopt;
  return LocalModelLegacyFileRetirementName{*device, *inode, *size};
}

// Same format with two hex fields, device and inode, then the UUID, so it needs exactly three
// parts.
std::optional<LocalModelLegacyDirectoryRetirementName>
LocalModelManagedStorageLegacyRepository::directoryRetirementIdentity(std::string_view name) {
  if (!name.starts_with(kDirectoryPrefix)) return std::nullopt;
  const auto parts = splitParts(name.substr(kDirectoryPrefix.size()), 2);
  if (parts.size() != 3) return std::nullopt;
  const auto device = hexNumber<std::uint64_t>(parts[0]);
  const auto inode = hexNumber<std::uint64_t>(parts[1]);
  if (!device || !inode || !isCanonicalLowercaseUUID(parts[2])) return std::nullopt;
  return LocalModelLegacyDirectoryRetirementName{*device, *inode};
}

// Reads both selector files first; if neither is present there is no legacy repository. An active
// selector must decode, have version 1 and a non-empty fingerprint. Its generation manifest must
// exist under generations and agree on generation ID and fingerprint. Each file used goes into the
// retirement record, so retire removes only those files.
std::optional<LocalModelLegacyRepositorySnapshot> LocalModelManagedStorageLegacyRepository::load(
    const LocalModelStorageDirectoryDescriptor& root) {
  using RepositoryError = LocalModelArtifactRepositoryError;
  const auto activeFile = readFile(root, "active.json");
  const auto pendingFile = readFile(root, "pending.json");
  if (!activeFile && !pendingFile) return std::nullopt;

  LocalModelLegacyRepositorySnapshot snapshot;
  if (activeFile) {
    LocalModelActiveSelector selector;
    try {
      selector = decodeLocalModelRepositoryDocument<LocalModelActiveSelector>(activeFile->data);
    } catch (const json::JsonShapeError&) {
      repositoryFailure(RepositoryError::malformedSelector);
    }
    if (selector.version != 1 || selector.catalogFingerprint.empty()) {
      repositoryFailure(RepositoryError::malformedManifest);
    }
    // required is true, so a selector without a generations folder fails instead of giving
    // nothing, and the dereference below has a value.
    const auto generations = openGenerations(root, true);
    // The manifest name is the selector's generation UUID in lower case, the form
    // isGenerationFileName accepts at retirement.
    const std::string generationName = lowerUuid(selector.generationID) + std::string(kJsonSuffix);
    const auto generationFile = readFile(generations->descriptor, generationName);
    // A missing manifest is reported as malformed rather than as an absent repository.
    if (!generationFile) repositoryFailure(RepositoryError::malformedManifest);
    LocalModelGenerationManifest manifest;
    try {
      manifest = decodeLocalModelRepositoryDocument<LocalModelGenerationManifest>(generationFile->data);
    } catch (const json::JsonShapeError&) {
      repositoryFailure(RepositoryError::malformedManifest);
    }
    if (manifest.generationID != selector.generationID ||
        manifest.catalogFingerprint != selector.catalogFingerprint) {
      repositoryFailure(RepositoryError::malformedManifest);
    }
    snapshot.active = std::move(manifest);
    snapshot.retirement.rootFiles["active.json"] = activeFile->identity;
    snapshot.retirement.generationFiles[generationName] = generationFile->identity;
    snapshot.retirement.generationsDirectory = generations->identity;
  }
  // The pending candidate is only decoded; it gets no field checks and no generation lookup.
  if (pendingFile) {
    try {
      snapshot.pending = decodeLocalModelRepositoryDocument<LocalModelPendingCandidate>(pendingFile->data);
    } catch (const json::JsonShapeError&) {
      repositoryFailure(RepositoryError::malformedManifest);
    }
    snapshot.retirement.rootFiles["pending.json"] = pendingFile->identity;
  }
  return snapshot;
}

// Leftovers of an interrupted retirement are finished first, then root files, then generation
// files. The generations folder goes last, and only when it is empty and load recorded it. Each
// step checks recorded identities, so a file replaced since load stops the retirement.
void LocalModelManagedStorageLegacyRepository::retire(const LocalModelStorageDirectoryDescriptor& root,
                                                      const LocalModelLegacyRepositoryRetirement& retirement) {
  reconcileRetiredFiles(root);
  reconcileRetiredDirectories(root);

  // The maps iterate in ascending name order.
  for (const auto& [name, identity] : retirement.rootFiles) {
    // Only the two selector names are accepted, so a retirement record cannot reach other root
    // files.
    if (name != "active.json" && name != "pending.json") throw Error::malformedState();
    removeFileIfPresent(root, name, identity);
  }

  const auto generations = openGenerations(root, false);
  if (!generations) return;
  // A folder other than the one load opened is an error; when none was recorded, this check is
  // skipped.
  if (retirement.generationsDirectory && !(generations->identity == *retirement.generationsDirectory)) {
    throw Error::pathIdentityChanged();
  }
  reconcileRetiredFiles(generations->descriptor);
  for (const auto& [name, identity] : retirement.generationFiles) {
    // Only canonical generation file names are accepted, so a record cannot reach retirement names
    // or other entries.
    if (!isGenerationFileName(name)) throw Error::malformedState();
    removeFileIfPresent(generations->descriptor, name, identity);
  }
  // The folder stays when anything is left in it or when load recorded no folder, as when no
  // active selector was read.
  if (!directoryEntryNames(generations->descriptor).empty() || !retirement.generationsDirectory) return;

  FileSystem& fileSystem = root.fileSystem();
  EntryStatus opened;
  EntryStatus named;
  // Re-checks just before retiring that the name still leads to the opened folder, and passes the
  // name's status so its identity goes into the retirement name.
  if (statDescriptor(fileSystem, generations->descriptor.rawValue(), &opened) < 0 ||
      statName(fileSystem, root.rawValue(), std::string(kGenerations).c_str(), &named) < 0 ||
      opened.identity != named.identity) {
    throw Error::pathIdentityChanged();
  }
  retireEmptyGenerations(root, *generations, named);
}

void LocalModelManagedStorage::retireLegacyRepositoryMetadata(const LocalModelLegacyRepositoryRetirement& retirement) {
  // Refused when the storage does not allow mutation; otherwise the mutation lock is held for the
  // whole retirement.
  if (!allowsMutation()) throw LocalModelManagedStorageError::mutationLeaseUnavailable();
  std::lock_guard lock(mutationLock());
  LocalModelManagedStorageLegacyRepository::retire(rootDescriptor(), retirement);
}

}  // namespace murmurel
