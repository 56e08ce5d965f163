#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murmurel {

class FdReactor;

// Starts programs that run on their own, such as the desktop's URL opener or a settings
// panel. Each runs in a session of its own, so that a browser it starts does not end
// with a terminal we were started from, and is watched on the reactor's thread, which
// reaps it once it ends. None is left a zombie while we run, and no thread of ours
// blocks waiting for one, so a quit never waits for a program that is still running.
// When the reactor goes with a program still running, that program is left to run on
// its own; once we exit, the system adopts and reaps it.
//
// The end of a program shows on its process descriptor (pidfd). Where the kernel gives
// none (before Linux 5.3, or with no descriptors left), the reactor checks for the end
// at growing intervals, at most a second apart.
class ProgramLauncher {
 public:
  // Gets the wait status of a program that has ended and been reaped. Runs on the
  // reactor's thread, so it must be short, and may run after the launcher is gone. It is
  // never called for a program still running when the reactor went.
  using Ended = std::function<void(int waitStatus)>;

  struct Options {
    // The kernel's process descriptor for `pid`, or the negated errno. Empty: pidfd_open.
    // Tests make it fail.
    std::function<int(pid_t pid)> openProcessDescriptor;
  };

  struct Launched {
    pid_t pid = -1;  // -1 when the program could not be started
    int error = 0;   // why it could not be started (an errno)
  };

  // `reactor` must be there for every launch(). Programs started stay watched after the
  // launcher is gone, until they end or the reactor goes.
  explicit ProgramLauncher(FdReactor& reactor);
  ProgramLauncher(FdReactor& reactor, Options options);
  ProgramLauncher(const ProgramLauncher&) = delete;
  ProgramLauncher& operator=(const ProgramLauncher&) = delete;

  // Starts `arguments`. The first argument is the program, looked up on PATH, and no
  // shell reads any of them. `ended` is called once the program has ended.
  Launched launch(const std::vector<std::string>& arguments, Ended ended = {});

  // Blocks until every program started here has been reaped, or left to run on its own
  // because the reactor went (for tests).
  void waitUntilCollected() const;

 private:
  struct Watched;

  FdReactor& reactor_;
  Options options_;
  std::shared_ptr<Watched> watched_;
};

}  // namespace murmurel
