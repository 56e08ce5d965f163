/*
 * Tests NativeRuntimeCoordinator's lifecycle decisions (initialize, shutdown, restart), which
 * requests it admits, and how worker failures change its state, health, heartbeat reports and log.
 * Each test drives a fixture whose fake worker returns a scripted answer per call. The fake can
 * also hold a call open until the test releases it or makes it fail, and it records calls,
 * configurations and connection state. Concurrency tests freeze the coordinator at a known point
 * by combining held calls with observer hooks (joined-await started, drain-wait started), then
 * release it and check every caller's outcome. Outcomes are compared as strings from outcomeOf:
 * "ok" or an error code name. The final rules tests call the static errorCode and
 * preservesPolishAvailability classifiers directly.
 */
#include "native_runtime/native_runtime_coordinator.h"

#include <algorithm>
#include <functional>
#include <future>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "native_runtime/test_support/native_runtime_coordinator_fixture.h"

namespace murmurel {

// Lets gtest print a request kind by its toString name in failure messages and combined parameter
// names. It sits in namespace murmurel so argument-dependent lookup finds it next to the enum.
inline void PrintTo(NativeASRRequestKind kind, std::ostream* out) { *out << toString(kind); }

namespace {

using json = nlohmann::json;
using S = NativeRuntimeState;
using testing::cleanShutdown;
using testing::CoordinatorFixture;
using testing::handshakeFor;
using testing::HeartbeatReport;
using testing::ObservedCount;
using testing::outcomeOf;
using testing::readyHealth;
using testing::runtimeConfiguration;
using testing::Setup;
using testing::workerHealth;
using Strings = std::vector<std::string>;

// Fixed ids and a 16000 sample rate; only the kind varies, so anything a test checks about a
// transcription call can depend only on which kind it sent.
NativeTranscriptionRequest transcriptionRequest(NativeASRRequestKind kind) {
  NativeTranscriptionRequest request;
  request.requestId = "1a2b3c4d";
  request.sessionId = "5e6f7a8b";
  request.kind = kind;
  request.sampleRate = 16000;
  return request;
}

// One shared polish request with a 1500 ms timeout; every polish test sends this same request, so
// differing outcomes come from the worker script or the coordinator state alone.
NativePolishRequest polishRequest() {
  NativePolishRequest request;
  request.requestId = "9c0d1e2f";
  request.text = "so um the meeting is at noon";
  request.modeRawValue = "default";
  request.polishTimeoutMs = 1500;
  return request;
}

// Final goes through transcribeFinal and every other kind through tryTranscribeEager. Both get a
// default-constructed stop token, which can never be stopped, so cancellation never interferes
// unless a test passes its own token.
NativeTranscriptionResponse transcribe(NativeRuntimeCoordinator& coordinator, NativeASRRequestKind kind) {
  return kind == NativeASRRequestKind::final
             ? coordinator.transcribeFinal({}, transcriptionRequest(kind))
             : coordinator.tryTranscribeEager({}, transcriptionRequest(kind));
}

// Joins gtest's Test with the shared fixture, which supplies coordinator(), worker_, heartbeat_,
// observers_, reach, inBackground, initializeWith and the log helpers used throughout.
class CoordinatorTest : public ::testing::Test, public CoordinatorFixture {};

// --- Initialize ---

struct InitializeCase {
  const char* name;
  Setup setup;
  std::optional<std::string> configuration;  // absent: initialize without one
  // Worker calls expected after reaching the setup, in order; empty means the coordinator answered
  // or refused without touching the worker.
  Strings workerCalls;
  // Either "ok" or the error code that outcomeOf reports for the refusal.
  std::string outcome;
  // Expected rise in lifecycleGeneration; in this table each worker initialize or shutdown adds
  // one, so a restart row (shutdown then initialize) rises by 2.
  std::uint64_t generationRise;

