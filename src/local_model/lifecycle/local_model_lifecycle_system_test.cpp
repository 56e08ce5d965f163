/*
 * Exercises LocalModelLifecycleSystem against a fake model store. FakeModelWorld builds every
 * engine the system's component factory asks for, and answers their inspections and commits from
 * one shared selected evidence. It also counts the steps it runs and those that ran off the
 * expected pool. The fixture wires the system's clock, factory, storage recovery, quit probe and
 * publish callback to state the test owns, so each test can drive start, performPrimaryAction,
 * health reports and dictation leases. Tests then check states, builds per mode, published
 * snapshots and log entries. BootstrapGate holds a bootstrap or a recovery inside its callback so
 * concurrent callers or the test clock's deadlines can race it.
 */
#include "local_model/lifecycle/local_model_lifecycle_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/one_shot.h"
#include "base/task.h"
#include "base/task_pool.h"
#include "diagnostics/test_support/test_log.h"
#include "local_model/lifecycle/test_support/local_model_lifecycle_test_support.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "testing/wait_until.h"

namespace murmurel::lifecycle_system_test {
namespace {

using namespace std::chrono_literals;
using Kind = LocalModelArtifactKind;
using Mode = LocalModelLifecycleBootstrapMode;
using State = LocalModelLifecycleState;
using Action = LocalModelLifecycleActionKind;
using Reason = LocalModelFailureReason;
using Snapshot = LocalModelLifecycleSnapshot;

// Evidence with all three artifact kinds missing, which the tests expect a start to turn into
// needsInstall.
LocalModelTrustEvidence nothingInstalled() {
  return lifecycleEvidenceOf({{Kind::speechRecognition, LocalModelArtifactEvidence::missing},
                              {Kind::voiceActivityDetection, LocalModelArtifactEvidence::missing},
                              {Kind::textPolish, LocalModelArtifactEvidence::missing}});
}

// Complete evidence whose set location and verified set location both point at the given place.
// verifiedArtifactSet is dereferenced without a check, so the helper relies on
// lifecycleCompleteEvidence filling it.
LocalModelTrustEvidence completeAt(const LocalModelArtifactSetLocation& location, const std::string& fingerprint) {
  LocalModelTrustEvidence evidence = lifecycleCompleteEvidence(fingerprint);
  evidence.artifactSetLocation = location;
  evidence.verifiedArtifactSet->location = location;
  return evidence;
}

// One model store seen by every engine the factory builds: what is selected, a staged
// candidate inspecting as complete, and a commit selecting the candidate. The engines
// run on `pool`; the world counts its steps and those that ran on no thread of it.
class FakeModelWorld {
 public:
  // Starts from the given selected evidence, nothing installed by default. The pool must outlive
  // the world, since every counted step asks it whether the current thread is its own.
  explicit FakeModelWorld(LocalModelTrustEvidence selected = nothingInstalled(), TaskPool& pool = TaskPool::shared())
      : pool_(pool), selected_(std::move(selected)) {}

  // Runs before each build: may block or throw.
  std::function<void(Mode)> beforeBuild = [](Mode) {};
  // How the engines it builds activate the worker; empty: the rig's own way.
  FakeLifecycleRuntime::Calls::Behaviour activation;

  // Makes a fresh rig on the current selected evidence with production deadlines. An inspection of
  // a prepared candidate reports it complete at its location; any other inspection reports
  // whatever is selected at that moment. A commit replaces the selected evidence with the
  // candidate's, so later builds and inspections see the install. The rig is recorded under its
  // mode, and the returned components carry only the mode and the engine.
  LocalModelLifecycleComponents build(Mode mode) {
    countStep();
    // The hook runs before the rig exists, so a hook that throws leaves no rig recorded and
    // builds() does not count that attempt.
    beforeBuild(mode);
    auto rig = std::make_shared<LifecycleRig>(selected(), LocalModelLifecycleDeadlines::production(), pool_);
    rig->inspector->calls.setFallback([this](std::stop_token, const LocalModelTrustInspectionRequest& request) {
      countStep();
      // A request about a prepared candidate is answered as complete at the candidate's managed
      // location and catalog fingerprint.
      if (const auto& candidate = request.subject.preparedCandidate()) {
        return completeAt(candidate->managedLocation, candidate->catalogFingerprint);
      }
      return selected();
    });
    // An empty behaviour leaves the rig's own activation in place.
    if (activation) rig->runtime->calls.setFallback(activation);
    rig->candidates->commitCalls.setFallback([this](std::stop_token, const LocalModelCandidateCommitRequest& request) {
      countStep();
      const auto& candidate = request.runtimeValidation.candidate();
      // Commits run on pool threads while tests read selected(), hence the lock around the write.
      std::lock_guard lock(mutex_);
      selected_ = completeAt(candidate.managedLocation, candidate.catalogFingerprint);
      return true;
    });
    // Copied out before the rig is stored, so the returned components share the engine with
    // rig->engine; tests later reset that copy to see whether the system still holds one.
    std::shared_ptr<LocalModelLifecycle> engine = rig->engine;
    std::lock_guard lock(mutex_);
    rigs_.push_back({mode, rig});
    // The two members between the mode and the engine are left null.
    return {mode, nullptr, nullptr, std::move(engine)};
  }

