/*
 * Exercises the coordinator's shutdown, restart and quit paths against a scripted fake worker from
 * the shared fixture. Each test scripts the worker's answers, drives the coordinator, then checks
 * the worker calls made, the state and last health, heartbeat reports and runtime log entries.
 * Races are made deterministic: a held script blocks a worker call until the test releases or
 * fails it, and ObservedCount callbacks hooked into the coordinator's observers let a test wait
 * until a caller has joined an await or a shutdown is waiting to drain. outcomeOf turns each call
 * into "ok" or its error code, so outcomes compare as strings.
 */
#include "native_runtime/native_runtime_coordinator.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/one_shot.h"
#include "native_runtime/test_support/native_runtime_coordinator_fixture.h"

namespace murmurel {
namespace {

using json = nlohmann::json;
using S = NativeRuntimeState;
using Strings = std::vector<std::string>;
using testing::cleanShutdown;
using testing::CoordinatorTest;
using testing::HeartbeatReport;
using testing::ObservedCount;
using testing::outcomeOf;
using testing::readyHealth;
using testing::runtimeConfiguration;
using testing::Setup;
using testing::transcriptionRequest;
using testing::workerHealth;

// One table row: whether the held initialize ends with a ready health or with a worker error.
// PrintTo gives gtest the row's name.
struct ShutdownDuringInitializeCase {
  const char* name;
  bool workerCallSucceeds;

  friend void PrintTo(const ShutdownDuringInitializeCase& row, std::ostream* out) { *out << row.name; }
};

class ShutdownDuringInitializeTest : public CoordinatorTest,
                                     public ::testing::WithParamInterface<ShutdownDuringInitializeCase> {};

// The order is needed: the owner must be inside the worker call, the joiner must have joined its
// await, and the shutdown must be waiting to drain before anything is released, or the joiner
// could start its own initialize and the shutdown could miss the one in flight.
TEST_P(ShutdownDuringInitializeTest, DrainsTheInitializeAndDropsItsResult) {
  ObservedCount joined;
  ObservedCount draining;
  observers_.onJoinedInitializeAwaitStarted = joined.callback();
  observers_.onDrainWaitStarted = draining.callback();
  auto held = worker_->initializeScript.holds();

  auto owner = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  held->waitUntilEntered();
  auto joiner = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  joined.waitFor(1);
  auto shutdown = inBackground([&] { return coordinator().shutdown({}); });
  draining.waitFor(1);

  EXPECT_EQ(coordinator().state(), S::shuttingDown);
  // Only the owner's initialize reached the worker; the joiner shares it.
  EXPECT_EQ(worker_->calls(), Strings{"initialize"});
  // A new initialize is refused while it shuts down.
  EXPECT_EQ(outcomeOf([&] { initializeWith("A"); }), "shuttingDown");

  // Either way the initialize's result is dropped: both callers see shuttingDown, and the shutdown
  // then makes its own worker call.
  if (GetParam().workerCallSucceeds) {
    held->release(readyHealth(5));
  } else {
    held->fail(NativeRuntimeError::whisperUnavailable);
  }
  EXPECT_EQ(owner.get(), "shuttingDown");
  EXPECT_EQ(joiner.get(), "shuttingDown");
  EXPECT_EQ(shutdown.get(), cleanShutdown());
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "shutdown"}));
  // The fake saw no other call in progress when the shutdown reached it, so the drain waited out
  // the initialize.
  EXPECT_EQ(worker_->callsInsideAtShutdown(), std::vector<int>{0});
  EXPECT_EQ(coordinator().state(), S::shutdown);
  EXPECT_EQ(coordinator().lastHealth(), cleanShutdown().health);
  // No native_runtime_initialized entry: the dropped result is never logged as a start.
  EXPECT_EQ(runtimeLogMessages(), (Strings{"native_runtime_initializing", "native_runtime_shutting_down",
                                           "native_runtime_shutdown_complete"}));
}