  // Printing only the row name keeps parameter listings readable instead of dumping the Setup and
  // optional fields.
  friend void PrintTo(const InitializeCase& row, std::ostream* out) { *out << row.name; }
};

class InitializeDecisionTest : public CoordinatorTest, public ::testing::WithParamInterface<InitializeCase> {};

// Snapshots calls, generation and health after reach so every check measures only what this one
// initialize did.
TEST_P(InitializeDecisionTest, DecidesByStateAndConfiguration) {
  const InitializeCase& row = GetParam();
  reach(row.setup);
  const auto callsBefore = worker_->calls().size();
  const auto generationBefore = coordinator().lifecycleGeneration();
  const auto healthBefore = coordinator().lastHealth();
  // Restart count 7 differs from anything reach produces, so a result equal to readyHealth(7)
  // shows the health came from this worker call and not from cached health.
  worker_->initializeScript.setFallback(readyHealth(7));

  std::optional<NativeModelRuntimeConfiguration> configuration;
  if (row.configuration) configuration = runtimeConfiguration(*row.configuration);
  std::optional<NativeRuntimeHealth> result;
  // Captures the returned health through the optional so the success branch can compare it; on a
  // refusal it stays empty and is never read.
  EXPECT_EQ(outcomeOf([&] { result = coordinator().initialize({}, configuration); }), row.outcome);

  EXPECT_EQ(worker_->callsSince(callsBefore), row.workerCalls);
  EXPECT_EQ(coordinator().lifecycleGeneration(), generationBefore + row.generationRise);
  // Refusals return before the ready checks, since the state is whatever the setup left and need
  // not be ready.
  if (row.outcome != "ok") {
    // A refusal changes nothing.
    EXPECT_EQ(coordinator().lastHealth(), healthBefore);
    return;
  }
  // Whether cached or fresh, the returned health must equal what the coordinator stores as
  // lastHealth.
  EXPECT_EQ(*result, coordinator().lastHealth());
  EXPECT_EQ(coordinator().state(), S::ready);
  EXPECT_EQ(coordinator().activeConfiguration(), configuration);
  // Only rows that reached the worker can expect the fresh health 7; the answered-at-once row
  // returns the health reach left behind.
  if (!row.workerCalls.empty()) {
    EXPECT_EQ(*result, readyHealth(7));
    // The requested configuration, including an absent one, must be what the worker last received.
    EXPECT_EQ(worker_->configurations().back(), configuration);
  }
}

// Reading the table: ready with the same configuration answers from cache; another or absent
// configuration in ready or degraded means shutdown then initialize; degraded with the same one
// re-initializes without shutdown; other non-terminal states, failed included, just initialize;
// shut-down states refuse with shuttingDown; an in-flight initialize refuses a different or absent
// configuration; failed after a failed shutdown refuses everything.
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

// Two callers asking for configuration A while one initialize is in flight must share that single
// worker call and its result.
TEST_F(CoordinatorTest, ConcurrentInitializesWithEqualConfigurationShareOneWorkerCall) {
  ObservedCount joined;
  observers_.onJoinedInitializeAwaitStarted = joined.callback();
  auto held = worker_->initializeScript.holds();

  auto first = inBackground([&] { return initializeWith("A"); });
  // Waiting until the first call is inside the worker makes the first caller the owner, so the
  // second one can only join and cannot start its own call.
  held->waitUntilEntered();
  auto second = inBackground([&] { return initializeWith("A"); });
  // Releasing only after the second caller has begun awaiting makes sure it truly joined; had it
  // arrived after the commit it would take the cached ready path and pass for another reason.
  joined.waitFor(1);
  EXPECT_EQ(coordinator().state(), S::initializing);

  held->release(readyHealth(4));
  EXPECT_EQ(first.get(), readyHealth(4));
  EXPECT_EQ(second.get(), readyHealth(4));
  EXPECT_EQ(worker_->calls(), Strings{"initialize"});
  EXPECT_EQ(coordinator().lifecycleGeneration(), 1u);
  EXPECT_EQ(coordinator().state(), S::ready);
  // The shared initialize counted as one active worker call, and that count must be back to zero
  // once both callers have returned.
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);
}

// A joined caller gets the owner's worker failure as its own error, and the runtime ends failed
// once for both.
TEST_F(CoordinatorTest, JoinedCallersShareTheFailureOfTheWorkerCall) {
  ObservedCount joined;
  observers_.onJoinedInitializeAwaitStarted = joined.callback();
  auto held = worker_->initializeScript.holds();

  auto first = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  held->waitUntilEntered();
  auto second = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  joined.waitFor(1);
  held->fail(NativeFailure(NativeRuntimeError::workerUnavailable, "Native worker proxy unavailable"));

  EXPECT_EQ(first.get(), "workerUnavailable");
  EXPECT_EQ(second.get(), "workerUnavailable");
  EXPECT_EQ(coordinator().state(), S::failed);
}

TEST_F(CoordinatorTest, JoinedCallerThatFindsTheRuntimeMovedOnGetsShuttingDown) {
  // The joined caller is held between seeing the shared result and judging it; a
  // shutdown runs to its end in that gap.
  observers_.onJoinedInitializeTaskCompleted = [this] { coordinator().shutdown({}); };
  // Counts joiners so the release below happens only after the second caller has started awaiting
  // the shared result.
  ObservedCount joined;
  observers_.onJoinedInitializeAwaitStarted = joined.callback();
  auto held = worker_->initializeScript.holds();

  auto owner = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  held->waitUntilEntered();
  auto joiner = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  joined.waitFor(1);
  held->release(readyHealth());

  // The owner's commit happened before the hook ran the shutdown, so the owner still reports
  // success.
  EXPECT_EQ(owner.get(), "ok");
  // The joiner judges the shared result after the shutdown finished, finds the state moved on and
  // reports shuttingDown instead of the ready health.
  EXPECT_EQ(joiner.get(), "shuttingDown");
  EXPECT_EQ(coordinator().state(), S::shutdown);
}

// Stopping one caller's token ends only that caller's wait; the worker call it started keeps
// running and still commits.
TEST_F(CoordinatorTest, CallerThatStopsWaitingLeavesTheInitializeToFinish) {
  auto held = worker_->initializeScript.holds();
  std::stop_source caller;
  // The empty optional passed as configuration makes the active configuration absent after commit.
  auto waiting = inBackground([&] { return outcomeOf([&] { coordinator().initialize(caller.get_token(), {}); }); });
  held->waitUntilEntered();
  // Stop is requested while the worker is held, so the waiter throws CancellationError before any
  // result exists.
  caller.request_stop();
  EXPECT_EQ(waiting.get(), "CancellationError");

  held->release(readyHealth(3));
  // The shared initialize still commits: the next caller finds it ready.
  EXPECT_EQ(coordinator().initialize({}), readyHealth(3));
  // A single initialize in total: the stopped caller's call committed, and the later call with no
  // configuration matched the absent active one, so it was answered from cache.
  EXPECT_EQ(worker_->calls(), Strings{"initialize"});
}

// After a failed initialize, the state, health and active configuration are reset, and the same
// configuration can start again.
TEST_F(CoordinatorTest, FailedInitializeMarksTheRuntimeFailedAndCanBeRetried) {
  // First health is degraded with speech loaded and restart count 3, so the failure below can be
  // seen clearing the loaded flags while keeping the count.
  worker_->initializeScript.returns(workerHealth(S::degradedPolish, true, false, 3));
  initializeWith("A");
  // Degraded with the same configuration initializes again (see the decision table), and this
  // second worker call is made to time out.
  worker_->initializeScript.throws(NativeRuntimeError::requestTimedOut);

  EXPECT_EQ(outcomeOf([&] { initializeWith("A"); }), "requestTimedOut");
  EXPECT_EQ(coordinator().state(), S::failed);
  // The failed health keeps the worker restart count 3 but reports neither speech nor polish
  // loaded.
  EXPECT_EQ(coordinator().lastHealth(), workerHealth(S::failed, false, false, 3));
  // The active configuration is cleared, so the retry below is a fresh start and not a comparison
  // against A.
  EXPECT_EQ(coordinator().activeConfiguration(), std::nullopt);
  const auto log = runtimeLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().at("msg"), "native_runtime_initialization_failed");
  EXPECT_EQ(log.back().at("lvl"), "error");
  EXPECT_EQ(log.back().at("cmp"), "service");
  // The log payload carries only the state and the error code, not the loaded flags.
  EXPECT_EQ(dataOf(log.back()), (json{{"state", "failed"}, {"error_code", "requestTimedOut"}}));
  // Heartbeat fields in order: state, worker connection state, running recognition kind, restart
  // count.
  EXPECT_EQ(heartbeat_.reports().back(), (HeartbeatReport{S::failed, "connected", std::nullopt, 3}));

  EXPECT_EQ(initializeWith("A"), readyHealth());
  // Three initializes: the degraded start, the timed-out one and the successful retry.
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "initialize", "initialize"}));
}

// --- Shutdown ---

struct ShutdownDuringInitializeCase {
  const char* name;
  // Decides whether the held initialize is released with a health or failed, so both paths are
  // shown to be dropped the same way.
  bool workerCallSucceeds;

  friend void PrintTo(const ShutdownDuringInitializeCase& row, std::ostream* out) { *out << row.name; }
};

class ShutdownDuringInitializeTest : public CoordinatorTest,
                                     public ::testing::WithParamInterface<ShutdownDuringInitializeCase> {};

// A shutdown that arrives while an initialize is in flight waits for it to drain, then discards
// its result, whether that result was a success or a failure.
TEST_P(ShutdownDuringInitializeTest, DrainsTheInitializeAndDropsItsResult) {
  ObservedCount joined;
  ObservedCount draining;
  observers_.onJoinedInitializeAwaitStarted = joined.callback();
  // The drain observer fires once the shutdown is waiting for in-flight work, the point at which
  // the state must already read shuttingDown.
  observers_.onDrainWaitStarted = draining.callback();
  auto held = worker_->initializeScript.holds();

  auto owner = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  held->waitUntilEntered();
  auto joiner = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  joined.waitFor(1);
  auto shutdown = inBackground([&] { return coordinator().shutdown({}); });
  draining.waitFor(1);

  EXPECT_EQ(coordinator().state(), S::shuttingDown);
  // The worker has not yet been asked to stop: the shutdown call is sent only after the held
  // initialize returns.
  EXPECT_EQ(worker_->calls(), Strings{"initialize"});
  // A new initialize is refused while it shuts down.
  EXPECT_EQ(outcomeOf([&] { initializeWith("A"); }), "shuttingDown");

  if (GetParam().workerCallSucceeds) {
    held->release(readyHealth(5));
  } else {
    held->fail(NativeRuntimeError::whisperUnavailable);
  }
  // The owner and the joiner both get shuttingDown, even when the worker returned a ready health,
  // because the shutdown superseded their initialize.
  EXPECT_EQ(owner.get(), "shuttingDown");
  EXPECT_EQ(joiner.get(), "shuttingDown");
  EXPECT_EQ(shutdown.get(), cleanShutdown());
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "shutdown"}));
  // One shutdown call, made with no other worker call still inside; this is the drain finishing
  // before the stop.
  EXPECT_EQ(worker_->callsInsideAtShutdown(), std::vector<int>{0});
  EXPECT_EQ(coordinator().state(), S::shutdown);
  EXPECT_EQ(coordinator().lastHealth(), cleanShutdown().health);
  // No initialized or initialization-failed message appears: the dropped initialize leaves no
  // trace in the log.
  EXPECT_EQ(runtimeLogMessages(), (Strings{"native_runtime_initializing", "native_runtime_shutting_down",
                                           "native_runtime_shutdown_complete"}));
}