  LocalModelTrustEvidence selected() {
    std::lock_guard lock(mutex_);
    return selected_;
  }
  // Counts recorded rigs of one mode; builds whose hook threw are never recorded, so they are not
  // counted.
  std::size_t builds(Mode mode) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [built, rig] : rigs_) count += built == mode ? 1 : 0;
    return count;
  }
  // Rigs are indexed in build order, so rig(0) is the first build that got past the hook; at()
  // throws if there is no such build yet.
  std::shared_ptr<LifecycleRig> rig(std::size_t index) {
    std::lock_guard lock(mutex_);
    return rigs_.at(index).second;
  }

  // Each build, inspection and commit adds one.
  std::atomic<int> steps{0};
  // Steps counted on a thread that is not pool_'s; the own-pool test expects this to stay zero.
  std::atomic<int> stepsOffThePool{0};

 private:
  void countStep() {
    ++steps;
    if (!pool_.runsOnThisPool()) ++stepsOffThePool;
  }

  TaskPool& pool_;
  std::mutex mutex_;
  LocalModelTrustEvidence selected_;
  std::vector<std::pair<Mode, std::shared_ptr<LifecycleRig>>> rigs_;
};

// A bootstrap the test holds open until it lets it go.
struct BootstrapGate {
  // entered resolves when a bootstrap reaches the gate; release resolves when the test lets that
  // bootstrap continue.
  std::shared_ptr<OneShot<bool>> entered = std::make_shared<OneShot<bool>>();
  std::shared_ptr<OneShot<bool>> release = std::make_shared<OneShot<bool>>();
  // A test that ends early still lets the bootstrap go.
  ~BootstrapGate() { release->resolve(true); }
  // Called from beforeBuild or the recovery hook. It signals arrival, then waits with an empty
  // stop token, so only release ends the wait.
  void pass() const {
    entered->resolve(true);
    release->wait({});
  }
};

// The members are declared so that system_ is destroyed first, before the world, the published
// list, the clock and the own pool its callbacks reach.
class LifecycleSystemTest : public ::testing::Test {
 protected:
  // Replaces any earlier system and world, so a test may call it again to start over. The factory
  // captures the world by shared pointer, while the other callbacks capture this, so recovery_ and
  // quit_ are read when the system calls them, not when it is made.
  void make(LocalModelTrustEvidence selected = nothingInstalled(), TaskPool& pool = TaskPool::shared()) {
    world_ = std::make_shared<FakeModelWorld>(std::move(selected), pool);
    LocalModelLifecycleSystem::Configuration configuration;
    configuration.bootstrapClock = clock_;
    configuration.componentFactory = [world = world_](Mode mode) { return world->build(mode); };
    configuration.storageRecovery = [this]() { return recovery_(); };
    configuration.quitRefusesRuntimeStarts = [this] { return quit_.load(); };
    configuration.publish = [this](const Snapshot& snapshot) {
      // Without a main executor a snapshot is published where it is settled.
      if (ownPool_ && !ownPool_->runsOnThisPool()) ++publishedOffTheOwnPool_;
      std::lock_guard lock(mutex_);
      published_.push_back(snapshot);
    };
    // The system runs on the same pool the world checks its steps against.
    system_ = std::make_unique<LocalModelLifecycleSystem>(std::move(configuration), pool, log_.logger());
  }

  // A deadline race that was decided leaves its sleeper armed until that thread has run;
  // a test that moves the clock waits for such sleepers to go first, so that the one it
  // waits for is the one it means.
  void waitUntilNoneArmed(LifecycleTestClock::Duration duration) {
    ASSERT_TRUE(testing::waitUntil([&] { return clock_->armedCount(duration) == 0; }));
  }

  // Returns a copy taken under the lock, since publish may run on pool threads.
  std::vector<Snapshot> published() {
    std::lock_guard lock(mutex_);
    return published_;
  }

  // Runs the call on the shared pool, so the test thread stays free to hold a gate or move the
  // clock. The call reads system_ when it runs, so the system must still exist by then.
  Task<Snapshot> inBackground(std::function<Snapshot(LocalModelLifecycleSystem&)> call) {
    return Task<Snapshot>(TaskPool::shared(), [this, call](std::stop_token) { return call(*system_); });
  }

