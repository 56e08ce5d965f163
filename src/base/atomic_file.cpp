#include "base/atomic_file.h"

#include <cerrno>
#include <string>

#include "base/file_system.h"
#include "base/paths.h"
#include "base/uuid.h"

namespace murmurel {
namespace {

// Enough tries that only a folder full of our own leftovers could use them all up.
constexpr int kTemporaryNameAttempts = 32;

void writeAll(FileSystem& fileSystem, int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t written = fileSystem.write(fd, bytes.data(), bytes.size());
    if (written < 0) throwFileSystemError(static_cast<int>(written), "write " + name);
    // A write that takes nothing without an error would loop for ever.
    if (written == 0) throwFileSystemError(-EIO, "write " + name);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void writeFileAtomically(FileSystem& fileSystem, const std::filesystem::path& path, std::string_view bytes,
                         const AtomicWriteOptions& options) {
  const std::filesystem::path folderPath = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().string();
  if (options.createFolders) createPrivateFolders(fileSystem, folderPath);

  // Everything below is relative to this one descriptor, so the temporary file and
  // the rename stay in the same folder even if a path component is swapped meanwhile;
  // rename is atomic only within one file system anyway.
  const int folderFd = fileSystem.open(folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) throwFileSystemError(folderFd, "open folder " + folderPath.string());
  UniqueFd folder(fileSystem, folderFd);

  std::string temp;
  int fd = -EEXIST;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd == -EEXIST; ++attempt) {
    temp = "." + name + ".tmp-" + makeShortId();
    fd = fileSystem.openAt(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) throwFileSystemError(fd, "create temporary file for " + path.string());
  UniqueFd file(fileSystem, fd);

  try {
    // An explicit mode, not the umask's choice, so private files stay private.
    if (const int result = fileSystem.fchmod(file.get(), options.mode); result != 0) {
      throwFileSystemError(result, "fchmod " + temp);
    }
    writeAll(fileSystem, file.get(), bytes, temp);
    if (const int result = fileSystem.fsync(file.get()); result != 0) throwFileSystemError(result, "fsync " + temp);
    if (const int result = file.close(); result != 0) throwFileSystemError(result, "close " + temp);
    if (const int result = fileSystem.renameAt2(folder.get(), temp.c_str(), folder.get(), name.c_str(), 0);
        result != 0) {
      throwFileSystemError(result, "rename over " + path.string());
    }
  } catch (...) {
    file.close();
    fileSystem.unlinkAt(folder.get(), temp.c_str(), 0);
    throw;
  }
  // The new content is in place; until the folder is synced a power loss could still
  // bring back the old entry, so a failure here is reported too.
  if (const int result = fileSystem.fsync(folder.get()); result != 0) {
    throwFileSystemError(result, "fsync folder " + folderPath.string());
  }
}

}  // namespace murmurel