INSTANTIATE_TEST_SUITE_P(Table, ShutdownDuringInitializeTest,
                         ::testing::Values(ShutdownDuringInitializeCase{"WorkerAnswers", true},
                                           ShutdownDuringInitializeCase{"WorkerFails", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Initialized with restart count 1 so the count can be followed through both shutdown reports and
// both log payloads.
TEST_F(CoordinatorTest, ShutdownReportsAndLogsEachStep) {
  worker_->initializeScript.returns(readyHealth(1));
  initializeWith("A");
  // Counting reports from here isolates the two that the shutdown emits: one for shuttingDown and
  // one for shutdown.
  const auto reportsBefore = heartbeat_.reports().size();
  worker_->shutdownScript.returns(cleanShutdown(1));

  EXPECT_EQ(coordinator().shutdown({}), cleanShutdown(1));
  EXPECT_EQ(heartbeat_.reportsSince(reportsBefore),
            (std::vector<HeartbeatReport>{{S::shuttingDown, "connected", std::nullopt, 1},
                                          {S::shutdown, "connected", std::nullopt, 1}}));
  const auto log = runtimeLog();
  // Four entries: initializing and initialized from the start, then shutting down and shutdown
  // complete.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].at("msg"), "native_runtime_initialized");
  EXPECT_EQ(dataOf(log[1]), (json{{"state", "ready"},
                                  {"whisper_loaded", true},
                                  {"polish_available", true},
                                  {"worker_restart_count", 1}}));
  EXPECT_EQ(log[2].at("msg"), "native_runtime_shutting_down");
  // The shutting-down entry carries only the state, unlike the completion entry, which adds the
  // clean flag and the health fields.
  EXPECT_EQ(dataOf(log[2]), (json{{"state", "shuttingDown"}}));
  EXPECT_EQ(log[3].at("msg"), "native_runtime_shutdown_complete");
  EXPECT_EQ(log[3].at("lvl"), "info");
  EXPECT_EQ(dataOf(log[3]), (json{{"state", "shutdown"},
                                  {"clean", true},
                                  {"whisper_loaded", false},
                                  {"polish_available", false},
                                  {"worker_restart_count", 1}}));

  // Shut down already: the last health, and no worker call.
  EXPECT_EQ(coordinator().shutdown({}), cleanShutdown(1));
  // The repeated shutdown returns the stored health without calling the worker, so the calls list
  // is unchanged.
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "shutdown"}));
}

// An idle runtime that was never initialized still sends the worker a shutdown, and that one
// lifecycle call raises the generation from 0 to 1.
TEST_F(CoordinatorTest, ShutdownOfARuntimeThatNeverStartedStillAsksTheWorker) {
  EXPECT_EQ(coordinator().shutdown({}), cleanShutdown());
  EXPECT_EQ(worker_->calls(), Strings{"shutdown"});
  EXPECT_EQ(coordinator().lifecycleGeneration(), 1u);
}

// Concurrent shutdowns join like initializes: one worker call, and both callers get its timeout.
TEST_F(CoordinatorTest, ConcurrentShutdownsShareOneWorkerCall) {
  ObservedCount joined;
  observers_.onJoinedShutdownAwaitStarted = joined.callback();
  initializeWith("A");
  auto held = worker_->shutdownScript.holds();

  auto first = inBackground([&] { return outcomeOf([&] { coordinator().shutdown({}); }); });
  held->waitUntilEntered();
  auto second = inBackground([&] { return outcomeOf([&] { coordinator().shutdown({}); }); });
  joined.waitFor(1);
  held->fail(NativeRuntimeError::requestTimedOut);

  EXPECT_EQ(first.get(), "requestTimedOut");
  EXPECT_EQ(second.get(), "requestTimedOut");
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "shutdown"}));
}

struct FailedShutdownCase {
  const char* name;
  // Configures the worker's shutdown answer for the row: either a thrown error or a returned
  // response made of a clean flag and a health.
  std::function<void(testing::WorkerScript<NativeShutdownResponse>&)> script;
  // Error code expected from the shutdown, which is also the code logged with the failure.
  std::string error;

  friend void PrintTo(const FailedShutdownCase& row, std::ostream* out) { *out << row.name; }
};

class FailedShutdownTest : public CoordinatorTest, public ::testing::WithParamInterface<FailedShutdownCase> {};

// Any failed shutdown leaves the state failed and, since the stop was never confirmed, blocks
// every further lifecycle call and request.
TEST_P(FailedShutdownTest, LeavesTheRuntimeFailedAndRefusingEveryLifecycleOperation) {
  worker_->initializeScript.returns(readyHealth(5));
  initializeWith("A");
  GetParam().script(worker_->shutdownScript);

  EXPECT_EQ(outcomeOf([&] { coordinator().shutdown({}); }), GetParam().error);
  EXPECT_EQ(coordinator().state(), S::failed);
  // Health drops both loaded flags to false but keeps the restart count 5 from the initialize.
  EXPECT_EQ(coordinator().lastHealth(), workerHealth(S::failed, false, false, 5));
  // Unlike a failed initialize, a failed shutdown keeps the active configuration.
  EXPECT_EQ(coordinator().activeConfiguration(), runtimeConfiguration("A"));
  EXPECT_EQ(heartbeat_.reports().back(), (HeartbeatReport{S::failed, "connected", std::nullopt, 5}));
  const auto log = runtimeLog();
  EXPECT_EQ(log.back().at("msg"), "native_runtime_shutdown_failed");
  EXPECT_EQ(log.back().at("lvl"), "error");
  EXPECT_EQ(dataOf(log.back()), (json{{"state", "failed"}, {"error_code", GetParam().error}}));

  // The worker's stop was never confirmed: nothing is tried again in this process.
  const auto calls = worker_->calls();
  EXPECT_EQ(outcomeOf([&] { coordinator().shutdown({}); }), "runtimeNotReady");
  EXPECT_EQ(outcomeOf([&] { initializeWith("A"); }), "runtimeNotReady");
  EXPECT_EQ(outcomeOf([&] { coordinator().restart({}, runtimeConfiguration("A")); }), "runtimeNotReady");
  EXPECT_EQ(outcomeOf([&] { coordinator().transcribeFinal({}, transcriptionRequest(NativeASRRequestKind::final)); }),
            "runtimeNotReady");
  // None of the refusals reached the worker: its call list is the same as before them.
  EXPECT_EQ(worker_->calls(), calls);
  EXPECT_EQ(coordinator().state(), S::failed);
}

