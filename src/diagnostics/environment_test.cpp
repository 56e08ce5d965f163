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
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

class SystemLogTexts final : public SystemLogSink {
 public:
  void write(Type, std::string_view, std::string_view, std::string_view text) override {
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
    StandardEnvironment standard(main, sink);
    const Environment& environment = standard.environment();
    EXPECT_EQ(&environment.mainExecutor, &main);
    EXPECT_EQ(&environment.fileSystem, &FileSystem::standard());
    EXPECT_EQ(&environment.wallClock, &WallClock::instance());
    EXPECT_EQ(&environment.monotonicClock, &MonotonicClock::instance());
    EXPECT_EQ(&environment.continuousClock, &ContinuousClock::instance());
    EXPECT_EQ(environment.paths.appSupportFolder, home.path() / ".local/share/MURMUREL");
    environment.logger.info(Logger::Component::app, "Application launched",
                            nlohmann::json{{"file", (home.path() / "x").string()}});
    EXPECT_TRUE(environment.userDefaults.set("hotkeyModifier", "fn"));
  }  // the log writes what it queued before it goes

  const auto lines = testing::readLines(home.path() / ".local/state/MURMUREL/app.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["file"], "~/x");
  EXPECT_THAT(sink->texts(), ::testing::ElementsAre("app: Logger initialized", "app: Application launched"));
  EXPECT_EQ(UserDefaults(FileSystem::standard(), WallClock::instance(), home.path() / ".config/MURMUREL/defaults.json")
                .string("hotkeyModifier"),
            "fn");
}

}  // namespace
}  // namespace murmurel