  testing::TestLog log_;
  std::shared_ptr<LifecycleTestClock> clock_ = std::make_shared<LifecycleTestClock>();
  // By default the recovery sets nothing aside and reports no quarantined root.
  std::function<std::optional<std::filesystem::path>()> recovery_ = [] { return std::nullopt; };
  std::mutex mutex_;
  std::vector<Snapshot> published_;
  // A pool of the test's own, for a system made on it; it outlives that system.
  std::unique_ptr<TaskPool> ownPool_;
  // Publishes seen on a thread that is not ownPool_'s; they are counted only while ownPool_
  // exists.
  std::atomic<int> publishedOffTheOwnPool_{0};
  std::shared_ptr<FakeModelWorld> world_;
  // Read through quitRefusesRuntimeStarts whenever the system asks; tests set it before starting.
  std::atomic<bool> quit_{false};
  std::unique_ptr<LocalModelLifecycleSystem> system_;
};

TEST_F(LifecycleSystemTest, ASystemOnAPoolOfItsOwnRunsEveryStepThereAndLeavesNothingBehind) {
  // Only a thread name is set; the test expects the system's operations, the engines' steps, the
  // deadline races and a forgotten lease's release all to run on this pool.
  ownPool_ = std::make_unique<TaskPool>(TaskPool::Options{
      .threadName = "own-lifecycle", .reportException = {}, .startThread = {}});
  TaskPool& pool = *ownPool_;
  make(nothingInstalled(), pool);

  // The start and the install: bootstraps, inspections and the commit, each a task of
  // the system or of an engine, raced against deadlines that are the pool's too.
  EXPECT_EQ(system_->start({}).state, State::needsInstall);
  EXPECT_EQ(system_->performPrimaryAction({}).state, State::ready);
  // A lease its holder forgets is released on a task of that pool as well.
  system_->acquireDictationLease({}).reset();
  EXPECT_TRUE(testing::waitUntil([&] { return system_->outstandingDictationLeases() == 0; }));

  // A read-only build, a writable build, the commit and at least one inspection each add a step,
  // so four is the lower bound.
  EXPECT_GE(world_->steps.load(), 4) << "two bootstraps, inspections and a commit";
  EXPECT_EQ(world_->stepsOffThePool.load(), 0) << "a step ran on a thread of another pool";
  EXPECT_FALSE(published().empty());
  EXPECT_EQ(publishedOffTheOwnPool_.load(), 0) << "an operation ran on a thread of another pool";
  EXPECT_GT(pool.threadCount(), 0u);

  // Nothing of the system is left on the pool once it has gone: shutting the pool down
  // waits for no abandoned task, and nothing is refused afterwards.
  system_.reset();
  world_.reset();
  pool.shutdown();
  EXPECT_EQ(pool.threadCount(), 0u);
  EXPECT_EQ(pool.queuedCount(), 0u);
}

TEST_F(LifecycleSystemTest, AFirstStartRunsReadOnlyOnceAndLaterStartsReturnItsResult) {
  // Complete evidence makes the first start bootstrap read-only once and reach ready.
  make(lifecycleCompleteEvidence());
  const Snapshot first = system_->start({});
  EXPECT_EQ(first.state, State::ready);
  EXPECT_EQ(published(), std::vector<Snapshot>{first}) << "only the result is published";
  EXPECT_EQ(world_->builds(Mode::readOnly), 1u);
  EXPECT_EQ(world_->builds(Mode::writable), 0u);
  // Taken from the single read-only rig, to show the second start inspects nothing more.
  const auto inspections = world_->rig(0)->inspector->calls.count();

  EXPECT_EQ(system_->start({}), first);
  EXPECT_EQ(world_->rig(0)->inspector->calls.count(), inspections) << "the held snapshot is returned";
  EXPECT_EQ(world_->builds(Mode::readOnly), 1u);
}

TEST_F(LifecycleSystemTest, AnInstallBuildsWritableComponentsOnceAndTheyServeDictationAfterwards) {
  // From nothing installed, the install runs on writable components. The snapshots published are
  // the start's needsInstall, then repairing under the same epoch, then the final ready.
  make();
  EXPECT_EQ(system_->start({}).state, State::needsInstall);
  // No engine is ready after needsInstall, so no lease is granted.
  EXPECT_EQ(system_->acquireDictationLease({}), nullptr);

  const Snapshot installed = system_->performPrimaryAction({});
  EXPECT_EQ(installed.state, State::ready);
  ASSERT_GE(published().size(), 3u);
  EXPECT_EQ(published()[1].state, State::repairing) << "the install shows repairing first";
  EXPECT_EQ(published()[1].epoch, published()[0].epoch);
  EXPECT_EQ(published().back(), installed);

  auto lease = system_->acquireDictationLease({});
  ASSERT_NE(lease, nullptr);
  // After the install, the cached components are the writable ones.
  EXPECT_EQ(system_->cachedComponentsMode(), Mode::writable);
  EXPECT_EQ(world_->builds(Mode::writable), 1u);
  EXPECT_EQ(world_->builds(Mode::readOnly), 1u) << "the lease comes from the writable components";
  EXPECT_EQ(system_->outstandingDictationLeases(), 1u);
  // An explicit release is counted at once, with no polling needed.
  lease->release();
  EXPECT_EQ(system_->outstandingDictationLeases(), 0u);
}

