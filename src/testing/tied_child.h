#pragma once

// Starting another program from a test so that it ends with the test process, however
// that ends: also when the test process is killed or aborts before any destructor runs,
// which would otherwise leave an X server or a test server running for good. The child
// asks the kernel for a signal when its parent goes (PR_SET_PDEATHSIG) before the program
// starts, and gives up at once when the parent has already gone by then.
//
// The kernel sends that signal when the *thread* that started the child ends: start
// children from a thread that lives as long as they may (the test's own thread), never
// from a pool thread that may retire before them.

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace murmurel::testing {

// What the child finds at one of its descriptors.
struct TiedChildDescriptor {
  int target = -1;
  int source = -1;  // a descriptor of this process handed over, or -1: `path` is opened
  std::string path;
  int flags = 0;
  mode_t mode = 0;

  // This process's `source` as the child's `target` (also when they are the same number).
  static TiedChildDescriptor from(int source, int target) { return {target, source, {}, 0, 0}; }
  static TiedChildDescriptor open(int target, std::string path, int flags, mode_t mode = 0600) {
    return {target, -1, std::move(path), flags, mode};
  }
};

struct TiedChildLaunch {
  // The program and its arguments; a program name without a slash is looked up on PATH.
  std::vector<std::string> argv;
  // Set up in this order; every other descriptor stays as it is (those marked
  // close-on-exec close).
  std::vector<TiedChildDescriptor> descriptors = {};
  // "NAME=value" entries; this process's environment when absent.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  // What the child gets when this process ends. SIGTERM for a program that stops
  // children of its own on the way out (SIGKILL would leave them behind), and stops on
  // it.
  int endSignal = SIGKILL;
};

// Starts the child and returns its process id; it is this process's child to reap.
// Throws std::system_error with the reason when it cannot start (no such program, a
// descriptor that cannot be opened, the program refused by exec).
pid_t spawnTiedChild(const TiedChildLaunch& launch);

// Starts the child and waits for it; its raw wait status. Throws as spawnTiedChild.
int runTiedChild(const TiedChildLaunch& launch);

}  // namespace murmurel::testing
