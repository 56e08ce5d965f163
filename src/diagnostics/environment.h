#pragma once

// What the application runs on: the file system, the clocks, the log, the user's
// settings, the threads work runs on, the folders and the environment variables. Each executable's main (or a test
// fixture) builds one and hands it down; nothing below reaches for a process-wide
// default of its own, so a test that hands in fakes knows that nothing else is touched.
//
// It lives here rather than in base because the logger is part of it and the logger
// is this library's: base keeps the parts, this is the first layer that sees them all.

#include <memory>

#include "base/environment_variables.h"
#include "base/paths.h"

namespace murmurel {

class Clock;
class FileSystem;
class Logger;
class MainExecutor;
class SystemLogSink;
class TaskPool;
class UserDefaults;

// Borrowed parts: the Environment owns none of them, and they outlive everything it is
// handed to. Copying it copies the references.
struct Environment {
  FileSystem& fileSystem;
  const Clock& wallClock;        // real time: timestamps, dates shown and stored
  const Clock& monotonicClock;   // durations and time-outs; stands still while the machine sleeps
  const Clock& continuousClock;  // durations that must count the machine's sleep
  Logger& logger;
  UserDefaults& userDefaults;
  MainExecutor& mainExecutor;  // the main thread of the user interface
  TaskPool& taskPool;          // every other thread: serial queues, timers, background work
  AppPaths paths;
  // The variables the process runs with: the desktop's (DISPLAY, the session bus), the
  // ones a user sets to change a default, and what child processes are started with.
  // The folders above are already read from them.
  EnvironmentVariables variables;
};

// Logs what became of a settings file the store could not use when it was made: a
// warning naming the file it was kept aside as, or an error when it could not be moved.
// Nothing when the file was fine or missing. The settings are read before the log
// exists, so whoever builds both calls this once the log does.
void logUnusableSettingsFile(const UserDefaults& defaults, Logger& logger);

// The real parts for this process: the POSIX file system, the system's clocks, the
// process's task pool, the folders from HOME and the XDG variables of `variables` (the
// process's own, which main reads), the settings in the configuration folder and the
// support log in the log folder (mirrored into `systemLog`). Built once by main; a
// settings file it could not use is logged.
class StandardEnvironment {
 public:
  // Without a home folder the folders are empty: the settings live in memory and the
  // log goes to the system log alone.
  StandardEnvironment(MainExecutor& mainExecutor, std::shared_ptr<SystemLogSink> systemLog,
                      EnvironmentVariables variables);
  ~StandardEnvironment();  // the log writes what is queued first
  StandardEnvironment(const StandardEnvironment&) = delete;
  StandardEnvironment& operator=(const StandardEnvironment&) = delete;

  const Environment& environment() const { return *environment_; }

 private:
  AppPaths paths_;
  std::unique_ptr<UserDefaults> userDefaults_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<Environment> environment_;
};

}  // namespace murmurel
