/*
 * Checks AppPaths::from against fixed variable sets: absolute XDG values are used, and unset,
 * empty or relative ones fall back under the home folder or to the defaults. homeFolder falls back
 * to the password entry of the effective user, and fromEnvironment reads the live process. The
 * createPrivateFolders tests run in a TempDir against FileSystem::standard(). They check the mode
 * of each level made, that existing folders keep theirs, that a symlink counts as a folder, and
 * the ENOTDIR error.
 */
#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// Masks with 07777 so only permission, setuid, setgid and sticky bits are compared, not the
// file-type bits; a failed stat is recorded as a test failure and the zeroed struct then yields
// mode 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(AppPaths, UsesTheXdgVariablesWhenTheyAreAbsolute) {
  const AppPaths paths = AppPaths::from({{"HOME", "/home/ada"},
                                         {"XDG_DATA_HOME", "/xdg/data"},
                                         {"XDG_STATE_HOME", "/xdg/state"},
                                         {"XDG_CACHE_HOME", "/xdg/cache"},
                                         {"XDG_CONFIG_HOME", "/xdg/config"},
                                         {"XDG_DATA_DIRS", "/opt/share:relative/share::/usr/share"},
                                         {"XDG_RUNTIME_DIR", "/run/user/1000"},
                                         {"TMPDIR", "/var/tmp/ada"}});
  EXPECT_EQ(paths.home, "/home/ada");
  EXPECT_EQ(paths.appSupportFolder, "/xdg/data/MURMUREL");
  EXPECT_EQ(paths.supportLogFolder, "/xdg/state/MURMUREL");
  EXPECT_EQ(paths.cacheFolder, "/xdg/cache/MURMUREL");
  EXPECT_EQ(paths.configFolder, "/xdg/config/MURMUREL");
  // Relative and empty entries of the list are ignored.
  EXPECT_EQ(paths.dataFolders, (std::vector<fs::path>{"/xdg/data", "/opt/share", "/usr/share"}));
  EXPECT_EQ(paths.autostartFolder, "/xdg/config/autostart");
  EXPECT_EQ(paths.runtimeFolder, "/run/user/1000");
  EXPECT_EQ(paths.temporaryFolder, "/var/tmp/ada");
}

// XDG_DATA_HOME is left unset, "~/.config" counts as relative because no tilde expansion happens,
// and an empty XDG_DATA_DIRS selects the default list just as an unset one would.
TEST(AppPaths, FallsBackUnderHomeForUnsetEmptyOrRelativeVariables) {
  const AppPaths paths = AppPaths::from({{"HOME", "/home/ada"},
                                         {"XDG_STATE_HOME", ""},
                                         {"XDG_CACHE_HOME", "relative/cache"},
                                         {"XDG_CONFIG_HOME", "~/.config"},
                                         {"XDG_DATA_DIRS", ""},
                                         {"XDG_RUNTIME_DIR", "run/user"},
                                         {"TMPDIR", ""}});
  const fs::path home = "/home/ada";
  EXPECT_EQ(paths.appSupportFolder, home / ".local/share/MURMUREL");
  EXPECT_EQ(paths.supportLogFolder, home / ".local/state/MURMUREL");
  EXPECT_EQ(paths.cacheFolder, home / ".cache/MURMUREL");
  EXPECT_EQ(paths.configFolder, home / ".config/MURMUREL");
  // The data home comes first, followed by the two default system folders in their fixed order.
  EXPECT_EQ(paths.dataFolders, (std::vector<fs::path>{home / ".local/share", "/usr/local/share", "/usr/share"}));
  EXPECT_EQ(paths.autostartFolder, home / ".config/autostart");
  // A relative XDG_RUNTIME_DIR has no fallback, so the field stays an empty path.
  EXPECT_EQ(paths.runtimeFolder, fs::path());
  EXPECT_EQ(paths.temporaryFolder, "/tmp");
}

TEST(AppPaths, TakesHomeFromThePasswordEntryWhenHomeIsUnsetOrRelative) {
  // Uses the same effective-uid lookup the fallback is expected to use, so the expected folder
  // matches whatever the test user's entry holds.
  const struct passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr) GTEST_SKIP() << "the test user has no password entry";
  const fs::path expected = entry->pw_dir;
  // Covers the three ways HOME can be unusable: unset, empty and relative.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("relative/home")}) {
    EnvironmentVariables variables;
    if (value) variables.emplace("HOME", *value);
    EXPECT_EQ(homeFolder(variables), expected) << value.value_or("(unset)");
    // Derived folders must be built from the fallback home too, not only homeFolder's result.
    EXPECT_EQ(AppPaths::from(variables).configFolder, expected / ".config/MURMUREL");
    EXPECT_EQ(AppPaths::from(variables).autostartFolder, expected / ".config/autostart");
  }
}

TEST(AppPaths, FromEnvironmentReadsThisProcesssVariables) {
  testing::TempHome home;
  // TempHome's path must appear as HOME here, which holds only because fromEnvironment reads the
  // variables on each call.
  const AppPaths paths = AppPaths::fromEnvironment();
  EXPECT_EQ(paths.home, home.path());
  EXPECT_EQ(paths.configFolder, home.path() / ".config/MURMUREL");
}

TEST(PrivateFolders, CreatesMissingLevelsWithOwnerOnlyAccessWhateverTheUmask) {
  testing::TempDir dir;
  // With umask 0, any mode wider than 0700 passed to mkdir would show up in the checks below; the
  // old mask is restored before them.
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
  // The chmod is needed because the umask may have narrowed the 0755 given to mkdir.
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  createPrivateFolders(FileSystem::standard(), shared / "inner");
  // The repeat call must neither throw nor change any mode.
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
  // Both the regular file itself and a path running through it must fail with ENOTDIR.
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