// Clean means the clean flag is true and the returned health reads shutdown with speech and polish
// both unloaded; every other combination fails as uncleanShutdown.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedShutdownTest,
    ::testing::Values(
        FailedShutdownCase{"UnknownWorkerCode",
                           [](auto& script) {
                             // The failure text matches no known code, yet the outcome follows the
                             // error value the failure carries.
                             script.throws(NativeFailure(NativeRuntimeError::workerUnavailable, "notACode"));
                           },
                           "workerUnavailable"},
        FailedShutdownCase{"TimedOut", [](auto& script) { script.throws(NativeRuntimeError::requestTimedOut); },
                           "requestTimedOut"},
        FailedShutdownCase{"NotClean",
                           [](auto& script) {
                             // The health looks fully stopped, but the worker reported the stop as
                             // unclean.
                             script.returns({false, workerHealth(S::shutdown, false, false, 5)});
                           },
                           "uncleanShutdown"},
        FailedShutdownCase{"PolishStillLoaded",
                           [](auto& script) {
                             // Clean flag set, but polish still reported available.
                             script.returns({true, workerHealth(S::shutdown, false, true, 5)});
                           },
                           "uncleanShutdown"},
        FailedShutdownCase{"SpeechStillLoaded",
                           [](auto& script) {
                             // Clean flag set, but speech still reported loaded.
                             script.returns({true, workerHealth(S::shutdown, true, false, 5)});
                           },
                           "uncleanShutdown"},
        FailedShutdownCase{"WorkerStillReady",
                           [](auto& script) { script.returns({true, workerHealth(S::ready, false, false, 5)}); },
                           "uncleanShutdown"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Restart ---

TEST_F(CoordinatorTest, RestartFromShutdownSendsNoShutdownRequest) {
  // Restarting from shutdown skips the worker shutdown and goes straight through idle and
  // initializing to ready.
  reach(Setup::shutdown);
  const auto reportsBefore = heartbeat_.reports().size();
  const auto callsBefore = worker_->calls().size();
  worker_->initializeScript.returns(readyHealth(2));

  EXPECT_EQ(coordinator().restart({}, runtimeConfiguration("B")), readyHealth(2));
  EXPECT_EQ(worker_->callsSince(callsBefore), Strings{"initialize"});
  // Only states are compared here; the three reports show the reset to idle before the new start.
  EXPECT_EQ(heartbeat_.statesSince(reportsBefore), (std::vector<S>{S::idle, S::initializing, S::ready}));
  EXPECT_EQ(coordinator().activeConfiguration(), runtimeConfiguration("B"));
}

// Through the reset to idle, every heartbeat report keeps the old restart count 3 until the new
// worker's health supplies 4.
TEST_F(CoordinatorTest, RestartCarriesTheRestartCountThroughTheReset) {
  worker_->initializeScript.returns(readyHealth(3));
  initializeWith("A");
  const auto reportsBefore = heartbeat_.reports().size();
  worker_->shutdownScript.returns(cleanShutdown(3));
  worker_->initializeScript.returns(readyHealth(4));

  // Another configuration in state ready restarts the worker.
  EXPECT_EQ(initializeWith("B"), readyHealth(4));
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "shutdown", "initialize"}));
  EXPECT_EQ(heartbeat_.reportsSince(reportsBefore),
            (std::vector<HeartbeatReport>{{S::shuttingDown, "connected", std::nullopt, 3},
                                          {S::shutdown, "connected", std::nullopt, 3},
                                          {S::idle, "connected", std::nullopt, 3},
                                          {S::initializing, "connected", std::nullopt, 3},
                                          {S::ready, "connected", std::nullopt, 4}}));
}

// When the shutdown step of a restart times out, no initialize follows and the runtime is left
// failed.
TEST_F(CoordinatorTest, RestartWhoseShutdownFailsStartsNothing) {
  initializeWith("A");
  worker_->shutdownScript.throws(NativeRuntimeError::requestTimedOut);
  EXPECT_EQ(outcomeOf([&] { coordinator().restart({}, runtimeConfiguration("B")); }), "requestTimedOut");
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "shutdown"}));
  EXPECT_EQ(coordinator().state(), S::failed);
}

// --- Requests ---

struct AdmissionCase {
  Setup setup;
  // Outcome for each request kind: "ok" when admitted and answered, or the refusal code.
  std::string finalOutcome;
  std::string eagerOutcome;
  std::string polishOutcome;

  // The Setup name alone identifies the row, since each setup appears once.
  friend void PrintTo(const AdmissionCase& row, std::ostream* out) { *out << testing::toString(row.setup); }
};

class AdmissionTest : public CoordinatorTest, public ::testing::WithParamInterface<AdmissionCase> {};

// Sends one request of each kind from the reached state and checks that admission never changes
// the state or leaves a worker call counted.
TEST_P(AdmissionTest, AdmitsRequestsOnlyWhileServing) {
  const AdmissionCase& row = GetParam();
  reach(row.setup);
  const auto callsBefore = worker_->calls().size();
  const auto reportsBefore = heartbeat_.reports().size();
  const auto stateBefore = coordinator().state();
  // A held initialize counts as one call of its own.
  const auto countBefore = coordinator().activeWorkerCallCount();

  EXPECT_EQ(outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::final); }), row.finalOutcome);
  EXPECT_EQ(outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::eager); }), row.eagerOutcome);
  EXPECT_EQ(outcomeOf([&] { coordinator().polish({}, polishRequest()); }), row.polishOutcome);

  // Builds the expected effects from the outcomes: each admitted recognition call makes one worker
  // call and two heartbeat reports (kind set, then cleared); an admitted polish makes one call and
  // no report.
  Strings expectedCalls;
  std::size_t expectedReports = 0;
  if (row.finalOutcome == "ok") {
    expectedCalls.push_back("transcribe_final");
    expectedReports += 2;
  }
  if (row.eagerOutcome == "ok") {
    expectedCalls.push_back("try_transcribe_eager");
    expectedReports += 2;
  }
  if (row.polishOutcome == "ok") expectedCalls.push_back("polish");
  EXPECT_EQ(worker_->callsSince(callsBefore), expectedCalls);
  // A refusal reports nothing; a polish call reports nothing either.
  EXPECT_EQ(heartbeat_.reportsSince(reportsBefore).size(), expectedReports);
  // Admitted calls must have finished and refused ones never counted, so the count returns to the
  // value it had before the requests, including any held initialize.
  EXPECT_EQ(coordinator().activeWorkerCallCount(), countBefore);
  EXPECT_EQ(coordinator().state(), stateBefore);
}

// Shared outcome strings keep each table row to one line.
const std::string kOk = "ok";
const std::string kNotReady = "runtimeNotReady";
const std::string kShuttingDown = "shuttingDown";
const std::string kPolishUnavailable = "polishUnavailable";

// Only serving states admit recognition: ready, degradedPolish and readyWithoutPolish. Polish is
// admitted only in plain ready. Shut-down states refuse with shuttingDown, and every other state
// refuses with runtimeNotReady.
INSTANTIATE_TEST_SUITE_P(
    Table, AdmissionTest,
    ::testing::Values(AdmissionCase{Setup::ready, kOk, kOk, kOk},
                      AdmissionCase{Setup::degradedPolish, kOk, kOk, kPolishUnavailable},
                      AdmissionCase{Setup::readyWithoutPolish, kOk, kOk, kPolishUnavailable},
                      AdmissionCase{Setup::idle, kNotReady, kNotReady, kNotReady},
                      AdmissionCase{Setup::launchingWorker, kNotReady, kNotReady, kNotReady},
                      AdmissionCase{Setup::restarting, kNotReady, kNotReady, kNotReady},
                      AdmissionCase{Setup::initializing, kNotReady, kNotReady, kNotReady},
                      AdmissionCase{Setup::workerReportedInitializing, kNotReady, kNotReady, kNotReady},
                      AdmissionCase{Setup::failed, kNotReady, kNotReady, kNotReady},
                      AdmissionCase{Setup::workerReportedFailed, kNotReady, kNotReady, kNotReady},
                      AdmissionCase{Setup::failedAfterFailedShutdown, kNotReady, kNotReady, kNotReady},
                      AdmissionCase{Setup::shuttingDown, kShuttingDown, kShuttingDown, kShuttingDown},
                      AdmissionCase{Setup::shutdown, kShuttingDown, kShuttingDown, kShuttingDown},
                      AdmissionCase{Setup::workerReportedShutdown, kShuttingDown, kShuttingDown, kShuttingDown}),
    [](const auto& info) { return std::string(testing::toString(info.param.setup)); });

