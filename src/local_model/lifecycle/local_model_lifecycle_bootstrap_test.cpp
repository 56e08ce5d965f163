/*
 * Checks that LocalModelLifecycleBootstrap builds lifecycle components in read-only and writable
 * modes over a temporary home, and maps each bootstrap failure to a snapshot and an error code.
 * The fixture builds a fresh context for every bootstrap from the environment's app paths, a
 * logger writing into a temporary folder, a scripted coordinator that records its calls in a
 * journal, and a background executor. Most tests bootstrap once in writable mode to lay down a
 * managed root, spoil or keep it, then compare listings of the whole home before and after to
 * prove nothing on disk changed. A child process running flock on the support folder probes
 * whether the mutation lease is free. The failure-mapping and handshake tests call static
 * functions and need no fixture.
 */
#include "local_model/lifecycle/local_model_lifecycle_bootstrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/background_executor.h"
#include "base/build_info.h"
#include "base/file_system.h"
#include "diagnostics/logger.h"
#include "local_model/provisioning/test_support/runtime_adapter_fakes.h"
#include "local_model/repository/test_support/repository_fixture.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/vocabulary/local_model_deadline.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Bootstrap = LocalModelLifecycleBootstrap;
using BootstrapMode = LocalModelLifecycleBootstrapMode;
using State = LocalModelLifecycleState;
using Action = LocalModelLifecycleActionKind;
using Disposition = LocalModelFailureDisposition;
using Reason = LocalModelFailureReason;
using StorageError = LocalModelManagedStorageError;

// Every entry below `root` with its type, mode, inode, size and change time: equal
// listings mean nothing was created, replaced, rewritten or re-permissioned.
std::vector<std::string> treeListing(const fs::path& root) {
  std::vector<std::string> lines;
  // A missing root, including a dangling link (symlink_status does not follow it), gives an empty
  // listing, so a later listing of a created root differs from it.
  if (!fs::exists(fs::symlink_status(root))) return lines;
  auto describe = [&](const fs::path& path) {
    struct stat status{};
    // lstat rather than stat, so a link is described as itself and not as its target; a failing
    // lstat throws and fails the test instead of dropping the entry.
    if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat " + path.string());
    // The change time moves on any metadata change such as chmod, chown or a new link, so it
    // catches rewrites that keep mode, inode and size equal.
    lines.push_back(fs::relative(path, root).string() + " " + std::to_string(status.st_mode) + " " +
                    std::to_string(status.st_ino) + " " + std::to_string(status.st_size) + " " +
                    std::to_string(status.st_ctim.tv_sec) + "." + std::to_string(status.st_ctim.tv_nsec));
  };
  describe(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) describe(entry.path());
  // Sorting makes the comparison independent of the directory iterator's order.
  std::sort(lines.begin(), lines.end());
  return lines;
}

class LifecycleBootstrapTest : public ::testing::Test {
 protected:
  // coordinator_ keeps journal_ and is declared after it, so the journal is constructed first;
  // swapping the member order would hand the coordinator an unconstructed journal.
  LifecycleBootstrapTest() : coordinator_(journal_), background_(TaskPool::shared(), "bootstrap-test") {}

