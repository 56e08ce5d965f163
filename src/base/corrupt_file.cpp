#include "base/corrupt_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/file_system.h"

namespace murmurel {
namespace {

// Up to "-100": only a folder full of our own kept files could use them all up.
constexpr int kNameAttempts = 100;

std::string compactUtc(SystemTime time) {
  // "2026-12-14T05:49:01Z" -> "20261214T054901Z": no colons in a file name.
  std::string text;
  for (char c : formatIso8601Seconds(time)) {
    if (c != '-' && c != ':') text.push_back(c);
  }
  return text;
}

enum class MoveOutcome { moved, targetTaken, sourceGone };

// Moves `from` to `to` unless `to` exists.
MoveOutcome renameNoReplace(FileSystem& fileSystem, const std::filesystem::path& from,
                            const std::filesystem::path& to) {
  int moved = fileSystem.renameAt2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (moved == 0) return MoveOutcome::moved;
  if (moved == -EINVAL || moved == -ENOSYS) {
    // A file system without the flag; only this process writes the folder, so a
    // check before the plain rename is enough.
    struct stat info {};
    if (fileSystem.lstat(to, &info) == 0) return MoveOutcome::targetTaken;
    moved = fileSystem.rename(from, to);
    if (moved == 0) return MoveOutcome::moved;
  }
  const int error = -moved;
  if (error == EEXIST) return MoveOutcome::targetTaken;
  if (error == ENOENT) return MoveOutcome::sourceGone;
  throw std::system_error(error, std::generic_category(), "cannot move the file aside");
}

}  // namespace

std::optional<std::string> moveAsideAsCorrupt(FileSystem& fileSystem, const std::filesystem::path& path,
                                              SystemTime foundAt) {
  const std::string base = path.filename().string() + ".corrupt-" + compactUtc(foundAt);
  for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
    const std::string name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    switch (renameNoReplace(fileSystem, path, path.parent_path() / name)) {
      case MoveOutcome::moved:
        return name;
      case MoveOutcome::sourceGone:
        return std::nullopt;
      case MoveOutcome::targetTaken:
        break;
    }
  }
  throw std::system_error(EEXIST, std::generic_category(), "cannot move the file aside: every name is taken");
}

std::optional<std::string> moveAsideUnlessAFile(FileSystem& fileSystem, const std::filesystem::path& path,
                                                SystemTime foundAt) {
  struct stat info {};
  if (fileSystem.lstat(path, &info) != 0 || S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) return std::nullopt;
  return moveAsideAsCorrupt(fileSystem, path, foundAt);
}

}  // namespace murmurel
