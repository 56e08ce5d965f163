#pragma once

// An Environment over parts a test already has: the clocks it drives, its logger, its
// settings and its main thread. Whatever the test does not name is the real thing
// (the POSIX file system, the system's clocks, the process's task pool), no folder and no
// environment variable.

#include "base/clock.h"
#include "base/file_system.h"
#include "base/paths.h"
#include "base/task_pool.h"
#include "diagnostics/environment.h"

namespace murmurel::testing {

struct TestClocks {
  const Clock* wall = &WallClock::instance();
  const Clock* monotonic = &MonotonicClock::instance();
  const Clock* continuous = &ContinuousClock::instance();
};

inline Environment testEnvironment(Logger& logger, UserDefaults& defaults, MainExecutor& main, TestClocks clocks = {},
                                   FileSystem& fileSystem = FileSystem::standard(), AppPaths paths = {},
                                   TaskPool& pool = TaskPool::shared(), EnvironmentVariables variables = {}) {
  return Environment{fileSystem, *clocks.wall, *clocks.monotonic, *clocks.continuous, logger, defaults, main,
                     pool, std::move(paths), std::move(variables)};
}

}  // namespace murmurel::testing
