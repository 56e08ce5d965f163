/*
 * Tests the uninstall cleanup of polish model folders against a real temporary home folder. Each
 * test builds small folder trees at the target paths, then runs cleanup. It then checks the
 * returned summary, what is left on disk, and the warnings the logger wrote to its file. A removal
 * failure is forced by marking a file immutable through a Linux ioctl; TearDown clears that flag
 * again so the temporary folder can be deleted.
 */
#include "local_model/provisioning/model_storage_cleanup.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Target = ModelStorageCleanup::CleanupTarget;
using Summary = ModelStorageCleanup::Summary;

// Sets or clears the immutable flag: even root cannot remove such a file.
bool setImmutable(const fs::path& file, bool immutable) {
  // Returns false if the file cannot be opened or either ioctl fails, for example on a file system
  // without these flags or without the privilege to set them.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Read, modify, then write the flags, so every flag other than the immutable one keeps its
    // value.
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

class ModelStorageCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    // The cache folder lies inside the home folder, so a case's remove_all(home_) also clears the
    // cache target.
    cache_ = home_ / ".cache" / "MURMUREL";
    fs::create_directories(home_);
    Logger::Options options;
    options.logFolder = dir_.path() / "logs";
    // The logger writes into the temporary folder, so warnings() can read back exactly what
    // cleanup logged.
    logger_ = std::make_unique<Logger>(options, FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  }

  void TearDown() override {
    // An immutable file left in place would stop the temporary folder from being removed, so every
    // file marked during the test is unmarked here.
    for (const fs::path& file : immutable_) setImmutable(file, false);
  }

  static void makeTree(const fs::path& folder) {
    // A nested folder with a file, so a removal must be recursive to succeed.
    fs::create_directories(folder / "inner");
    std::ofstream(folder / "inner" / "model.bin") << "weights";
  }

  std::vector<nlohmann::json> warnings() {
    // Flushing first puts every queued entry in app.log before the file is read.
    logger_->flush();
    std::vector<nlohmann::json> found;
    std::ifstream in(dir_.path() / "logs" / "app.log");
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line);
      // Each line of the log is one JSON entry; only those at level "warn" are kept.
      if (entry["lvl"] == "warn") found.push_back(entry);
    }
    return found;
  }

  Summary cleanup() {
    return ModelStorageCleanup::cleanup(ModelStorageCleanup::fullUninstallTargets(home_, cache_), *logger_);
  }

  testing::TempDir dir_;
  fs::path home_;
  fs::path cache_;
  std::unique_ptr<Logger> logger_;
  std::vector<fs::path> immutable_;
};

TEST_F(ModelStorageCleanupTest, TargetsAreTheOldAndCurrentPolishModelsThenTheCacheInThisOrder) {
  // Only string paths go in, so this shows the targets are built without touching the disk.
  EXPECT_EQ(ModelStorageCleanup::fullUninstallTargets("/h", "/h/.cache/MURMUREL"),
            (std::vector<Target>{{"litert.model.gemma4-e4b-litert", "/h/.litert-lm/models/gemma4-e4b-litert"},
                                 {"litert.model.gemma4-e2b-litert", "/h/.litert-lm/models/gemma4-e2b-litert"},
                                 {"litert.cache.default", "/h/.cache/MURMUREL/LiteRTLM"}}));
}

TEST_F(ModelStorageCleanupTest, EachTargetIsDeletedOrMissingAsTheDiskHasIt) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    Summary expected;
  };
  const std::string obsolete = "litert.model.gemma4-e4b-litert";
  const std::string current = "litert.model.gemma4-e2b-litert";
  const std::string cache = "litert.cache.default";
  // Each expected Summary lists the deleted, missing and failed ids, in that order.
  const std::vector<Case> cases{
      {"none", {}, {{}, {obsolete, current, cache}, {}}},
      {"current only", {current}, {{current}, {obsolete, cache}, {}}},
      {"all", {obsolete, current, cache}, {{obsolete, current, cache}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty home folder, so trees from the previous case do not carry
    // over.
    fs::remove_all(home_);
    fs::create_directories(home_);
    for (const Target& target : ModelStorageCleanup::fullUninstallTargets(home_, cache_)) {
      if (std::find(c.present.begin(), c.present.end(), target.id) != c.present.end()) makeTree(target.url);
    }
    EXPECT_EQ(cleanup(), c.expected);
    for (const Target& target : ModelStorageCleanup::fullUninstallTargets(home_, cache_)) {
      // symlink_status is used so that even a dangling link left at a target's place would fail
      // the check.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target.url))) << target.id;
    }
    // The folders the targets sit in stay.
    EXPECT_TRUE(fs::exists(home_));
  }
  // Neither a deleted nor a missing target logs a warning, over all three cases.
  EXPECT_TRUE(warnings().empty());
  // An empty target list gives an empty summary.
  EXPECT_EQ(ModelStorageCleanup::cleanup({}, *logger_), Summary{});
}

TEST_F(ModelStorageCleanupTest, ALinkInATargetsPlaceIsRemovedAndWhatItPointsAtIsKept) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  makeTree(elsewhere);
  const auto targets = ModelStorageCleanup::fullUninstallTargets(home_, cache_);
  // targets[1] is the current model folder. Its parent must exist before the link can be created
  // there.
  fs::create_directories(targets[1].url.parent_path());
  fs::create_directory_symlink(elsewhere, targets[1].url);

  EXPECT_EQ(cleanup().deleted, std::vector<std::string>{"litert.model.gemma4-e2b-litert"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(targets[1].url)));
  // The link's destination and its contents survive, because cleanup removes the link without
  // following it.
  EXPECT_TRUE(fs::exists(elsewhere / "inner" / "model.bin"));
}

TEST_F(ModelStorageCleanupTest, ATargetThatCannotBeRemovedIsListedAndLoggedAndTheOthersGoOn) {
  const auto targets = ModelStorageCleanup::fullUninstallTargets(home_, cache_);
  for (const Target& target : targets) makeTree(target.url);
  // The file sits inside the obsolete model folder, so only that target's recursive removal fails.
  const fs::path stuck = targets[0].url / "inner" / "model.bin";
  // Without the immutable flag nothing would make the removal fail, so the test is skipped rather
  // than giving a false result.
  if (!setImmutable(stuck, true)) GTEST_SKIP() << "this file system cannot mark a file immutable";
  // Registered at once, so TearDown unmarks the file even if a later check fails.
  immutable_.push_back(stuck);

  // The failed obsolete target comes first, yet the current and cache targets after it are still
  // deleted.
  EXPECT_EQ(cleanup(), (Summary{{"litert.model.gemma4-e2b-litert", "litert.cache.default"},
                                {},
                                {"litert.model.gemma4-e4b-litert"}}));
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["cmp"], "app");
  EXPECT_EQ(logged[0]["msg"], "model_storage_cleanup_delete_failed");
  EXPECT_EQ(logged[0]["target_id"], "litert.model.gemma4-e4b-litert");
  EXPECT_TRUE(logged[0].contains("err")) << logged[0].dump();
  EXPECT_TRUE(fs::exists(stuck));
}

}  // namespace
}  // namespace murmurel