TEST_F(LifecycleSystemTest, WithoutAnActionOrWithARelaunchPerformingChangesNothing) {
  // Neither call may build anything. Performing before any start returns the initial checking
  // snapshot, and performing a relaunch action returns the blocked snapshot unchanged.
  make(lifecycleCompleteEvidence());
  // Before any start: the held snapshot is checking, with no action.
  EXPECT_EQ(system_->performPrimaryAction({}).state, State::checking);
  EXPECT_EQ(world_->builds(Mode::readOnly) + world_->builds(Mode::writable), 0u);

  world_->beforeBuild = [](Mode mode) {
    // A read-only bootstrap that finds the mutation lease unavailable ends offering a relaunch.
    if (mode == Mode::readOnly) throw LocalModelManagedStorageError::mutationLeaseUnavailable();
  };
  const Snapshot blocked = system_->start({});
  ASSERT_TRUE(blocked.primaryAction);
  EXPECT_EQ(blocked.primaryAction->kind, Action::relaunch);
  EXPECT_EQ(system_->performPrimaryAction({}), blocked);
  EXPECT_EQ(world_->builds(Mode::writable), 0u);
}

// Callers arriving while an operation's bootstrap is still running join that operation
// instead of bootstrapping beside it (and, for the action, meeting its store's lease).
TEST_F(LifecycleSystemTest, ALaterCallerJoinsTheOperationWhoseBootstrapIsStillRunning) {
  // Each case names the mode whose bootstrap is gated and the call both callers make.
  struct Case {
    const char* name;
    Mode mode;
    std::function<Snapshot(LocalModelLifecycleSystem&)> call;
  };
  const std::vector<Case> cases = {
      {"two starts", Mode::readOnly, [](LocalModelLifecycleSystem& s) { return s.start({}); }},
      {"two actions", Mode::writable, [](LocalModelLifecycleSystem& s) { return s.performPrimaryAction({}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A start needs an installed store to reach ready; an action needs nothing installed, so the
    // first start offers an install.
    make(c.mode == Mode::readOnly ? lifecycleCompleteEvidence() : nothingInstalled());
    if (c.mode == Mode::writable) {
      ASSERT_EQ(system_->start({}).state, State::needsInstall);
    }
    BootstrapGate gate;
    std::atomic<int> bootstraps{0};
    world_->beforeBuild = [&](Mode mode) {
      if (mode != c.mode) return;
      // Any second bootstrap of this mode throws. A later caller that bootstrapped beside the
      // first would therefore fail instead of sharing the ready result, and the count would exceed
      // one.
      if (bootstraps.fetch_add(1) > 0) throw LocalModelManagedStorageError::mutationLeaseUnavailable();
      gate.pass();
    };

    auto first = inBackground(c.call);
    gate.entered->wait({});
    auto second = inBackground(c.call);
    // The later caller waits on the claimed slot; give it the chance to go wrong.
    std::this_thread::sleep_for(50ms);
    gate.release->resolve(true);

    const Snapshot result = first.get();
    EXPECT_EQ(result.state, State::ready);
    // Joining means the later caller receives exactly the snapshot the first one returns.
    EXPECT_EQ(second.get(), result);
    EXPECT_EQ(bootstraps.load(), 1);
    // The system is destroyed while this case's gate and counter, which the hook captures by
    // reference, are still in scope.
    system_.reset();
  }
}

TEST_F(LifecycleSystemTest, ABootstrapPastItsDeadlineNeedsARelaunchAndItsLateComponentsAreDestroyed) {
  // The bootstrap is held inside the factory while the test clock passes the 30s deadline.
  make(lifecycleCompleteEvidence());
  BootstrapGate gate;
  world_->beforeBuild = [&](Mode) { gate.pass(); };

  auto start = inBackground([](LocalModelLifecycleSystem& s) { return s.start({}); });
  gate.entered->wait({});
  // Advancing only once the 30s sleeper is armed makes sure the advance wakes it.
  ASSERT_TRUE(clock_->waitForArmed(30s));
  clock_->advance(30s);
  const Snapshot timedOut = start.get();

  EXPECT_EQ(timedOut.state, State::needsRelaunch);
  ASSERT_TRUE(timedOut.primaryAction);
  EXPECT_EQ(timedOut.primaryAction->kind, Action::relaunch);
  ASSERT_TRUE(timedOut.failure);
  EXPECT_EQ(timedOut.failure->reason, Reason::operationTimedOut);
  // Exactly one bootstrap failure, carrying the timeout code, and one lifecycle failure are
  // logged.
  const auto failed = log_.entries("local_model_lifecycle_bootstrap_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error_code"], "bootstrap_timed_out");
  EXPECT_EQ(log_.entries("local_model_lifecycle_failed").size(), 1u);

  // The abandoned bootstrap finishes later; what it built is never cached and goes
  // away where it ends.
  gate.release->resolve(true);
  // Once released, the held build finishes and records its rig.
  ASSERT_TRUE(testing::waitUntil([&] { return world_->builds(Mode::readOnly) == 1; }));
  // After the test drops the rig's reference, only the system or the abandoned task could keep the
  // engine alive; expiry shows neither does.
  std::weak_ptr<LocalModelLifecycle> late = world_->rig(0)->engine;
  world_->rig(0)->engine.reset();
  EXPECT_TRUE(testing::waitUntil([&] { return late.expired(); })) << "the late components were kept";
  EXPECT_EQ(system_->cachedComponentsMode(), std::nullopt);
  EXPECT_EQ(system_->acquireDictationLease({}), nullptr);
}

TEST_F(LifecycleSystemTest, AStoredBootstrapFailureIsReplayedForItsModeOnly) {
  // A read-only bootstrap failing inside managed storage needs repair and offers retry. The
  // failure is stored for readOnly only, so the writable retry still bootstraps.
  make(lifecycleCompleteEvidence());
  std::atomic<int> readOnlyAttempts{0};
  world_->beforeBuild = [&](Mode mode) {
    if (mode == Mode::readOnly) {
      ++readOnlyAttempts;
      throw LocalModelManagedStorageError::incompleteTransaction();
    }
  };
  const Snapshot failed = system_->start({});
  EXPECT_EQ(failed.state, State::needsRepair);
  EXPECT_EQ(failed.primaryAction->kind, Action::retry);
  // Not started: a second start runs again and replays the failure, logged and
  // published again, without bootstrapping.
  EXPECT_EQ(system_->start({}), failed);
  EXPECT_EQ(system_->acquireDictationLease({}), nullptr);
  EXPECT_EQ(readOnlyAttempts.load(), 1);
  // Three failures logged and three snapshots published, yet only one read-only attempt: each
  // repeat came from the stored failure.
  EXPECT_EQ(log_.entries("local_model_lifecycle_failed").size(), 3u);
  EXPECT_EQ(published().size(), 3u);

  // The retry bootstraps the writable mode normally.
  EXPECT_EQ(system_->performPrimaryAction({}).state, State::ready);
  EXPECT_EQ(world_->builds(Mode::writable), 1u);
}

// A failure from outside the managed storage offers resume; taking it bootstraps again
// instead of replaying the failure for the rest of the process.
TEST_F(LifecycleSystemTest, TakingResumeAfterABootstrapFailureOutsideTheStoreBootstrapsAgain) {
  make();
  ASSERT_EQ(system_->start({}).state, State::needsInstall);
  std::atomic<int> writableAttempts{0};
  world_->beforeBuild = [&](Mode mode) {
    // Only the first writable attempt throws, and with a plain runtime error rather than a managed
    // storage error.
    if (mode == Mode::writable && writableAttempts.fetch_add(1) == 0) throw std::runtime_error("no file handles left");
  };
  const Snapshot failed = system_->performPrimaryAction({});
  EXPECT_EQ(failed.state, State::blocked);
  ASSERT_TRUE(failed.primaryAction);
  EXPECT_EQ(failed.primaryAction->kind, Action::resume);
  // An exception that is not a storage error is logged under the generic adapter code.
  EXPECT_EQ(log_.entries("local_model_lifecycle_bootstrap_failed").at(0)["error_code"],
            "unexpected_adapter_failure");

  EXPECT_EQ(system_->performPrimaryAction({}).state, State::ready);
  // Two attempts: resume did not replay the stored failure but bootstrapped again, and the second
  // attempt passes the hook.
  EXPECT_EQ(writableAttempts.load(), 2);
}

// A dictation admitted by the read-only engine holds the models: the action's writable
// start on new components waits for it before it activates the worker again.
TEST_F(LifecycleSystemTest, AnActionWaitsForTheDictationsTheOlderEngineAdmitted) {
  make(lifecycleCompleteEvidence());
  // The lease is admitted by the read-only engine. The health report then leaves the state
  // degraded with repair offered.
  ASSERT_EQ(system_->start({}).state, State::ready);
  auto lease = system_->acquireDictationLease({});
  ASSERT_NE(lease, nullptr);
  const Snapshot degraded = system_->reportRuntimeHealth({}, LocalModelObservedRuntimeHealth::polishUnavailable);
  ASSERT_EQ(degraded.state, State::degraded);
  ASSERT_EQ(degraded.primaryAction->kind, Action::repair);

  // Waits out sleepers left by earlier drain races, so the one awaited next belongs to this
  // repair.
  waitUntilNoneArmed(LocalModelLifecycleSystem::kDictationDrainTimeout);
  auto repair = inBackground([](LocalModelLifecycleSystem& s) { return s.performPrimaryAction({}); });
  // The repair is now in its drain wait. Writable components exist, but their runtime has had no
  // activation call.
  ASSERT_TRUE(clock_->waitForArmed(LocalModelLifecycleSystem::kDictationDrainTimeout));
  ASSERT_EQ(world_->builds(Mode::writable), 1u);
  const auto writable = world_->rig(1);
  EXPECT_EQ(writable->runtime->calls.count(), 0u) << "the worker was re-activated under a running dictation";
  EXPECT_EQ(system_->acquireDictationLease({}), nullptr) << "no admission while the action drains";

  // Releasing the last lease from the older engine ends the drain before its deadline, letting the
  // activation run.
  lease->release();
  EXPECT_EQ(repair.get().state, State::ready);
  EXPECT_GE(writable->runtime->calls.count(), 1u);
  EXPECT_NE(system_->acquireDictationLease({}), nullptr);
}

TEST_F(LifecycleSystemTest, ADictationThatOutlastsTheDrainLeavesTheWorkerAloneAndNeedsARelaunch) {
  // Same setup as the drain test, but the clock passes the drain deadline while the lease is still
  // held; the repair gives up without activating the worker.
  make(lifecycleCompleteEvidence());
  ASSERT_EQ(system_->start({}).state, State::ready);
  auto lease = system_->acquireDictationLease({});
  ASSERT_NE(lease, nullptr);
  ASSERT_EQ(system_->reportRuntimeHealth({}, LocalModelObservedRuntimeHealth::polishUnavailable).state,
            State::degraded);

  waitUntilNoneArmed(LocalModelLifecycleSystem::kDictationDrainTimeout);
  auto repair = inBackground([](LocalModelLifecycleSystem& s) { return s.performPrimaryAction({}); });
  ASSERT_TRUE(clock_->waitForArmed(LocalModelLifecycleSystem::kDictationDrainTimeout));
  clock_->advance(LocalModelLifecycleSystem::kDictationDrainTimeout);
  const Snapshot result = repair.get();

  EXPECT_EQ(result.state, State::needsRelaunch);
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure->reason, Reason::workerNotQuiescent);
  EXPECT_EQ(world_->rig(1)->runtime->calls.count(), 0u);
  // Released only after the checks, so the drain could not end early.
  lease->release();
}

TEST_F(LifecycleSystemTest, HealthReportsWithoutAnEngineReturnTheHeldSnapshot) {
  make(lifecycleCompleteEvidence());
  // Every bootstrap throws, so no engine exists, and a health report returns the failure snapshot
  // that is held.
  world_->beforeBuild = [](Mode) { throw LocalModelManagedStorageError::malformedState(); };
  const Snapshot failed = system_->start({});
  EXPECT_EQ(system_->reportRuntimeHealth({}, LocalModelObservedRuntimeHealth::speechUnavailable), failed);

  // With an engine the report relabels its activation and is settled.
  make(lifecycleCompleteEvidence());
  ASSERT_EQ(system_->start({}).state, State::ready);
  const Snapshot relabelled = system_->reportRuntimeHealth({}, LocalModelObservedRuntimeHealth::speechUnavailable);
  EXPECT_NE(relabelled.state, State::ready);
  EXPECT_EQ(system_->cachedSnapshot(), relabelled);
  EXPECT_EQ(published().back(), relabelled);
}

TEST_F(LifecycleSystemTest, AFailureIsLoggedWithItsFourFieldsAndADiagnosticOnlyWhenPresent) {
  // A storage failure is logged at error by the service component. Equality with a four-key object
  // after the fixed keys are removed also shows that no other field, such as a diagnostic, was
  // added.
  make(lifecycleCompleteEvidence());
  world_->beforeBuild = [](Mode) { throw LocalModelManagedStorageError::hardLinkDetected(); };
  system_->start({});
  const auto failed = log_.entries("local_model_lifecycle_failed");
  ASSERT_EQ(failed.size(), 1u);
  nlohmann::json entry = failed[0];
  EXPECT_EQ(entry["lvl"], "error");
  EXPECT_EQ(entry["cmp"], "service");
  for (const char* fixed : {"ts", "lvl", "cmp", "msg"}) entry.erase(fixed);
  EXPECT_EQ(entry, (nlohmann::json{{"state", "blocked"},
                                   {"component", "operation"},
                                   {"disposition", "blocked"},
                                   {"reason", "trustVerificationFailed"}}));
}

// What the quit cancelled: the activation the runtime refused once the quit had shut it
// down for good, and the operation the system's end stopped.
struct QuitLogCase {
  const char* name;
  bool quit;
  FakeLifecycleRuntime::Calls::Behaviour activation;
  bool systemEnds;  // the system is destroyed while the activation runs
  const char* message;
  const char* level;
  const char* reason;

  // Lets gtest print a row by its name alone.
  friend void PrintTo(const QuitLogCase& row, std::ostream* out) { *out << row.name; }
};

class LifecycleSystemQuitLogTest : public LifecycleSystemTest, public ::testing::WithParamInterface<QuitLogCase> {};

// Only a cancellation after the quit began is logged at info as stopped by the quit;
// the same cancellation without the quit, and any other failure during it, are errors.
TEST_P(LifecycleSystemQuitLogTest, LogsWhatTheQuitStoppedAsStoppedAndEveryOtherFailureAsAnError) {
  // Each row picks the activation behaviour, whether the quit has begun, and whether the system
  // ends mid-activation.
  const QuitLogCase& row = GetParam();
  make(lifecycleCompleteEvidence());
  world_->activation = row.activation;
  quit_ = row.quit;
  if (!row.systemEnds) {
    // Without the system ending, the start must return a failure for every row of this kind.
    EXPECT_NE(system_->start({}).failure, std::nullopt);
  } else {
    // The launch's caller stops waiting; the quit then ends the system, which stops the
    // operation under way.
    std::stop_source caller;
    // The start runs on the shared pool with the caller's token; the CancellationError from
    // stopping it is swallowed, so the task ends normally.
    Task<void> starting(TaskPool::shared(), [&](std::stop_token) {
      try {
        system_->start(caller.get_token());
      } catch (const CancellationError&) {
      }
    });
    ASSERT_TRUE(testing::waitUntil([&] { return world_->builds(Mode::readOnly) == 1; }));
    // The activation is under way before the caller stops and the system is destroyed, so the
    // system's end is what stops it.
    ASSERT_TRUE(world_->rig(0)->runtime->calls.waitForCount(1));
    caller.request_stop();
    starting.get();
    system_.reset();
  }

  const std::vector<nlohmann::json> logged = log_.entries(row.message);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["lvl"], row.level);
  EXPECT_EQ(logged[0]["reason"], row.reason);
  EXPECT_EQ(logged[0]["component"], "runtimeActivation");
  // The row's message must appear once and the other message never, so no failure is logged under
  // both.
  const bool failed = std::string(row.message) == "local_model_lifecycle_failed";
  const char* other = failed ? "local_model_lifecycle_stopped_by_quit" : "local_model_lifecycle_failed";
  EXPECT_TRUE(log_.entries(other).empty());
}

