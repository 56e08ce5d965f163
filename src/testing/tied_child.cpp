#include "testing/tied_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace murmurel::testing {
namespace {

// The program's path as posix_spawnp would find it.
std::string resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  throw std::system_error(ENOENT, std::generic_category(), "cannot start " + program);
}

// The child's side, between fork and exec: only async-signal-safe calls, since other
// threads of the test may have held any lock at the fork.
[[noreturn]] void becomeChild(const TiedChildLaunch& launch, const char* program, char* const* argv,
                              char* const* envp, int errorFd, pid_t parent, const sigset_t& mask) {
  const auto fail = [errorFd](int error) {
    [[maybe_unused]] const ssize_t ignored = ::write(errorFd, &error, sizeof error);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, launch.endSignal) != 0) fail(errno);
  // The parent went before the request took hold: the signal will never come, and nobody
  // is left to stop this child.
  if (::getppid() != parent) ::_exit(127);
  for (const TiedChildDescriptor& descriptor : launch.descriptors) {
    if (descriptor.source >= 0 && descriptor.source == descriptor.target) {
      // dup2 onto itself would keep close-on-exec.
      const int flags = ::fcntl(descriptor.target, F_GETFD);
      if (flags < 0 || ::fcntl(descriptor.target, F_SETFD, flags & ~FD_CLOEXEC) != 0) fail(errno);
    } else if (descriptor.source >= 0) {
      if (::dup2(descriptor.source, descriptor.target) < 0) fail(errno);
    } else {
      const int fd = ::open(descriptor.path.c_str(), descriptor.flags, descriptor.mode);
      if (fd < 0) fail(errno);
      if (fd != descriptor.target) {
        if (::dup2(fd, descriptor.target) < 0) fail(errno);
        ::close(fd);
      }
    }
  }
  // The test's signal handlers mean nothing to the program: back to the defaults before
  // signals are let through again (ignored signals stay ignored, as exec keeps them).
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(number, &fallback, nullptr);
  }
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

pid_t spawnTiedChild(const TiedChildLaunch& launch) {
  if (launch.argv.empty()) throw std::invalid_argument("spawnTiedChild needs a program");
  // Everything the child needs is made here, before the fork.
  const std::string program = resolveProgram(launch.argv.front());
  std::vector<char*> argv;
  for (const std::string& argument : launch.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (launch.environment) {
    for (const std::string& variable : *launch.environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
  }

  // The child reports a failure before exec on this pipe; exec closes it.
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  int highestTarget = 2;
  for (const TiedChildDescriptor& descriptor : launch.descriptors) highestTarget = std::max(highestTarget, descriptor.target);
  if (errorPipe[1] <= highestTarget) {
    // Above every descriptor the child sets up, so none of them replaces it.
    const int moved = ::fcntl(errorPipe[1], F_DUPFD_CLOEXEC, highestTarget + 1);
    const int error = errno;
    ::close(errorPipe[1]);
    if (moved < 0) {
      ::close(errorPipe[0]);
      throw std::system_error(error, std::generic_category(), "fcntl");
    }
    errorPipe[1] = moved;
  }

  const pid_t parent = ::getpid();
  // No handler of this process may run in the child before the program starts.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    becomeChild(launch, program.c_str(), argv.data(), launch.environment ? envp.data() : environ, errorPipe[1], parent,
                previous);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(errorPipe[1]);
  if (pid < 0) {
    ::close(errorPipe[0]);
    throw std::system_error(forkError, std::generic_category(), "fork");
  }
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(errorPipe[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (got == static_cast<ssize_t>(sizeof childError)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(childError, std::generic_category(), "cannot start " + launch.argv.front());
  }
  return pid;
}

int runTiedChild(const TiedChildLaunch& launch) {
  const pid_t pid = spawnTiedChild(launch);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace murmurel::testing