// The name generator labels each instance from its row, giving WorkerAnswers and WorkerFails.
INSTANTIATE_TEST_SUITE_P(Table, ShutdownDuringInitializeTest,
                         ::testing::Values(ShutdownDuringInitializeCase{"WorkerAnswers", true},
                                           ShutdownDuringInitializeCase{"WorkerFails", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoordinatorTest, ShutdownReportsAndLogsEachStep) {
  worker_->initializeScript.returns(readyHealth(1));
  initializeWith("A");
  // The reports taken so far are counted so that only the shutdown's own two reports are compared;
  // the restart count 1 from the ready health appears in both.
  const auto reportsBefore = heartbeat_.reports().size();
  worker_->shutdownScript.returns(cleanShutdown(1));

  EXPECT_EQ(coordinator().shutdown({}), cleanShutdown(1));
  EXPECT_EQ(heartbeat_.reportsSince(reportsBefore),
            (std::vector<HeartbeatReport>{{S::shuttingDown, "connected", std::nullopt, 1},
                                          {S::shutdown, "connected", std::nullopt, 1}}));
  const auto log = runtimeLog();
  // ASSERT stops the test before the indexing below if the count is not four.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].at("msg"), "native_runtime_initialized");
  EXPECT_EQ(dataOf(log[1]), (json{{"state", "ready"},
                                  {"whisper_loaded", true},
                                  {"polish_available", true},
                                  {"worker_restart_count", 1}}));
  EXPECT_EQ(log[2].at("msg"), "native_runtime_shutting_down");
  EXPECT_EQ(dataOf(log[2]), (json{{"state", "shuttingDown"}}));
  EXPECT_EQ(log[3].at("msg"), "native_runtime_shutdown_complete");
  EXPECT_EQ(log[3].at("lvl"), "info");
  // The completion entry reports both models unloaded but keeps the restart count of 1.
  EXPECT_EQ(dataOf(log[3]), (json{{"state", "shutdown"},
                                  {"clean", true},
                                  {"whisper_loaded", false},
                                  {"polish_available", false},
                                  {"worker_restart_count", 1}}));

  // Shut down already: the last health, and no worker call.
  EXPECT_EQ(coordinator().shutdown({}), cleanShutdown(1));
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "shutdown"}));
}

// With no initialize, the fake still counts as connected, so the shutdown makes one worker call
// and returns the count-free clean health.
TEST_F(CoordinatorTest, ShutdownOfARuntimeThatNeverStartedAsksAWorkerThatIsConnected) {
  EXPECT_EQ(coordinator().shutdown({}), cleanShutdown());
  EXPECT_EQ(worker_->calls(), Strings{"shutdown"});
  EXPECT_EQ(coordinator().lifecycleGeneration(), 1u);
}

// Without a connection no worker runs (none was started, or the last one ended): a
// shutdown request would start one only to stop it. The runtime shuts down cleanly
// without it, keeping the restart count it knew.
class ShutdownWithoutAConnectionTest : public CoordinatorTest, public ::testing::WithParamInterface<bool> {};

// The parameter picks whether an initialize ran first. The expected restart count is 2 when it did
// and 0 when it did not, the count the runtime last knew in each case.
TEST_P(ShutdownWithoutAConnectionTest, StartsNoWorker) {
  const bool startedBefore = GetParam();
  if (startedBefore) {
    worker_->initializeScript.returns(readyHealth(2));
    initializeWith("A");
  }
  const Strings callsBefore = worker_->calls();
  // Set after the initialize, so the initialize itself still reaches the worker.
  worker_->setConnectionState("disconnected");

  // The shutdown makes no worker call, checked by the unchanged call list below.
  EXPECT_EQ(coordinator().shutdown({}), cleanShutdown(startedBefore ? 2 : 0));
  EXPECT_EQ(worker_->calls(), callsBefore);
  EXPECT_EQ(coordinator().state(), S::shutdown);
  const auto log = runtimeLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().at("msg"), "native_runtime_shutdown_complete");
  // worker_running false in the completion entry records that no worker was asked to stop.
  EXPECT_EQ(dataOf(log.back())["worker_running"], false);
  EXPECT_EQ(dataOf(log.back())["clean"], true);
}

INSTANTIATE_TEST_SUITE_P(Table, ShutdownWithoutAConnectionTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "AfterTheWorkerEnded" : "NeverStarted"); });

// The second shutdown begins only after the first is inside the worker call, so it joins that
// call: both callers get the same error and the worker sees one shutdown.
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

// script sets how the worker's shutdown answers; error is the code the first shutdown must fail
// with.
struct FailedShutdownCase {
  const char* name;
  // Typed on the shutdown response, so a row can either make the call throw or return a response.
  std::function<void(testing::WorkerScript<NativeShutdownResponse>&)> script;
  std::string error;

