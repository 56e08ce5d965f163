// The lifecycle system over the real model store in a temporary home, with the
// production bootstrap: model files a user already has at the older locations, a
// generation document written by a newer version, and a bootstrap that outlives its
// deadline while it holds the store's lease.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/background_executor.h"
#include "base/cancellation.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "base/one_shot.h"
#include "base/task.h"
#include "diagnostics/test_support/test_log.h"
#include "local_model/lifecycle/local_model_lifecycle_system.h"
#include "local_model/lifecycle/test_support/local_model_lifecycle_test_support.h"
#include "local_model/provisioning/test_support/runtime_adapter_fakes.h"
#include "local_model/repository/local_model_activation_proof_documents.h"
#include "local_model/repository/test_support/candidate_rig.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_state_commit_test_support.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "testing/wait_until.h"

namespace murmurel::lifecycle_system_store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = LocalModelArtifactKind;
using Mode = LocalModelLifecycleBootstrapMode;
using State = LocalModelLifecycleState;
using Action = LocalModelLifecycleActionKind;
using Snapshot = LocalModelLifecycleSnapshot;

// Every entry below `root` with its type, mode, inode and size.
std::vector<std::string> treeListing(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0) continue;
    lines.push_back(fs::relative(entry.path(), root).string() + " " + std::to_string(status.st_mode) + " " +
                    std::to_string(status.st_ino) + " " + std::to_string(status.st_size));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

NativeRuntimeHealth loaded(const NativeModelRuntimeConfiguration& c) {
  return {NativeRuntimeState::ready, true, true, 0, NativeRuntimeHandshakePayload::expectedFor(c)};
}

class LifecycleSystemStoreTest : public ::testing::Test {
 protected:
  LifecycleSystemStoreTest() : coordinator_(journal_), background_(TaskPool::shared(), "system-store-test") {
    coordinator_.start = loaded;
    downloads_->folder = home_.path();
    downloads_->serve(models_);
    context_ = std::make_shared<LocalModelLifecycleBootstrapContext>(LocalModelLifecycleBootstrapContext{
        FileSystem::standard(), log_.logger(), TaskPool::shared(), coordinator_, background_, paths(), LocalModelLegacyFolders::of(paths()),
        {}, models_.catalog, downloads_, {}, std::make_shared<ContinuousLocalModelLifecycleClock>(ContinuousClock::instance())});
  }

  static AppPaths paths() { return AppPaths::fromEnvironment(); }
  fs::path appSupport() const { return paths().appSupportFolder; }

  std::unique_ptr<LocalModelLifecycleSystem> makeSystem(
      std::function<LocalModelLifecycleComponents(Mode)> factory = nullptr) {
    auto configuration = LocalModelLifecycleSystem::standard(context_, WallClock::instance(), clock_, nullptr, nullptr);
    if (factory) configuration.componentFactory = std::move(factory);
    return std::make_unique<LocalModelLifecycleSystem>(std::move(configuration), TaskPool::shared(), log_.logger());
  }

  bool otherProcessGetsTheLease() const {
    testing::ChildProcess probe({"flock", "-n", appSupport().string(), "true"});
    return probe.wait() == 0;
  }

  testing::TempHome home_;
  testing::TestLog log_;
  testing::SyntheticModels models_ = testing::SyntheticModels::make();
  std::shared_ptr<testing::SyntheticModelDownloader> downloads_ = std::make_shared<testing::SyntheticModelDownloader>();
  testing::CallJournal journal_;
  testing::ScriptedCoordinator coordinator_;
  BackgroundExecutor background_;
  std::shared_ptr<LifecycleTestClock> clock_ = std::make_shared<LifecycleTestClock>();
  std::shared_ptr<LocalModelLifecycleBootstrapContext> context_;
};

// Model files a user already has, at the places older versions used: the launch runs on
// them as they are; when the worker cannot load the polish model from there, the action
// it offers imports all three into the store without a download, activates and commits the
// managed copies, and only then removes the older files.
TEST_F(LifecycleSystemStoreTest, FilesAtTheOlderLocationsAreImportedWithoutADownloadAndThenRemoved) {
  const auto older = legacyArtifactURLs(context_->legacyFolders);
  for (const auto& [kind, path] : older) {
    fs::create_directories(path.parent_path());
    fs::permissions(path.parent_path(), fs::perms::owner_all);
    testing::writeFile(path, models_.contents.at(kind), 0600);
  }
  const fs::path blobs = appSupport() / "LocalModelsV1" / "blobs";
  coordinator_.start = [blobs](const NativeModelRuntimeConfiguration& c) {
    NativeRuntimeHealth health = loaded(c);
    health.polishAvailable = fs::path(c.polishModelPath).parent_path() == blobs;
    return health;
  };
  auto system = makeSystem();
  const Snapshot launched = system->start({});
  EXPECT_FALSE(fs::exists(appSupport() / "LocalModelsV1")) << "the launch wrote nothing";
  ASSERT_FALSE(coordinator_.configurations().empty());
  EXPECT_EQ(fs::path(coordinator_.configurations().at(0).speechModelPath), older.at(Kind::speechRecognition));
  ASSERT_TRUE(launched.primaryAction) << toString(launched.state);
  EXPECT_NE(launched.primaryAction->kind, Action::relaunch);
  EXPECT_NE(launched.primaryAction->kind, Action::recoverStorage);

  const Snapshot installed = system->performPrimaryAction({});
  EXPECT_EQ(installed.state, State::ready);
  EXPECT_TRUE(downloads_->requests().empty()) << "nothing was downloaded";
  const auto configurations = coordinator_.configurations();
  ASSERT_GE(configurations.size(), 2u);
  EXPECT_EQ(fs::path(configurations.back().speechModelPath).parent_path(), blobs) << "the worker runs the managed copies";
  for (const auto& [kind, path] : older) {
    EXPECT_FALSE(fs::exists(path)) << localModelArtifactKindKey(kind) << " was left at its older place";
  }
  EXPECT_EQ(log_.entries("local_model_legacy_artifact_cleanup_finished").size(), 3u);
}

