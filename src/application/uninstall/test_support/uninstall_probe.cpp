// Stands in for the application in the uninstall's system tests: runs the full
// uninstall from the folders of its environment as if it were the program at argv[1],
// then does what a quitting application still does (a last log line, the run state) and
// stays alive until SIGTERM, holding the pipe the self-removal script waits on.

#include <signal.h>

#include <fstream>
#include <iostream>

#include "application/uninstall/app_cleanup_manager.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "base/paths.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"

int main(int argc, char** argv) {
  using namespace murmurel;
  if (argc != 2) {
    std::cerr << "usage: murmurel_uninstall_probe <program path to pretend>\n";
    return 2;
  }
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  sigprocmask(SIG_BLOCK, &terminate, nullptr);

  const EnvironmentVariables variables = processEnvironmentVariables();
  const AppPaths paths = AppPaths::from(variables);
  Logger logger(Logger::Options{paths.supportLogFolder, paths.home.string(), nullptr}, FileSystem::standard(),
                WallClock::instance(), TaskPool::shared());
  AppCleanupLocations locations = AppCleanupLocations::of(paths, variables);
  locations.executable = argv[1];
  AppCleanupManager manager(FileSystem::standard(), locations, logger, [] { std::cout << "terminate requested" << std::endl; });
  try {
    const UninstallPlan plan = manager.plan();
    std::cout << "installation " << installationKindName(plan.installation()) << std::endl;
    const bool started = manager.performFullCleanup(plan);
    std::cout << "started " << started << std::endl;
  } catch (const UninstallRefusedError& error) {
    std::cout << "refused " << error.what() << std::endl;
  }

  logger.info(Logger::Component::app, "run_marked_clean_exit");
  logger.flush();
  std::filesystem::create_directories(paths.appSupportFolder);
  std::ofstream(paths.appSupportFolder / "last_run.json") << "{}";
  std::cout << "quitting" << std::endl;

  int received = 0;
  sigwait(&terminate, &received);
  return 0;
}
