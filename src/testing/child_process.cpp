#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace murmurel::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, char** environment,
                           const std::string& standardErrorFile) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess needs a program");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (!standardErrorFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, standardErrorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
  }
  const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(),
                                     environment != nullptr ? environment : environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  output_ = fds[0];
  if (spawned != 0) {
    pid_ = -1;
    ::close(output_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) killAndWait();
  ::close(output_);
}

bool ChildProcess::readMore() {
  char buffer[4096];
  ssize_t count;
  do {
    count = ::read(output_, buffer, sizeof buffer);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) return false;
  text_.append(buffer, static_cast<std::size_t>(count));
  return true;
}

const std::string& ChildProcess::readUntil(std::string_view until) {
  while (until.empty() || text_.find(until) == std::string::npos) {
    if (!readMore()) break;
  }
  return text_;
}

std::string ChildProcess::readLine() {
  std::size_t end;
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
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status_;
}

int ChildProcess::killAndWait() {
  signal(SIGKILL);
  return wait();
}

}  // namespace murmurel::testing
