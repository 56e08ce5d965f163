#include "platform/linux/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <system_error>

namespace murmurel {
namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> gWriteFd{-1};
// Set by the handler: read on any thread, and written where only lock-free atomics may be.
std::atomic<bool> gSignalTaken{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
struct sigaction gPrevious[std::size(kTerminationSignals)] {};

sigset_t terminationSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : kTerminationSignals) sigaddset(&set, number);
  return set;
}

void onSignal(int number) {
  const int saved = errno;
  gSignalTaken.store(true);
  const int fd = gWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a signal waiting to be read: nothing is lost.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

TerminationSignalPipe::TerminationSignalPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  readFd_ = fds[0];
  writeFd_ = fds[1];
  gSignalTaken.store(false);
  gWriteFd.store(writeFd_);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
    if (::sigaction(kTerminationSignals[i], &action, &gPrevious[i]) == 0) continue;
    const int error = errno;
    while (i-- > 0) ::sigaction(kTerminationSignals[i], &gPrevious[i], nullptr);
    gWriteFd.store(-1);
    ::close(readFd_);
    ::close(writeFd_);
    throw std::system_error(error, std::generic_category(), "sigaction");
  }
  const sigset_t signals = terminationSignalSet();
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

TerminationSignalPipe::~TerminationSignalPipe() {
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
    ::sigaction(kTerminationSignals[i], &gPrevious[i], nullptr);
  }
  gWriteFd.store(-1);
  ::close(readFd_);
  ::close(writeFd_);
}

void TerminationSignalPipe::blockForExec() {
  const sigset_t signals = terminationSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool TerminationSignalPipe::signalTaken() const { return gSignalTaken.load(); }

std::optional<int> TerminationSignalPipe::takeSignal() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t got = ::read(readFd_, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace murmurel