// Refuses at once with a cancellation, as a runtime shut down by the quit would.
LocalModelRuntimeActivation cancelledActivation(std::stop_token, const LocalModelRuntimeActivationRequest&) {
  throw CancellationError{};
}

// Blocks on a one-shot that nothing resolves, so only a stop on the token ends the wait, and it
// then throws the cancellation.
LocalModelRuntimeActivation activationUntilStopped(std::stop_token token, const LocalModelRuntimeActivationRequest&) {
  OneShot<bool> never;
  never.wait(token);
  throw CancellationError{};
}

// A retryable load failure rather than a cancellation, so a quit in progress must not relabel it.
LocalModelRuntimeActivation failedLoad(std::stop_token, const LocalModelRuntimeActivationRequest&) {
  throw LocalModelOperationException(LocalModelOperationError::retryable(Reason::runtimeLoadFailed));
}

// Test names come from each row's name field.
INSTANTIATE_TEST_SUITE_P(
    Table, LifecycleSystemQuitLogTest,
    ::testing::Values(
        QuitLogCase{"RefusedAfterTheQuit", true, cancelledActivation, false, "local_model_lifecycle_stopped_by_quit",
                    "info", "operationCancelled"},
        QuitLogCase{"StoppedByTheSystemsEndAfterTheQuit", true, activationUntilStopped, true,
                    "local_model_lifecycle_stopped_by_quit", "info", "operationCancelled"},
        QuitLogCase{"CancelledWithoutTheQuit", false, cancelledActivation, false, "local_model_lifecycle_failed",
                    "error", "operationCancelled"},
        QuitLogCase{"AFailedLoadDuringTheQuit", true, failedLoad, false, "local_model_lifecycle_failed", "error",
                    "runtimeLoadFailed"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Storage recovery ----

std::vector<std::string> recoveryEvents(testing::TestLog& log) {
  // Keeps, in log order, every message that begins with the recovery prefix; rfind from position 0
  // works as a prefix test. An entry without msg reads as empty and is dropped.
  std::vector<std::string> events;
  for (const auto& entry : log.entries()) {
    const std::string message = entry.value("msg", "");
    if (message.rfind("local_model_storage_recovery_", 0) == 0) events.push_back(message);
  }
  return events;
}

TEST_F(LifecycleSystemTest, StorageRecoveryQuarantinesForgetsEverythingAndInstallsAgain) {
  // A writable bootstrap hitting a symbolic link offers storage recovery. The test then removes
  // the fault and expects recovery to quarantine or bypass, forget the stored failure, and install
  // to ready.
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> quarantined;
    const char* secondEvent;
  };
  for (const Case& c : {Case{"a root set aside", "/data/LocalModelsV1.quarantine-1-x",
                             "local_model_storage_recovery_quarantined"},
                        Case{"no root", std::nullopt, "local_model_storage_recovery_bypassed_quarantine"}}) {
    SCOPED_TRACE(c.name);
    make();
    // The log is kept across cases, so only events after this point are compared.
    const std::size_t earlierEvents = recoveryEvents(log_).size();
    recovery_ = [&] { return c.quarantined; };
    world_->beforeBuild = [](Mode mode) {
      if (mode == Mode::writable) throw LocalModelManagedStorageError::symbolicLinkDetected();
    };
    ASSERT_EQ(system_->start({}).state, State::needsInstall);
    const Snapshot blocked = system_->performPrimaryAction({});
    ASSERT_EQ(blocked.primaryAction->kind, Action::recoverStorage);
    // The fault is cleared only after recovery is offered, so the bootstrap recovery runs
    // succeeds.
    world_->beforeBuild = [](Mode) {};

    const Snapshot recovered = system_->performPrimaryAction({});
    EXPECT_EQ(recovered.state, State::ready);
    const auto events = recoveryEvents(log_);
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(earlierEvents), events.end()),
              (std::vector<std::string>{"local_model_storage_recovery_started", c.secondEvent,
                                        "local_model_storage_recovery_finished"}));
    EXPECT_EQ(log_.entries("local_model_storage_recovery_finished").back()["result_state"], "ready");
    if (c.quarantined) {
      EXPECT_EQ(log_.entries("local_model_storage_recovery_quarantined").back()["quarantine_path"],
                c.quarantined->string());
    }
    // One writable build: the earlier failing attempts threw before any rig was recorded.
    EXPECT_EQ(world_->builds(Mode::writable), 1u) << "the stored failure was forgotten and the bootstrap run";
    auto shown = published();
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const Snapshot& s) { return s.state == State::repairing; }));
    system_.reset();
  }
}

