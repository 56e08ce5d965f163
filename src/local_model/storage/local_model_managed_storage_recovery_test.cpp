/*
 * Tests quarantineManagedRoot and quarantineName against a real temporary folder, reading back the
 * folder's entries and the JSON lines the logger writes. The fixture builds a 0700 support folder
 * and, when asked, a root holding a marker file. Each test then checks the returned value, the
 * names left in the folder and the exact log entries. Races are staged with RenameHookFileSystem,
 * which acts right after the first successful rename. Failures are staged with
 * FaultInjectingFileSystem, which makes a chosen call fail with a chosen errno.
 */
#include "local_model/storage/local_model_managed_storage_recovery.h"

#include <linux/fs.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "testing/forwarding_file_system.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Recovery = LocalModelManagedStorageRecovery;
using testing::FaultInjectingFileSystem;
using testing::FileSystemCall;
using testing::FileSystemFault;
using Error = LocalModelManagedStorageError;
using Op = LocalModelStorageOperation;
using namespace std::chrono_literals;

// The upper-case letters of this nonce come back lower-cased in every expected quarantine name.
const Uuid kNonce = *Uuid::parse("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF");

// Converts a nanosecond count since the epoch to the clock's own duration, so tests can name exact
// instants, negative ones included.
std::chrono::system_clock::time_point at(std::chrono::nanoseconds sinceEpoch) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

// Runs a hook after a rename reaches the disk: someone acting between the move and its
// check.
class RenameHookFileSystem final : public testing::ForwardingFileSystem {
 public:
  std::function<void(const char* to)> afterRename;

  int renameAt2(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) override {
    const int result = ForwardingFileSystem::renameAt2(fromDirFd, from, toDirFd, to, flags);
    // std::exchange clears the hook before calling it, so it runs only once, after the first
    // successful rename. The rename made during a restore is never hooked.
    if (result == 0 && afterRename) std::exchange(afterRename, nullptr)(to);
    return result;
  }
};

class RootQuarantine : public ::testing::Test {
 protected:
  void SetUp() override {
    appSupport_ = logs_.path() / "support" / "MURMUREL";
    fs::create_directories(appSupport_);
    fs::permissions(appSupport_, fs::perms(0700));
    Logger::Options options;
    // Logs go to a folder beside the support folder, so names() never sees the log files.
    options.logFolder = logs_.path() / "logs";
    logger_ = std::make_unique<Logger>(options, FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  }

  fs::path root() const { return appSupport_ / "LocalModelsV1"; }
  fs::path quarantined() const { return appSupport_ / Recovery::quarantineName("LocalModelsV1", kTime, kNonce); }

  void makeRoot() const {
    fs::create_directory(root());
    // The marker file lets tests confirm that the folder's contents moved with it.
    testing::writeFile(root() / ".murmurel-model-root-v1", "MURMUREL Local Model Root v1\n", 0600);
  }

  std::optional<Recovery::QuarantinedRoot> quarantine(FileSystem& fileSystem = FileSystem::standard()) {
    return Recovery::quarantineManagedRoot(appSupport_, kTime, kNonce, *logger_, fileSystem);
  }

  // Each line of app.log that this store wrote, without the time stamp (the logger's own
  // first line left out).
  std::vector<nlohmann::json> logEntries() {
    logger_->flush();
    std::vector<nlohmann::json> entries;
    std::ifstream in(logs_.path() / "logs" / "app.log");
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry["cmp"] == "app") continue;
      // Timestamps differ on every run, so they are dropped before comparing whole entries.
      entry.erase("ts");
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(appSupport_)) found.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(found.begin(), found.end());
    return found;
  }

  // quarantineName drops the final 999'999 ns of this instant, which leaves 1765432100123 in the
  // expected name.
  static inline const auto kTime = at(1'765'432'100'123'999'999ns);

  testing::TempDir logs_;
  fs::path appSupport_;
  std::unique_ptr<Logger> logger_;
};

// Builds one expected log line: the given data fields plus the level, the component "service" and
// the message.
nlohmann::json entry(const char* level, const char* message, nlohmann::json data) {
  data["lvl"] = level;
  data["cmp"] = "service";
  data["msg"] = message;
  return data;
}

const nlohmann::json kStarted = entry("info", "local_model_managed_root_quarantine_started", {{"managed_root", "LocalModelsV1"}});

