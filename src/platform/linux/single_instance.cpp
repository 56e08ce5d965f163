#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stop_token>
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

// The socket file in a folder, to tell whether the one knocked at is still there.
struct SocketFile {
  dev_t device;
  ino_t inode;
  bool operator==(const SocketFile&) const = default;
};

std::optional<SocketFile> socketFile(const std::filesystem::path& folder) {
  struct stat status {};
  if (::lstat((folder / SingleInstance::kSocketFileName).c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
    return std::nullopt;
  }
  return SocketFile{status.st_dev, status.st_ino};
}

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

// Knocks taken at once and held until they are answered; more wait in the backlog.
constexpr std::size_t kMaxWaitingKnocks = 16;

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

SingleInstance::Answer SingleInstance::knock(const std::filesystem::path& folder,
                                             std::chrono::milliseconds answerWait) {
  sockaddr_un address{};
  if (!fillAddress(folder / kSocketFileName, address)) return Answer::nobody;
  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return Answer::nobody;
  const int fd = socket.get();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A full backlog: an instance listens but has not taken the knocks before this one.
    return errno == EAGAIN ? Answer::unanswered : Answer::nobody;
  }
  // The instance may answer and close before the request is even there (any connection
  // is a knock to it): a request that cannot be sent any more still leaves the answer
  // to read.
  ::send(fd, kRaiseRequest.data(), kRaiseRequest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  const auto deadline = std::chrono::steady_clock::now() + answerWait;
  std::string answer;
  char buffer[kMaxAnswerBytes];
  while (answer.size() < kMaxAnswerBytes) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Answer::unanswered;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return Answer::unanswered;
    if (ready <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, kMaxAnswerBytes - answer.size(), MSG_DONTWAIT);
    if (got == 0) return Answer::closed;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Answer::closed;
    }
    answer.append(buffer, static_cast<std::size_t>(got));
    if (const auto end = answer.find('\n'); end != std::string::npos) {
      return std::string_view(answer).substr(0, end + 1) == kRaisedAnswer ? Answer::raised : Answer::unanswered;
    }
  }
  // A line longer than any answer: something answered, but not what a knock knows.
  return Answer::unanswered;
}

SingleInstance::Start SingleInstance::acquireOrKnock(const std::filesystem::path& folder, const Waits& waits) {
  const Clock& clock = *waits.clock;
  const Clock::Instant deadline = clock.now() + waits.quit;
  bool toldWaiting = false;
  for (;;) {
    if (std::unique_ptr<SingleInstance> instance = acquire(folder)) return {Outcome::acquired, std::move(instance)};
    const std::optional<SocketFile> knocked = socketFile(folder);
    switch (knock(folder, waits.answer)) {
      case Answer::raised: return {Outcome::raised, nullptr};
      case Answer::unanswered: return {Outcome::running, nullptr};
      case Answer::closed:
        // A quitting instance unlinks its socket before it closes the knocks it has not
        // answered; one that still listens at the same socket answers no knock at all.
        if (knocked && socketFile(folder) == knocked) {
          // Unless it has just ended: the lock goes with its process.
          if (std::unique_ptr<SingleInstance> instance = acquire(folder)) {
            return {Outcome::acquired, std::move(instance)};
          }
          return {Outcome::running, nullptr};
        }
        break;
      case Answer::nobody: break;
    }
    // The lock is held and nobody answers: that instance is starting or quitting.
    if (!toldWaiting) {
      toldWaiting = true;
      if (waits.waiting) waits.waiting();
    }
    if (readable(waits.stopFd)) return {Outcome::stopped, nullptr};
    const Clock::Instant now = clock.now();
    if (now >= deadline) return {Outcome::stillStartingOrQuitting, nullptr};
    clock.sleepUntil(std::stop_token(), std::min(deadline, now + waits.poll));
    if (readable(waits.stopFd)) return {Outcome::stopped, nullptr};
  }
}

SingleInstance::~SingleInstance() {
  stopListening();
  ::close(lockFd_);
}

int SingleInstance::takeRequests() {
  int count = 0;
  while (listenFd_ >= 0 && knocks_.size() < kMaxWaitingKnocks) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any connection is a knock.
    knocks_.emplace_back(fd);
    ++count;
  }
  return count;
}

void SingleInstance::answerRaised() {
  for (const UniqueFd& knock : knocks_) {
    ::send(knock.get(), kRaisedAnswer.data(), kRaisedAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The request is read only so that the close does not reset the connection.
    char request[kRaiseRequest.size()];
    ::recv(knock.get(), request, sizeof request, MSG_DONTWAIT);
  }
  knocks_.clear();
}

bool SingleInstance::answerKnocks(const std::function<bool()>& quitAskedFor, const std::function<void()>& raise) {
  if (quitAskedFor()) {
    stopListening();
    return false;
  }
  if (takeRequests() == 0) return false;
  raise();
  if (quitAskedFor()) {
    stopListening();
    return true;
  }
  answerRaised();
  return true;
}

void SingleInstance::stopListening() {
  if (listenFd_ < 0) return;
  // The name first: a knocker that finds its connection closed then finds no socket
  // either, and knows that the quit began.
  ::unlink(socketPath_.c_str());
  ::close(listenFd_);
  listenFd_ = -1;
  knocks_.clear();
}

}  // namespace murmurel
