#pragma once

// Another program run by a test, with its standard output on a pipe the test reads. It
// is stopped by its process id: killed and reaped when the test lets go of it early, so
// a failing assertion leaves no process behind, and it ends with the test process when
// that is killed (spawnTiedChild: start it from the test's own thread).

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmurel::testing {

class ChildProcess {
 public:
  // Starts `argv` (looked up on PATH when it has no slash) with `environment`, or this
  // process's environment when null; its standard error is appended to the file
  // `standardErrorFile` names (made when absent), or is this process's when empty.
  // Throws std::runtime_error when it cannot start.
  explicit ChildProcess(const std::vector<std::string>& argv, char** environment = nullptr,
                        const std::string& standardErrorFile = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads until the output holds `until` (everything, when empty) or the child closes
  // it; all the output read so far.
  const std::string& readUntil(std::string_view until = {});
  // The next line of output without its line feed; what is left (empty) at the end.
  std::string readLine();

  void signal(int number);
  // Waits for the child to end; its raw wait status (again, once it has ended).
  int wait();
  // The raw wait status once the child has ended; none while it runs.
  std::optional<int> tryWait();
  // SIGKILL, then the raw wait status.
  int killAndWait();

 private:
  // Reads what the child has written; false at the end of its output.
  bool readMore();

  pid_t pid_ = -1;
  int status_ = 0;
  int output_ = -1;
  std::string text_;
  std::size_t lineStart_ = 0;  // where readLine goes on
};

}  // namespace murmurel::testing
