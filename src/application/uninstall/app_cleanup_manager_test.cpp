/*
 * Tests the full uninstall against a temporary home folder: a plan is made from
 * AppCleanupLocations, and performFullCleanup deletes the data folders, writes a self-removal
 * script, starts it with a shell and asks the app to quit. The fixture points every location at
 * temporary folders, and it counts quit requests through the termination callback. The tests check
 * what is removed and what stays, and the exact log sequence with its counts. They also check that
 * the script text matches selfRemovalScriptText, where the script lands when the runtime folder is
 * not private, and what happens when the shell cannot start or a folder resists deletion.
 */
#include "application/uninstall/app_cleanup_manager.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/uninstall/self_removal_script.h"
#include "application/uninstall/test_support/test_install.h"
#include "base/file_system.h"
#include "diagnostics/test_support/test_log.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// Every path below `root`, links not followed.
std::set<std::string> treeOf(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(entry.path().string());
  return paths;
}

// Returns every non-directory entry below `folder`, at any depth, or nothing when the folder is
// missing; the tests use it to count the scripts written into a runtime or private folder.
std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) files.push_back(entry.path());
  }
  return files;
}

// Sets or clears the immutable flag: even root cannot remove such a file.
bool setImmutableFlag(const fs::path& file, bool immutable) {
  // Reads the current inode flags first, so that only FS_IMMUTABLE_FL changes and any other flag
  // stays as it was. Returns false when the open or either ioctl fails, as on a file system
  // without these flags or for a process that may not set them.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

class AppCleanupManagerTest : public ::testing::Test {
 public:
  // The runtime folder is made 0700 so that it counts as private and the script is written
  // straight into it; the temporary folder lies outside the home folder, and prefix_ is where
  // tests that need a real install lay one down inside the home folder.
  void SetUp() override {
    paths_ = AppPaths::fromEnvironment();
    runtime_ = elsewhere_.path() / "run";
    fs::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    temporary_ = elsewhere_.path() / "tmp";
    fs::create_directory(temporary_);
    prefix_ = home() / "apps" / "murmurel";
  }

  fs::path home() const { return home_.path(); }

  // A build folder's program: nothing of it is ever removed.
  AppCleanupLocations locations() const {
    AppCleanupLocations locations;
    locations.homeVariable = home().string();
    locations.paths = paths_;
    locations.runtimeDirectoryVariable = runtime_.string();
    locations.temporaryFolder = temporary_;
    // Below the home folder but with no install record beside it, so the plan keeps the program
    // and its folder in place.
    locations.executable = home() / "src/murmurel/build/apps/murmurel/murmurel";
    // Starts but never runs the script, which a test may then read or run itself.
    locations.shell = "/bin/true";
    return locations;
  }

  // Lays down a file in each data folder, a model below ~/.litert-lm, Murmurel's autostart entry
  // beside another program's, and a document of the user's, so that a test can tell what a cleanup
  // removes from what it must leave.
  void populate() {
    testing::writeFile(paths_.appSupportFolder / "config.json", "{}");
    testing::writeFile(paths_.appSupportFolder / "LocalModelsV1/blobs/ab/abcdef", "model");
    testing::writeFile(paths_.supportLogFolder / "app.log", "{}\n");
    testing::writeFile(paths_.cacheFolder / "LiteRTLM/cache.bin", "cache");
    testing::writeFile(paths_.configFolder / "defaults.json", "{}");
    testing::writeFile(home() / ".config/autostart/murmurel.desktop", "[Desktop Entry]\n");
    testing::writeFile(home() / ".config/autostart/other.desktop", "[Desktop Entry]\n");
    testing::writeFile(home() / ".litert-lm/models/gemma4-e2b-litert/model.litertlm", "polish");
    testing::writeFile(home() / "Documents/letter.txt", "the user's own");
  }

  std::unique_ptr<AppCleanupManager> manager(AppCleanupLocations locations) {
    // Each call builds a fresh manager; the termination callback only counts, so a test can see
    // how often the app was asked to quit.
    return std::make_unique<AppCleanupManager>(FileSystem::standard(), std::move(locations), log_.logger(), [this] { ++terminations_; });
  }

  testing::TempHome home_;
  testing::TempDir elsewhere_;
  testing::TestLog log_;
  AppPaths paths_;
  fs::path runtime_;
  fs::path temporary_;
  fs::path prefix_;
  int terminations_ = 0;
};

// One log line reduced to level and message, so that a whole run can be compared with an expected
// sequence; operator<< lets gtest print the entries of a failed comparison.
struct Entry {
  std::string level;
  std::string message;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) { return out << entry.level << " " << entry.message; }

TEST_F(AppCleanupManagerTest, RemovesEveryFolderThenStartsTheScriptAndAsksToQuit) {
  populate();
  testing::installInto(prefix_);
  AppCleanupLocations where = locations();
  where.executable = prefix_ / "bin/murmurel";
  auto cleanup = manager(where);

  const UninstallPlan plan = cleanup->plan();
  EXPECT_TRUE(plan.removesInstalledFiles());
  ASSERT_TRUE(cleanup->performFullCleanup(plan));

  EXPECT_EQ(terminations_, 1);
  for (const fs::path& gone : {paths_.appSupportFolder, paths_.supportLogFolder, paths_.cacheFolder,
                               paths_.configFolder, home() / ".litert-lm/models/gemma4-e2b-litert",
                               home() / ".config/autostart/murmurel.desktop"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  // The user's own files stay; the install folder goes only once the script runs.
  EXPECT_TRUE(fs::exists(home() / "Documents/letter.txt"));
  EXPECT_TRUE(fs::exists(home() / ".config/autostart/other.desktop"));
  EXPECT_TRUE(fs::exists(prefix_ / "bin/murmurel"));

  // The runtime folder is private (0700), so the one script must be found there and not in a
  // folder of its own.
  const std::vector<fs::path> scripts = filesIn(runtime_);
  ASSERT_EQ(scripts.size(), 1u);
  std::vector<Entry> entries;
  nlohmann::json counts;
  for (const nlohmann::json& entry : log_.entries()) {
    entries.push_back({entry["lvl"], entry["msg"]});
    EXPECT_EQ(entry["cmp"], "app");
    // The model storage step logs its counts as fields of its own entry, which is kept aside here
    // for the checks below.
    if (entry["msg"] == "Full cleanup model storage finished") counts = entry;
  }
  const std::vector<Entry> expected = {
      {"info", "Starting full app cleanup"},
      {"info", "Deleted Application Support: " + paths_.appSupportFolder.string()},
      {"info", "Deleted Logs: " + paths_.supportLogFolder.string()},
      {"info", "Full cleanup model storage finished"},
      {"info", "Deleted Caches: " + paths_.cacheFolder.string()},
      {"info", "Deleted Settings: " + paths_.configFolder.string()},
      {"info", "Deleted Launch at Login: " + (home() / ".config/autostart/murmurel.desktop").string()},
      {"info", "Launching cleanup trampoline: " + scripts[0].string()},
  };
  EXPECT_EQ(entries, expected);
  // Two of the model targets existed and were deleted and one was already absent; nothing failed.
  EXPECT_EQ(counts["deleted_count"], 2);
  EXPECT_EQ(counts["missing_count"], 1);
  EXPECT_EQ(counts["failed_count"], 0);

  SelfRemovalScriptContent content;
  // The script deletes the data folders again to catch what the app writes while quitting, and the
  // install folder with links resolved; no private folder is named because the runtime folder was
  // usable.
  content.dataFolders = {paths_.appSupportFolder, paths_.supportLogFolder, paths_.cacheFolder, paths_.configFolder};
  content.installFolder = fs::canonical(prefix_);
  content.scriptPath = scripts[0];
  // The whole script text must equal what the builder makes from the same content, byte for byte.
  EXPECT_EQ(testing::readFile(scripts[0]), selfRemovalScriptText(content));
}

TEST_F(AppCleanupManagerTest, ASecondRunFindsEverythingMissingAndStartsANewScript) {
  populate();
  auto cleanup = manager(locations());
  ASSERT_TRUE(cleanup->performFullCleanup(cleanup->plan()));
  const std::size_t firstRunEntries = log_.entries().size();

  ASSERT_TRUE(cleanup->performFullCleanup(cleanup->plan()));
  std::vector<nlohmann::json> entries = log_.entries();
  // Only the second run's entries are kept: the start line, two missing folders, the model counts,
  // two more missing folders, the missing autostart entry and the launch line, eight in all.
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(firstRunEntries));
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[1]["lvl"], "debug");
  EXPECT_EQ(entries[1]["msg"], "Application Support not found: " + paths_.appSupportFolder.string());
  EXPECT_EQ(entries[2]["msg"], "Logs not found: " + paths_.supportLogFolder.string());
  // All three model targets are now missing, against two deleted and one missing on the first run.
  EXPECT_EQ(entries[3]["missing_count"], 3);
  EXPECT_EQ(entries[3]["deleted_count"], 0);
  EXPECT_EQ(entries[4]["msg"], "Caches not found: " + paths_.cacheFolder.string());
  EXPECT_EQ(entries[5]["msg"], "Settings not found: " + paths_.configFolder.string());
  EXPECT_EQ(entries[6]["msg"],
            "Launch at Login not found: " + (home() / ".config/autostart/murmurel.desktop").string());
  EXPECT_EQ(terminations_, 2);
  const std::vector<fs::path> scripts = filesIn(runtime_);
  ASSERT_EQ(scripts.size(), 2u);
  const std::string sameProcess = "murmurel_cleanup_" + std::to_string(::getpid()) + "_";
  // Each run writes a new script; the two names share the process id prefix and differ only in
  // their random part.
  for (const fs::path& script : scripts) EXPECT_TRUE(script.filename().string().starts_with(sameProcess));
}

TEST_F(AppCleanupManagerTest, APlanShowsWhatWouldGoAndTouchesNothing) {
  populate();
  testing::installInto(prefix_);
  AppCleanupLocations where = locations();
  where.executable = prefix_ / "bin/murmurel";
  // Taken before the plan, to prove that making one changes nothing below the home folder.
  const std::set<std::string> before = treeOf(home());

  const UninstallPlan plan = manager(where)->plan();

  EXPECT_EQ(treeOf(home()), before);
  EXPECT_TRUE(filesIn(runtime_).empty());
  // A plan writes no script, logs nothing and never asks the app to quit.
  EXPECT_TRUE(log_.entries().empty());
  EXPECT_EQ(terminations_, 0);
  std::vector<std::string> descriptions;
  for (const UninstallPlan::Folder& folder : plan.folders()) descriptions.push_back(folder.description);
  EXPECT_EQ(descriptions, (std::vector<std::string>{"Application Support", "Logs", "Caches", "Settings"}));
  // Three model targets, whichever of them exist on disk.
  EXPECT_EQ(plan.modelTargets().size(), 3u);
  EXPECT_EQ(plan.installation(), InstallationKind::ownFolderInHome);
  // The install folder is reported with links resolved, and the note shown to the user names it.
  EXPECT_EQ(plan.installFolder(), fs::canonical(prefix_));
  EXPECT_NE(plan.installedFilesNote().find(fs::canonical(prefix_).string()), std::string::npos);
}

TEST_F(AppCleanupManagerTest, RefusesAHomeThatIsEmptyOrRelativeAndFoldersNotItsOwn) {
  populate();
  const std::set<std::string> before = treeOf(home());
  struct Case {
    const char* name;
    std::function<void(AppCleanupLocations&)> change;
  };
  const Case cases[] = {
      {"HOME unset", [](AppCleanupLocations& where) { where.homeVariable.reset(); }},
      {"HOME empty", [](AppCleanupLocations& where) { where.homeVariable = ""; }},
      {"HOME relative", [](AppCleanupLocations& where) { where.homeVariable = "home/user"; }},
      {"HOME the working folder", [](AppCleanupLocations& where) { where.homeVariable = "."; }},
      {"a data folder that is the home folder",
       [this](AppCleanupLocations& where) { where.paths.appSupportFolder = home(); }},
      {"a relative log folder", [](AppCleanupLocations& where) { where.paths.supportLogFolder = "MURMUREL"; }},
      {"an empty cache folder", [](AppCleanupLocations& where) { where.paths.cacheFolder.clear(); }},
      {"a settings folder above Murmurel's",
       [this](AppCleanupLocations& where) { where.paths.configFolder = paths_.configFolder / "MURMUREL/.."; }},
  };
  // Each case changes one location of an otherwise sound set; making the plan must throw before
  // anything is touched or logged.
  for (const Case& testCase : cases) {
    AppCleanupLocations where = locations();
    testCase.change(where);
    EXPECT_THROW(manager(where)->plan(), UninstallRefusedError) << testCase.name;
  }
  EXPECT_EQ(treeOf(home()), before);
  EXPECT_TRUE(log_.entries().empty());
}

// The script runs as bash would after the quit: standard input already at its end.
void runScript(const fs::path& script) {
  // bash re-executes itself on the script with standard input from /dev/null, so the script's read
  // returns at once, as it would once the app's pipe closed; the script must exit with 0.
  testing::ChildProcess bash({"/bin/bash", "-c", "exec /bin/bash \"$0\" </dev/null", script.string()});
  ASSERT_EQ(bash.wait(), 0);
}

TEST_F(AppCleanupManagerTest, WithoutAPrivateRuntimeFolderTheScriptGetsAPrivateFolderOfItsOwn) {
  const fs::path shared = elsewhere_.path() / "shared-run";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0755);
  // Unset, empty, relative and a folder others can read: none of them counts as a private runtime
  // folder.
  const std::optional<std::string> variables[] = {std::nullopt, "", "run/user/0", shared.string()};
  for (const std::optional<std::string>& variable : variables) {
    SCOPED_TRACE(variable.value_or("(unset)"));
    AppCleanupLocations where = locations();
    where.runtimeDirectoryVariable = variable;
    auto cleanup = manager(where);
    ASSERT_TRUE(cleanup->performFullCleanup(cleanup->plan()));

    // Exactly one entry, which also shows that the previous iteration's script removed its own
    // folder.
    ASSERT_EQ(std::distance(fs::directory_iterator(temporary_), fs::directory_iterator()), 1);
    const fs::path folder = fs::directory_iterator(temporary_)->path();
    EXPECT_TRUE(folder.filename().string().starts_with("murmurel-uninstall-"));
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    // The private folder must give the owner every right and no one else any.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const std::vector<fs::path> scripts = filesIn(folder);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(filesIn(shared).empty());

    // What the quit sequence writes after the folders went, which the script removes.
    testing::writeFile(paths_.appSupportFolder / "last_run.json", "{}");
    runScript(scripts[0]);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(paths_.appSupportFolder));
  }
}