// Worker replies reach the caller unchanged, a skipped eager reply and a polish fallback reason
// included, and none of them alters health or adds a log entry.
TEST_F(CoordinatorTest, RecognitionResponsesPassUnchangedAndTheirKindIsReportedWhileTheyRun) {
  worker_->initializeScript.returns(readyHealth(1));
  initializeWith("A");
  const auto reportsBefore = heartbeat_.reports().size();
  NativeTranscriptionResponse skipped;
  skipped.skippedReason = "asr_busy";
  skipped.asrBudgetMs = 250;
  worker_->eagerScript.returns(skipped);
  NativeTranscriptionResponse finalResponse = testing::transcriptionResponse("hello there");
  finalResponse.language = "en";
  finalResponse.noSpeechProb = 0.125f;
  finalResponse.whisperMs = 310;
  worker_->finalScript.returns(finalResponse);
  NativePolishResponse polished = testing::polishResponse("Hello there.");
  polished.llmMs = 95;
  polished.fallbackReason = "output_rejected";
  worker_->polishScript.returns(polished);

  EXPECT_EQ(transcribe(coordinator(), NativeASRRequestKind::eager), skipped);
  EXPECT_EQ(transcribe(coordinator(), NativeASRRequestKind::final), finalResponse);
  EXPECT_EQ(coordinator().polish({}, polishRequest()), polished);

  // Eager and final each set their kind and then clear it, with restart count 1 throughout; polish
  // adds no report.
  EXPECT_EQ(heartbeat_.reportsSince(reportsBefore),
            (std::vector<HeartbeatReport>{{S::ready, "connected", NativeASRRequestKind::eager, 1},
                                          {S::ready, "connected", std::nullopt, 1},
                                          {S::ready, "connected", NativeASRRequestKind::final, 1},
                                          {S::ready, "connected", std::nullopt, 1}}));
  EXPECT_EQ(coordinator().lastHealth(), readyHealth(1));
  EXPECT_EQ(runtimeLogMessages(), (Strings{"native_runtime_initializing", "native_runtime_initialized"}));
}

// Several recognition calls can run together. The heartbeat reports the most recently started one
// still running and falls back to an older one as the newer ones finish.
TEST_F(CoordinatorTest, HeartbeatShowsTheNewestRecognitionStillRunning) {
  initializeWith("A");
  auto finalCall = worker_->finalScript.holds();
  auto eagerCall = worker_->eagerScript.holds();
  auto final = inBackground([&] { return transcribe(coordinator(), NativeASRRequestKind::final); });
  finalCall->waitUntilEntered();
  auto eager = inBackground([&] { return transcribe(coordinator(), NativeASRRequestKind::eager); });
  eagerCall->waitUntilEntered();
  // Both calls are held, so the report reflects the later start, eager, while
  // activeASRRequestKinds lists both in start order.
  EXPECT_EQ(heartbeat_.reports().back().activeASRRequestKind, NativeASRRequestKind::eager);
  EXPECT_EQ(coordinator().activeASRRequestKinds(),
            (std::vector<NativeASRRequestKind>{NativeASRRequestKind::final, NativeASRRequestKind::eager}));

  eagerCall->release({});
  eager.get();
  // With eager finished, the still-running final is reported again instead of clearing the kind.
  EXPECT_EQ(heartbeat_.reports().back().activeASRRequestKind, NativeASRRequestKind::final);
  finalCall->release({});
  final.get();
  EXPECT_EQ(heartbeat_.reports().back().activeASRRequestKind, std::nullopt);
}

// A worker that dies while idle (an out-of-memory kill, say) was sent the next request
// all the same, which failed as a structural failure: one crash cost the user a
// dictation and a repair. The request now first brings up a fresh worker with the
// active configuration.
TEST_F(CoordinatorTest, ARequestAfterTheWorkerWentAwayBringsUpAFreshOneFirst) {
  // Each entry names an operation and sends one request; the name is also the worker call it must
  // produce. The fake's answers "final", "eager" and "Polished." identify which worker call served
  // the request.
  const std::pair<const char*, std::function<void(NativeRuntimeCoordinator&)>> requests[] = {
      {"transcribe_final", [](auto& c) { EXPECT_EQ(transcribe(c, NativeASRRequestKind::final).text, "final"); }},
      {"try_transcribe_eager", [](auto& c) { EXPECT_EQ(transcribe(c, NativeASRRequestKind::eager).text, "eager"); }},
      {"polish", [](auto& c) { EXPECT_EQ(c.polish({}, polishRequest()).text, "Polished."); }},
  };
  reach(Setup::ready);
  // Every iteration has the worker exit while idle, sends a request, then sends it again, so each
  // request kind is shown to trigger its own replacement.
  for (const auto& [operation, request] : requests) {
    SCOPED_TRACE(operation);
    const auto callsBefore = worker_->calls().size();
    const auto generationBefore = coordinator().lifecycleGeneration();
    worker_->exitOnItsOwn();
    request(coordinator());
    // The replacement initialize comes before the request itself, and it uses the active
    // configuration A.
    EXPECT_EQ(worker_->callsSince(callsBefore), (Strings{"initialize", operation}));
    EXPECT_EQ(worker_->configurations().back(), runtimeConfiguration("A"));
    // Each replacement is one more lifecycle step, so the generation rises by exactly one per
    // iteration.
    EXPECT_EQ(coordinator().lifecycleGeneration(), generationBefore + 1);
    EXPECT_EQ(coordinator().state(), S::ready);

    // The fresh worker serves the next request as it is.
    request(coordinator());
    EXPECT_EQ(worker_->callsSince(callsBefore), (Strings{"initialize", operation, operation}));
  }
  // Index 2 follows the initializing and initialized entries from reach, so it is the first loss,
  // with an exit count of 1 and the state read at detection.
  const json lost = runtimeLog().at(2);
  EXPECT_EQ(lost.at("msg"), "native_runtime_worker_lost");
  EXPECT_EQ(lost.at("lvl"), "warn");
  EXPECT_EQ(dataOf(lost), (json{{"state", "ready"}, {"worker_exit_count", 1}}));
}

// The request fails only when the replacement start fails; the worker's exit by itself never
// surfaces to the caller.
TEST_F(CoordinatorTest, OnlyAFailedReplacementIsTheRequestsFailure) {
  reach(Setup::ready);
  worker_->exitOnItsOwn();
  worker_->initializeScript.throws(NativeRuntimeError::workerUnavailable);
  EXPECT_EQ(outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::final); }), "workerUnavailable");
  // The last worker call is the failed initialize, not the request.
  EXPECT_EQ(worker_->calls().back(), "initialize") << "the request is not sent to a worker that could not start";
  EXPECT_EQ(coordinator().state(), S::failed);
  // The replacement initialize that failed leaves no worker call counted.
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);

  // From failed it takes the lifecycle's own initialize, as after any structural failure.
  EXPECT_EQ(outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::final); }), "runtimeNotReady");
  initializeWith("A");
  EXPECT_EQ(transcribe(coordinator(), NativeASRRequestKind::final).text, "final");
}

