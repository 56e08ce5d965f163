/*
 * Builds the process's standard environment and logs a settings file that could not be used. The
 * settings store is made first, then the logger; only then is the unusable file reported through
 * that logger. Last comes the Environment that borrows both. Members are destroyed in reverse of
 * their declared order, so the Environment goes before the logger and the settings it refers to.
 */
#include "diagnostics/environment.h"

#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "base/user_defaults.h"
#include "diagnostics/logger.h"

namespace murmurel {

void logUnusableSettingsFile(const UserDefaults& defaults, Logger& logger) {
  const std::optional<UserDefaults::UnusableFile> unusable = defaults.unusableFile();
  if (!unusable) return;
  // keptAs is a name within the settings file's folder, so it is joined to that folder for the
  // log.
  if (unusable->keptAs) {
    logger.log(Logger::Level::warn, Logger::Component::config, "Unreadable settings file kept aside",
               nlohmann::json{{"reason", unusable->reason},
                              {"kept_as", (defaults.file().parent_path() / *unusable->keptAs).string()}});
  } else {
    logger.log(Logger::Level::error, Logger::Component::config, "Unreadable settings file could not be kept aside",
               nlohmann::json{{"reason", unusable->reason}, {"file", defaults.file().string()}});
  }
}

StandardEnvironment::StandardEnvironment(MainExecutor& mainExecutor, std::shared_ptr<SystemLogSink> systemLog,
                                         EnvironmentVariables variables) {
  // No home folder (HOME unset and no password entry) leaves every folder empty: the
  // settings then live in memory alone and the log goes to the system log alone, and
  // the process still runs.
  try {
    // Any exception from finding the folders is swallowed and leaves paths_ as constructed, with
    // every folder empty. variables is only read here and moved into the Environment below, so
    // this must come first.
    paths_ = AppPaths::from(variables);
  } catch (const std::exception&) {
  }
  FileSystem& fileSystem = FileSystem::standard();
  TaskPool& pool = TaskPool::shared();
  // An empty configuration folder gives an empty settings path; joining "defaults.json" to it
  // would instead name a file relative to the working directory.
  userDefaults_ = std::make_unique<UserDefaults>(
      fileSystem, WallClock::instance(),
      paths_.configFolder.empty() ? std::filesystem::path() : paths_.configFolder / "defaults.json");
  Logger::Options options;
  options.logFolder = paths_.supportLogFolder;
  // The home path goes to the logger; the tests show it written as "~" in logged paths.
  options.homePath = paths_.home.string();
  options.systemLog = std::move(systemLog);
  logger_ = std::make_unique<Logger>(std::move(options), fileSystem, WallClock::instance(), pool);
  // The settings were read before the logger existed, so their problem can only be reported now.
  logUnusableSettingsFile(*userDefaults_, *logger_);
  environment_ = std::make_unique<Environment>(Environment{fileSystem, WallClock::instance(),
                                                           MonotonicClock::instance(), ContinuousClock::instance(),
                                                           *logger_, *userDefaults_, mainExecutor, pool, paths_,
                                                           std::move(variables)});
}

// Defined here, where UserDefaults and Logger are complete: the header only declares them, and
// unique_ptr needs the full type to delete them.
StandardEnvironment::~StandardEnvironment() = default;

}  // namespace murmurel