  friend void PrintTo(const FailedShutdownCase& row, std::ostream* out) { *out << row.name; }
};

class FailedShutdownTest : public CoordinatorTest, public ::testing::WithParamInterface<FailedShutdownCase> {};

// A failed shutdown leaves the state failed with both models reported unloaded, yet keeps the
// active configuration and the restart count 5.
TEST_P(FailedShutdownTest, LeavesTheRuntimeFailedAndRefusingEveryLifecycleOperation) {
  worker_->initializeScript.returns(readyHealth(5));
  initializeWith("A");
  GetParam().script(worker_->shutdownScript);

  EXPECT_EQ(outcomeOf([&] { coordinator().shutdown({}); }), GetParam().error);
  EXPECT_EQ(coordinator().state(), S::failed);
  EXPECT_EQ(coordinator().lastHealth(), workerHealth(S::failed, false, false, 5));
  EXPECT_EQ(coordinator().activeConfiguration(), runtimeConfiguration("A"));
  EXPECT_EQ(heartbeat_.reports().back(), (HeartbeatReport{S::failed, "connected", std::nullopt, 5}));
  const auto log = runtimeLog();
  EXPECT_EQ(log.back().at("msg"), "native_runtime_shutdown_failed");
  EXPECT_EQ(log.back().at("lvl"), "error");
  EXPECT_EQ(dataOf(log.back()), (json{{"state", "failed"}, {"error_code", GetParam().error}}));

  // The worker's stop was never confirmed: nothing is tried again in this process.
  const auto calls = worker_->calls();
  // Each later lifecycle call and a transcription fail with runtimeNotReady without reaching the
  // worker, as the unchanged call list checks.
  EXPECT_EQ(outcomeOf([&] { coordinator().shutdown({}); }), "runtimeNotReady");
  EXPECT_EQ(outcomeOf([&] { initializeWith("A"); }), "runtimeNotReady");
  EXPECT_EQ(outcomeOf([&] { coordinator().restart({}, runtimeConfiguration("A")); }), "runtimeNotReady");
  EXPECT_EQ(outcomeOf([&] { coordinator().transcribeFinal({}, transcriptionRequest(NativeASRRequestKind::final)); }),
            "runtimeNotReady");
  EXPECT_EQ(worker_->calls(), calls);
  EXPECT_EQ(coordinator().state(), S::failed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedShutdownTest,
    ::testing::Values(
        FailedShutdownCase{"UnknownWorkerCode",
                           [](auto& script) {
                             // A worker failure carrying an unknown code string still surfaces as
                             // the failure's own error, workerUnavailable.
                             script.throws(NativeFailure(NativeRuntimeError::workerUnavailable, "notACode"));
                           },
                           "workerUnavailable"},
        FailedShutdownCase{"TimedOut", [](auto& script) { script.throws(NativeRuntimeError::requestTimedOut); },
                           "requestTimedOut"},
        FailedShutdownCase{"NotClean",
                           [](auto& script) {
                             // The response pairs a clean flag with a health (state, speech
                             // loaded, polish loaded, restart count): a false flag, either model
                             // still loaded, or a health state other than shutdown each yields
                             // uncleanShutdown.
                             script.returns({false, workerHealth(S::shutdown, false, false, 5)});
                           },
                           "uncleanShutdown"},
        FailedShutdownCase{"PolishStillLoaded",
                           [](auto& script) {
                             script.returns({true, workerHealth(S::shutdown, false, true, 5)});
                           },
                           "uncleanShutdown"},
        FailedShutdownCase{"SpeechStillLoaded",
                           [](auto& script) {
                             script.returns({true, workerHealth(S::shutdown, true, false, 5)});
                           },
                           "uncleanShutdown"},
        FailedShutdownCase{"WorkerStillReady",
                           [](auto& script) { script.returns({true, workerHealth(S::ready, false, false, 5)}); },
                           "uncleanShutdown"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Restart ---

TEST_F(CoordinatorTest, RestartFromShutdownSendsNoShutdownRequest) {
  // An ordinary shutdown does not refuse starts for good, so a restart is still allowed here.
  reach(Setup::shutdown);
  EXPECT_FALSE(coordinator().areStartsRefusedForGood());
  const auto reportsBefore = heartbeat_.reports().size();
  const auto callsBefore = worker_->calls().size();
  worker_->initializeScript.returns(readyHealth(2));

  // From shutdown the restart skips the shutdown request and goes straight to initialize; the
  // heartbeat passes through idle first.
  EXPECT_EQ(coordinator().restart({}, runtimeConfiguration("B")), readyHealth(2));
  EXPECT_EQ(worker_->callsSince(callsBefore), Strings{"initialize"});
  EXPECT_EQ(heartbeat_.statesSince(reportsBefore), (std::vector<S>{S::idle, S::initializing, S::ready}));
  EXPECT_EQ(coordinator().activeConfiguration(), runtimeConfiguration("B"));
}

// Initializing with another configuration while ready restarts the worker: a shutdown, then an
// initialize. Every report up to ready keeps the old count 3; only the new ready health brings 4.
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

// The restart stops at its failed shutdown: no second initialize follows, and the state is failed.
TEST_F(CoordinatorTest, RestartWhoseShutdownFailsStartsNothing) {
  initializeWith("A");
  worker_->shutdownScript.throws(NativeRuntimeError::requestTimedOut);
  EXPECT_EQ(outcomeOf([&] { coordinator().restart({}, runtimeConfiguration("B")); }), "requestTimedOut");
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "shutdown"}));
  EXPECT_EQ(coordinator().state(), S::failed);
}

// --- The quit's shutdown ---

class ShutdownForGoodTest;

// quit drives the coordinator to its final shutdown; quitOutcome is what that shutdown must end
// with, ok unless a row says otherwise.
struct ShutdownForGoodCase {
  const char* name;
  // Brings the coordinator to the quit's shutdown and returns how that shutdown ended.
  std::function<std::string(ShutdownForGoodTest&)> quit;
  std::string quitOutcome = "ok";

  friend void PrintTo(const ShutdownForGoodCase& row, std::ostream* out) { *out << row.name; }
};

// Hooks both observers in the constructor so any row can wait on a drain or a joined shutdown.
// takeQuitSignal sets the fixture's quit flag directly, with no coordinator call.
class ShutdownForGoodTest : public CoordinatorTest, public ::testing::WithParamInterface<ShutdownForGoodCase> {
 public:
  ShutdownForGoodTest() {
    observers_.onDrainWaitStarted = drainWaits.callback();
    observers_.onJoinedShutdownAwaitStarted = joinedShutdowns.callback();
  }
  testing::ConnectedFakeNativeWorker& worker() { return *worker_; }
  void takeQuitSignal() { *quitSignalled_ = true; }
  std::string shutDownForGood() {
    return outcomeOf([&] { coordinator().shutdownForGood({}); });
  }
  ObservedCount drainWaits;
  ObservedCount joinedShutdowns;
};

// Wherever the quit finds the runtime, and however its shutdown ends, nothing starts it
// again afterwards: initialize and restart refuse with shuttingDown and reach no worker.
TEST_P(ShutdownForGoodTest, NothingStartsTheRuntimeAgain) {
  const ShutdownForGoodCase& row = GetParam();
  EXPECT_EQ(row.quit(*this), row.quitOutcome);
  EXPECT_TRUE(coordinator().areStartsRefusedForGood());

  // Calls and state are taken after the quit, so the refused starts below must change neither.
  const Strings calls = worker_->calls();
  const S state = coordinator().state();
  EXPECT_EQ(outcomeOf([&] { initializeWith("A"); }), "shuttingDown");
  EXPECT_EQ(outcomeOf([&] { initializeWith("B"); }), "shuttingDown");
  EXPECT_EQ(outcomeOf([&] { coordinator().restart({}, runtimeConfiguration("A")); }), "shuttingDown");
  EXPECT_EQ(outcomeOf([&] { coordinator().restart({}, runtimeConfiguration("B")); }), "shuttingDown");
  EXPECT_EQ(worker_->calls(), calls);
  EXPECT_EQ(coordinator().state(), state);
  // Each native_runtime_initializing entry must match an initialize that reached the worker, so a
  // refused start logs none.
  std::size_t initializing = 0;
  for (const auto& message : runtimeLogMessages()) initializing += message == "native_runtime_initializing" ? 1 : 0;
  EXPECT_EQ(initializing, std::count(calls.begin(), calls.end(), "initialize"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShutdownForGoodTest,
    ::testing::Values(
        // The launch's case: the quit comes before the models were activated.
        ShutdownForGoodCase{"BeforeTheRuntimeStarted",
                            [](ShutdownForGoodTest& t) {
                              // With no connection the quit's shutdown starts no worker and still
                              // ends ok.
                              t.worker().setConnectionState("disconnected");
                              return t.shutDownForGood();
                            }},
        ShutdownForGoodCase{"WhileReady",
                            [](ShutdownForGoodTest& t) {
                              t.reach(Setup::ready);
                              return t.shutDownForGood();
                            }},
        // The initialize in flight runs to its end and is dropped.
        ShutdownForGoodCase{"DuringAnInitialize",
                            [](ShutdownForGoodTest& t) {
                              auto held = t.worker().initializeScript.holds();
                              auto initializing =
                                  t.inBackground([&t] { return outcomeOf([&] { t.initializeWith("A"); }); });
                              held->waitUntilEntered();
                              auto quitting = t.inBackground([&t] { return t.shutDownForGood(); });
                              // The quit must be waiting to drain before the release, so the
                              // initialize is still in flight when the quit begins.
                              t.drainWaits.waitFor(1);
                              held->release(readyHealth());
                              EXPECT_EQ(initializing.get(), "shuttingDown");
                              return quitting.get();
                            }},
        // Another caller's shutdown (a repair's restart, a cancelled activation) was
        // under way: the quit joins it, and it becomes final all the same.
        ShutdownForGoodCase{"JoiningAnotherShutdown",
                            [](ShutdownForGoodTest& t) {
                              t.reach(Setup::ready);
                              auto held = t.worker().shutdownScript.holds();
                              auto other =
                                  t.inBackground([&t] { return outcomeOf([&] { t.coordinator().shutdown({}); }); });
                              held->waitUntilEntered();
                              auto quitting = t.inBackground([&t] { return t.shutDownForGood(); });
                              // The quit must have joined the other shutdown before the release;
                              // the other caller then gets ok as well.
                              t.joinedShutdowns.waitFor(1);
                              held->release(cleanShutdown(2));
                              EXPECT_EQ(other.get(), "ok");
                              return quitting.get();
                            }},
        // The quit's first step comes well before its shutdown: the runtime serves until
        // then, but nothing starts it meanwhile.
        ShutdownForGoodCase{"AfterRefusingStartsFirst",
                            [](ShutdownForGoodTest& t) {
                              t.reach(Setup::ready);
                              // Refusing starts leaves the state ready, so the transcription below
                              // still reaches the worker.
                              t.coordinator().refuseStartsForGood();
                              EXPECT_TRUE(t.coordinator().areStartsRefusedForGood());
                              EXPECT_EQ(outcomeOf([&] { t.initializeWith("B"); }), "shuttingDown");
                              EXPECT_EQ(outcomeOf([&] { t.coordinator().restart({}); }), "shuttingDown");
                              EXPECT_EQ(t.coordinator().state(), S::ready);
                              EXPECT_EQ(outcomeOf([&] {
                                          t.coordinator().transcribeFinal(
                                              {}, transcriptionRequest(NativeASRRequestKind::final));
                                        }),
                                        "ok");
                              EXPECT_EQ(t.worker().calls(), (Strings{"initialize", "transcribe_final"}));
                              return t.shutDownForGood();
                            }},
        // A signal's quit holds from the moment its handler ran, before the main thread
        // takes the quit's first step.
        ShutdownForGoodCase{"AfterASignalWasTaken",
                            [](ShutdownForGoodTest& t) {
                              t.reach(Setup::ready);
                              // Setting the flag alone makes areStartsRefusedForGood true, before
                              // any coordinator call.
                              t.takeQuitSignal();
                              EXPECT_TRUE(t.coordinator().areStartsRefusedForGood());
                              EXPECT_EQ(outcomeOf([&] { t.initializeWith("B"); }), "shuttingDown");
                              EXPECT_EQ(outcomeOf([&] { t.coordinator().restart({}); }), "shuttingDown");
                              EXPECT_EQ(t.coordinator().state(), S::ready);
                              // A polish request is still served after the signal, and is the only
                              // call added after initialize.
                              EXPECT_EQ(outcomeOf([&] { t.coordinator().polish({}, testing::polishRequest()); }), "ok");
                              EXPECT_EQ(t.worker().calls(), (Strings{"initialize", "polish"}));
                              return t.shutDownForGood();
                            }},
        ShutdownForGoodCase{"WhoseWorkerCallFails",
                            [](ShutdownForGoodTest& t) {
                              t.reach(Setup::ready);
                              // A failed final shutdown still leaves starts refused; this row
                              // expects requestTimedOut.
                              t.worker().shutdownScript.throws(NativeRuntimeError::requestTimedOut);
                              return t.shutDownForGood();
                            },
                            "requestTimedOut"}),
    [](const auto& info) { return std::string(info.param.name); });

// An initialize whose task had not asked the worker yet when the quit began never asks
// it (so no worker process is started for it): its callers, the one that started it and
// one that joined it, get shuttingDown, and the runtime is left as the initialize found
// it, for the quit's shutdown to take down.
class WithdrawnInitializeTest : public CoordinatorTest, public ::testing::WithParamInterface<Setup> {
 public:
  // Shared with the observer, which a task may still run after a failed test.
  struct HeldTasks {
    // on turns the hold on only for the test's own initialize, so the initializes done by reach()
    // pass straight through.
    std::atomic<bool> on = false;
    ObservedCount entered;
    // goOn releases a held task. The destructor resolves it too, so a task still blocked after a
    // failed assertion can finish.
    OneShot<bool> goOn;
  };

  WithdrawnInitializeTest() {
    observers_.onJoinedInitializeAwaitStarted = joined.callback();
    // Captures the shared_ptr by value, so the observer keeps HeldTasks alive even if a task runs
    // it after the fixture is gone.
    observers_.onInitializeTaskStarted = [held = held] {
      if (!held->on) return;
      held->entered.callback()();
      held->goOn.wait({});
    };
  }
  ~WithdrawnInitializeTest() override { held->goOn.resolve(true); }

  std::shared_ptr<HeldTasks> held = std::make_shared<HeldTasks>();
  ObservedCount joined;
};

// The task is held before it asks the worker, a joiner joins it, and only then are starts refused;
// released afterwards, the task withdraws instead of calling the worker.
TEST_P(WithdrawnInitializeTest, TheQuitsFirstStepKeepsAnInitializeFromAskingTheWorker) {
  reach(GetParam());
  const Strings callsBefore = worker_->calls();
  const S stateBefore = coordinator().state();
  const NativeRuntimeHealth healthBefore = coordinator().lastHealth();
  const std::size_t heartbeatReportsBefore = heartbeat_.reports().size();

  held->on = true;
  auto owner = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  held->entered.waitFor(1);
  auto joiner = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  joined.waitFor(1);
  coordinator().refuseStartsForGood();
  // A fresh initialize with another configuration is refused at once.
  EXPECT_EQ(outcomeOf([&] { initializeWith("B"); }), "shuttingDown");
  held->goOn.resolve(true);

  EXPECT_EQ(owner.get(), "shuttingDown");
  EXPECT_EQ(joiner.get(), "shuttingDown");
  EXPECT_EQ(worker_->calls(), callsBefore);
  EXPECT_EQ(coordinator().state(), stateBefore);
  EXPECT_EQ(coordinator().lastHealth(), healthBefore);
  // No worker call is left counted for the quit's shutdown to wait on.
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);
  // The heartbeat saw the initialize begin and the state it found come back.
  EXPECT_EQ(heartbeat_.statesSince(heartbeatReportsBefore), (std::vector<S>{S::initializing, stateBefore}));
  const Strings messages = runtimeLogMessages();
  // No initializing entry is logged beyond those of the setup's own initializes.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "native_runtime_initializing"),
            std::count(callsBefore.begin(), callsBefore.end(), "initialize"));

  // The quit's shutdown then finds nothing it must wait for.
  EXPECT_EQ(outcomeOf([&] { coordinator().shutdownForGood({}); }), "ok");
  EXPECT_EQ(coordinator().state(), S::shutdown);
}

// Runs from idle, degradedPolish and failed, each a state the withdrawn initialize must restore.
INSTANTIATE_TEST_SUITE_P(Table, WithdrawnInitializeTest,
                         ::testing::Values(Setup::idle, Setup::degradedPolish, Setup::failed),
                         [](const auto& info) { return std::string(testing::toString(info.param)); });

// The connection looks at the gate once more, right before it spawns the worker a call
// needs: a quit asked for after the coordinator's last look (a signal that came
// meanwhile) stops the spawn there, and the call fails with shuttingDown. The initialize
// is then withdrawn as if it had never asked: its callers, the one that started it and
// one that joined it, get shuttingDown, the runtime is left as the initialize found it,
// and nothing but the initialize's start is logged.
class StartRefusedAtTheSpawnTest : public CoordinatorTest, public ::testing::WithParamInterface<Setup> {
 public:
  // Hooks the joined-initialize observer so the test can wait for the joiner before failing the
  // held call.
  StartRefusedAtTheSpawnTest() { observers_.onJoinedInitializeAwaitStarted = joined.callback(); }
  ObservedCount joined;
};

TEST_P(StartRefusedAtTheSpawnTest, AnInitializeWhoseWorkerIsRefusedLeavesTheRuntimeAsItFoundIt) {
  reach(GetParam());
  const S stateBefore = coordinator().state();
  const NativeRuntimeHealth healthBefore = coordinator().lastHealth();
  const auto configurationBefore = coordinator().activeConfiguration();
  const std::size_t reportsBefore = heartbeat_.reports().size();
  const std::size_t logBefore = runtimeLog().size();

  auto held = worker_->initializeScript.holds();
  auto owner = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  held->waitUntilEntered();
  auto joiner = inBackground([&] { return outcomeOf([&] { initializeWith("A"); }); });
  joined.waitFor(1);
  *quitSignalled_ = true;
  held->fail(NativeRuntimeError::shuttingDown);

  EXPECT_EQ(owner.get(), "shuttingDown");
  EXPECT_EQ(joiner.get(), "shuttingDown");
  EXPECT_EQ(coordinator().state(), stateBefore);
  EXPECT_EQ(coordinator().lastHealth(), healthBefore);
  // The configuration from setup is kept, not replaced by A.
  EXPECT_EQ(coordinator().activeConfiguration(), configurationBefore);
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);
  EXPECT_EQ(heartbeat_.statesSince(reportsBefore), (std::vector<S>{S::initializing, stateBefore}));
  const auto log = runtimeLog();
  // Exactly one new entry, the initializing one; no failure is logged.
  ASSERT_EQ(log.size(), logBefore + 1);
  EXPECT_EQ(log.back().at("msg"), "native_runtime_initializing");

  // The quit's shutdown then finds nothing it must wait for.
  EXPECT_EQ(outcomeOf([&] { coordinator().shutdownForGood({}); }), "ok");
  EXPECT_EQ(coordinator().state(), S::shutdown);
}

