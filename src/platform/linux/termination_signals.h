#pragma once

// SIGTERM, SIGINT and SIGHUP turned into a readable descriptor, so that the application's
// event loop ends through its ordinary quit path (the same clean-up as "Quit") rather
// than in a signal handler: the handler only writes the signal's number into a pipe. A
// hangup is a request to quit like the others: a terminal that closes sends it, and a
// logout sends it to a session's processes right behind SIGTERM.

#include <optional>

namespace murmurel {

class TerminationSignalPipe {
 public:
  // Installs the handlers for SIGTERM, SIGINT and SIGHUP, then unblocks the three on the
  // calling thread, so that one that waited blocked (across a restart's exec) arrives
  // now, in the pipe. One instance per process. Throws std::system_error when the pipe
  // or a handler cannot be set up.
  TerminationSignalPipe();
  // Puts the previous handlers back.
  ~TerminationSignalPipe();
  TerminationSignalPipe(const TerminationSignalPipe&) = delete;
  TerminationSignalPipe& operator=(const TerminationSignalPipe&) = delete;

  // Readable once a signal arrived. Non-blocking, closed on exec.
  int readFd() const { return readFd_; }
  // The next signal that arrived; nullopt when none is waiting.
  std::optional<int> takeSignal();
  // Whether a signal has arrived since the handlers were installed: true from the
  // moment its handler ran, before the main thread reads the pipe. Any thread; never
  // blocks (the handler sets a lock-free flag).
  bool signalTaken() const;

  // Blocks SIGTERM, SIGINT and SIGHUP on the calling thread, the one about to exec: the
  // mask and a signal pending against it survive the exec, until the new image's pipe
  // unblocks them. Until the exec, the other threads still take them into this pipe.
  void blockForExec();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

}  // namespace murmurel
