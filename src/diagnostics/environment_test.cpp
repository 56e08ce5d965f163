/*
 * Checks StandardEnvironment end to end in a temporary home: which real parts it hands out, where
 * the log and the settings land on disk, and how an unusable settings file is reported. A sink
 * captures the text mirrored into the system log. Each test reads the files only after the
 * environment's scope closes, because the log writes what it queued on destruction. The last test
 * calls logUnusableSettingsFile directly, with a file system whose renames fail, to reach the
 * error branch.
 */
#include "diagnostics/environment.h"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/main_executor.h"
#include "base/user_defaults.h"
#include "diagnostics/logger.h"
#include "diagnostics/test_support/test_log.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

class SystemLogTexts final : public SystemLogSink {
 public:
  // Keeps only the text argument of each write.
  void write(Type, std::string_view, std::string_view, std::string_view text) override {
    // write and texts may run on different threads, since the logger works on the task pool, so
    // both take the lock.
    std::lock_guard lock(mutex_);
    texts_.emplace_back(text);
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// What main builds: the log in the state folder, mirrored into the system log it is
// given, the settings in the configuration folder, the real file system and clocks.
TEST(StandardEnvironmentTest, KeepsTheLogAndTheSettingsInTheUsersFolders) {
  testing::TempHome home;
  auto sink = std::make_shared<SystemLogTexts>();
  ManualMainExecutor main;
  {
    // Only HOME is given, so every folder derives from the temporary home.
    StandardEnvironment standard(main, sink, {{"HOME", home.path().string()}});
    const Environment& environment = standard.environment();
    EXPECT_EQ(&environment.mainExecutor, &main);
    EXPECT_EQ(&environment.fileSystem, &FileSystem::standard());
    EXPECT_EQ(&environment.wallClock, &WallClock::instance());
    EXPECT_EQ(&environment.monotonicClock, &MonotonicClock::instance());
    EXPECT_EQ(&environment.continuousClock, &ContinuousClock::instance());
    EXPECT_EQ(environment.paths.appSupportFolder, home.path() / ".local/share/MURMUREL");
    // A path under home is logged so the test can check that it comes back with the home part
    // replaced.
    environment.logger.info(Logger::Component::app, "Application launched",
                            nlohmann::json{{"file", (home.path() / "x").string()}});
    EXPECT_TRUE(environment.userDefaults.set("hotkeyModifier", "fn"));
  }  // the log writes what it queued before it goes

  const auto lines = testing::readLines(home.path() / ".local/state/MURMUREL/app.log");
  // Two lines: the logger's own start line and the one logged above.
  ASSERT_EQ(lines.size(), 2u);
  // The home prefix was written as "~".
  EXPECT_EQ(nlohmann::json::parse(lines[1])["file"], "~/x");
  EXPECT_THAT(sink->texts(), ::testing::ElementsAre("app: Logger initialized", "app: Application launched"));
  // A fresh store on the same file reads the value back, which shows set wrote it to disk.
  EXPECT_EQ(UserDefaults(FileSystem::standard(), WallClock::instance(), home.path() / ".config/MURMUREL/defaults.json")
                .string("hotkeyModifier"),
            "fn");
}

// Settings the application cannot read start from the defaults, and the log says so,
// naming the file they were kept aside in.
TEST(StandardEnvironmentTest, LogsTheSettingsFileItKeptAside) {
  testing::TempHome home;
  const std::filesystem::path folder = home.path() / ".config/MURMUREL";
  // Cut off after a comma, so the text is not valid JSON.
  testing::writeFile(folder / "defaults.json", "{\"hotkeyModifier\": \"fn\",");
  ManualMainExecutor main;
  {
    StandardEnvironment standard(main, std::make_shared<SystemLogTexts>(), {{"HOME", home.path().string()}});
    // The store starts from the defaults, without the value from the broken file.
    EXPECT_FALSE(standard.environment().userDefaults.contains("hotkeyModifier"));
  }
  std::vector<nlohmann::json> warnings;
  for (const auto& line : testing::readLines(home.path() / ".local/state/MURMUREL/app.log")) {
    const auto entry = nlohmann::json::parse(line);
    if (entry["msg"] == "Unreadable settings file kept aside") warnings.push_back(entry);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["lvl"], "warn");
  EXPECT_EQ(warnings[0]["cmp"], "config");
  EXPECT_EQ(warnings[0]["reason"], "not valid JSON");
  const std::string keptAs = warnings[0]["kept_as"];
  // The logged path begins with "~/", which substr(2) drops below so it can be rejoined to the
  // home folder.
  ASSERT_TRUE(keptAs.starts_with("~/.config/MURMUREL/defaults.json.corrupt-")) << keptAs;
  // The kept-aside file holds the original bytes unchanged.
  EXPECT_EQ(testing::readFile(home.path() / keptAs.substr(2)), "{\"hotkeyModifier\": \"fn\",");
}

// When the unusable file cannot be moved, every later save fails: that is an error.
TEST(StandardEnvironmentTest, ASettingsFileThatCouldNotBeKeptAsideIsAnError) {
  testing::TempDir folder;
  // Valid JSON, but an array, so the store rejects it as not an object.
  testing::writeFile(folder.path() / "defaults.json", "[]");
  testing::FaultInjectingFileSystem fileSystem;
  // Every rename fails with EACCES and keeps failing, so the store cannot move the file aside.
  fileSystem.failOn({.call = testing::FileSystemCall::renameAt2, .error = EACCES, .pathContains = "", .occurrence = 1,
                     .persistent = true, .answer = std::nullopt});
  // A fixed wall clock for the store.
  ManualClock wall(std::chrono::seconds(1'797'238'800));
  const UserDefaults defaults(fileSystem, wall, folder.path() / "defaults.json");
  testing::TestLog log;
  logUnusableSettingsFile(defaults, log.logger());
  const auto errors = log.entries("Unreadable settings file could not be kept aside");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["lvl"], "error");
  EXPECT_EQ(errors[0]["reason"], "not a JSON object");
  // The error is logged instead of the warning, not beside it.
  EXPECT_TRUE(log.entries("Unreadable settings file kept aside").empty());

  // A file that was fine says nothing.
  testing::TempDir other;
  testing::writeFile(other.path() / "defaults.json", "{}");
  logUnusableSettingsFile(UserDefaults(FileSystem::standard(), wall, other.path() / "defaults.json"), log.logger());
  // Still one entry: the good file added nothing.
  EXPECT_EQ(log.entries().size(), 1u);
}

}  // namespace
}  // namespace murmurel
