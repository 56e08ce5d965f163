#include "worker/no_follow_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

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

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

int openWithOpenat2(int start, const std::string& path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, start, path.c_str(), &how, sizeof how));
}

// Opens every folder on the way from `start` with O_NOFOLLOW and the last component with
// the caller's flags plus O_NOFOLLOW. A link among the folders fails with ENOTDIR
// (O_PATH|O_NOFOLLOW opens the link itself, which O_DIRECTORY then refuses), a final
// link with ELOOP, and a ".." with EXDEV: the walk never climbs out of `start`.
int openWithWalk(int start, std::string_view path, int flags) {
  std::vector<std::string_view> parts = components(path);
  for (std::string_view part : parts) {
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
  }
  Descriptor dir(::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  if (parts.empty()) return ::openat(dir.get(), ".", flags | O_CLOEXEC);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    const int next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    dir.reset(next);
  }
  int lastFlags = flags | O_NOFOLLOW | O_CLOEXEC;
  if (path.back() == '/') lastFlags |= O_DIRECTORY;
  const std::string last(parts.back());
  return ::openat(dir.get(), last.c_str(), lastFlags);
}

// Opens `path` from `start` (an absolute path from the root, or a relative one beneath
// a folder) by the strategy asked for.
int openFrom(int start, std::string_view path, int flags, std::uint64_t resolve, Strategy strategy) {
  if (strategy != Strategy::componentWalk) {
    const int fd = openWithOpenat2(start, std::string(path), flags, resolve);
    if (fd >= 0 || strategy == Strategy::openat2) return fd;
    // ENOSYS on kernels before 5.6; some sandboxes filter the call with EPERM.
    if (errno != ENOSYS && errno != EPERM) return -1;
  }
  return openWithWalk(start, path, flags);
}

// The status of the last component of `path` from `start`, its folders opened by `open`.
template <typename OpenParent>
std::optional<struct stat> lstatFrom(std::string_view path, std::string_view root, OpenParent openParent) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view parent =
      slash == std::string_view::npos ? root : (slash == 0 ? std::string_view("/") : trimmed.substr(0, slash));
  // A path with no name of its own ("/", or the folder itself) is examined as "." of itself.
  const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  const std::string name(last.empty() ? std::string_view(".") : last);
  Descriptor dir(openParent(parent));
  if (dir.get() < 0) return std::nullopt;
  struct stat status {};
  if (::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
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

int open(std::string_view absolutePath, int flags, Strategy strategy) {
  if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.find('\0') != absolutePath.npos) {
    errno = EINVAL;
    return -1;
  }
  Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return -1;
  return openFrom(root.get(), absolutePath, flags, RESOLVE_NO_SYMLINKS, strategy);
}

std::optional<struct stat> lstat(std::string_view absolutePath, Strategy strategy) {
  if (absolutePath.empty() || absolutePath.front() != '/') {
    errno = EINVAL;
    return std::nullopt;
  }
  return lstatFrom(absolutePath, "/",
                   [&](std::string_view parent) { return open(parent, O_PATH | O_DIRECTORY, strategy); });
}

std::shared_ptr<const Folder> Folder::open(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.find('\0') != absolutePath.npos) {
    return nullptr;
  }
  const std::string path(absolutePath);
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The folder's own path with its links resolved, read from the open descriptor so
  // that it names the folder that was opened.
  char resolved[PATH_MAX + 1];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(self.c_str(), resolved, PATH_MAX);
  std::string resolvedPath;
  if (length > 0 && resolved[0] == '/') {
    resolvedPath.assign(resolved, static_cast<std::size_t>(length));
  } else if (char* real = ::realpath(path.c_str(), nullptr)) {
    resolvedPath = real;
    std::free(real);
  } else {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<const Folder>(fd, std::move(resolvedPath));
}

Folder::Folder(int descriptor, std::string resolvedPath)
    : descriptor_(descriptor), resolvedPath_(std::move(resolvedPath)) {}

Folder::~Folder() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

int openBeneath(const Folder& folder, std::string_view relativePath, int flags, Strategy strategy) {
  if (relativePath.empty() || relativePath.front() == '/' || relativePath.find('\0') != relativePath.npos) {
    errno = EINVAL;
    return -1;
  }
  return openFrom(folder.descriptor(), relativePath, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, strategy);
}

std::optional<struct stat> lstatBeneath(const Folder& folder, std::string_view relativePath, Strategy strategy) {
  if (relativePath.empty() || relativePath.front() == '/') {
    errno = EINVAL;
    return std::nullopt;
  }
  return lstatFrom(relativePath, ".", [&](std::string_view parent) {
    return parent == "." ? ::openat(folder.descriptor(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                         : openBeneath(folder, parent, O_PATH | O_DIRECTORY, strategy);
  });
}

bool containsSymbolicLink(std::string_view standardizedPath) {
  std::string prefix;
  for (std::string_view part : components(standardizedPath)) {
    prefix += '/';
    prefix += part;
    struct stat status {};
    if (::lstat(prefix.c_str(), &status) != 0) return false;
    if (S_ISLNK(status.st_mode)) return true;
  }
  return false;
}

}  // namespace murmurel::no_follow