TEST_F(AppCleanupManagerTest, AScriptThatCannotStartEndsTheUninstallWithFalse) {
  populate();
  AppCleanupLocations where = locations();
  where.shell = elsewhere_.path() / "no-such-shell";
  auto cleanup = manager(where);

  EXPECT_FALSE(cleanup->performFullCleanup(cleanup->plan()));

  EXPECT_EQ(terminations_, 0);
  // The script written before the failed start is removed again, and the app is not asked to quit.
  EXPECT_TRUE(filesIn(runtime_).empty());
  // Nothing that was deleted comes back.
  EXPECT_FALSE(fs::exists(paths_.appSupportFolder));
  const std::vector<nlohmann::json> failures = log_.entries("Failed to create cleanup trampoline");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["lvl"], "error");
  // The error text carries the shell path that could not be started.
  EXPECT_NE(failures[0].value("err", "").find("no-such-shell"), std::string::npos) << failures[0];
}

TEST_F(AppCleanupManagerTest, AFolderThatCannotBeRemovedIsLoggedAndTheRestGoesOn) {
  populate();
  const fs::path pinned = paths_.supportLogFolder / "app.log";
  // Only a file the process may not remove makes the folder's removal fail; where that cannot be
  // set up the test skips.
  if (!setImmutableFlag(pinned, true)) GTEST_SKIP() << "this file system cannot make a file immutable";
  auto cleanup = manager(locations());
  const bool started = cleanup->performFullCleanup(cleanup->plan());
  // Cleared at once, so the temporary home can be removed after the test.
  setImmutableFlag(pinned, false);

  EXPECT_TRUE(started);
  const std::vector<nlohmann::json> failures = log_.entries("Failed to delete Logs");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["lvl"], "error");
  EXPECT_TRUE(failures[0].contains("err"));
  // The folders after Logs and the model storage step still run after the failure.
  EXPECT_FALSE(fs::exists(paths_.cacheFolder));
  EXPECT_FALSE(fs::exists(paths_.configFolder));
  EXPECT_EQ(log_.entries("Full cleanup model storage finished").size(), 1u);
}

}  // namespace
}  // namespace murmurel
