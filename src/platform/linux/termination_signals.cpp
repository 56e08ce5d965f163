#include "platform/linux/termination_signals.h"

#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <system_error>

namespace murmurel {
namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Set once a signal has been taken anywhere: read on any thread, and written where only
// lock-free atomics may be.
std::atomic<bool> gSignalTaken{false};
// The thread that reads the descriptor, to which a signal caught elsewhere is handed on.
std::atomic<pid_t> gReaderThread{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);
struct sigaction gPrevious[std::size(kTerminationSignals)] {};

// Only a thread that has the signal unblocked gets here: none of ours. The signal is
// sent on to the reading thread, where it is blocked and waits for the descriptor to be
// read.
void handOn(int number) {
  const int saved = errno;
  gSignalTaken.store(true);
  const pid_t reader = gReaderThread.load();
  if (reader != 0 && reader != static_cast<pid_t>(::syscall(SYS_gettid))) {
    ::syscall(SYS_tgkill, ::getpid(), reader, number);
  }
  errno = saved;
}

bool ignored(int number) {
  struct sigaction current {};
  return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  sigemptyset(&set_);
  for (const int number : kTerminationSignals) {
    if (ignored(number)) continue;
    watched_.push_back(number);
    sigaddset(&set_, number);
  }
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &set_, &previousMask_); error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  }
  readFd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  if (readFd_ < 0) {
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    throw std::system_error(error, std::generic_category(), "signalfd");
  }
  gSignalTaken.store(false);
  gReaderThread.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  struct sigaction action {};
  action.sa_handler = handOn;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
    if (!sigismember(&set_, kTerminationSignals[i])) continue;
    if (::sigaction(kTerminationSignals[i], &action, &gPrevious[i]) == 0) continue;
    const int error = errno;
    while (i-- > 0) {
      if (sigismember(&set_, kTerminationSignals[i])) ::sigaction(kTerminationSignals[i], &gPrevious[i], nullptr);
    }
    gReaderThread.store(0);
    ::close(readFd_);
    ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    throw std::system_error(error, std::generic_category(), "sigaction");
  }
}

TerminationSignals::~TerminationSignals() {
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
    if (sigismember(&set_, kTerminationSignals[i])) ::sigaction(kTerminationSignals[i], &gPrevious[i], nullptr);
  }
  gReaderThread.store(0);
  while (takeSignal()) {
  }
  ::close(readFd_);
  ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

bool TerminationSignals::anyPending() const {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (const int number : watched_) {
    if (sigismember(&pending, number)) return true;
  }
  return false;
}

bool TerminationSignals::signalTaken() const { return gSignalTaken.load() || anyPending(); }

std::optional<int> TerminationSignals::takeSignal() {
  // Known as taken before the read takes it off the pending set, so that no other
  // thread asking meanwhile finds neither.
  if (anyPending()) gSignalTaken.store(true);
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t got = ::read(readFd_, &info, sizeof info);
    if (got == static_cast<ssize_t>(sizeof info)) {
      gSignalTaken.store(true);
      return static_cast<int>(info.ssi_signo);
    }
    if (got < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace murmurel
