#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace murmurel {
namespace {

[[noreturn]] void fail(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

// A private folder of ours: made 0700, or an existing folder (not a link) that this user
// owns and nobody else may write.
void ensurePrivateFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir " + folder.string());
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) fail("lstat " + folder.string());
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 0022) != 0) {
    fail(folder.string() + " is not a private folder of this user", EPERM);
  }
}

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

std::filesystem::path SingleInstance::defaultFolder(const EnvironmentVariables& variables) {
  if (const std::optional<std::string> runtime = absolutePathVariable(variables, "XDG_RUNTIME_DIR")) {
    return std::filesystem::path(*runtime) / "murmurel";
  }
  return std::filesystem::path("/tmp") / ("murmurel-" + std::to_string(::geteuid()));
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& folder) {
  ensurePrivateFolder(folder);
  const std::filesystem::path lockPath = folder / kLockFileName;
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) fail("open " + lockPath.string());
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lockFd);
    if (error == EWOULDBLOCK) return nullptr;
    fail("flock " + lockPath.string(), error);
  }
  // The lock is ours: a socket file left by an instance that died is stale.
  const std::filesystem::path socketPath = folder / kSocketFileName;
  sockaddr_un address{};
  if (!fillAddress(socketPath, address)) {
    ::close(lockFd);
    fail("socket path too long: " + socketPath.string(), ENAMETOOLONG);
  }
  ::unlink(socketPath.c_str());
  const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0) {
    const int error = errno;
    ::close(lockFd);
    fail("socket", error);
  }
  if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd, 8) != 0) {
    const int error = errno;
    ::close(listenFd);
    ::close(lockFd);
    fail("listen on " + socketPath.string(), error);
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(lockFd, listenFd, socketPath));
}

bool SingleInstance::notifyRunningInstance(const std::filesystem::path& folder) {
  sockaddr_un address{};
  if (!fillAddress(folder / kSocketFileName, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  bool delivered = false;
  if (connected) {
    const char request[] = "raise\n";
    delivered = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1);
  }
  ::close(fd);
  return delivered;
}

SingleInstance::~SingleInstance() {
  ::close(listenFd_);
  ::unlink(socketPath_.c_str());
  ::close(lockFd_);
}

int SingleInstance::takeRequests() {
  int count = 0;
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return count;
    }
    // Any connection is a knock; what it says is not read.
    ::close(fd);
    ++count;
  }
}

}  // namespace murmurel
