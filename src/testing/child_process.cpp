/*
 * Runs a program with its standard output on a pipe and gathers everything it writes into one
 * buffer, text_, which readUntil and readLine share. The child is reaped with waitpid, and its
 * wait status is kept after that. The destructor kills and reaps a child that was not yet waited
 * for, then closes the read end.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "testing/tied_child.h"

namespace murmurel::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, char** environment,
                           const std::string& standardErrorFile) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess needs a program");
  int fds[2];
  // With O_CLOEXEC, neither end leaks into other programs this process starts. The write end
  // reaches the child only through the descriptor mapping onto its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  TiedChildLaunch launch{argv, {TiedChildDescriptor::from(fds[1], STDOUT_FILENO)}};
  if (!standardErrorFile.empty()) {
    launch.descriptors.push_back(
        TiedChildDescriptor::open(STDERR_FILENO, standardErrorFile, O_WRONLY | O_CREAT | O_APPEND, 0600));
  }
  if (environment != nullptr) {
    launch.environment.emplace();
    for (char** variable = environment; *variable != nullptr; ++variable) launch.environment->push_back(*variable);
  }
  try {
    pid_ = spawnTiedChild(launch);
  } catch (const std::system_error& error) {
    ::close(fds[0]);
    ::close(fds[1]);
    // Only the system_error from spawning is caught here. Both ends are closed before the rethrow,
    // so a failed start leaves no descriptor open.
    throw std::runtime_error("cannot start " + argv[0] + ": " + error.code().message());
  }
  ::close(fds[1]);
  // The parent's write end was closed just above. Without that, read would never return 0 and
  // readMore could not see the end of the output.
  output_ = fds[0];
}

ChildProcess::~ChildProcess() {
  // pid_ is -1 once wait or tryWait has reaped the child, so a reaped child is not signalled
  // again.
  if (pid_ > 0) killAndWait();
  ::close(output_);
}

bool ChildProcess::readMore() {
  char buffer[4096];
  ssize_t count;
  do {
    count = ::read(output_, buffer, sizeof buffer);
  } while (count < 0 && errno == EINTR);
  // End of file and any error other than EINTR both count as the end of the output.
  if (count <= 0) return false;
  text_.append(buffer, static_cast<std::size_t>(count));
  return true;
}

const std::string& ChildProcess::readUntil(std::string_view until) {
  // With an empty `until`, the loop reads to the end. The result is the whole buffer, including
  // lines readLine has already returned.
  while (until.empty() || text_.find(until) == std::string::npos) {
    if (!readMore()) break;
  }
  return text_;
}

std::string ChildProcess::readLine() {
  std::size_t end;
  // The search starts at lineStart_, so lines are taken from the same text_ that readUntil fills.
  // At the end, the unterminated rest comes back once, and every later call returns empty.
  while ((end = text_.find('\n', lineStart_)) == std::string::npos) {
    if (!readMore()) {
      std::string rest = text_.substr(lineStart_);
      lineStart_ = text_.size();
      return rest;
    }
  }
  std::string line = text_.substr(lineStart_, end - lineStart_);
  lineStart_ = end + 1;
  return line;
}

void ChildProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

int ChildProcess::wait() {
  if (pid_ <= 0) return status_;
  // Retries on EINTR. status_ is kept so that later calls return the same status.
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status_;
}

std::optional<int> ChildProcess::tryWait() {
  if (pid_ <= 0) return status_;
  pid_t ended = -1;
  while ((ended = ::waitpid(pid_, &status_, WNOHANG)) < 0 && errno == EINTR) {
  }
  // waitpid returns 0 while the child runs, and -1 on a failure other than EINTR; both give
  // nullopt.
  if (ended != pid_) return std::nullopt;
  pid_ = -1;
  return status_;
}

int ChildProcess::killAndWait() {
  signal(SIGKILL);
  return wait();
}

}  // namespace murmurel::testing
