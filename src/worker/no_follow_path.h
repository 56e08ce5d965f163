#pragma once

// Path operations that never follow a symbolic link in any component. The worker opens
// model files named by another process; a link anywhere on the way, planted before the
// check or swapped in after it, must make the open fail rather than lead elsewhere.
// Every call goes through the file system handed in.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace murmurel {
class FileSystem;
}

namespace murmurel::no_follow {

// How a path is walked. `automatic` uses openat2 with RESOLVE_NO_SYMLINKS and falls back
// to a component-by-component O_NOFOLLOW walk where the kernel lacks it; the other two
// force one way (tests run both).
enum class Strategy { automatic, openat2, componentWalk };

// The absolute path with "." and ".." resolved as text, repeated and trailing separators
// removed ("/" stays "/"). The path must begin with "/".
std::string standardized(std::string_view absolutePath);

// Opens an absolute path with `flags` plus O_CLOEXEC, refusing any symbolic link
// (ELOOP or ENOTDIR). Returns the descriptor, or -1 with errno set.
int open(FileSystem& fileSystem, std::string_view absolutePath, int flags, Strategy strategy = Strategy::automatic);

// The status of the last component itself (not followed), reached through folders
// none of which is a link. Absent, with errno set, when it cannot be examined.
std::optional<struct stat> lstat(FileSystem& fileSystem, std::string_view absolutePath,
                                 Strategy strategy = Strategy::automatic);

// True when an existing component of the standardized path is a symbolic link. Stops at
// the first component that does not exist: whether the file exists is not its question.
bool containsSymbolicLink(FileSystem& fileSystem, std::string_view standardizedPath);

// A folder opened once by its path, following whatever links lead to it: those are the
// user's own arrangement of home and data folders (/home linked to /var/home, a data
// folder on another disk). Paths beneath it are then resolved from the open folder,
// through no link and never above it, however the way to the folder changes later.
class Folder {
 public:
  // Nothing when the path names no folder that can be opened.
  static std::shared_ptr<const Folder> open(FileSystem& fileSystem, std::string_view absolutePath);

  // Takes `descriptor` over; it is closed through `fileSystem`.
  Folder(FileSystem& fileSystem, int descriptor, std::string resolvedPath);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int descriptor() const { return descriptor_; }
  // The file system it was opened through; what lies beneath it is reached through it too.
  FileSystem& fileSystem() const { return fileSystem_; }
  // Its absolute path with every link resolved, as it was when it was opened.
  const std::string& resolvedPath() const { return resolvedPath_; }

 private:
  FileSystem& fileSystem_;
  int descriptor_;
  std::string resolvedPath_;
};

// Opens `relativePath` beneath `folder` with `flags` plus O_CLOEXEC, refusing any
// symbolic link below the folder (ELOOP or ENOTDIR) and any way out of it (EXDEV). The
// path is relative and free of ".." (the caller standardizes it). Returns the
// descriptor, or -1 with errno set.
int openBeneath(const Folder& folder, std::string_view relativePath, int flags,
                Strategy strategy = Strategy::automatic);

// The status of the last component of `relativePath` itself, reached from `folder`
// through folders none of which is a link.
std::optional<struct stat> lstatBeneath(const Folder& folder, std::string_view relativePath,
                                        Strategy strategy = Strategy::automatic);

}  // namespace murmurel::no_follow
