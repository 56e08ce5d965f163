#include "base/atomic_file.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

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

constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 8;

// When this process started, by the clock the kernel stamps file times with (the coarse
// wall clock: a file changed after this moment never carries an earlier time). Taken
// while the program's static data is set up, before main.
const timespec kProcessStart = [] {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}();

bool changedBeforeProcessStart(const struct stat& info) {
  const timespec& changed = info.st_mtim;
  return changed.tv_sec < kProcessStart.tv_sec ||
         (changed.tv_sec == kProcessStart.tv_sec && changed.tv_nsec < kProcessStart.tv_nsec);
}

// The name removeStaleTemporaryFiles looks for.
std::string temporaryName(const std::string& name) { return "." + name + std::string(kTemporaryInfix) + makeShortId(); }

// The whole content, with an explicit mode (not the umask's choice, so private files
// stay private), synced to the disk when the write is to be durable.
void writeContent(FileSystem& fileSystem, int fd, std::string_view bytes, const AtomicWriteOptions& options,
                  const std::string& label) {
  if (const int result = fileSystem.fchmod(fd, options.mode); result != 0) {
    throwFileSystemError(result, "fchmod " + label);
  }
  writeAll(fileSystem, fd, bytes, label);
  if (!options.durable) return;
  if (const int result = fileSystem.fsync(fd); result != 0) throwFileSystemError(result, "fsync " + label);
}

}  // namespace

bool isTemporaryNameOf(std::string_view entryName, std::string_view fileName) {
  if (fileName.empty()) return false;
  const std::size_t prefixLength = 1 + fileName.size() + kTemporaryInfix.size();
  if (entryName.size() != prefixLength + kTemporarySuffixLength) return false;
  if (entryName[0] != '.' || entryName.substr(1, fileName.size()) != fileName ||
      entryName.substr(1 + fileName.size(), kTemporaryInfix.size()) != kTemporaryInfix) {
    return false;
  }
  for (const char c : entryName.substr(prefixLength)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::size_t removeStaleTemporaryFiles(FileSystem& fileSystem, const std::filesystem::path& path) {
  const std::filesystem::path folderPath = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().string();
  const int folderFd = fileSystem.open(folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return 0;
  UniqueFd folder(fileSystem, folderFd);
  // The stream takes a descriptor of its own; the checks and removals go through `folder`.
  const int streamFd = fileSystem.duplicateCloseOnExec(folder.get());
  if (streamFd < 0) return 0;
  DIR* stream = nullptr;
  if (fileSystem.fdopendir(streamFd, &stream) < 0) {
    fileSystem.close(streamFd);
    return 0;
  }
  std::vector<std::string> stale;
  for (;;) {
    struct dirent* entry = nullptr;
    if (fileSystem.readdir(stream, &entry) < 0 || entry == nullptr) break;
    if (isTemporaryNameOf(entry->d_name, name)) stale.emplace_back(entry->d_name);
  }
  fileSystem.closedir(stream);

  std::size_t removed = 0;
  for (const std::string& candidate : stale) {
    struct stat info {};
    if (fileSystem.fstatAt(folder.get(), candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || !changedBeforeProcessStart(info)) continue;
    if (fileSystem.unlinkAt(folder.get(), candidate.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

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

  // First an unnamed file (O_TMPFILE), which is given its temporary name only once its
  // content is written, right before the rename: a process killed before that leaves
  // nothing behind. Where the volume cannot make one (EOPNOTSUPP, or EISDIR and EINVAL
  // from kernels without the flag) or it cannot be linked, a file named from the start.
  std::string temp;
  UniqueFd file;
  if (const int fd = fileSystem.openAt(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) {
    file = UniqueFd(fileSystem, fd);
    // A failure here leaves nothing to clean up: the unnamed file goes with its descriptor.
    writeContent(fileSystem, file.get(), bytes, options, "temporary file for " + path.string());
    // Linking by the descriptor alone (AT_EMPTY_PATH) needs a privilege; its link in
    // /proc does not.
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(file.get());
    int linked = -EEXIST;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && linked == -EEXIST; ++attempt) {
      temp = temporaryName(name);
      linked = fileSystem.linkAt(AT_FDCWD, byDescriptor.c_str(), folder.get(), temp.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (linked != 0) file.close();
  } else if (fd != -EOPNOTSUPP && fd != -EISDIR && fd != -EINVAL) {
    throwFileSystemError(fd, "create temporary file for " + path.string());
  }

  if (!file) {
    int fd = -EEXIST;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && fd == -EEXIST; ++attempt) {
      temp = temporaryName(name);
      fd = fileSystem.openAt(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) throwFileSystemError(fd, "create temporary file for " + path.string());
    file = UniqueFd(fileSystem, fd);
    try {
      writeContent(fileSystem, file.get(), bytes, options, temp);
    } catch (...) {
      file.close();
      fileSystem.unlinkAt(folder.get(), temp.c_str(), 0);
      throw;
    }
  }

  try {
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
  if (!options.durable) return;
  if (const int result = fileSystem.fsync(folder.get()); result != 0) {
    throwFileSystemError(result, "fsync folder " + folderPath.string());
  }
}

}  // namespace murmurel
