#include "worker/no_follow_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>

#include "base/file_system.h"

namespace murmurel::no_follow {
namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The file system answers the negated errno; this file's callers expect -1 and errno.
int withErrno(int result) {
  if (result >= 0) return result;
  errno = -result;
  return -1;
}

// A descriptor of the walk, closed through its file system without disturbing errno.
class Descriptor {
 public:
  Descriptor(FileSystem& fileSystem, int fd) : fileSystem_(fileSystem), fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      fileSystem_.close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  FileSystem& fileSystem_;
  int fd_;
};

// Opens every folder on the way from `start` with O_NOFOLLOW and the last component with
// the caller's flags plus O_NOFOLLOW. A link among the folders fails with ENOTDIR
// (O_PATH|O_NOFOLLOW opens the link itself, which O_DIRECTORY then refuses), a final
// link with ELOOP, and a ".." with EXDEV: the walk never climbs out of `start`.
int openWithWalk(FileSystem& fileSystem, int start, std::string_view path, int flags) {
  std::vector<std::string_view> parts = components(path);
  for (std::string_view part : parts) {
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
  }
  Descriptor dir(fileSystem, withErrno(fileSystem.openAt(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  if (dir.get() < 0) return -1;
  if (parts.empty()) return withErrno(fileSystem.openAt(dir.get(), ".", flags | O_CLOEXEC));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    const int next =
        withErrno(fileSystem.openAt(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next < 0) return -1;
    dir.reset(next);
  }
  int lastFlags = flags | O_NOFOLLOW | O_CLOEXEC;
  if (path.back() == '/') lastFlags |= O_DIRECTORY;
  const std::string last(parts.back());
  return withErrno(fileSystem.openAt(dir.get(), last.c_str(), lastFlags));
}

// Opens `path` from `start` (an absolute path from the root, or a relative one beneath
// a folder) by the strategy asked for.
int openFrom(FileSystem& fileSystem, int start, std::string_view path, int flags, std::uint64_t resolve,
             Strategy strategy) {
  if (strategy != Strategy::componentWalk) {
    const std::string text(path);
    const int fd = withErrno(fileSystem.openAt2(start, text.c_str(), flags | O_CLOEXEC, resolve));
    if (fd >= 0 || strategy == Strategy::openat2) return fd;
    // ENOSYS on kernels before 5.6 (and file systems without the call); some sandboxes
    // filter the call with EPERM.
    if (errno != ENOSYS && errno != EPERM) return -1;
  }
  return openWithWalk(fileSystem, start, path, flags);
}

// The status of the last component of `path` from `start`, its folders opened by `open`.
template <typename OpenParent>
std::optional<struct stat> lstatFrom(FileSystem& fileSystem, std::string_view path, std::string_view root,
                                     OpenParent openParent) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view parent =
      slash == std::string_view::npos ? root : (slash == 0 ? std::string_view("/") : trimmed.substr(0, slash));
  // A path with no name of its own ("/", or the folder itself) is examined as "." of itself.
  const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  const std::string name(last.empty() ? std::string_view(".") : last);
  Descriptor dir(fileSystem, openParent(parent));
  if (dir.get() < 0) return std::nullopt;
  struct stat status {};
  if (withErrno(fileSystem.fstatAt(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW)) != 0) return std::nullopt;
  return status;
}

}  // namespace

std::string standardized(std::string_view absolutePath) {
  std::vector<std::string_view> kept;
  for (std::string_view part : components(absolutePath)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  if (kept.empty()) return "/";
  std::string result;
  for (std::string_view part : kept) {
    result += '/';
    result += part;
  }
  return result;
}

int open(FileSystem& fileSystem, std::string_view absolutePath, int flags, Strategy strategy) {
  if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.find('\0') != absolutePath.npos) {
    errno = EINVAL;
    return -1;
  }
  Descriptor root(fileSystem, withErrno(fileSystem.openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  if (root.get() < 0) return -1;
  return openFrom(fileSystem, root.get(), absolutePath, flags, RESOLVE_NO_SYMLINKS, strategy);
}

std::optional<struct stat> lstat(FileSystem& fileSystem, std::string_view absolutePath, Strategy strategy) {
  if (absolutePath.empty() || absolutePath.front() != '/') {
    errno = EINVAL;
    return std::nullopt;
  }
  return lstatFrom(fileSystem, absolutePath, "/", [&](std::string_view parent) {
    return open(fileSystem, parent, O_PATH | O_DIRECTORY, strategy);
  });
}

std::shared_ptr<const Folder> Folder::open(FileSystem& fileSystem, std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.find('\0') != absolutePath.npos) {
    return nullptr;
  }
  const std::string path(absolutePath);
  const int fd = fileSystem.openAt(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The folder's own path with its links resolved, read from the open descriptor so
  // that it names the folder that was opened.
  char resolved[PATH_MAX + 1];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = fileSystem.readLinkAt(AT_FDCWD, self.c_str(), resolved, PATH_MAX);
  std::string resolvedPath;
  if (length > 0 && resolved[0] == '/') {
    resolvedPath.assign(resolved, static_cast<std::size_t>(length));
  } else if (char* real = ::realpath(path.c_str(), nullptr)) {
    // Without /proc: the path resolved again, which names the same folder unless it
    // was moved in between.
    resolvedPath = real;
    std::free(real);
  } else {
    fileSystem.close(fd);
    return nullptr;
  }
  return std::make_shared<const Folder>(fileSystem, fd, std::move(resolvedPath));
}

Folder::Folder(FileSystem& fileSystem, int descriptor, std::string resolvedPath)
    : fileSystem_(fileSystem), descriptor_(descriptor), resolvedPath_(std::move(resolvedPath)) {}

Folder::~Folder() {
  if (descriptor_ >= 0) fileSystem_.close(descriptor_);
}

int openBeneath(const Folder& folder, std::string_view relativePath, int flags, Strategy strategy) {
  if (relativePath.empty() || relativePath.front() == '/' || relativePath.find('\0') != relativePath.npos) {
    errno = EINVAL;
    return -1;
  }
  return openFrom(folder.fileSystem(), folder.descriptor(), relativePath, flags,
                  RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, strategy);
}

std::optional<struct stat> lstatBeneath(const Folder& folder, std::string_view relativePath, Strategy strategy) {
  if (relativePath.empty() || relativePath.front() == '/') {
    errno = EINVAL;
    return std::nullopt;
  }
  FileSystem& fileSystem = folder.fileSystem();
  return lstatFrom(fileSystem, relativePath, ".", [&](std::string_view parent) {
    return parent == "." ? withErrno(fileSystem.openAt(folder.descriptor(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC))
                         : openBeneath(folder, parent, O_PATH | O_DIRECTORY, strategy);
  });
}

bool containsSymbolicLink(FileSystem& fileSystem, std::string_view standardizedPath) {
  std::string prefix;
  for (std::string_view part : components(standardizedPath)) {
    prefix += '/';
    prefix += part;
    struct stat status {};
    if (fileSystem.fstatAt(AT_FDCWD, prefix.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(status.st_mode)) return true;
  }
  return false;
}

}  // namespace murmurel::no_follow
