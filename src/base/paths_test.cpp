#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "base/file_system.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// Sets or unsets one variable for the scope; TempHome puts HOME and XDG_* back anyway.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(AppPaths, UsesTheXdgVariablesWhenTheyAreAbsolute) {
  testing::TempHome home;
  ScopedVariable data("XDG_DATA_HOME", "/xdg/data");
  ScopedVariable state("XDG_STATE_HOME", "/xdg/state");
  ScopedVariable cache("XDG_CACHE_HOME", "/xdg/cache");
  ScopedVariable config("XDG_CONFIG_HOME", "/xdg/config");
  const AppPaths paths = AppPaths::fromEnvironment();
  EXPECT_EQ(paths.home, home.path());
  EXPECT_EQ(paths.appSupportFolder, "/xdg/data/MURMUREL");
  EXPECT_EQ(paths.supportLogFolder, "/xdg/state/MURMUREL");
  EXPECT_EQ(paths.cacheFolder, "/xdg/cache/MURMUREL");
  EXPECT_EQ(paths.configFolder, "/xdg/config/MURMUREL");
}

TEST(AppPaths, FallsBackUnderHomeForUnsetEmptyOrRelativeVariables) {
  testing::TempHome home;
  ScopedVariable data("XDG_DATA_HOME", nullptr);
  ScopedVariable state("XDG_STATE_HOME", "");
  ScopedVariable cache("XDG_CACHE_HOME", "relative/cache");
  ScopedVariable config("XDG_CONFIG_HOME", "~/.config");
  const AppPaths paths = AppPaths::fromEnvironment();
  EXPECT_EQ(paths.appSupportFolder, home.path() / ".local/share/MURMUREL");
  EXPECT_EQ(paths.supportLogFolder, home.path() / ".local/state/MURMUREL");
  EXPECT_EQ(paths.cacheFolder, home.path() / ".cache/MURMUREL");
  EXPECT_EQ(paths.configFolder, home.path() / ".config/MURMUREL");
}

TEST(AppPaths, TakesHomeFromThePasswordEntryWhenHomeIsUnsetOrRelative) {
  testing::TempHome home;
  const struct passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr) GTEST_SKIP() << "the test user has no password entry";
  const fs::path expected = entry->pw_dir;
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    ScopedVariable variable("HOME", value);
    EXPECT_EQ(homeFolder(), expected) << (value ? value : "(unset)");
  }
  ScopedVariable variable("HOME", nullptr);
  ScopedVariable config("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(AppPaths::fromEnvironment().configFolder, expected / ".config/MURMUREL");
}

TEST(PrivateFolders, CreatesMissingLevelsWithOwnerOnlyAccessWhateverTheUmask) {
  testing::TempDir dir;
  const mode_t oldMask = ::umask(0);  // the umask would otherwise hide a 0777 mkdir
  const fs::path target = dir.path() / "a" / "b" / "c";
  EXPECT_NO_THROW(createPrivateFolders(FileSystem::standard(), target));
  ::umask(oldMask);
  for (const fs::path& folder : {dir.path() / "a", dir.path() / "a" / "b", target}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  }
}

TEST(PrivateFolders, LeavesExistingFoldersAsTheyAre) {
  testing::TempDir dir;
  const fs::path shared = dir.path() / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  createPrivateFolders(FileSystem::standard(), shared / "inner");
  createPrivateFolders(FileSystem::standard(), shared / "inner");  // a second call finds everything in place
  EXPECT_EQ(modeOf(shared), 0755u);
  EXPECT_EQ(modeOf(shared / "inner"), 0700u);

  // A symbolic link to a folder counts as a folder.
  fs::create_directory_symlink(shared, dir.path() / "link");
  EXPECT_NO_THROW(createPrivateFolders(FileSystem::standard(), dir.path() / "link" / "inner2"));
  EXPECT_TRUE(fs::is_directory(shared / "inner2"));
}

TEST(PrivateFolders, FailsWhenAFileIsInTheWay) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  for (const fs::path& target : {dir.path() / "file", dir.path() / "file" / "below"}) {
    try {
      createPrivateFolders(FileSystem::standard(), target);
      ADD_FAILURE() << "no error for " << target;
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), ENOTDIR) << target;
    }
  }
}

}  // namespace
}  // namespace murmurel