TEST_F(RootQuarantine, MovesTheRootAsideUnderAUniqueNameAndLogsIt) {
  makeRoot();
  const auto inode = testing::identityOf(root());
  const auto result = quarantine();

  // The expected name is the root's name, the milliseconds of kTime and the nonce in lower case.
  const std::string name = "LocalModelsV1.quarantine-1765432100123-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff";
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (Recovery::QuarantinedRoot{appSupport_ / name, true}));
  EXPECT_EQ(names(), std::vector<std::string>{name});
  // The folder itself was moved, with everything in it.
  EXPECT_EQ(testing::identityOf(appSupport_ / name), inode);
  EXPECT_EQ(testing::readFile(appSupport_ / name / ".murmurel-model-root-v1"), "MURMUREL Local Model Root v1\n");
  EXPECT_EQ(logEntries(), (std::vector<nlohmann::json>{
                              kStarted, entry("info", "local_model_managed_root_quarantine_finished",
                                              {{"quarantine_path", (appSupport_ / name).string()}})}));

  // A second call with the same time and nonce finds no root.
  EXPECT_EQ(quarantine(), std::nullopt);
  // The second call finds no root under the name and moves nothing, so the first quarantine stays
  // as it was.
  EXPECT_EQ(names(), std::vector<std::string>{name});
}

TEST_F(RootQuarantine, WithoutARootNothingChanges) {
  EXPECT_EQ(quarantine(), std::nullopt);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(logEntries(), (std::vector<nlohmann::json>{
                              kStarted, entry("info", "local_model_managed_root_quarantine_skipped",
                                              {{"reason", "managed_root_absent"}})}));
}

