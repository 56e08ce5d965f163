#pragma once

// SIGTERM, SIGINT and SIGHUP taken as events the application's event loop reads, so that
// the process ends through its ordinary quit path (the same clean-up as "Quit").
//
// The signals are blocked and read from a signalfd rather than caught by a handler: a
// handler runs on whichever thread the kernel picks and interrupts the call that thread
// is in (a bus call's poll, a wait of the paste's checks), which then fails with EINTR
// for no fault of its own. Blocked in the first thread before any other exists, the
// signals are blocked in every thread, and they wait, pending, until the main thread
// reads them. A handler stays installed all the same for a thread that has them
// unblocked (none of ours does): it hands the signal on to the reading thread.
//
// A signal that was ignored when the process started stays ignored, as `nohup` (SIGHUP)
// and a shell's background job without job control (SIGINT) mean it to be: it is
// neither blocked nor read, and a restart's exec keeps it ignored.
//
// A hangup is a request to quit like the others: a terminal that closes sends it, and a
// logout sends it to a session's processes right behind SIGTERM.

#include <signal.h>

#include <optional>
#include <vector>

namespace murmurel {

class TerminationSignals {
 public:
  // Blocks on the calling thread those of SIGTERM, SIGINT and SIGHUP that this process
  // does not ignore, and reads them from a descriptor. Call it in main before any other
  // thread is made: threads inherit the mask. Signals already pending (sent across a
  // restart's exec, which keeps them blocked) are read like the others. One instance
  // per process. Throws std::system_error when the descriptor or a handler cannot be
  // set up; the process is then as it was.
  TerminationSignals();
  // Closes the descriptor and puts the previous handlers and the previous mask back. A
  // signal that came but was never read is dropped first: the run it asked to end is
  // over.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Readable while a signal waits to be read. Non-blocking, closed on exec. Read it on
  // the thread that made this object.
  int readFd() const { return readFd_; }
  // The next signal that arrived; nullopt when none is waiting. On the thread that made
  // this object.
  std::optional<int> takeSignal();
  // Whether a signal has been sent to the process since this object was made: true
  // from the moment it is pending, before the main thread reads it, and from then on.
  // Any thread; never blocks or locks.
  bool signalTaken() const;

  // The signals this process quits on: those of SIGTERM, SIGINT and SIGHUP it did not
  // find ignored.
  const std::vector<int>& watched() const { return watched_; }

 private:
  bool anyPending() const;

  int readFd_ = -1;
  std::vector<int> watched_;
  sigset_t set_{};
  sigset_t previousMask_{};
};

}  // namespace murmurel