// A second request that arrives while the replacement is still starting joins it instead of
// starting another worker.
TEST_F(CoordinatorTest, RequestsThatFindTheWorkerGoneTogetherShareOneReplacement) {
  ObservedCount joined;
  observers_.onJoinedInitializeAwaitStarted = joined.callback();
  reach(Setup::ready);
  worker_->exitOnItsOwn();
  auto held = worker_->initializeScript.holds();
  auto first = inBackground([&] { return transcribe(coordinator(), NativeASRRequestKind::final).text; });
  held->waitUntilEntered();
  auto second = inBackground([&] { return coordinator().polish({}, polishRequest()).text; });
  // The polish request has joined the held replacement, so both requests are served by the same
  // new worker.
  joined.waitFor(1);
  held->release(readyHealth(2));
  EXPECT_EQ(first.get(), "final");
  EXPECT_EQ(second.get(), "Polished.");
  const Strings calls = worker_->calls();
  // Two initializes in total: the one from reach and the single shared replacement.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "initialize"), 2) << "the first start and one replacement";
}

// A bare FakeNativeWorker, unlike the fixture's worker whose reports read connected, gives no
// connection state, and the coordinator reports "unknown" for it.
TEST_F(CoordinatorTest, WorkerWithoutConnectionStateIsReportedUnknown) {
  auto worker = std::make_shared<testing::FakeNativeWorker>();
  testing::RecordingHeartbeat heartbeat;
  {
    // A separate coordinator and heartbeat, destroyed at the end of the block, so its reports can
    // be checked with nothing else still writing to them.
    NativeRuntimeCoordinator coordinator(worker, heartbeat, {}, &logger_);
    EXPECT_EQ(coordinator.currentWorkerConnectionState(), "unknown");
    coordinator.initialize({}, runtimeConfiguration("A"));
  }
  ASSERT_FALSE(heartbeat.reports().empty());
  // Every report from that coordinator, from the first state change onward, must say "unknown".
  for (const auto& report : heartbeat.reports()) EXPECT_EQ(report.workerConnectionState, "unknown");

  // A state the fixture worker reports is passed through verbatim on the next report.
  worker_->setConnectionState("disconnected");
  initializeWith("A");
  EXPECT_EQ(heartbeat_.reports().back().workerConnectionState, "disconnected");
}

struct SpeechFailureCase {
  const char* name;
  // Exception the worker throws from the recognition call.
  std::exception_ptr error;
  // True when the failure must mark the serving runtime failed; false when only the one request
  // fails.
  bool structural;
  // Code errorCode must give for the caught exception.
  std::string code;

  friend void PrintTo(const SpeechFailureCase& row, std::ostream* out) { *out << row.name; }
};

class SpeechFailureTest
    : public CoordinatorTest,
      public ::testing::WithParamInterface<std::tuple<SpeechFailureCase, NativeASRRequestKind, Setup>> {};

// The same failure table runs for both recognition kinds in both serving states, since admission
// and classification must not depend on either.
TEST_P(SpeechFailureTest, OnlyAStructuralFailureMarksTheServingRuntimeFailed) {
  const auto& [row, kind, setup] = GetParam();
  reach(setup);
  const auto healthBefore = coordinator().lastHealth();
  const auto stateBefore = coordinator().state();
  const auto reportsBefore = heartbeat_.reports().size();
  const auto logBefore = runtimeLog().size();
  // Picks the worker script that matches the kind, so the failure is thrown by the call that kind
  // actually makes.
  auto& script = kind == NativeASRRequestKind::final ? worker_->finalScript : worker_->eagerScript;
  script.throwsError(row.error);

  // Catching as exception_ptr keeps any thrown type, including non-runtime errors and
  // cancellation, for errorCode to classify.
  std::exception_ptr caught;
  try {
    transcribe(coordinator(), kind);
  } catch (...) {
    caught = std::current_exception();
  }
  ASSERT_TRUE(caught);
  EXPECT_EQ(NativeRuntimeCoordinator::errorCode(caught), row.code);
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);
  // Whatever the failure, the call and its reported kind are cleared before the exception reaches
  // the caller.
  EXPECT_TRUE(coordinator().activeASRRequestKinds().empty());

  const auto log = runtimeLog();
  if (row.structural) {
    EXPECT_EQ(coordinator().state(), S::failed);
    // Both serving setups carry restart count 2, which the failed health keeps while reporting
    // nothing loaded.
    EXPECT_EQ(coordinator().lastHealth(), workerHealth(S::failed, false, false, 2));
    EXPECT_EQ(coordinator().activeConfiguration(), std::nullopt);
    EXPECT_EQ(heartbeat_.reports().back(), (HeartbeatReport{S::failed, "connected", std::nullopt, 2}));
    ASSERT_EQ(log.size(), logBefore + 1);
    EXPECT_EQ(log.back().at("msg"), "native_runtime_speech_unavailable");
    EXPECT_EQ(log.back().at("lvl"), "error");
    EXPECT_EQ(dataOf(log.back()), (json{{"state", "failed"}, {"error_code", row.code}}));
    // From here every request is refused until an initialize succeeds.
    EXPECT_EQ(outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::final); }), "runtimeNotReady");
    // The active configuration was cleared, so this is a fresh start and it brings the runtime
    // back to ready.
    EXPECT_EQ(initializeWith("A").state, S::ready);
    EXPECT_EQ(outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::final); }), "ok");
  } else {
    EXPECT_EQ(coordinator().state(), stateBefore);
    EXPECT_EQ(coordinator().lastHealth(), healthBefore);
    EXPECT_EQ(coordinator().activeConfiguration(), runtimeConfiguration("A"));
    EXPECT_EQ(log.size(), logBefore);
    // A non-structural failure still emits the call's own set-then-clear pair of reports, and
    // nothing more.
    EXPECT_EQ(heartbeat_.reportsSince(reportsBefore).size(), 2u);
  }
}

// Structural: timeouts, a gone worker, whisper unavailable, an unreadable reply and the worker
// itself shutting down. Not structural: polish request failures, bad samples, cancellation and
// unrelated exceptions. Codes for non-runtime exceptions are their type names.
std::vector<SpeechFailureCase> speechFailureCases() {
  auto runtime = [](NativeRuntimeError error) { return std::make_exception_ptr(NativeRuntimeException(error)); };
  using E = NativeRuntimeError;
  return {
      {"TimedOut", runtime(E::requestTimedOut), true, "requestTimedOut"},
      {"UnknownWorkerCode", std::make_exception_ptr(NativeFailure(E::workerUnavailable, "speechEngineOnFire")), true,
       "workerUnavailable"},
      {"WorkerGone", runtime(E::workerUnavailable), true, "workerUnavailable"},
      {"WhisperUnavailable", runtime(E::whisperUnavailable), true, "whisperUnavailable"},
      {"UnreadableReply", runtime(E::invalidPayload), true, "invalidPayload"},
      {"WorkerShuttingDown", runtime(E::shuttingDown), true, "shuttingDown"},
      {"PolishRequestFailed", runtime(E::polishRequestFailed), false, "polishRequestFailed"},
      {"InvalidSamples", runtime(E::invalidSamplePayload), false, "invalidSamplePayload"},
      {"Cancelled", std::make_exception_ptr(CancellationError{}), false, "CancellationError"},
      {"EncoderError", std::make_exception_ptr(std::runtime_error("NaN in samples")), false, "runtime_error"},
  };
}