TEST_F(RootQuarantine, AnyEntryUnderTheRootsNameIsMovedUnfollowed) {
  const fs::path target = logs_.path() / "elsewhere";
  fs::create_directory(target);
  const std::vector<std::pair<std::string, std::function<void()>>> cases{
      {"file", [&] { testing::writeFile(root(), "not a folder", 0600); }},
      {"link", [&] { fs::create_directory_symlink(target, root()); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    make();
    const auto result = quarantine();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->isDirectory);
    // symlink_status looks at the entry itself, so a link still under the root's name would be
    // found even though its target exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root())));
    // The link's target is untouched, because the rename moved the link and not the folder it
    // points to.
    EXPECT_TRUE(fs::is_directory(target));
    // The next case reuses the same time and nonce, so the quarantine name must be free again or
    // its rename would fail with EEXIST.
    fs::remove(result->path);
  }
}

TEST_F(RootQuarantine, TheNameCarriesWholeMillisecondsTruncatedTowardZeroAndTheNonceInLowerCase) {
  struct Case {
    std::chrono::nanoseconds sinceEpoch;
    std::string milliseconds;
  };
  // The negative cases show truncation toward zero: -1'500'000 ns is -1.5 ms and becomes -1, and
  // -999'999 ns becomes 0 rather than -1.
  const std::vector<Case> cases{
      {0ns, "0"},
      {999'999ns, "0"},
      {1'700'000'000'123'900'000ns, "1700000000123"},
      {-1'500'000ns, "-1"},
      {-999'999ns, "0"},
      {-86'400'000'000'001ns, "-86400000"},
  };
  for (const auto& [sinceEpoch, milliseconds] : cases) {
    EXPECT_EQ(Recovery::quarantineName("LocalModelsV1", at(sinceEpoch), kNonce),
              "LocalModelsV1.quarantine-" + milliseconds + "-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff")
        << sinceEpoch.count();
  }
}

TEST_F(RootQuarantine, AnotherEntryUnderTheNewNameIsMovedBackAndRefused) {
  makeRoot();
  const auto original = testing::identityOf(root());
  RenameHookFileSystem fileSystem;
  // Someone swaps the moved root for another folder before the check.
  fileSystem.afterRename = [&](const char* to) {
    // The real root is moved to "moved-away" and a new folder takes the quarantine name. Its
    // identity then differs from the one recorded before the move, so the check fails.
    fs::rename(appSupport_ / to, appSupport_ / "moved-away");
    fs::create_directory(appSupport_ / to);
  };
  EXPECT_EQ(testing::outcomeOf([&] { (void)quarantine(fileSystem); }), "pathIdentityChanged");
  // What stood under the quarantine name went back under the root's name; nothing was
  // deleted.
  EXPECT_EQ(names(), (std::vector<std::string>{"LocalModelsV1", "moved-away"}));
  EXPECT_EQ(testing::identityOf(appSupport_ / "moved-away"), original);
  // Only the start line is logged, because both the restore and its sync succeeded.
  EXPECT_EQ(logEntries(), std::vector<nlohmann::json>{kStarted});
}

TEST_F(RootQuarantine, AFailedRestoreIsLoggedWithItsErrno) {
  makeRoot();
  RenameHookFileSystem fileSystem;
  // A new root appears as soon as the old one is moved: the restore cannot go back.
  fileSystem.afterRename = [&](const char* to) {
    fs::rename(appSupport_ / to, appSupport_ / "moved-away");
    fs::create_directory(appSupport_ / to);
    // The new root under "LocalModelsV1" makes the exclusive rename back fail with EEXIST.
    fs::create_directory(root());
  };
  EXPECT_EQ(testing::outcomeOf([&] { (void)quarantine(fileSystem); }), "pathIdentityChanged");
  const std::string name = quarantined().filename().string();
  EXPECT_EQ(logEntries(), (std::vector<nlohmann::json>{
                              kStarted, entry("error", "local_model_managed_root_restore_failed",
                                              {{"operation", "restore_managed_root"},
                                               {"quarantine_name", name},
                                               {"managed_root", "LocalModelsV1"},
                                               {"error_code", std::to_string(EEXIST)}})}));
  // After the failed restore, the entry under the quarantine name is left where it is.
  EXPECT_TRUE(fs::is_directory(quarantined()));
}

TEST_F(RootQuarantine, AnUnexaminableNameIsRestoredAndAnUnsyncedRestoreIsLogged) {
  makeRoot();
  const auto original = testing::identityOf(root());
  FaultInjectingFileSystem fileSystem;
  // The first statx on the quarantine name fails with EIO. That error is swallowed, so the
  // identity cannot be confirmed and the code takes the restore path.
  fileSystem.failOn({FileSystemCall::statx, EIO, ".quarantine-", 1});
  // The first fsync of the folder follows the move, the second the restore.
  fileSystem.failOn({FileSystemCall::fsync, EIO, appSupport_.string(), 2});
  EXPECT_EQ(testing::outcomeOf([&] { (void)quarantine(fileSystem); }), "pathIdentityChanged");
  // The root was moved and then moved back, so the same folder stands under its name.
  EXPECT_EQ(testing::identityOf(root()), original);
  EXPECT_EQ(names(), std::vector<std::string>{"LocalModelsV1"});
  EXPECT_EQ(logEntries(),
            (std::vector<nlohmann::json>{
                kStarted, entry("warn", "local_model_managed_root_restore_unsynced",
                                {{"operation", "sync_restored_managed_root"},
                                 {"managed_root", "LocalModelsV1"},
                                 {"error_code", Error::posixFailure(Op::syncRestoredManagedRoot, EIO).description()}})}));
}

TEST_F(RootQuarantine, FailuresOfTheMoveAndOfTheFolderAreReportedAsTheyCome) {
  struct Case {
    std::string name;
    std::function<void(FaultInjectingFileSystem&)> arrange;
    std::string error;
    std::vector<std::string> namesAfter;
  };
  const std::string quarantineName = quarantined().filename().string();
  // "name taken" fails at the exclusive rename and leaves both entries. "root not examinable"
  // fails before any rename. "sync after the move" fails after the rename, so the quarantine name
  // alone remains.
  const std::vector<Case> cases{
      {"name taken", [&](auto&) { fs::create_directory(quarantined()); },
       Error::posixFailure(Op::quarantineManagedRoot, EEXIST).description(), {"LocalModelsV1", quarantineName}},
      {"root not examinable", [](auto& fileSystem) { fileSystem.failOn({FileSystemCall::statx, EACCES, "LocalModelsV1", 1}); },
       Error::posixFailure(Op::statManagedRootForQuarantine, EACCES).description(), {"LocalModelsV1"}},
      // The move stands.
      {"sync after the move", [&](auto& fileSystem) { fileSystem.failOn({FileSystemCall::fsync, EIO, appSupport_.string(), 1}); },
       Error::posixFailure(Op::syncQuarantinedManagedRoot, EIO).description(), {quarantineName}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    makeRoot();
    FaultInjectingFileSystem fileSystem;
    testCase.arrange(fileSystem);
    EXPECT_EQ(testing::outcomeOf([&] { (void)quarantine(fileSystem); }), testCase.error);
    EXPECT_EQ(names(), testCase.namesAfter);
    // Both names are cleared so that each case starts with only the fresh root made by makeRoot.
    fs::remove_all(root());
    fs::remove_all(quarantined());
  }
}

TEST_F(RootQuarantine, TheApplicationSupportFolderMustBeAnAbsoluteFolderOfOurOwnReachedWithoutLinks) {
  makeRoot();
  const fs::path link = logs_.path() / "link";
  fs::create_directory_symlink(appSupport_, link);
  EXPECT_EQ(testing::outcomeOf(
                [&] { (void)Recovery::quarantineManagedRoot("", kTime, kNonce, *logger_, FileSystem::standard()); }),
            "pathMustBeAbsolute");
  EXPECT_EQ(testing::outcomeOf([&] {
              (void)Recovery::quarantineManagedRoot("relative/MURMUREL", kTime, kNonce, *logger_,
                                                    FileSystem::standard());
            }),
            "pathMustBeAbsolute");
  // Reaching the support folder through a directory link is refused as symbolicLinkDetected.
  EXPECT_EQ(testing::outcomeOf(
                [&] { (void)Recovery::quarantineManagedRoot(link, kTime, kNonce, *logger_, FileSystem::standard()); }),
            "symbolicLinkDetected");
  // None of the refused calls moved the root.
  EXPECT_EQ(names(), std::vector<std::string>{"LocalModelsV1"});
}

}  // namespace
}  // namespace murmurel
