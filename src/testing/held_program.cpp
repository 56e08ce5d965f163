#include "testing/held_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "testing/test_files.h"

namespace murmurel::testing {

HeldProgram::HeldProgram(std::filesystem::path path)
    : path_(std::move(path)), pids_(path_.string() + ".pids"), fifo_(path_.string() + ".fifo") {
  // A `read` that meets the end of the FIFO fails: the test is gone, and the run ends.
  writeFile(path_,
            "#!/bin/sh\n"
            "echo $$ >> '" + pids_.string() + "'\n"
            "read status < '" + fifo_.string() + "' || exit 0\n"
            "exit \"$status\"\n",
            0700);
  if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
  // Read and write: opening never waits for a reader, and no child of the test inherits it.
  writer_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
  if (writer_ < 0) throw std::system_error(errno, std::generic_category(), "open " + fifo_.string());
}

HeldProgram::~HeldProgram() {
  killAll();
  ::close(writer_);
}

std::vector<pid_t> HeldProgram::started() const {
  std::vector<pid_t> pids;
  for (const std::string& line : readLines(pids_)) {
    if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return pids;
}

void HeldProgram::release(int status) {
  const std::string line = std::to_string(status) + "\n";
  if (::write(writer_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::system_error(errno, std::generic_category(), "write " + fifo_.string());
  }
}

void HeldProgram::killAll() {
  for (const pid_t pid : started()) {
    // Held by its descriptor from here on, so that the signal and the wait reach this
    // process and no later one that reuses its id.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;  // gone
    const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(path_.string()) != std::string::npos &&
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
      siginfo_t info{};
      // Fails at once (ECHILD) for a run that is some other process's child now.
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
      }
    }
    ::close(pidfd);
  }
}

}  // namespace murmurel::testing
