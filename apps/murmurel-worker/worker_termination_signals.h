#pragma once

// The worker's termination signals. The worker is in the application's process group and
// session, so whatever ends the session signals both: a logout sends SIGTERM and then
// SIGHUP to every process of the session, a terminal that closes sends SIGHUP to its
// process group, Ctrl+C there sends SIGINT. The application quits on each of them and
// shuts the worker down as its quit's own step; a worker that ended at the same signal
// would hand that quit a lost worker, and a transcription under way a failure. So the
// worker ends at once only on a signal of the application itself (its connection sends
// SIGTERM once it has closed the channel), and leaves every other one to the
// application's quit. A grace bounds that: a worker whose application does not end it
// still goes, by the signal it was sent.
//
// The signals are taken by one thread with sigwaitinfo, never by a handler, so that no
// other thread's call is interrupted.

#include <sys/types.h>

#include <chrono>
#include <memory>

#include "base/environment_variables.h"

namespace murmurel {

class NativeWorkerSupportLogger;

// From the signal to the end of the worker, the application's quit takes its first steps
// (writes of the run record: at most 2.2 s measured with the disk kept busy by other
// writers), then gives the worker's shutdown at most 5 s (the requests still under way,
// then the shutdown request), and ends the channel when it tears the connection down.
// 15 s covers that twice over on a loaded machine, and stays far below the 90 s a logout
// waits before it kills what is left.
inline constexpr std::chrono::milliseconds kWorkerTerminationGrace{15'000};

// Names a grace in milliseconds other than kWorkerTerminationGrace; only tests set it.
inline constexpr const char* kWorkerTerminationGraceVariable = "MURMUREL_WORKER_TERMINATION_GRACE_MS";

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, but for one the worker started
// with ignored, which stays ignored. Called first in the worker's main, before any other
// thread exists: every thread inherits the mask, so the signals wait for the watch below.
void blockWorkerTerminationSignals();

struct WorkerTerminationSignalWatchOptions {
  // The application that spawned the worker: a signal it sends ends the worker at once.
  pid_t application = 0;
  // How long a signal from anyone else leaves the worker to the application.
  std::chrono::milliseconds grace = kWorkerTerminationGrace;
};

// Starts the thread that takes the signals blocked above, for the rest of the process.
// A signal the application sent ends the process by that signal at once. Any other is
// logged at info and left to the application; when the process still runs `grace` after
// the first of them, it ends by that first one. Throws std::system_error when the thread
// cannot start.
void startWorkerTerminationSignalWatch(std::shared_ptr<NativeWorkerSupportLogger> logger,
                                       WorkerTerminationSignalWatchOptions options);

// The grace kWorkerTerminationGraceVariable names, when it holds a whole number of
// milliseconds up to an hour; kWorkerTerminationGrace otherwise.
std::chrono::milliseconds workerTerminationGrace(const EnvironmentVariables& variables);

}  // namespace murmurel
