#pragma once

// A program that runs until the test lets it end. It is for tests of code that starts
// programs and must not wait for them, such as the desktop's opener. Each run writes its
// process id into a file beside the program, then waits on a FIFO that only the test
// holds open. A line from the test ends one run, with that line as the exit status. When
// the test process ends, killed or not, the FIFO has no writer left and every run ends.

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace murmurel::testing {

class HeldProgram {
 public:
  // Writes the program as `path`; its folder must exist. Throws when it cannot.
  explicit HeldProgram(std::filesystem::path path);
  // Kills the runs still going (killAll).
  ~HeldProgram();
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The process ids of the runs started so far, in the order they started.
  std::vector<pid_t> started() const;
  // Ends one waiting run with exit status `status`.
  void release(int status);
  // Kills every run still going, each by its process id. A process that now has that id
  // but is not a run of this program is left alone. Reaps the runs that are this
  // process's children.
  void killAll();

 private:
  std::filesystem::path path_;
  std::filesystem::path pids_;
  std::filesystem::path fifo_;
  int writer_ = -1;  // the FIFO's one writer, closed when the test process ends
};

}  // namespace murmurel::testing