// Ten cases by two kinds by two setups gives forty tests, each named case_kind_setup.
INSTANTIATE_TEST_SUITE_P(Table, SpeechFailureTest,
                         ::testing::Combine(::testing::ValuesIn(speechFailureCases()),
                                            ::testing::Values(NativeASRRequestKind::final, NativeASRRequestKind::eager),
                                            ::testing::Values(Setup::ready, Setup::degradedPolish)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::string(toString(std::get<1>(info.param))) + "_" +
                                  testing::toString(std::get<2>(info.param));
                         });

struct PolishFailureCase {
  const char* name;
  // Configures the worker's polish failure for the row.
  std::function<void(testing::WorkerScript<NativePolishResponse>&)> script;
  // True when polish must stay available after the failure.
  bool preservesPolish;
  std::string code;

  friend void PrintTo(const PolishFailureCase& row, std::ostream* out) { *out << row.name; }
};

class PolishFailureTest : public CoordinatorTest, public ::testing::WithParamInterface<PolishFailureCase> {};

// A failure limited to the one request leaves polish available; any other failure degrades the
// runtime to speech only.
TEST_P(PolishFailureTest, OnlyAFailureBeyondTheRequestDegradesPolish) {
  const PolishFailureCase& row = GetParam();
  NativeRuntimeHealth ready = readyHealth(2);
  // Adding a handshake to the ready health lets the degraded branch show that the handshake is
  // dropped together with polish.
  ready.handshake = handshakeFor("A");
  worker_->initializeScript.returns(ready);
  initializeWith("A");
  const auto reportsBefore = heartbeat_.reports().size();
  row.script(worker_->polishScript);

  EXPECT_EQ(outcomeOf([&] { coordinator().polish({}, polishRequest()); }), row.code);
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);
  const auto log = runtimeLog();
  ASSERT_FALSE(log.empty());
  // Counted after the failing polish, so the follow-up checks see only the calls made after it.
  const auto callsBefore = worker_->calls().size();

  if (row.preservesPolish) {
    EXPECT_EQ(coordinator().state(), S::ready);
    EXPECT_EQ(coordinator().lastHealth(), ready);
    // A recoverable failure neither changes health nor reports to the heartbeat; it is only logged
    // at info.
    EXPECT_TRUE(heartbeat_.reportsSince(reportsBefore).empty());
    EXPECT_EQ(log.back().at("msg"), "native_runtime_polish_failure_recoverable");
    EXPECT_EQ(log.back().at("lvl"), "info");
    EXPECT_EQ(dataOf(log.back()), (json{{"state", "ready"},
                                        {"whisper_loaded", true},
                                        {"polish_available", true},
                                        {"worker_restart_count", 2},
                                        {"error_code", row.code}}));
    // The next polish goes to the worker as usual.
    EXPECT_EQ(outcomeOf([&] { coordinator().polish({}, polishRequest()); }), "ok");
    EXPECT_EQ(worker_->callsSince(callsBefore), Strings{"polish"});
    return;
  }
  // The handshake is dropped with polish; speech stays as it was.
  EXPECT_EQ(coordinator().state(), S::degradedPolish);
  // The degraded health keeps speech loaded and restart count 2, and it no longer carries the
  // handshake.
  EXPECT_EQ(coordinator().lastHealth(), workerHealth(S::degradedPolish, true, false, 2));
  EXPECT_EQ(heartbeat_.reportsSince(reportsBefore),
            (std::vector<HeartbeatReport>{{S::degradedPolish, "connected", std::nullopt, 2}}));
  EXPECT_EQ(log.back().at("msg"), "native_runtime_health_refreshed");
  EXPECT_EQ(log.back().at("lvl"), "info");
  EXPECT_EQ(dataOf(log.back()), (json{{"trigger", "polish_failure"},
                                      {"state", "degradedPolish"},
                                      {"whisper_loaded", true},
                                      {"polish_available", false},
                                      {"worker_restart_count", 2},
                                      {"error_code", row.code}}));
  // Polish is refused without asking the worker; recognition goes on.
  EXPECT_EQ(outcomeOf([&] { coordinator().polish({}, polishRequest()); }), "polishUnavailable");
  EXPECT_EQ(outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::final); }), "ok");
  EXPECT_EQ(worker_->callsSince(callsBefore), Strings{"transcribe_final"});
  // The active configuration stayed, so initializing with it again brings polish back.
  EXPECT_EQ(initializeWith("A"), readyHealth());
  EXPECT_EQ(worker_->callsSince(callsBefore), (Strings{"transcribe_final", "initialize"}));
}

// Only polishRequestFailed and requestTimedOut keep polish available, whether thrown as a runtime
// exception or carried in a failure record. A worker-reported polishUnavailable and a generic
// exception both degrade.
INSTANTIATE_TEST_SUITE_P(
    Table, PolishFailureTest,
    ::testing::Values(
        PolishFailureCase{"RequestFailed",
                          [](auto& script) { script.throws(NativeRuntimeError::polishRequestFailed); }, true,
                          "polishRequestFailed"},
        PolishFailureCase{"TimedOut", [](auto& script) { script.throws(NativeRuntimeError::requestTimedOut); }, true,
                          "requestTimedOut"},
        PolishFailureCase{"RequestFailedAsFailureRecord",
                          [](auto& script) {
                            script.throws(NativeFailure(NativeRuntimeError::polishRequestFailed, "engine said no"));
                          },
                          true, "polishRequestFailed"},
        PolishFailureCase{"WorkerGone", [](auto& script) { script.throws(NativeRuntimeError::workerUnavailable); },
                          false, "workerUnavailable"},
        PolishFailureCase{"UnknownWorkerCode",
                          [](auto& script) {
                            script.throws(NativeFailure(NativeRuntimeError::workerUnavailable, "polishOnFire"));
                          },
                          false, "workerUnavailable"},
        PolishFailureCase{"WorkerSaysUnavailable",
                          [](auto& script) { script.throws(NativeRuntimeError::polishUnavailable); }, false,
                          "polishUnavailable"},
        PolishFailureCase{"UnreadableReply", [](auto& script) { script.throws(NativeRuntimeError::invalidPayload); },
                          false, "invalidPayload"},
        PolishFailureCase{"OtherError", [](auto& script) { script.throws(std::runtime_error("encoder")); }, false,
                          "runtime_error"}),
    [](const auto& info) { return std::string(info.param.name); });

// A polish failure that would normally degrade must not lift a runtime that speech has already
// failed back into degradedPolish.
TEST_F(CoordinatorTest, PolishFailureDoesNotReviveARuntimeThatSpeechHasFailed) {
  initializeWith("A");
  auto polishCall = worker_->polishScript.holds();
  auto polish = inBackground([&] { return outcomeOf([&] { coordinator().polish({}, polishRequest()); }); });
  polishCall->waitUntilEntered();
  worker_->finalScript.throws(NativeRuntimeError::requestTimedOut);
  EXPECT_EQ(outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::final); }), "requestTimedOut");
  // A structural speech failure happens while the polish call is still held inside the worker.
  ASSERT_EQ(coordinator().state(), S::failed);

  polishCall->fail(NativeRuntimeError::workerUnavailable);
  EXPECT_EQ(polish.get(), "workerUnavailable");
  EXPECT_EQ(coordinator().state(), S::failed);
  // The health stays failed with restart count 0, the count the default initialize gave.
  EXPECT_EQ(coordinator().lastHealth(), workerHealth(S::failed, false, false, 0));
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);
  EXPECT_EQ(heartbeat_.reports().back().state, S::failed);
  // No health-refreshed entry appears: the late polish failure was not applied.
  EXPECT_EQ(runtimeLogMessages(), (Strings{"native_runtime_initializing", "native_runtime_initialized",
                                           "native_runtime_speech_unavailable"}));
}

