#include "worker/no_follow_path.h"

#include <cerrno>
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

int openWithOpenat2(const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// Opens every folder on the way with O_NOFOLLOW and the last component with the caller's
// flags plus O_NOFOLLOW. A link among the folders fails with ENOTDIR (O_PATH|O_NOFOLLOW
// opens the link itself, which O_DIRECTORY then refuses), a final link with ELOOP.
int openWithWalk(std::string_view path, int flags) {
  std::vector<std::string_view> parts = components(path);
  Descriptor dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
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
  if (strategy != Strategy::componentWalk) {
    const int fd = openWithOpenat2(std::string(absolutePath), flags);
    if (fd >= 0 || strategy == Strategy::openat2) return fd;
    // ENOSYS on kernels before 5.6; some sandboxes filter the call with EPERM.
    if (errno != ENOSYS && errno != EPERM) return -1;
  }
  return openWithWalk(absolutePath, flags);
}

std::optional<struct stat> lstat(std::string_view absolutePath, Strategy strategy) {
  if (absolutePath.empty() || absolutePath.front() != '/') {
    errno = EINVAL;
    return std::nullopt;
  }
  std::string_view trimmed = absolutePath;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view parent = slash == 0 ? std::string_view("/") : trimmed.substr(0, slash);
  // "/" itself has no name of its own; examine it as "." of itself.
  const std::string_view last = trimmed.substr(slash + 1);
  const std::string name(last.empty() ? std::string_view(".") : last);
  Descriptor dir(open(parent, O_PATH | O_DIRECTORY, strategy));
  if (dir.get() < 0) return std::nullopt;
  struct stat status {};
  if (::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status;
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
