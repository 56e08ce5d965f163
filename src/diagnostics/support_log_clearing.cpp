#include "diagnostics/support_log_clearing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/file_system.h"
#include "diagnostics/support_log_file_writer.h"

namespace murmurel {
namespace {

constexpr int kBackupCount = 2;
constexpr mode_t kClearedLogMode = 0644;
// As the writer opens its files: no link followed, no wait on a FIFO, no terminal taken.
constexpr int kNoFollowFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

bool isOwnRegularFile(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_uid == ::geteuid(); }

// Takes the writers' lock; an invalid descriptor when it cannot. Then no writer can
// append either (they refuse what stands at the lock's name, or fail to make it), so
// the files are cleared without it.
UniqueFd takeWritersLock(FileSystem& fileSystem, int folderFd, const std::string& lockName) {
  const int fd = fileSystem.openAt(folderFd, lockName.c_str(), O_RDWR | O_CREAT | kNoFollowFlags, kClearedLogMode);
  if (fd < 0) return UniqueFd();
  UniqueFd lock(fileSystem, fd);
  struct stat info {};
  if (fileSystem.fstat(lock.get(), &info) != 0 || !isOwnRegularFile(info)) return UniqueFd();
  if (fileSystem.flock(lock.get(), LOCK_EX) != 0) return UniqueFd();
  return lock;
}

bool removeName(FileSystem& fileSystem, int folderFd, const std::string& name) {
  const int result = fileSystem.unlinkAt(folderFd, name.c_str(), 0);
  return result == 0 || result == -ENOENT;
}

// Empties one file in place; false when it could not be cleared.
bool clearOne(FileSystem& fileSystem, int folderFd, const std::string& name) {
  struct stat info {};
  const int statResult = fileSystem.fstatAt(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
  if (statResult == -ENOENT) return true;
  if (statResult != 0) return false;
  if (S_ISDIR(info.st_mode)) return false;
  // A link, FIFO, socket or device: only its name goes.
  if (!S_ISREG(info.st_mode)) return removeName(fileSystem, folderFd, name);

  const int fd = fileSystem.openAt(folderFd, name.c_str(), O_WRONLY | kNoFollowFlags);
  if (fd == -ENOENT) return true;
  // Replaced by a link or something else since the look above.
  if (fd == -ELOOP || fd == -ENXIO || fd == -ENODEV) return removeName(fileSystem, folderFd, name);
  if (fd < 0) return false;
  UniqueFd file(fileSystem, fd);
  if (fileSystem.fstat(file.get(), &info) != 0) return false;
  // Someone else's file, or a FIFO that had a reader: not ours to write into.
  if (!isOwnRegularFile(info)) return removeName(fileSystem, folderFd, name);
  return fileSystem.ftruncate(file.get(), 0) == 0;
}

}  // namespace

std::vector<std::string> clearSupportLogFiles(FileSystem& fileSystem, const std::filesystem::path& folder) {
  const SupportLogFileWriter writer(folder / "app.log", 0, kBackupCount, fileSystem);
  const std::string logName = writer.logPath().filename().string();
  const std::array<std::string, 3> names = {logName, writer.backupPath(1).filename().string(),
                                            writer.backupPath(2).filename().string()};

  std::vector<std::string> failed;
  const int folderFd = fileSystem.open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd == -ENOENT || folderFd == -ENOTDIR) return failed;
  if (folderFd < 0) return {names.begin(), names.end()};
  const UniqueFd folderHandle(fileSystem, folderFd);

  const UniqueFd lock = takeWritersLock(fileSystem, folderFd, writer.lockPath().filename().string());
  for (const std::string& name : names) {
    if (!clearOne(fileSystem, folderFd, name)) failed.push_back(name);
  }
  // The log is there, empty, whatever happened to it above; a failure here shows
  // nowhere, the next line written makes it anyway.
  const int created =
      fileSystem.openAt(folderFd, logName.c_str(), O_WRONLY | O_CREAT | O_EXCL | kNoFollowFlags, kClearedLogMode);
  if (created >= 0) fileSystem.close(created);
  // Closing `lock` on the way out lets the writers go on.
  return failed;
}

}  // namespace murmurel