// Calls admitted before a restart may fail while it drains, but their failures neither mark the
// runtime failed nor degrade it.
TEST_F(CoordinatorTest, FailuresFromBeforeARestartChangeNothing) {
  ObservedCount draining;
  observers_.onDrainWaitStarted = draining.callback();
  initializeWith("A");
  auto finalCall = worker_->finalScript.holds();
  auto polishCall = worker_->polishScript.holds();
  auto final = inBackground([&] { return outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::final); }); });
  finalCall->waitUntilEntered();
  auto polish = inBackground([&] { return outcomeOf([&] { coordinator().polish({}, polishRequest()); }); });
  polishCall->waitUntilEntered();

  auto restart = inBackground([&] { return coordinator().restart({}, runtimeConfiguration("B")); });
  draining.waitFor(1);
  // During the drain, new requests are refused with shuttingDown.
  EXPECT_EQ(outcomeOf([&] { coordinator().polish({}, polishRequest()); }), "shuttingDown");
  finalCall->fail(NativeRuntimeError::requestTimedOut);
  // The held final still returns its own timeout to its caller.
  EXPECT_EQ(final.get(), "requestTimedOut");
  // One admitted call is still running: the worker has not been asked to stop.
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "transcribe_final", "polish"}));
  polishCall->fail(NativeRuntimeError::workerUnavailable);
  // The polish caller likewise gets its own error, with no degrade applied.
  EXPECT_EQ(polish.get(), "workerUnavailable");

  EXPECT_EQ(restart.get(), readyHealth());
  EXPECT_EQ(coordinator().state(), S::ready);
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "transcribe_final", "polish", "shutdown", "initialize"}));
  // Shutdown was sent only after both admitted calls had returned.
  EXPECT_EQ(worker_->callsInsideAtShutdown(), std::vector<int>{0});
  const auto messages = runtimeLogMessages();
  // Neither a speech-unavailable nor a health-refreshed entry appears, so neither late failure
  // changed state.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "native_runtime_speech_unavailable"), 0);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "native_runtime_health_refreshed"), 0);
}

TEST_F(CoordinatorTest, WorkIsNeverWaitedForUnderALock) {
  // The worker and the heartbeat both call back into the coordinator from inside
  // their calls: a lock held across either would deadlock here.
  struct ReentrantHeartbeat final : NativeRuntimeCrashDiagnosticsRecording {
    // Set only after the coordinator is built, so reports made before then skip the call back into
    // it.
    NativeRuntimeCoordinator* coordinator = nullptr;
    int reports = 0;
    void updateNativeRuntime(NativeRuntimeState, std::string_view, std::optional<NativeASRRequestKind>,
                             std::int64_t) override {
      // Reading state from inside the report would block if the coordinator held its lock while
      // reporting.
      if (coordinator != nullptr) (void)coordinator->state();
      ++reports;
    }
  } heartbeat;
  ObservedCount draining;
  NativeRuntimeCoordinator::Observers observers;
  observers.onDrainWaitStarted = draining.callback();
  // Its own coordinator, so the reentrant heartbeat can be wired in; it shares the fixture's
  // worker.
  NativeRuntimeCoordinator coordinator(worker_, heartbeat, observers, &logger_);
  heartbeat.coordinator = &coordinator;
  // Every worker call reads lastHealth from inside the call, which exercises calling back into the
  // coordinator while it waits on the worker.
  worker_->onCall = [&] { (void)coordinator.lastHealth(); };

  coordinator.initialize({}, runtimeConfiguration("A"));
  auto finalCall = worker_->finalScript.holds();
  // Declared before the cleanup so they still exist when its destructor waits on them.
  std::shared_future<NativeTranscriptionResponse> final;
  std::shared_future<NativeShutdownResponse> shutdown;
  // Whatever fails below, nothing may still use this coordinator once it goes.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    // Releases every held call so the background tasks can finish before the coordinator, declared
    // earlier, is destroyed.
    worker_->releaseAll();
    if (final.valid()) final.wait();
    if (shutdown.valid()) shutdown.wait();
  }};
  final = inBackground([&] { return coordinator.transcribeFinal({}, transcriptionRequest(NativeASRRequestKind::final)); });
  finalCall->waitUntilEntered();
  // While one call waits in the worker, everything else goes on.
  EXPECT_EQ(coordinator.polish({}, polishRequest()).text, "Polished.");
  EXPECT_EQ(coordinator.tryTranscribeEager({}, transcriptionRequest(NativeASRRequestKind::eager)).text, "eager");
  EXPECT_EQ(coordinator.initialize({}, runtimeConfiguration("A")), readyHealth());
  shutdown = inBackground([&] { return coordinator.shutdown({}); });
  // The shutdown must wait for the held final; its drain wait starting shows it got that far
  // without blocking the test thread.
  draining.waitFor(1);
  EXPECT_EQ(coordinator.state(), S::shuttingDown);
  finalCall->release({});
  final.get();
  EXPECT_EQ(shutdown.get(), cleanShutdown());
  // At least one report reached the reentrant heartbeat, so its call back into the coordinator
  // actually ran.
  EXPECT_GT(heartbeat.reports, 0);
  // Cleared because the callback refers to this test's local coordinator, which is about to go
  // away while the fixture's worker remains.
  worker_->onCall = nullptr;
}

// --- Rules ---

TEST(NativeRuntimeCoordinatorRulesTest, ErrorCodes) {
  struct Row {
    std::exception_ptr error;
    std::string code;
  };
  const Row rows[] = {
      {std::make_exception_ptr(NativeRuntimeException(NativeRuntimeError::requestTimedOut)), "requestTimedOut"},
      {std::make_exception_ptr(NativeFailure(NativeRuntimeError::workerUnavailable, "anything at all")),
       "workerUnavailable"},
      {std::make_exception_ptr(CancellationError{}), "CancellationError"},
      {std::make_exception_ptr(std::out_of_range("index")), "out_of_range"},
      {std::make_exception_ptr(42), "int"},
  };
  // Each row is classified on its own; errorCode is static and needs no coordinator.
  for (const Row& row : rows) EXPECT_EQ(NativeRuntimeCoordinator::errorCode(row.error), row.code);
}

// Exactly two errors keep polish available, in both the exception form and the failure-record
// form; cancellation does not.
TEST(NativeRuntimeCoordinatorRulesTest, PolishAvailabilityIsKeptOnlyForAFailedOrSlowRequest) {
  using E = NativeRuntimeError;
  auto runtime = [](E error) { return std::make_exception_ptr(NativeRuntimeException(error)); };
  for (E error : {E::invalidPayload, E::invalidSamplePayload, E::workerUnavailable, E::runtimeNotReady, E::shuttingDown,
                  E::uncleanShutdown, E::whisperUnavailable, E::polishUnavailable, E::polishRequestFailed,
                  E::requestTimedOut}) {
    // The expected value is true only for polishRequestFailed or requestTimedOut.
    const bool keeps = error == E::polishRequestFailed || error == E::requestTimedOut;
    EXPECT_EQ(NativeRuntimeCoordinator::preservesPolishAvailability(runtime(error)), keeps) << toString(error);
    EXPECT_EQ(NativeRuntimeCoordinator::preservesPolishAvailability(
                  std::make_exception_ptr(NativeFailure(error, "message"))),
              keeps)
        << toString(error);
  }
  // Cancellation is not in the list above, so it is checked on its own; it does not keep polish
  // available.
  EXPECT_FALSE(NativeRuntimeCoordinator::preservesPolishAvailability(std::make_exception_ptr(CancellationError{})));
}

}  // namespace
}  // namespace murmurel