  void SetUp() override {
    Logger::Options options;
    options.logFolder = logs_.path();
    // The logger is built here, once logs_ exists, and is shared by every context this fixture
    // hands out.
    logger_ = std::make_unique<Logger>(options, FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  }

  LocalModelLifecycleBootstrapContext context() {
    // Read afresh on every call, so the paths follow the environment as it stands when the
    // bootstrap runs.
    const AppPaths paths = AppPaths::fromEnvironment();
    return {FileSystem::standard(), *logger_, TaskPool::shared(), coordinator_, background_, paths, LocalModelLegacyFolders::of(paths),
            {}, world_.catalog, nullptr, {},
            std::make_shared<ContinuousLocalModelLifecycleClock>(ContinuousClock::instance())};
  }

  fs::path appSupport() const { return AppPaths::fromEnvironment().appSupportFolder; }

  LocalModelLifecycleComponents make(BootstrapMode mode) { return Bootstrap::makeComponents(mode, context()); }

  // The failure a bootstrap threw, or nothing.
  std::exception_ptr failureOf(BootstrapMode mode) {
    // The components are destroyed as soon as make returns, so any lease a successful bootstrap
    // took is already released when this returns nullptr.
    try {
      make(mode);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  bool otherProcessGetsTheLease() const {
    // flock -n exits nonzero at once if the folder's lock is held, and exit 0 means the child
    // could take it, so the lease was free.
    testing::ChildProcess probe({"flock", "-n", appSupport().string(), "true"});
    return probe.wait() == 0;
  }

  testing::TempHome home_;
  testing::TempDir logs_;
  testing::RepositoryWorld world_ = testing::RepositoryWorld::make();
  testing::CallJournal journal_;
  testing::ScriptedCoordinator coordinator_;
  BackgroundExecutor background_;
  std::unique_ptr<Logger> logger_;
};

void expectFailure(const LocalModelLifecycleSnapshot& snapshot, State state, Action action, Disposition disposition,
                   Reason reason) {
  EXPECT_EQ(snapshot.state, state);
  ASSERT_TRUE(snapshot.primaryAction.has_value());
  EXPECT_EQ(snapshot.primaryAction->kind, action);
  // Bootstrap failure snapshots belong to no lifecycle epoch: both the snapshot and its action
  // carry epoch 0 and no capabilities.
  EXPECT_EQ(snapshot.primaryAction->epoch, 0u);
  EXPECT_EQ(snapshot.epoch, 0u);
  EXPECT_EQ(snapshot.capabilities, LocalModelCapabilities{});
  ASSERT_TRUE(snapshot.failure.has_value());
  // The failing component is always the operation, and the three optional details stay empty.
  EXPECT_EQ(*snapshot.failure, (LocalModelLifecycleFailure{LocalModelFailureComponent::operation, disposition, reason,
                                                           std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(LifecycleBootstrapTest, AReadOnlyStartWithoutAManagedRootCreatesNothingAndOffersTheInstall) {
  struct Case {
    const char* name;
    bool appSupportExists;
  };
  // Two starting points: no support folder at all, and an empty support folder; both must end in
  // needsInstall without writing.
  for (const Case c : {Case{"empty home", false}, Case{"support folder without a root", true}}) {
    SCOPED_TRACE(c.name);
    // Reset for each case, since both cases share one fixture and one home.
    fs::remove_all(appSupport());
    if (c.appSupportExists) fs::create_directories(appSupport());
    // Listing the whole home, not just the support folder, catches anything created anywhere under
    // it.
    const auto before = treeListing(home_.path());

    const auto components = make(BootstrapMode::readOnly);
    EXPECT_EQ(components.mode, BootstrapMode::readOnly);
    EXPECT_EQ(components.repository, nullptr) << "the older files are served without a store";
    const auto snapshot = components.lifecycle->start({}, LocalModelLifecycleStartMode::readOnly);

    EXPECT_EQ(snapshot.state, State::needsInstall);
    ASSERT_TRUE(snapshot.primaryAction.has_value());
    EXPECT_EQ(snapshot.primaryAction->kind, Action::install);
    EXPECT_EQ(treeListing(home_.path()), before);
    EXPECT_TRUE(journal_.calls().empty()) << "the worker is not started without models";
  }
}

TEST_F(LifecycleBootstrapTest, AReadOnlyBootstrapOverAManagedRootOpensItWithoutTheLeaseOrAnyChange) {
  { make(BootstrapMode::writable); }
  ASSERT_TRUE(fs::is_directory(appSupport() / "LocalModelsV1"));
  const auto before = treeListing(home_.path());

  const auto components = make(BootstrapMode::readOnly);
  EXPECT_NE(components.repository, nullptr);
  // Checked while the read-only components are still alive, proving they took no lease.
  EXPECT_TRUE(otherProcessGetsTheLease());
  EXPECT_EQ(components.lifecycle->start({}, LocalModelLifecycleStartMode::readOnly).state, State::needsInstall);
  EXPECT_EQ(treeListing(home_.path()), before);
}

TEST_F(LifecycleBootstrapTest, AWritableBootstrapMakesAPrivateFolderAndHoldsTheLeaseWhileItsComponentsLive) {
  ASSERT_FALSE(fs::exists(appSupport()));
  {
    const auto components = make(BootstrapMode::writable);
    EXPECT_EQ(components.mode, BootstrapMode::writable);
    EXPECT_NE(components.repository, nullptr);
    // Masking with perms::all drops set-id and sticky bits; the folder must be 0700, owner only.
    EXPECT_EQ(fs::status(appSupport()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(otherProcessGetsTheLease());
    // A second writable bootstrap in the same process is refused with the same code another
    // process would get.
    EXPECT_EQ(Bootstrap::errorCode(failureOf(BootstrapMode::writable)), "mutationLeaseUnavailable") << "one writer, also inside the process";
  }
  // Destroying the components at the end of the scope released the lease.
  EXPECT_TRUE(otherProcessGetsTheLease());
}

// The owner of the coordinator, the background executor and the download side destroys
// them only after the last collaborator of an engine is gone: a phase abandoned on its
// deadline keeps its collaborators, and with them the owner's hold, after the engine
// and its components have been let go.
TEST_F(LifecycleBootstrapTest, TheEnginesCollaboratorsKeepTheOwnersHoldOnItsReferences) {
  // The application's hold owns no object: it only tells its owner when it is let go.
  const std::vector<std::pair<std::string, std::function<std::shared_ptr<void>(bool& released)>>> holds = {
      {"a hold on an object", [](bool&) { return std::make_shared<int>(0); }},
      {"a hold that only reports its release",
       [](bool& released) { return std::shared_ptr<void>(nullptr, [&released](void*) { released = true; }); }},
  };
  for (const auto& [kind, makeHold] : holds) {
    for (const auto mode : {BootstrapMode::readOnly, BootstrapMode::writable}) {
      SCOPED_TRACE(kind + (mode == BootstrapMode::readOnly ? ", read-only" : ", writable"));
      bool released = false;
      // The second kind is a shared_ptr holding nullptr with a deleter: it still has a control
      // block, so the weak_ptr tracks it and the deleter sets released when the last owner goes.
      std::shared_ptr<void> hold = makeHold(released);
      const std::weak_ptr<void> watched = hold;
      auto withHold = context();
      withHold.referencesHeld = hold;
      auto components = Bootstrap::makeComponents(mode, withHold);
      // Drops the test's own reference; from here only copies held inside the components keep the
      // hold alive.
      hold.reset();
      EXPECT_FALSE(watched.expired()) << "the engine's collaborators hold it";
      EXPECT_FALSE(released);
      // Assigning empty components destroys them; expired means every collaborator let its copy
      // go.
      components = {};
      EXPECT_TRUE(watched.expired()) << "let go with the last collaborator";
    }
  }
}

TEST_F(LifecycleBootstrapTest, AnotherProcessHoldingTheLeaseBlocksTheWritableModeWithARelaunch) {
  fs::create_directories(appSupport());
  // A private folder, as a writable bootstrap makes it, so only the other process's lease stands
  // in the way.
  fs::permissions(appSupport(), fs::perms::owner_all);
  // One process that takes the lock itself and becomes the sleeper, so killing it by
  // its id releases the lock and leaves no child behind (flock(1) would fork one).
  testing::ChildProcess holder(
      {"sh", "-c", "exec 9<\"$0\" && flock -n 9 && echo held && exec sleep 600", appSupport().string()});
  // Blocks until the holder reports the lock taken, so the bootstrap cannot run before the lease
  // is held.
  ASSERT_NE(holder.readUntil("held").find("held"), std::string::npos);

  const auto error = failureOf(BootstrapMode::writable);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(Bootstrap::errorCode(error), "mutationLeaseUnavailable");
  // Under writable mode a held lease maps to blocked with a relaunch action and
  // operationNotQuiescent.
  expectFailure(Bootstrap::failureSnapshot(error, BootstrapMode::writable), State::blocked, Action::relaunch,
                Disposition::blocked, Reason::operationNotQuiescent);
  // Reading needs no lease.
  EXPECT_NO_THROW(make(BootstrapMode::readOnly));
  // Without this the holder would keep the lock for the full sleep.
  holder.killAndWait();
}

TEST_F(LifecycleBootstrapTest, AnIncompleteTransactionNeedsARepairReadOnlyAndBlocksWritable) {
  { make(BootstrapMode::writable); }
  // Removing the state entry inside the managed root leaves a store that reports
  // incompleteTransaction.
  fs::remove_all(appSupport() / "LocalModelsV1" / "state");
  const auto before = treeListing(home_.path());

  const auto error = failureOf(BootstrapMode::readOnly);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(Bootstrap::errorCode(error), "incompleteTransaction");
  // One error, two modes: read-only asks for a retryable repair, while writable blocks and offers
  // storage recovery.
  expectFailure(Bootstrap::failureSnapshot(error, BootstrapMode::readOnly), State::needsRepair, Action::retry,
                Disposition::retryable, Reason::durableWriteFailed);
  expectFailure(Bootstrap::failureSnapshot(error, BootstrapMode::writable), State::blocked, Action::recoverStorage,
                Disposition::blocked, Reason::durableWriteFailed);
  // The failed read-only bootstrap touched nothing, not even to repair.
  EXPECT_EQ(treeListing(home_.path()), before);
}

TEST_F(LifecycleBootstrapTest, AnUntrustworthyStoreBlocksWithRecoveryAndNothingIsDeleted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& appSupport)> spoil;
  };
  // Kept inside home, so the listings also cover the moved root behind the link.
  const fs::path elsewhere = home_.path() / "elsewhere";
  const std::vector<Case> cases{
      {"root replaced by a link",
       [&](const fs::path& support) {
         fs::rename(support / "LocalModelsV1", elsewhere);
         fs::create_directory_symlink(elsewhere, support / "LocalModelsV1");
       }},
      {"root replaced by a FIFO",
       [](const fs::path& support) {
         fs::remove_all(support / "LocalModelsV1");
         ASSERT_EQ(::mkfifo((support / "LocalModelsV1").c_str(), 0600), 0);
       }},
      {"root replaced by a file",
       [](const fs::path& support) {
         fs::remove_all(support / "LocalModelsV1");
         testing::writeFile(support / "LocalModelsV1", "not a folder", 0600);
       }},
      {"support folder writable by others",
       [](const fs::path& support) { fs::permissions(support, fs::perms(0770)); }},
      {"support folder owned by another user",
       [](const fs::path& support) { ASSERT_EQ(::chown(support.c_str(), 65534, 65534), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's leftovers; the writable bootstrap below rebuilds a fresh managed
    // root and releases its lease before spoiling.
    fs::remove_all(elsewhere);
    fs::remove_all(appSupport());
    { make(BootstrapMode::writable); }
    c.spoil(appSupport());
    const auto before = treeListing(home_.path());

    for (const BootstrapMode mode : {BootstrapMode::readOnly, BootstrapMode::writable}) {
      SCOPED_TRACE(toString(mode));
      const auto error = failureOf(mode);
      ASSERT_NE(error, nullptr);
      const auto snapshot = Bootstrap::failureSnapshot(error, mode);
      // The error code is printed on failure to show which check refused the store.
      EXPECT_EQ(snapshot.state, State::blocked) << Bootstrap::errorCode(error);
      ASSERT_TRUE(snapshot.primaryAction.has_value());
      EXPECT_EQ(snapshot.primaryAction->kind, Action::recoverStorage) << Bootstrap::errorCode(error);
    }
    // Neither mode deleted, moved or repaired anything in the spoiled store.
    EXPECT_EQ(treeListing(home_.path()), before);
  }
}

TEST(LifecycleBootstrapFailures, EachErrorMapsToItsSnapshotAndCode) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    BootstrapMode mode;
    State state;
    Action action;
    Disposition disposition;
    Reason reason;
    std::string code;
  };
  // Wraps any exception value into an exception_ptr, the form failureSnapshot and errorCode take.
  const auto e = [](auto error) { return std::make_exception_ptr(error); };
  // Deadline errors ask for a relaunch in either mode; storage errors block with storage recovery,
  // split between trustVerificationFailed and durableWriteFailed; repository and unknown errors
  // block with resume and unexpectedAdapterFailure.
  const std::vector<Case> cases{
      {"deadline", e(LocalModelDeadlineException(LocalModelDeadlineError::timedOut)), BootstrapMode::readOnly,
       State::needsRelaunch, Action::relaunch, Disposition::needsRelaunch, Reason::operationTimedOut,
       "bootstrap_timed_out"},
      {"work budget", e(LocalModelDeadlineException(LocalModelDeadlineError::operationExceeded)), BootstrapMode::writable,
       State::needsRelaunch, Action::relaunch, Disposition::needsRelaunch, Reason::operationTimedOut,
       "bootstrap_timed_out"},
      {"posix", e(StorageError::posixFailure(LocalModelStorageOperation::statDirectory, 13)), BootstrapMode::readOnly,
       State::blocked, Action::recoverStorage, Disposition::blocked, Reason::durableWriteFailed,
       StorageError::posixFailure(LocalModelStorageOperation::statDirectory, 13).description()},
      {"hard link", e(StorageError::hardLinkDetected()), BootstrapMode::writable, State::blocked, Action::recoverStorage,
       Disposition::blocked, Reason::trustVerificationFailed, "hardLinkDetected"},
      {"unmanaged root", e(StorageError::unmanagedExistingRoot()), BootstrapMode::readOnly, State::blocked,
       Action::recoverStorage, Disposition::blocked, Reason::trustVerificationFailed, "unmanagedExistingRoot"},
      {"malformed state", e(StorageError::malformedState()), BootstrapMode::readOnly, State::blocked, Action::recoverStorage,
       Disposition::blocked, Reason::durableWriteFailed, "malformedState"},
      {"no support folder", e(StorageError::pathMustBeAbsolute()), BootstrapMode::writable, State::blocked,
       Action::recoverStorage, Disposition::blocked, Reason::durableWriteFailed, "pathMustBeAbsolute"},
      {"repository", e(LocalModelArtifactRepositoryException(LocalModelArtifactRepositoryError::unsafeManagedRoot)),
       BootstrapMode::writable, State::blocked, Action::resume, Disposition::blocked, Reason::unexpectedAdapterFailure,
       "unsafeManagedRoot"},
      {"anything else", e(std::runtime_error("disk on fire")), BootstrapMode::readOnly, State::blocked, Action::resume,
       Disposition::blocked, Reason::unexpectedAdapterFailure, "unexpected_adapter_failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailure(Bootstrap::failureSnapshot(c.error, c.mode), c.state, c.action, c.disposition, c.reason);
    EXPECT_EQ(Bootstrap::errorCode(c.error), c.code);
  }
  // Every snapshot offers a token of its own.
  const auto error = e(StorageError::malformedState());
  // Two snapshots built from the same error and mode still carry different nonces.
  EXPECT_NE(Bootstrap::failureSnapshot(error, BootstrapMode::readOnly).primaryAction->nonce,
            Bootstrap::failureSnapshot(error, BootstrapMode::readOnly).primaryAction->nonce);
}

TEST(LifecycleBootstrapHandshake, BothExecutablesMustReportTheBuildGeneratedIntoThem) {
  const auto handshake = LocalModelLifecycleBootstrap::runtimeHandshake();
  EXPECT_EQ(handshake.protocolVersion, 1u);
  // App and worker build must both equal the generated build number.
  EXPECT_EQ(handshake.appBuild, build_info::buildNumber());
  EXPECT_EQ(handshake.workerBuild, build_info::buildNumber());
  // Guards against the equalities above holding only because every value is empty.
  EXPECT_FALSE(handshake.appBuild.empty());
}

}  // namespace
}  // namespace murmurel