TEST_F(LifecycleSystemTest, AFailedQuarantineOrBootstrapEndsTheRecoveryBlocked) {
  // Starts from nothing installed, with writable bootstraps failing on an unmanaged root, so the
  // action offers recovery.
  make();
  ASSERT_EQ(system_->start({}).state, State::needsInstall);
  world_->beforeBuild = [](Mode mode) {
    if (mode == Mode::writable) throw LocalModelManagedStorageError::unmanagedExistingRoot();
  };
  ASSERT_EQ(system_->performPrimaryAction({}).primaryAction->kind, Action::recoverStorage);

  // The quarantine fails: blocked with recovery offered again; the stored failure stays.
  recovery_ = []() -> std::optional<std::filesystem::path> { throw LocalModelManagedStorageError::pathIdentityChanged(); };
  const Snapshot quarantineFailed = system_->performPrimaryAction({});
  EXPECT_EQ(quarantineFailed.state, State::blocked);
  EXPECT_EQ(quarantineFailed.primaryAction->kind, Action::recoverStorage);
  auto failed = log_.entries("local_model_storage_recovery_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error_code"], "pathIdentityChanged");
  EXPECT_EQ(failed[0]["result"], "blocked");
  // No writable build is recorded: the failed action's attempt threw before recording, and the
  // failed quarantine started no new bootstrap.
  EXPECT_EQ(world_->builds(Mode::writable), 0u);

  // The quarantine works but the fresh root does not open.
  recovery_ = [] { return std::optional<std::filesystem::path>("/data/LocalModelsV1.quarantine-2-y"); };
  const Snapshot bootstrapFailed = system_->performPrimaryAction({});
  EXPECT_EQ(bootstrapFailed.state, State::blocked);
  failed = log_.entries("local_model_storage_recovery_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1]["error_code"], "writable_bootstrap_failed");
  // Two bootstrap failures in all: the first action's and the one after the working quarantine;
  // the failed quarantine tried none.
  EXPECT_EQ(log_.entries("local_model_lifecycle_bootstrap_failed").size(), 2u) << "the fresh bootstrap was tried";
}

