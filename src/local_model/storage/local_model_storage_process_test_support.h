#pragma once

// Helpers of the model store's system tests, which run the store in a process of its
// own: a probe process on a pipe, a shell command's output, the probe's location, and
// the calls of an strace log made between the probe's markers.

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace murmurel::testing {

inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Runs a shell command and answers its standard output without the final line feeds, or
// nothing when it failed.
inline std::optional<std::string> run(const std::string& command) {
  ChildProcess shell({"/bin/sh", "-c", command + " 2>/dev/null"});
  std::string output = shell.readUntil();
  const int status = shell.wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// The probe, started with its standard output on a pipe. Killed and reaped when the
// test lets go of it early.
class ProbeProcess final : public ChildProcess {
 public:
  using ChildProcess::ChildProcess;

  // SIGKILL, then whether the signal ended it.
  bool killAndReap() {
    const int status = killAndWait();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

// Only the storage's own system tests are told where its probe is.
#ifdef MURMUREL_LOCAL_MODEL_STORAGE_PROBE
inline const std::string& storageProbe() {
  static const std::string probe = MURMUREL_LOCAL_MODEL_STORAGE_PROBE;
  return probe;
}

// Runs the probe under strace, tracing `calls`, and answers the probe's output.
inline std::optional<std::string> traceProbe(const std::string& traceFile, const std::string& calls,
                                             const std::string& arguments) {
  // The leak checker of a sanitizer build cannot run under ptrace; the probe's leaks are
  // the other tests' business.
  return run("ASAN_OPTIONS=detect_leaks=0 strace -f -o " + quoted(traceFile) + " -e trace=" + calls + " " +
             quoted(storageProbe()) + " " + arguments);
}
#endif

// Why strace cannot serve here, or nothing when it can.
inline std::optional<std::string> straceUnavailable() {
  if (!run("command -v strace")) return "strace is not installed";
  if (!run("strace -o /dev/null true")) return "tracing another process is not permitted here";
  return std::nullopt;
}

// The system call of one strace line ("1234  openat(3, ...) = 4" gives "openat").
inline std::string callOf(const std::string& line) {
  std::size_t start = line.find_first_not_of("0123456789");
  if (start == std::string::npos) return {};
  start = line.find_first_not_of(' ', start);
  const std::size_t open = line.find('(', start);
  return open == std::string::npos ? std::string() : line.substr(start, open - start);
}

// The lines of an strace log between the probe's begin and end markers, the markers'
// own writes left out.
inline std::vector<std::string> probeCalls(const std::string& traceFile) {
  std::ifstream in(traceFile);
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("murmurel-probe-begin") != std::string::npos) {
      inside = true;
      continue;
    }
    if (line.find("murmurel-probe-end") != std::string::npos) inside = false;
    if (inside) lines.push_back(line);
  }
  return lines;
}

}  // namespace murmurel::testing
