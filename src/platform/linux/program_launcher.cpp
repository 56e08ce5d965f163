#include "platform/linux/program_launcher.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "base/file_system.h"
#include "platform/linux/fd_reactor.h"

extern char** environ;

namespace murmurel {

struct ProgramLauncher::Watched {
  std::mutex mutex;
  std::condition_variable none;
  std::size_t count = 0;
};

namespace {

// Without a process descriptor: the first look soon after the start, when an opener
// that fails has usually failed already, then less and less often, for a panel the user
// keeps open for hours.
constexpr std::chrono::milliseconds kFirstLook{10};
constexpr std::chrono::milliseconds kLongestLookInterval{1000};

int openPidfd(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -errno;
}

// One started program, until it is reaped or the reactor drops its watch; `uncount`
// tells the launcher it is over.
class ProgramWatch {
 public:
  ProgramWatch(pid_t pid, UniqueFd pidfd, ProgramLauncher::Ended ended, std::function<void()> uncount)
      : pid_(pid), pidfd_(std::move(pidfd)), ended_(std::move(ended)), uncount_(std::move(uncount)) {}
  ~ProgramWatch() {
    // What the caller handed in, and the descriptor, go before the count says so.
    ended_ = nullptr;
    pidfd_.close();
    uncount_();
  }
  ProgramWatch(const ProgramWatch&) = delete;
  ProgramWatch& operator=(const ProgramWatch&) = delete;

  // Reaps the program when it has ended; otherwise what to wait for next.
  std::optional<FdReactor::Interest> look() {
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (reaped == 0) return nextInterest();
    // Reaped, or no longer ours to reap (SIGCHLD ignored): either way the watch is over.
    if (reaped == pid_ && ended_) ended_(status);
    return std::nullopt;
  }

  // What the reactor waits for until the next look.
  FdReactor::Interest nextInterest() {
    if (pidfd_) return {POLLIN, std::nullopt};
    const auto wait = interval_;
    interval_ = std::min(interval_ * 2, kLongestLookInterval);
    return {0, std::chrono::steady_clock::now() + wait};
  }

 private:
  const pid_t pid_;
  UniqueFd pidfd_;  // the reactor polls it while the watch lives: it closes with the watch
  ProgramLauncher::Ended ended_;
  std::function<void()> uncount_;
  std::chrono::milliseconds interval_ = kFirstLook;
};

}  // namespace

ProgramLauncher::ProgramLauncher(FdReactor& reactor) : ProgramLauncher(reactor, Options{}) {}

ProgramLauncher::ProgramLauncher(FdReactor& reactor, Options options)
    : reactor_(reactor), options_(std::move(options)), watched_(std::make_shared<Watched>()) {
  if (!options_.openProcessDescriptor) options_.openProcessDescriptor = openPidfd;
}

ProgramLauncher::Launched ProgramLauncher::launch(const std::vector<std::string>& arguments, Ended ended) {
  if (arguments.empty()) return {-1, EINVAL};
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (std::string& argument : copy) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The termination signals are blocked in every thread here, and a program started
  // keeps the mask it is given: it starts with none blocked, as from a desktop's menu.
  sigset_t noSignals;
  sigemptyset(&noSignals);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return {-1, spawned};

  // The program is ours until it is reaped, so its id names no other process meanwhile,
  // even when it has ended already.
  const int pidfd = options_.openProcessDescriptor(pid);
  {
    std::lock_guard lock(watched_->mutex);
    ++watched_->count;
  }
  auto uncount = [watched = watched_] {
    std::lock_guard lock(watched->mutex);
    if (--watched->count == 0) watched->none.notify_all();
  };
  const int fd = pidfd >= 0 ? pidfd : -1;
  auto watch = std::make_shared<ProgramWatch>(pid, UniqueFd(fd), std::move(ended), std::move(uncount));
  const FdReactor::Interest first = watch->nextInterest();
  // A reactor that has stopped drops the watch at once: the program runs on its own.
  reactor_.watch(fd, first, [watch = std::move(watch)](short) { return watch->look(); });
  return {pid, 0};
}

void ProgramLauncher::waitUntilCollected() const {
  std::unique_lock lock(watched_->mutex);
  watched_->none.wait(lock, [&] { return watched_->count == 0; });
}

}  // namespace murmurel
