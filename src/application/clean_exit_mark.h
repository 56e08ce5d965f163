#pragma once

// The clean end of a run in the crash heartbeat. The quit tells how the worker's
// shutdown went (`quitFinished`), but the run is marked clean only by `markIfQuit`, which
// the program calls as its very last step, once the shell, every window and the Qt
// application are gone: a crash while they are taken down leaves the run unclean, and
// the next launch reports it as it reports any unclean exit.

#include <mutex>
#include <optional>

namespace murmurel {

class CrashDiagnosticsService;
class Logger;

class CleanExitMark {
 public:
  // Both must outlive the mark.
  CleanExitMark(CrashDiagnosticsService& heartbeat, Logger& logger);
  CleanExitMark(const CleanExitMark&) = delete;
  CleanExitMark& operator=(const CleanExitMark&) = delete;

  // The quit is over: the worker shut down in time, or it did not. The first call
  // counts; from any thread.
  void quitFinished(bool shutdownCompleted);

  // Once a quit has finished: marks the run clean and logs "run_marked_clean_exit" with
  // "shutdown_completed". Once; false, doing nothing, without a finished quit or when
  // the run is marked already.
  bool markIfQuit();

 private:
  CrashDiagnosticsService& heartbeat_;
  Logger& logger_;
  std::mutex mutex_;
  std::optional<bool> shutdownCompleted_;
  bool marked_ = false;
};

}  // namespace murmurel