// A generation document that a newer version wrote: the launch neither trusts nor
// rewrites it, offers the user an action, and deletes nothing.
TEST_F(LifecycleSystemStoreTest, AGenerationDocumentFromANewerVersionIsRefusedAndNothingIsDeleted) {
  {
    auto system = makeSystem();
    ASSERT_EQ(system->start({}).state, State::needsInstall);
    ASSERT_EQ(system->performPrimaryAction({}).state, State::ready);
  }
  ASSERT_TRUE(testing::waitUntil([&] { return otherProcessGetsTheLease(); }));
  {
    auto storage = LocalModelManagedStorage::open(appSupport(), nullptr, FileSystem::standard());
    const std::string future = "{\"epoch\":9,\"lifecycleID\":\"" + Uuid::random().toString() + "\",\"version\":2}";
    ASSERT_EQ(testing::commitStateFile(storage, LocalModelManagedStateFile::generation, future), "published");
  }
  const auto before = treeListing(appSupport());

  auto system = makeSystem();
  const Snapshot launched = system->start({});
  EXPECT_TRUE(launched.state == State::blocked || launched.state == State::needsRepair) << toString(launched.state);
  ASSERT_TRUE(launched.primaryAction);
  EXPECT_FALSE(launched.capabilities.canDictate);
  EXPECT_EQ(treeListing(appSupport()), before);
  EXPECT_EQ(system->acquireDictationLease({}), nullptr);
}

// The writable bootstrap outlives its deadline while it holds the store's lease: the
// user is asked to relaunch, and the lease is let go where the late bootstrap ends.
TEST_F(LifecycleSystemStoreTest, ALateWritableBootstrapLetsItsLeaseGoWhereItEnds) {
  auto release = std::make_shared<OneShot<bool>>();
  auto built = std::make_shared<OneShot<bool>>();
  auto system = makeSystem([context = context_, release, built](Mode mode) {
    auto components = LocalModelLifecycleBootstrap::makeComponents(mode, *context);
    if (mode == Mode::writable) {
      built->resolve(true);
      release->wait({});
    }
    return components;
  });
  ASSERT_EQ(system->start({}).state, State::needsInstall);
  // The start's own bootstrap deadline, decided, may still sit armed until its sleeper
  // has run: the deadline moved below must be the install's.
  ASSERT_TRUE(testing::waitUntil([&] { return clock_->armedCount(LocalModelLifecycleSystem::kBootstrapTimeout) == 0; }));

  Task<Snapshot> install(TaskPool::shared(), [&](std::stop_token) { return system->performPrimaryAction({}); });
  built->wait({});
  EXPECT_FALSE(otherProcessGetsTheLease());
  ASSERT_TRUE(clock_->waitForArmed(LocalModelLifecycleSystem::kBootstrapTimeout));
  clock_->advance(LocalModelLifecycleSystem::kBootstrapTimeout);
  const Snapshot timedOut = install.get();
  EXPECT_EQ(timedOut.state, State::needsRelaunch);
  EXPECT_EQ(timedOut.primaryAction->kind, Action::relaunch);
  EXPECT_EQ(log_.entries("local_model_lifecycle_bootstrap_failed").at(0)["error_code"], "bootstrap_timed_out");

  release->resolve(true);
  EXPECT_TRUE(testing::waitUntil([&] { return otherProcessGetsTheLease(); })) << "the late components kept the lease";
  EXPECT_EQ(system->cachedComponentsMode(), Mode::readOnly);
}

// The application quits while the launch's bootstrap still opens the store: the system
// goes without waiting for it, but the bootstrap keeps the owner's hold on what it
// borrows (the file system, the log, the worker's coordinator) until it has ended, so
// that the owner's wait for the last hold outlasts it.
TEST_F(LifecycleSystemStoreTest, ABootstrapTheSystemNoLongerWaitsForKeepsTheOwnersHoldUntilItEnds) {
  auto released = std::make_shared<OneShot<bool>>();
  std::shared_ptr<void> ownersHold(nullptr, [released](void*) { released->resolve(true); });
  context_->referencesHeld = ownersHold;
  auto opening = std::make_shared<OneShot<bool>>();
  auto proceed = std::make_shared<OneShot<bool>>();
  auto system = makeSystem([context = context_, opening, proceed](Mode mode) {
    opening->resolve(true);
    proceed->wait({});
    return LocalModelLifecycleBootstrap::makeComponents(mode, *context);
  });
  std::stop_source caller;
  Task<bool> launch(TaskPool::shared(), [&](std::stop_token) {
    try {
      system->start(caller.get_token());
    } catch (const CancellationError&) {
    }
    return true;
  });
  opening->wait({});
  caller.request_stop();
  launch.get();
  system.reset();  // stops the launch's operation, which stops waiting for its bootstrap

  ownersHold.reset();
  EXPECT_FALSE(released->isResolved()) << "the owner would destroy what the bootstrap still uses";
  proceed->resolve(true);
  EXPECT_TRUE(released->wait({}));
}

}  // namespace
}  // namespace murmurel::lifecycle_system_store_test
