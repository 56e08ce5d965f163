/*
 * Tests how NativeRuntimeCoordinator::initialize decides what to do from the lifecycle state it
 * finds and the configuration it is given. A parameter table first brings the coordinator to a
 * state with reach(setup), then makes one initialize call. It checks the outcome, the worker calls
 * made, the rise in lifecycleGeneration and the stored health. The fixed tests hold the worker's
 * initialize with holds() to steer concurrent callers through the join path: sharing a success or
 * a failure, a shutdown landing between the shared result and the joiner's check, and a caller
 * that cancels while the shared initialize still commits. A last test covers a failed initialize
 * and its retry.
 */
#include "native_runtime/native_runtime_coordinator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "native_runtime/test_support/native_runtime_coordinator_fixture.h"

namespace murmurel {
namespace {

using json = nlohmann::json;
using S = NativeRuntimeState;
using Strings = std::vector<std::string>;
using testing::CoordinatorTest;
using testing::HeartbeatReport;
using testing::ObservedCount;
using testing::outcomeOf;
using testing::readyHealth;
using testing::runtimeConfiguration;
using testing::Setup;
using testing::workerHealth;

// One table row: the state to reach, an optional configuration name, the worker calls expected
// afterwards, the outcome as outcomeOf renders it (an error code name or "ok"), and the expected
// rise in lifecycleGeneration.
struct InitializeCase {
  const char* name;
  Setup setup;
  std::optional<std::string> configuration;  // absent: initialize without one
  Strings workerCalls;
  std::string outcome;
  // In every row this equals the number of worker calls: 1 for a lone initialize, 2 for shutdown
  // plus initialize, 0 for a refusal or a cached answer.
  std::uint64_t generationRise;