TEST_F(LifecycleSystemTest, ARecoveryDuringAnOperationReturnsThatOperationsResult) {
  // A second action arriving while the first one's recovery is held at the gate gets the first's
  // ready result and does not quarantine again.
  make();
  world_->beforeBuild = [](Mode mode) {
    if (mode == Mode::writable) throw LocalModelManagedStorageError::ownershipMismatch();
  };
  ASSERT_EQ(system_->start({}).state, State::needsInstall);
  ASSERT_EQ(system_->performPrimaryAction({}).primaryAction->kind, Action::recoverStorage);

  BootstrapGate gate;
  std::atomic<int> quarantines{0};
  recovery_ = [&]() -> std::optional<std::filesystem::path> {
    ++quarantines;
    gate.pass();
    return std::nullopt;
  };
  world_->beforeBuild = [](Mode) {};
  auto first = inBackground([](LocalModelLifecycleSystem& s) { return s.performPrimaryAction({}); });
  gate.entered->wait({});
  auto second = inBackground([](LocalModelLifecycleSystem& s) { return s.performPrimaryAction({}); });
  // Gives the second caller time to start a recovery of its own, if it were going to.
  std::this_thread::sleep_for(50ms);
  gate.release->resolve(true);
  EXPECT_EQ(first.get().state, State::ready);
  EXPECT_EQ(second.get().state, State::ready);
  EXPECT_EQ(quarantines.load(), 1);
}

}  // namespace
}  // namespace murmurel::lifecycle_system_test
