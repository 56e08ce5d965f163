/*
 * Takes over a downloaded file by descriptor and removes its last name. The path is checked
 * lexically, the parent folder is opened without following links, and the folder's owner and mode
 * are checked. The name is then statted and opened, and both results must be the same one-link
 * regular file of the effective user. The file is renamed to a random hidden name without
 * replacing anything, checked again by name and by descriptor, unlinked, and the folder is
 * flushed. After the open, every step works through the folder or file descriptor and compares
 * device and inode, so swapping the path in between is caught.
 */
#include "local_model/provisioning/local_model_downloaded_file_adoption.h"

#include <fcntl.h>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "local_model/provisioning/local_model_uuid_text.h"
#include "local_model/storage/local_model_artifact_repository_error.h"

namespace murmurel {
namespace {

// Single throw point: every refusal in this file becomes unsafeArtifact, whatever step failed.
[[noreturn]] void refuse() { throwArtifactRepositoryError(LocalModelArtifactRepositoryError::unsafeArtifact); }

// A plain file of the effective user with exactly `links` names.
bool isOwnedRegularFile(const struct stat& status, nlink_t links) {
  // `links` is 1 while the file still has its download or hidden name, and 0 once it has been
  // unlinked; any other count means another name can reach the bytes.
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == links;
}

// An inode number identifies a file only within one device, so both fields are compared.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Puts the hidden name back under the download name; the adoption fails either way.
void rollBack(FileSystem& fileSystem, int parentFd, const std::string& hiddenName, const std::string& name) {
  // RENAME_NOREPLACE keeps whatever has meanwhile taken the download name; in that case the hidden
  // name stays and nothing is flushed.
  if (fileSystem.renameAt2(parentFd, hiddenName.c_str(), parentFd, name.c_str(), RENAME_NOREPLACE) == 0) {
    fileSystem.fsync(parentFd);
  }
  // Refuses even when the name was restored, because the file failed its check.
  refuse();
}

}  // namespace

LocalModelOwnedDownloadedFile adoptLocalModelDownloadedFile(FileSystem& fileSystem, const std::filesystem::path& file,
                                                            const LocalModelDownloadedFileAdoptionHooks& hooks) {
  // The normalising is purely textual, so "/a/downloads/../downloads/f" becomes "/a/downloads/f"
  // without touching the disk.
  const std::filesystem::path standardized = file.lexically_normal();
  if (!standardized.is_absolute()) refuse();
  const std::string name = standardized.filename().string();
  // A path ending in a separator, or "/" itself, has an empty file name and is refused here.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) refuse();
  const std::filesystem::path parent = standardized.parent_path();

  // O_NOFOLLOW guards only the folder's own last component; earlier components are resolved
  // normally.
  const int openedParent =
      fileSystem.openAt(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (openedParent < 0) refuse();
  const UniqueFd parentFd(fileSystem, openedParent);
  if (hooks.afterParentOpened) hooks.afterParentOpened();

  struct stat parentStatus {};
  // The check reads the opened folder, so a mode change made after the open is still seen. With
  // 0077, a mode of 0755 leaves 0055 and is refused, while 0700 leaves 0 and passes.
  if (fileSystem.fstat(parentFd.get(), &parentStatus) != 0 || !S_ISDIR(parentStatus.st_mode) ||
      parentStatus.st_uid != ::geteuid() || (parentStatus.st_mode & 0077) != 0) {
    refuse();
  }

  struct stat pathStatus {};
  // AT_SYMLINK_NOFOLLOW makes a symbolic link stat as a link, so it fails the regular-file test.
  if (fileSystem.fstatAt(parentFd.get(), name.c_str(), &pathStatus, AT_SYMLINK_NOFOLLOW) != 0 ||
      !isOwnedRegularFile(pathStatus, 1)) {
    refuse();
  }
  const int openedFile = fileSystem.openAt(parentFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (openedFile < 0) refuse();
  UniqueFd fileFd(fileSystem, openedFile);
  struct stat openedStatus {};
  // Comparing with the stat by name catches a file that was replaced between the stat and the
  // open.
  if (fileSystem.fstat(fileFd.get(), &openedStatus) != 0 || !isOwnedRegularFile(openedStatus, 1) ||
      !sameFile(openedStatus, pathStatus)) {
    refuse();
  }

  const std::string hiddenName = std::string(kAdoptedDownloadNamePrefix) + lowercaseUuidText(Uuid::random());
  if (hooks.beforeQuarantineRename) hooks.beforeQuarantineRename();
  // Any non-zero result refuses before anything has moved, so the file keeps its download name.
  if (fileSystem.renameAt2(parentFd.get(), name.c_str(), parentFd.get(), hiddenName.c_str(), RENAME_NOREPLACE) != 0) {
    refuse();
  }

  struct stat hiddenStatus {};
  struct stat descriptorStatus {};
  // The checks are made both through the new name and through the descriptor; if either is no
  // longer the opened file, the file goes back under its download name.
  if (fileSystem.fstatAt(parentFd.get(), hiddenName.c_str(), &hiddenStatus, AT_SYMLINK_NOFOLLOW) != 0 ||
      fileSystem.fstat(fileFd.get(), &descriptorStatus) != 0 || !isOwnedRegularFile(hiddenStatus, 1) ||
      !isOwnedRegularFile(descriptorStatus, 1) || !sameFile(hiddenStatus, openedStatus) ||
      !sameFile(hiddenStatus, descriptorStatus)) {
    rollBack(fileSystem, parentFd.get(), hiddenName, name);
  }

  // From here the name may already be gone: no way back, only refusal.
  if (fileSystem.unlinkAt(parentFd.get(), hiddenName.c_str(), 0) != 0 || fileSystem.fsync(parentFd.get()) != 0) {
    refuse();
  }
  struct stat unlinkedStatus {};
  // A link count of 0 proves that the last name is gone, so the descriptor is now the only way to
  // the bytes.
  if (fileSystem.fstat(fileFd.get(), &unlinkedStatus) != 0 || !isOwnedRegularFile(unlinkedStatus, 0) ||
      !sameFile(unlinkedStatus, openedStatus)) {
    refuse();
  }
  // The file descriptor moves into the result; the parent descriptor closes on return, as both do
  // when a refusal throws.
  return LocalModelOwnedDownloadedFile(LocalModelStorageOwnedDescriptor(fileSystem, fileFd.release()));
}

}  // namespace murmurel