  // Lets gtest print a row by its name instead of dumping the whole struct.
  friend void PrintTo(const InitializeCase& row, std::ostream* out) { *out << row.name; }
};

class InitializeDecisionTest : public CoordinatorTest, public ::testing::WithParamInterface<InitializeCase> {};

TEST_P(InitializeDecisionTest, DecidesByStateAndConfiguration) {
  const InitializeCase& row = GetParam();
  reach(row.setup);
  // The baselines are taken after reach, so only the calls, generation and health from this one
  // initialize are compared.
  const auto callsBefore = worker_->calls().size();
  const auto generationBefore = coordinator().lifecycleGeneration();
  const auto healthBefore = coordinator().lastHealth();
  // A fallback answers every worker initialize in this test with readyHealth(7), so the ok branch
  // can tell a fresh worker reply from health the coordinator already held.
  worker_->initializeScript.setFallback(readyHealth(7));

  std::optional<NativeModelRuntimeConfiguration> configuration;
  if (row.configuration) configuration = runtimeConfiguration(*row.configuration);
  std::optional<NativeRuntimeHealth> result;
  // The empty braces pass a default cancellation token; configuration stays nullopt for rows that
  // give none.
  EXPECT_EQ(outcomeOf([&] { result = coordinator().initialize({}, configuration); }), row.outcome);

  EXPECT_EQ(worker_->callsSince(callsBefore), row.workerCalls);
  EXPECT_EQ(coordinator().lifecycleGeneration(), generationBefore + row.generationRise);
  if (row.outcome != "ok") {
    // A refusal changes nothing.
    EXPECT_EQ(coordinator().lastHealth(), healthBefore);
    return;
  }
  // On success the returned health is exactly the health the coordinator now stores.
  EXPECT_EQ(*result, coordinator().lastHealth());
  EXPECT_EQ(coordinator().state(), S::ready);
  // A nullopt configuration is stored as is, so in "ReadyWithoutConfigurationRestarts" the active
  // configuration becomes nullopt after the restart.
  EXPECT_EQ(coordinator().activeConfiguration(), configuration);
  // Rows with no worker calls, such as ReadyWithActiveConfigurationAnswersAtOnce, return the
  // health from setup, so readyHealth(7) is expected only when the worker was asked.
  if (!row.workerCalls.empty()) {
    EXPECT_EQ(*result, readyHealth(7));
    EXPECT_EQ(worker_->configurations().back(), configuration);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InitializeDecisionTest,
    ::testing::Values(
        InitializeCase{"IdleStarts", Setup::idle, "A", {"initialize"}, "ok", 1},
        InitializeCase{"ReadyWithActiveConfigurationAnswersAtOnce", Setup::ready, "A", {}, "ok", 0},
        InitializeCase{"ReadyWithAnotherConfigurationRestarts", Setup::ready, "B", {"shutdown", "initialize"}, "ok", 2},
        InitializeCase{"ReadyWithoutConfigurationRestarts", Setup::ready, std::nullopt, {"shutdown", "initialize"},
                       "ok", 2},
        InitializeCase{"DegradedWithActiveConfigurationInitializesAgain", Setup::degradedPolish, "A", {"initialize"},
                       "ok", 1},
        InitializeCase{"DegradedWithAnotherConfigurationRestarts", Setup::degradedPolish, "B",
                       {"shutdown", "initialize"}, "ok", 2},
        InitializeCase{"LaunchingWorkerStarts", Setup::launchingWorker, "A", {"initialize"}, "ok", 1},
        InitializeCase{"RestartingStarts", Setup::restarting, "A", {"initialize"}, "ok", 1},
        InitializeCase{"WorkerReportedInitializingStarts", Setup::workerReportedInitializing, "A", {"initialize"},
                       "ok", 1},
        InitializeCase{"FailedStartsAgain", Setup::failed, "A", {"initialize"}, "ok", 1},
        InitializeCase{"WorkerReportedFailedStartsAgain", Setup::workerReportedFailed, "A", {"initialize"}, "ok", 1},
        InitializeCase{"FailedAfterFailedShutdownRefuses", Setup::failedAfterFailedShutdown, "A", {},
                       "runtimeNotReady", 0},
        InitializeCase{"ShutdownRefuses", Setup::shutdown, "A", {}, "shuttingDown", 0},
        InitializeCase{"WorkerReportedShutdownRefuses", Setup::workerReportedShutdown, "A", {}, "shuttingDown", 0},
        InitializeCase{"ShuttingDownRefuses", Setup::shuttingDown, "A", {}, "shuttingDown", 0},
        InitializeCase{"AnotherConfigurationInFlightRefuses", Setup::initializing, "B", {}, "runtimeNotReady", 0},
        InitializeCase{"NoConfigurationWhileOneIsInFlightRefuses", Setup::initializing, std::nullopt, {},
                       "runtimeNotReady", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The second caller arrives while the first caller's worker initialize is held. joined.waitFor(1)
// returns once the second caller awaits the shared task, so the state is still initializing. One
// release then answers both callers with a single worker call and a generation of 1.
TEST_F(CoordinatorTest, ConcurrentInitializesWithEqualConfigurationShareOneWorkerCall) {
  ObservedCount joined;
  observers_.onJoinedInitializeAwaitStarted = joined.callback();
  // holds() blocks the worker's initialize until release or fail. waitUntilEntered makes sure the
  // first caller is inside the worker before the second one starts.
  auto held = worker_->initializeScript.holds();

  auto first = inBackground([&] { return initializeWith("A"); });
  held->waitUntilEntered();
  auto second = inBackground([&] { return initializeWith("A"); });
  joined.waitFor(1);
  EXPECT_EQ(coordinator().state(), S::initializing);

  held->release(readyHealth(4));
  EXPECT_EQ(first.get(), readyHealth(4));
  EXPECT_EQ(second.get(), readyHealth(4));
  EXPECT_EQ(worker_->calls(), Strings{"initialize"});
  EXPECT_EQ(coordinator().lifecycleGeneration(), 1u);
  EXPECT_EQ(coordinator().state(), S::ready);
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);
}

TEST_F(CoordinatorTest, JoinedCallersShareTheFailureOfTheWorkerCall) {
  ObservedCount joined;
  observers_.onJoinedInitializeAwaitStarted = joined.callback();
  auto held = worker_->initializeScript.holds();

  auto first = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  held->waitUntilEntered();
  auto second = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  joined.waitFor(1);
  // A single failure of the held call reaches both callers with the same code and leaves the
  // runtime failed.
  held->fail(NativeFailure(NativeRuntimeError::workerUnavailable, "Native worker proxy unavailable"));

  EXPECT_EQ(first.get(), "workerUnavailable");
  EXPECT_EQ(second.get(), "workerUnavailable");
  EXPECT_EQ(coordinator().state(), S::failed);
}

TEST_F(CoordinatorTest, JoinedCallerThatFindsTheRuntimeMovedOnGetsShuttingDown) {
  // The joined caller is held between seeing the shared result and judging it; a
  // shutdown runs to its end in that gap.
  observers_.onJoinedInitializeTaskCompleted = [this] { coordinator().shutdown({}); };
  // The shutdown from the hook above runs in the joiner's gap. The owner still returns ok, but the
  // joiner checks the state afterwards, finds it shut down and is refused.
  ObservedCount joined;
  observers_.onJoinedInitializeAwaitStarted = joined.callback();
  auto held = worker_->initializeScript.holds();

  auto owner = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  held->waitUntilEntered();
  auto joiner = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  joined.waitFor(1);
  held->release(readyHealth());

  EXPECT_EQ(owner.get(), "ok");
  EXPECT_EQ(joiner.get(), "shuttingDown");
  EXPECT_EQ(coordinator().state(), S::shutdown);
}

TEST_F(CoordinatorTest, CallerThatStopsWaitingLeavesTheInitializeToFinish) {
  auto held = worker_->initializeScript.holds();
  std::stop_source caller;
  // The stop token belongs only to this waiting caller; stopping it ends the wait with
  // CancellationError while the worker call stays held.
  auto waiting = inBackground([&] { return outcomeOf([&] { coordinator().initialize(caller.get_token(), {}); }); });
  held->waitUntilEntered();
  caller.request_stop();
  EXPECT_EQ(waiting.get(), "CancellationError");

  held->release(readyHealth(3));
  // The shared initialize still commits: the next caller finds it ready.
  EXPECT_EQ(coordinator().initialize({}), readyHealth(3));
  EXPECT_EQ(worker_->calls(), Strings{"initialize"});
}

TEST_F(CoordinatorTest, FailedInitializeMarksTheRuntimeFailedAndCanBeRetried) {
  // The first initialize commits degradedPolish health with restart count 3; the second one then
  // throws requestTimedOut.
  worker_->initializeScript.returns(workerHealth(S::degradedPolish, true, false, 3));
  initializeWith("A");
  worker_->initializeScript.throws(NativeRuntimeError::requestTimedOut);

  EXPECT_EQ(outcomeOf([&] { initializeWith("A"); }), "requestTimedOut");
  EXPECT_EQ(coordinator().state(), S::failed);
  // The failed health keeps restart count 3 but marks both speech and polish as unavailable, and
  // the active configuration is cleared.
  EXPECT_EQ(coordinator().lastHealth(), workerHealth(S::failed, false, false, 3));
  EXPECT_EQ(coordinator().activeConfiguration(), std::nullopt);
  const auto log = runtimeLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().at("msg"), "native_runtime_initialization_failed");
  EXPECT_EQ(log.back().at("lvl"), "error");
  EXPECT_EQ(log.back().at("cmp"), "service");
  EXPECT_EQ(dataOf(log.back()), (json{{"state", "failed"}, {"error_code", "requestTimedOut"}}));
  // The heartbeat's last report mirrors the failure: failed state, connected worker, no active
  // recognition, count 3.
  EXPECT_EQ(heartbeat_.reports().back(), (HeartbeatReport{S::failed, "connected", std::nullopt, 3}));

  // From failed, a plain initialize starts again, which makes three worker initializes in all.
  EXPECT_EQ(initializeWith("A"), readyHealth());
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "initialize", "initialize"}));
}

}  // namespace
}  // namespace murmurel
