/*
 * Exercises the legacy cleaner on real files in a scratch folder, and skips the test when no
 * scratch volume of the listed kinds can be had. The fixture builds a request in which every fact
 * favours deletion and that matches the polish file just written. Each case then spoils one fact
 * or rearranges the disk, and compares the events the cleaner logged with an expected string. It
 * also checks what is left on disk. A removal hook lets one test swap the entry between the last
 * check and the removal. The last test covers the two factory cleaners.
 */
#include "local_model/repository/local_model_legacy_artifact_cleaner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "local_model/storage/local_model_artifact_store_test_support.h"
#include "local_model/storage/local_model_storage_test_support.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Kind = LocalModelArtifactKind;
using Request = LocalModelLegacyArtifactCleanupRequest;
using Cleaner = LocalModelLegacyArtifactCleaner;

// Every path below `folder`, sorted, links not followed.
std::vector<std::string> treeOf(const fs::path& folder) {
  // The iterator's order is unspecified, so the list is sorted before two trees are compared.
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

class LegacyCleaner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    // When no volume of either kind is available, `reason` says why and the whole test is skipped.
    scratch_ = testing::ScratchFolder::onFirstOf({testing::StorageVolume::tmpfs, testing::StorageVolume::ext4}, &reason);
    if (!scratch_) GTEST_SKIP() << reason;
    // With the standard folders the data folder lies below this home, so every kind's older path
    // stays inside the scratch folder.
    folders_ = LocalModelLegacyFolders::standard(scratch_->path() / "home");
  }

  fs::path legacy() const { return legacyArtifactURL(folders_, Kind::textPolish); }
  // This file is never created, yet the "every fact proven" case deletes. So for the cleaner this
  // path only has to exist in the request and differ from the older path.
  fs::path managed() const { return scratch_->path() / "blobs" / "polish"; }

  void installLegacy() const {
    fs::create_directories(legacy().parent_path());
    // Must run before provenRequest, which records the identity of whatever file is at the older
    // path at that moment.
    testing::writeFile(legacy(), model_, 0600);
  }

  // Every fact in favour of deleting the polish file.
  Request provenRequest() const {
    const auto pin = testing::pinOf(model_, Kind::textPolish);
    Request request;
    request.kind = Kind::textPolish;
    request.activeLocation = LocalModelArtifactSetLocation::managed(generation_);
    request.runtimeLocation = LocalModelArtifactSetLocation::managed(generation_);
    request.managedURL = managed();
    // Device, inode and change time here are arbitrary. The cases show that only the size and the
    // digest are checked against the pin.
    request.managedIdentity = LocalModelArtifactFileIdentity{1, 2, pin.byteCount, pin.sha256, 3, 4};
    request.pinnedArtifact = pin;
    request.legacyURL = legacy();
    // The older file as the import copied and verified it.
    struct stat status {};
    // When nothing is at the older path, legacyIdentity stays unset. The "nothing there" case
    // still reports legacy_artifact_absent, so the absence check comes before the identity check.
    if (::lstat(legacy().c_str(), &status) == 0) {
      request.legacyIdentity = LocalModelArtifactFileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                                              static_cast<std::uint64_t>(status.st_ino),
                                                              status.st_size,
                                                              pin.sha256,
                                                              status.st_ctim.tv_sec,
                                                              status.st_ctim.tv_nsec};
    }
    return request;
  }

  // The events of one clean-up, as "event{key=value,...}" joined by spaces.
  std::string cleanup(const Request& request, Cleaner::Hooks hooks = {}) const {
    // The log callback captures `events` by reference. This is sound because the cleaner lives
    // only for this call.
    std::string events;
    Cleaner cleaner(
        folders_,
        [&](std::string_view event, const std::map<std::string, std::string>& data) {
          std::string text = std::string(event) + "{";
          // Other event names are kept whole, so an unexpected event shows in a failed comparison.
          if (event == "local_model_legacy_artifact_cleanup_started") text = "started{";
          if (event == "local_model_legacy_artifact_cleanup_finished") text = "finished{";
          bool first = true;
          // The map iterates in key order, so the keys always come out as artifact_kind,
          // error_code, reason, result. skipped() builds its text in that order.
          for (const auto& [key, value] : data) {
            text += (first ? "" : ",") + key + "=" + value;
            first = false;
          }
          events += (events.empty() ? "" : " ") + text + "}";
        },
        std::move(hooks));
    cleaner.cleanup(request);
    return events;
  }

  // For example, skipped("legacy_artifact_absent", "2") gives "started{artifact_kind=polish}
  // finished{artifact_kind=polish,error_code=2,reason=legacy_artifact_absent,result=skipped}".
  // Without an error code the error_code key is left out.
  static std::string skipped(const std::string& reason, const std::string& errorCode = {}) {
    return "started{artifact_kind=polish} finished{artifact_kind=polish," +
           (errorCode.empty() ? "" : "error_code=" + errorCode + ",") + "reason=" + reason + ",result=skipped}";
  }

  std::optional<testing::ScratchFolder> scratch_;
  LocalModelLegacyFolders folders_;
  // The pin and the file on disk both come from these same 3000 bytes, so they match unless a case
  // changes one of them.
  const std::string model_ = testing::patternBytes(3000, 7);
  // Random for each fixture, so the "another generation" case's fresh random id differs from it.
  const Uuid generation_ = Uuid::random();
};