INSTANTIATE_TEST_SUITE_P(Table, StartRefusedAtTheSpawnTest,
                         ::testing::Values(Setup::idle, Setup::degradedPolish, Setup::failed),
                         [](const auto& info) { return std::string(testing::toString(info.param)); });

// call scripts the refusal and makes the call; outcome, state and logged give the expected result,
// the state afterwards and the new log messages.
struct RefusedCallCase {
  const char* name;
  // Scripts the call's refusal and makes it; returns how it ended.
  std::function<std::string(testing::ConnectedFakeNativeWorker&, NativeRuntimeCoordinator&)> call;
  std::string outcome;
  S state;
  Strings logged;  // the coordinator's entries, all at info

  friend void PrintTo(const RefusedCallCase& row, std::ostream* out) { *out << row.name; }
};

class RefusedCallTest : public CoordinatorTest, public ::testing::WithParamInterface<RefusedCallCase> {};

// Once a quit was asked for, a call that needed a new worker (its connection dropped, its
// worker gone) is refused at the spawn. That says nothing of the runtime: a request's
// refusal leaves it as it was, with no failure logged, for the quit's shutdown to take
// down; the quit's shutdown, which needed a worker only to tell it to stop, finds none
// running and ends cleanly.
TEST_P(RefusedCallTest, ARefusedSpawnIsNoFaultOfTheRuntime) {
  const RefusedCallCase& row = GetParam();
  reach(Setup::ready);
  const NativeRuntimeHealth healthBefore = coordinator().lastHealth();
  const std::size_t logBefore = runtimeLog().size();
  *quitSignalled_ = true;

  EXPECT_EQ(row.call(*worker_, coordinator()), row.outcome);
  EXPECT_EQ(coordinator().state(), row.state);
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);
  // Health is compared only when the state stays ready.
  if (row.state == S::ready) {
    EXPECT_EQ(coordinator().lastHealth(), healthBefore);
  }
  const auto log = runtimeLog();
  Strings logged;
  for (std::size_t i = logBefore; i < log.size(); ++i) {
    // Every new entry must be at info level, so a refused spawn logs no error.
    EXPECT_EQ(log[i].at("lvl"), "info") << log[i].dump();
    logged.push_back(log[i].at("msg"));
  }
  EXPECT_EQ(logged, row.logged);
  if (row.state == S::shutdown) {
    // When the quit's shutdown ran, its completion entry must say no worker was running.
    EXPECT_EQ(log.back().at("worker_running"), false) << log.back().dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedCallTest,
    ::testing::Values(RefusedCallCase{"FinalTranscription",
                                      [](auto& worker, auto& coordinator) {
                                        worker.finalScript.throws(NativeRuntimeError::shuttingDown);
                                        return outcomeOf([&] { testing::transcribe(coordinator, NativeASRRequestKind::final); });
                                      },
                                      "shuttingDown", S::ready, {}},
                      RefusedCallCase{"EagerTranscription",
                                      [](auto& worker, auto& coordinator) {
                                        worker.eagerScript.throws(NativeRuntimeError::shuttingDown);
                                        return outcomeOf([&] { testing::transcribe(coordinator, NativeASRRequestKind::eager); });
                                      },
                                      "shuttingDown", S::ready, {}},
                      RefusedCallCase{"Polish",
                                      [](auto& worker, auto& coordinator) {
                                        worker.polishScript.throws(NativeRuntimeError::shuttingDown);
                                        return outcomeOf([&] { coordinator.polish({}, testing::polishRequest()); });
                                      },
                                      "shuttingDown", S::ready, {}},
                      // The worker went away on its own: none is brought up for the request.
                      RefusedCallCase{"RequestToALostWorker",
                                      [](auto& worker, auto& coordinator) {
                                        // Ends the fake worker; the request then makes no worker
                                        // call and is refused.
                                        worker.exitOnItsOwn();
                                        const auto calls = worker.calls().size();
                                        const std::string outcome = outcomeOf(
                                            [&] { testing::transcribe(coordinator, NativeASRRequestKind::final); });
                                        EXPECT_EQ(worker.callsSince(calls), Strings{});
                                        return outcome;
                                      },
                                      "shuttingDown", S::ready, {}},
                      RefusedCallCase{"TheQuitsShutdown",
                                      [](auto& worker, auto& coordinator) {
                                        // The quit's shutdown, refused at the spawn, still ends ok
                                        // in state shutdown with two info entries.
                                        worker.shutdownScript.throws(NativeRuntimeError::shuttingDown);
                                        return outcomeOf([&] { coordinator.shutdownForGood({}); });
                                      },
                                      "ok", S::shutdown,
                                      {"native_runtime_shutting_down", "native_runtime_shutdown_complete"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A restart (the runtime adapter's, for a repair) that is shutting the runtime down when
// the quit comes shares the quit's shutdown, and then starts nothing.
TEST_F(CoordinatorTest, ARestartOvertakenByTheQuitStartsNothing) {
  // The restart's shutdown is held in the worker; the quit joins it; after a clean release the
  // restart gets shuttingDown, and no initialize follows.
  ObservedCount joined;
  observers_.onJoinedShutdownAwaitStarted = joined.callback();
  reach(Setup::ready);
  auto held = worker_->shutdownScript.holds();
  auto restarting =
      inBackground([&] { return outcomeOf([&] { coordinator().restart({}, runtimeConfiguration("B")); }); });
  held->waitUntilEntered();
  auto quitting = inBackground([&] { return outcomeOf([&] { coordinator().shutdownForGood({}); }); });
  joined.waitFor(1);
  held->release(cleanShutdown(2));

  EXPECT_EQ(restarting.get(), "shuttingDown");
  EXPECT_EQ(quitting.get(), "ok");
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "shutdown"}));
  EXPECT_EQ(coordinator().state(), S::shutdown);
}

}  // namespace
}  // namespace murmurel