// Each case changes exactly one fact of the proven request. The expected reason is that of the
// check the change makes fail.
TEST_F(LegacyCleaner, EachCheckInItsOrderDecidesWithItsReason) {
  const std::string deleted = "started{artifact_kind=polish} finished{artifact_kind=polish,result=deleted}";
  const fs::path elsewhere = scratch_->path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void(Request&)> adjust;
    std::string events;
    bool legacyStays;
  };
  // The first two cases delete. Every other case must leave the file in place.
  const std::vector<Case> cases = {
      {"every fact proven", [](Request&) {}, deleted, false},
      {"the older path spelled with a dot and a trailing slash",
       [&](Request& r) { r.legacyURL = legacy().parent_path() / "." / legacy().filename() / ""; }, deleted, false},
      {"no older path in the request", [](Request& r) { r.legacyURL.reset(); }, skipped("unknown_legacy_path"), true},
      {"an older path the cleaner does not know", [&](Request& r) { r.legacyURL = elsewhere; },
       skipped("unknown_legacy_path"), true},
      {"active generation at the older location",
       [](Request& r) { r.activeLocation = LocalModelArtifactSetLocation::legacy(); },
       skipped("active_generation_legacy"), true},
      {"worker ran the older files",
       [](Request& r) { r.runtimeLocation = LocalModelArtifactSetLocation::legacy(); },
       skipped("runtime_activation_legacy"), true},
      {"worker ran another generation",
       [](Request& r) { r.runtimeLocation = LocalModelArtifactSetLocation::managed(Uuid::random()); },
       skipped("runtime_activation_legacy"), true},
      {"no pin", [](Request& r) { r.pinnedArtifact.reset(); }, skipped("managed_copy_unverified"), true},
      {"managed copy not measured", [](Request& r) { r.managedIdentity.reset(); }, skipped("managed_copy_unverified"),
       true},
      {"managed copy of another size", [](Request& r) { r.managedIdentity->byteCount += 1; },
       skipped("managed_copy_unverified"), true},
      {"managed copy of another digest", [](Request& r) { r.managedIdentity->sha256 = std::string(64, '0'); },
       skipped("managed_copy_unverified"), true},
      {"no managed path", [](Request& r) { r.managedURL.reset(); }, skipped("runtime_uses_legacy_path"), true},
      {"the managed path is the older path", [&](Request& r) { r.managedURL = legacy(); },
       skipped("runtime_uses_legacy_path"), true},
      {"the managed copy did not come from the older file", [](Request& r) { r.legacyIdentity.reset(); },
       skipped("legacy_artifact_unverified"), true},
      {"the older file was replaced by a copy since",
       [&](Request& r) {
         // Copying and renaming over the file keeps the same bytes but gives a new inode, so the
         // identity recorded earlier no longer matches.
         const fs::path copy = legacy().string() + ".copy";
         fs::copy_file(legacy(), copy);
         fs::rename(copy, legacy());
         (void)r;
       },
       skipped("legacy_artifact_unverified"), true},
      {"the older file was touched since",
       [&](Request& r) {
         // A one-nanosecond difference in change time is enough to refuse.
         r.legacyIdentity->changeTimeNanoseconds += 1;
       },
       skipped("legacy_artifact_unverified"), true},
      {"the older file was verified against another pin",
       [](Request& r) { r.legacyIdentity->sha256 = std::string(64, '0'); }, skipped("legacy_artifact_unverified"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites the file in every round, whether the previous case deleted it or not.
    installLegacy();
    auto request = provenRequest();
    c.adjust(request);
    EXPECT_EQ(cleanup(request), c.events);
    EXPECT_EQ(fs::exists(legacy()), c.legacyStays);
    // Even after a deletion, the folder holding the file must remain.
    EXPECT_TRUE(fs::is_directory(legacy().parent_path())) << "only the file is removed";
  }
}

// Each case starts from a scratch folder holding only the polish folder and a target file. After
// the clean-up the tree must be exactly as arranged.
TEST_F(LegacyCleaner, WhatLiesAtTheOlderPathDecidesLast) {
  const fs::path target = scratch_->path() / "target";
  const fs::path folder = legacy().parent_path();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string events;
  };
  const std::vector<Case> cases = {
      {"nothing there", [] {}, skipped("legacy_artifact_absent", "2")},
      {"a link to a model file", [&] { fs::create_symlink(target, legacy()); },
       skipped("legacy_entry_not_regular_file")},
      {"a folder", [&] { fs::create_directory(legacy()); }, skipped("legacy_entry_not_regular_file")},
      // Never opened, so never waited on.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(legacy().c_str(), 0600), 0); }, skipped("legacy_entry_not_regular_file")},
      {"a folder on the way is a file",
       [&] {
         // The polish folder becomes a regular file, so reaching the leaf through it fails with
         // ENOTDIR. That errno is reported bare, without the "posix." prefix that removal failures
         // carry.
         fs::remove_all(folder);
         testing::writeFile(folder, "x");
       },
       skipped("legacy_stat_failed", std::to_string(ENOTDIR))},
      {"a folder on the way is a link",
       [&] {
         // lstat in provenRequest follows this folder link, so the request's identity matches the
         // real file behind it. The skip therefore comes from the link alone.
         fs::rename(folder, scratch_->path() / "real");
         fs::create_directory_symlink(scratch_->path() / "real", folder);
         testing::writeFile(scratch_->path() / "real" / legacy().filename(), model_, 0600);
       },
       skipped("legacy_stat_failed", std::to_string(ENOTDIR))},
      {"a leftover of an interrupted removal",
       [&] {
         installLegacy();
         // An entry already at the aside name makes the rename aside fail with EEXIST. The
         // unchanged tree shows that both the leftover and the model file survive.
         testing::writeFile(folder / Cleaner::asideName(Kind::textPolish), "x");
       },
       skipped("legacy_removal_failed", "posix." + std::to_string(EEXIST))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the scratch root is fine, because create_directories below recreates it together
    // with the polish folder.
    fs::remove_all(scratch_->path());
    fs::create_directories(folder);
    testing::writeFile(target, model_, 0600);
    c.arrange();
    // Taken after arranging, so the comparison shows the cleaner itself changed nothing.
    const auto before = treeOf(scratch_->path());
    EXPECT_EQ(cleanup(provenRequest()), c.events);
    EXPECT_EQ(treeOf(scratch_->path()), before);
    EXPECT_EQ(testing::readFile(target), model_) << "a link's target is never touched";
  }
}

// The hook runs after every check has passed. The cleaner must notice the swapped entry after
// renaming it aside, rename it back and report why.
TEST_F(LegacyCleaner, AnEntrySwappedInJustBeforeTheRemovalIsLeftAsItIs) {
  const fs::path target = scratch_->path() / "target";
  struct Case {
    const char* name;
    std::function<void()> swap;
    std::function<void()> check;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a link",
       [&] {
         fs::remove(legacy());
         fs::create_symlink(target, legacy());
       },
       [&] {
         EXPECT_TRUE(fs::is_symlink(legacy()));
         EXPECT_EQ(fs::read_symlink(legacy()), target);
       },
       "legacy_entry_not_regular_file"},
      {"another regular file",
       [&] {
         fs::remove(legacy());
         testing::writeFile(legacy(), model_, 0600);
       },
       [&] { EXPECT_EQ(testing::readFile(legacy()), model_); }, "legacy_artifact_unverified"},
      {"a folder with a file in it",
       [&] {
         fs::remove(legacy());
         fs::create_directory(legacy());
         testing::writeFile(legacy() / "kept", "kept");
       },
       [&] { EXPECT_EQ(testing::readFile(legacy() / "kept"), "kept"); }, "legacy_entry_not_regular_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch_->path());
    installLegacy();
    testing::writeFile(target, model_, 0600);
    Cleaner::Hooks hooks;
    // The kind passed to the hook is ignored, since only the polish file is cleaned.
    hooks.beforeRemoval = [&](Kind) { c.swap(); };
    EXPECT_EQ(cleanup(provenRequest(), hooks), skipped(c.reason));
    c.check();
    EXPECT_EQ(testing::readFile(target), model_);
    // Whatever was renamed aside was renamed back, so no aside entry remains.
    EXPECT_FALSE(fs::exists(legacy().parent_path() / Cleaner::asideName(Kind::textPolish)));
  }
}

TEST_F(LegacyCleaner, TheProductionCleanerLogsToTheLoggerAndTheSilentOneNowhere) {
  installLegacy();
  const fs::path logs = scratch_->path() / "logs";
  {
    Logger logger({logs, {}, nullptr}, FileSystem::standard(), WallClock::instance(), TaskPool::shared());
    Cleaner::logging(folders_, logger).cleanup(provenRequest());
  }
  const std::string log = testing::readFile(logs / "app.log");
  // The logger writes JSON-like text, so the event name and values are looked for in quotes.
  EXPECT_NE(log.find("\"local_model_legacy_artifact_cleanup_started\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"result\":\"deleted\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"service\""), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(legacy()));

  installLegacy();
  // The silent cleaner produces nothing to read, so only the deletion is checked.
  Cleaner::silent(folders_).cleanup(provenRequest());
  EXPECT_FALSE(fs::exists(legacy()));
}

}  // namespace
}  // namespace murmurel
