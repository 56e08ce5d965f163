/*
 * Tests how NativeRuntimeCoordinator admits and runs transcribeFinal, tryTranscribeEager and
 * polish, and how each failure is sorted. A table checks that requests reach the worker only in
 * serving states. Other tests check that responses pass through unchanged, that each recognition
 * reports its kind to the heartbeat while it runs, and that a worker that died while idle is
 * replaced with the active configuration before the request is sent. Speech failures are either
 * structural (the runtime becomes failed) or request-only. Polish failures either stay recoverable
 * or degrade the runtime to degradedPolish. Failures from calls admitted before a restart or a
 * speech failure leave the state alone, and no lock is held across worker or heartbeat calls.
 */
#include "native_runtime/native_runtime_coordinator.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/task_pool.h"
#include "native_runtime/test_support/native_runtime_coordinator_fixture.h"

namespace murmurel {
namespace {

using json = nlohmann::json;
using S = NativeRuntimeState;
using Strings = std::vector<std::string>;
using testing::cleanShutdown;
using testing::CoordinatorTest;
using testing::handshakeFor;
using testing::HeartbeatReport;
using testing::ObservedCount;
using testing::outcomeOf;
using testing::polishRequest;
using testing::readyHealth;
using testing::runtimeConfiguration;
using testing::Setup;
using testing::transcribe;
using testing::transcriptionRequest;
using testing::workerHealth;

// One row: the outcome expected from a final, an eager and a polish request in the given setup.
struct AdmissionCase {
  Setup setup;
  std::string finalOutcome;
  std::string eagerOutcome;
  std::string polishOutcome;

  // Rows are printed by setup name, since that is what tells them apart.
  friend void PrintTo(const AdmissionCase& row, std::ostream* out) { *out << testing::toString(row.setup); }
};

class AdmissionTest : public CoordinatorTest, public ::testing::WithParamInterface<AdmissionCase> {};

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

  // Expectations come from the outcomes: each admitted recognition adds its worker call and two
  // heartbeat reports (start and end), and an admitted polish adds only its call.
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
  // After the requests the call count and state are back where they were, so neither admitted nor
  // refused requests leave anything behind.
  EXPECT_EQ(coordinator().activeWorkerCallCount(), countBefore);
  EXPECT_EQ(coordinator().state(), stateBefore);
}

// Outcome strings shared by the table rows below.
const std::string kOk = "ok";
const std::string kNotReady = "runtimeNotReady";
const std::string kShuttingDown = "shuttingDown";
const std::string kPolishUnavailable = "polishUnavailable";

// Ready admits everything. degradedPolish and readyWithoutPolish admit recognition but refuse
// polish. Start-up and failed states answer runtimeNotReady, and the shutdown states answer
// shuttingDown.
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

TEST_F(CoordinatorTest, RecognitionResponsesPassUnchangedAndTheirKindIsReportedWhileTheyRun) {
  worker_->initializeScript.returns(readyHealth(1));
  initializeWith("A");
  const auto reportsBefore = heartbeat_.reports().size();
  // A skipped eager response, with a reason and a budget, must still come back unchanged, field
  // for field.
  NativeTranscriptionResponse skipped;
  skipped.skippedReason = "asr_busy";
  skipped.asr.budgetMs = 250;
  worker_->eagerScript.returns(skipped);
  NativeTranscriptionResponse finalResponse = testing::transcriptionResponse("hello there");
  finalResponse.language = "en";
  finalResponse.noSpeechProb = 0.125f;
  finalResponse.asr.whisperMs = 310;
  worker_->finalScript.returns(finalResponse);
  NativePolishResponse polished = testing::polishResponse("Hello there.");
  polished.llmMs = 95;
  polished.fallbackReason = "output_rejected";
  worker_->polishScript.returns(polished);

  EXPECT_EQ(transcribe(coordinator(), NativeASRRequestKind::eager), skipped);
  EXPECT_EQ(transcribe(coordinator(), NativeASRRequestKind::final), finalResponse);
  EXPECT_EQ(coordinator().polish({}, polishRequest()), polished);

  // Each recognition gives two reports: the first carries its kind while it runs, the second has
  // no kind once it ends. Polish adds none. The trailing 1 is the restart count from
  // readyHealth(1).
  EXPECT_EQ(heartbeat_.reportsSince(reportsBefore),
            (std::vector<HeartbeatReport>{{S::ready, "connected", NativeASRRequestKind::eager, 1},
                                          {S::ready, "connected", std::nullopt, 1},
                                          {S::ready, "connected", NativeASRRequestKind::final, 1},
                                          {S::ready, "connected", std::nullopt, 1}}));
  EXPECT_EQ(coordinator().lastHealth(), readyHealth(1));
  // Only the initialize messages are logged; successful requests log nothing.
  EXPECT_EQ(runtimeLogMessages(), (Strings{"native_runtime_initializing", "native_runtime_initialized"}));
}

// Final is held, then eager is held. The heartbeat shows the newest kind still running, and
// activeASRRequestKinds lists both in start order. Ending eager makes the report fall back to
// final; ending final clears it.
TEST_F(CoordinatorTest, HeartbeatShowsTheNewestRecognitionStillRunning) {
  initializeWith("A");
  auto finalCall = worker_->finalScript.holds();
  auto eagerCall = worker_->eagerScript.holds();
  auto final = inBackground([&] { return transcribe(coordinator(), NativeASRRequestKind::final); });
  finalCall->waitUntilEntered();
  auto eager = inBackground([&] { return transcribe(coordinator(), NativeASRRequestKind::eager); });
  eagerCall->waitUntilEntered();
  EXPECT_EQ(heartbeat_.reports().back().activeASRRequestKind, NativeASRRequestKind::eager);
  EXPECT_EQ(coordinator().activeASRRequestKinds(),
            (std::vector<NativeASRRequestKind>{NativeASRRequestKind::final, NativeASRRequestKind::eager}));

  eagerCall->release({});
  eager.get();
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
  // Each entry pairs the worker call name with a request that checks the fake worker's reply text.
  const std::pair<const char*, std::function<void(NativeRuntimeCoordinator&)>> requests[] = {
      {"transcribe_final", [](auto& c) { EXPECT_EQ(transcribe(c, NativeASRRequestKind::final).text, "final"); }},
      {"try_transcribe_eager", [](auto& c) { EXPECT_EQ(transcribe(c, NativeASRRequestKind::eager).text, "eager"); }},
      {"polish", [](auto& c) { EXPECT_EQ(c.polish({}, polishRequest()).text, "Polished."); }},
  };
  reach(Setup::ready);
  for (const auto& [operation, request] : requests) {
    SCOPED_TRACE(operation);
    const auto callsBefore = worker_->calls().size();
    const auto generationBefore = coordinator().lifecycleGeneration();
    // The worker leaves while idle, so the request must first send initialize with configuration
    // "A" and raise the generation by one before its own call.
    worker_->exitOnItsOwn();
    request(coordinator());
    EXPECT_EQ(worker_->callsSince(callsBefore), (Strings{"initialize", operation}));
    EXPECT_EQ(worker_->configurations().back(), runtimeConfiguration("A"));
    EXPECT_EQ(coordinator().lifecycleGeneration(), generationBefore + 1);
    EXPECT_EQ(coordinator().state(), S::ready);

    // The fresh worker serves the next request as it is.
    request(coordinator());
    // callsSince still counts from callsBefore, so the second request adds only its own call and
    // no further initialize.
    EXPECT_EQ(worker_->callsSince(callsBefore), (Strings{"initialize", operation, operation}));
  }
  // Entry 2 of the log is expected to be the first worker-lost warning; its worker_exit_count of 1
  // belongs to the first pass of the loop.
  const json lost = runtimeLog().at(2);
  EXPECT_EQ(lost.at("msg"), "native_runtime_worker_lost");
  EXPECT_EQ(lost.at("lvl"), "warn");
  EXPECT_EQ(dataOf(lost), (json{{"state", "ready"}, {"worker_exit_count", 1}}));
}

// If the replacement initialize fails, the request fails with that error, is never sent, and
// leaves the runtime failed with no call counted.
TEST_F(CoordinatorTest, OnlyAFailedReplacementIsTheRequestsFailure) {
  reach(Setup::ready);
  worker_->exitOnItsOwn();
  worker_->initializeScript.throws(NativeRuntimeError::workerUnavailable);
  EXPECT_EQ(outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::final); }), "workerUnavailable");
  EXPECT_EQ(worker_->calls().back(), "initialize") << "the request is not sent to a worker that could not start";
  EXPECT_EQ(coordinator().state(), S::failed);
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);

  // From failed it takes the lifecycle's own initialize, as after any structural failure.
  EXPECT_EQ(outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::final); }), "runtimeNotReady");
  initializeWith("A");
  EXPECT_EQ(transcribe(coordinator(), NativeASRRequestKind::final).text, "final");
}

// A final request starts the replacement initialize, and a polish arriving while it is held joins
// it through the same join hook. Both are served after one release, which makes two initializes in
// all counting the first start.
TEST_F(CoordinatorTest, RequestsThatFindTheWorkerGoneTogetherShareOneReplacement) {
  ObservedCount joined;
  observers_.onJoinedInitializeAwaitStarted = joined.callback();
  reach(Setup::ready);
  worker_->exitOnItsOwn();
  auto held = worker_->initializeScript.holds();
  auto first = inBackground([&] { return transcribe(coordinator(), NativeASRRequestKind::final).text; });
  held->waitUntilEntered();
  auto second = inBackground([&] { return coordinator().polish({}, polishRequest()).text; });
  joined.waitFor(1);
  held->release(readyHealth(2));
  EXPECT_EQ(first.get(), "final");
  EXPECT_EQ(second.get(), "Polished.");
  const Strings calls = worker_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "initialize"), 2) << "the first start and one replacement";
}

TEST_F(CoordinatorTest, WorkerWithoutConnectionStateIsReportedUnknown) {
  // A fresh FakeNativeWorker with no connection state set reports "unknown" both directly and in
  // every heartbeat report. The inner scope destroys that coordinator before its reports are read.
  auto worker = std::make_shared<testing::FakeNativeWorker>();
  testing::RecordingHeartbeat heartbeat;
  {
    NativeRuntimeCoordinator coordinator(worker, heartbeat, logger_, TaskPool::shared());
    EXPECT_EQ(coordinator.currentWorkerConnectionState(), "unknown");
    coordinator.initialize({}, runtimeConfiguration("A"));
  }
  ASSERT_FALSE(heartbeat.reports().empty());
  for (const auto& report : heartbeat.reports()) EXPECT_EQ(report.workerConnectionState, "unknown");

  // Once the fixture's worker reports a connection state, that string passes into the heartbeat as
  // it is.
  worker_->setConnectionState("disconnected");
  initializeWith("A");
  EXPECT_EQ(heartbeat_.reports().back().workerConnectionState, "disconnected");
}

// One failure: the exception to throw, whether it must mark the runtime failed, and the code that
// errorCode must derive from it.
struct SpeechFailureCase {
  const char* name;
  std::exception_ptr error;
  bool structural;
  std::string code;

  friend void PrintTo(const SpeechFailureCase& row, std::ostream* out) { *out << row.name; }
};

class SpeechFailureTest
    : public CoordinatorTest,
      public ::testing::WithParamInterface<std::tuple<SpeechFailureCase, NativeASRRequestKind, Setup>> {};

TEST_P(SpeechFailureTest, OnlyAStructuralFailureMarksTheServingRuntimeFailed) {
  // The Combine below crosses the 10 failures with 2 kinds and 2 serving setups, giving 40 cases.
  const auto& [row, kind, setup] = GetParam();
  reach(setup);
  const auto healthBefore = coordinator().lastHealth();
  const auto stateBefore = coordinator().state();
  const auto reportsBefore = heartbeat_.reports().size();
  const auto logBefore = runtimeLog().size();
  // The script is picked by kind, so each failure goes through both the final and the eager path.
  auto& script = kind == NativeASRRequestKind::final ? worker_->finalScript : worker_->eagerScript;
  script.throwsError(row.error);

  std::exception_ptr caught;
  try {
    transcribe(coordinator(), kind);
  } catch (...) {
    caught = std::current_exception();
  }
  ASSERT_TRUE(caught);
  // errorCode turns the caught exception into a string: the NativeRuntimeError name,
  // "CancellationError", or "runtime_error" for a plain std::runtime_error, as the table below
  // expects.
  EXPECT_EQ(NativeRuntimeCoordinator::errorCode(caught), row.code);
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);
  EXPECT_TRUE(coordinator().activeASRRequestKinds().empty());

  const auto log = runtimeLog();
  // Structural: the state becomes failed, speech and polish are marked unavailable, restart count
  // 2 from setup stays, the configuration is cleared, one error is logged, and the heartbeat's
  // last report shows failed.
  if (row.structural) {
    EXPECT_EQ(coordinator().state(), S::failed);
    EXPECT_EQ(coordinator().lastHealth(), workerHealth(S::failed, false, false, 2));
    EXPECT_EQ(coordinator().activeConfiguration(), std::nullopt);
    EXPECT_EQ(heartbeat_.reports().back(), (HeartbeatReport{S::failed, "connected", std::nullopt, 2}));
    ASSERT_EQ(log.size(), logBefore + 1);
    EXPECT_EQ(log.back().at("msg"), "native_runtime_speech_unavailable");
    EXPECT_EQ(log.back().at("lvl"), "error");
    EXPECT_EQ(dataOf(log.back()), (json{{"state", "failed"}, {"error_code", row.code}}));
    // From here every request is refused until an initialize succeeds.
    EXPECT_EQ(outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::final); }), "runtimeNotReady");
    EXPECT_EQ(initializeWith("A").state, S::ready);
    EXPECT_EQ(outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::final); }), "ok");
  } else {
    EXPECT_EQ(coordinator().state(), stateBefore);
    EXPECT_EQ(coordinator().lastHealth(), healthBefore);
    EXPECT_EQ(coordinator().activeConfiguration(), runtimeConfiguration("A"));
    EXPECT_EQ(log.size(), logBefore);
    EXPECT_EQ(heartbeat_.reportsSince(reportsBefore).size(), 2u);
  }
}

// Timeouts, an unavailable worker (including a NativeFailure whose message is not a known code),
// an unavailable speech engine, an unreadable reply and a worker shutting down are structural. A
// polish request failure, bad samples, cancellation and other exceptions are not.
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

// Each case name joins the failure name, the request kind and the setup with underscores.
INSTANTIATE_TEST_SUITE_P(Table, SpeechFailureTest,
                         ::testing::Combine(::testing::ValuesIn(speechFailureCases()),
                                            ::testing::Values(NativeASRRequestKind::final, NativeASRRequestKind::eager),
                                            ::testing::Values(Setup::ready, Setup::degradedPolish)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::string(toString(std::get<1>(info.param))) + "_" +
                                  testing::toString(std::get<2>(info.param));
                         });

// One polish failure: how the script fails, whether polish survives it, and the expected code.
struct PolishFailureCase {
  const char* name;
  std::function<void(testing::WorkerScript<NativePolishResponse>&)> script;
  bool preservesPolish;
  std::string code;

  friend void PrintTo(const PolishFailureCase& row, std::ostream* out) { *out << row.name; }
};

class PolishFailureTest : public CoordinatorTest, public ::testing::WithParamInterface<PolishFailureCase> {};

TEST_P(PolishFailureTest, OnlyAFailureBeyondTheRequestDegradesPolish) {
  const PolishFailureCase& row = GetParam();
  // The handshake is set from "A", so the degrade branch can show it dropped: the expected
  // degraded health below carries none.
  NativeRuntimeHealth ready = readyHealth(2);
  ready.handshake = handshakeFor("A");
  worker_->initializeScript.returns(ready);
  initializeWith("A");
  const auto reportsBefore = heartbeat_.reports().size();
  row.script(worker_->polishScript);

  EXPECT_EQ(outcomeOf([&] { coordinator().polish({}, polishRequest()); }), row.code);
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);
  const auto log = runtimeLog();
  ASSERT_FALSE(log.empty());
  // Taken after the failing polish, so the checks below see only follow-up calls.
  const auto callsBefore = worker_->calls().size();

  // Recoverable: state, health and heartbeat stay unchanged, an info entry logs the health with
  // the error code, and the next polish goes to the worker again.
  if (row.preservesPolish) {
    EXPECT_EQ(coordinator().state(), S::ready);
    EXPECT_EQ(coordinator().lastHealth(), ready);
    EXPECT_TRUE(heartbeat_.reportsSince(reportsBefore).empty());
    EXPECT_EQ(log.back().at("msg"), "native_runtime_polish_failure_recoverable");
    EXPECT_EQ(log.back().at("lvl"), "info");
    EXPECT_EQ(dataOf(log.back()), (json{{"state", "ready"},
                                        {"whisper_loaded", true},
                                        {"polish_available", true},
                                        {"worker_restart_count", 2},
                                        {"error_code", row.code}}));
    EXPECT_EQ(outcomeOf([&] { coordinator().polish({}, polishRequest()); }), "ok");
    EXPECT_EQ(worker_->callsSince(callsBefore), Strings{"polish"});
    return;
  }
  // The handshake is dropped with polish; speech stays as it was.
  EXPECT_EQ(coordinator().state(), S::degradedPolish);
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

// A request failure, a timeout, or a request failure sent as a NativeFailure keep polish. A lost
// worker, an unknown code, the worker saying polish is unavailable, an unreadable reply or any
// other exception degrade it. A timeout is recoverable here but structural for speech.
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

// A polish call is held while a final request times out and fails the runtime. Its later
// worker-gone failure must not turn failed into degradedPolish, and it adds no log entry.
TEST_F(CoordinatorTest, PolishFailureDoesNotReviveARuntimeThatSpeechHasFailed) {
  initializeWith("A");
  auto polishCall = worker_->polishScript.holds();
  auto polish = inBackground([&] { return outcomeOf([&] { coordinator().polish({}, polishRequest()); }); });
  polishCall->waitUntilEntered();
  worker_->finalScript.throws(NativeRuntimeError::requestTimedOut);
  EXPECT_EQ(outcomeOf([&] { transcribe(coordinator(), NativeASRRequestKind::final); }), "requestTimedOut");
  ASSERT_EQ(coordinator().state(), S::failed);

  polishCall->fail(NativeRuntimeError::workerUnavailable);
  EXPECT_EQ(polish.get(), "workerUnavailable");
  EXPECT_EQ(coordinator().state(), S::failed);
  // Restart count 0 here, since the fixture's default initialize health is used.
  EXPECT_EQ(coordinator().lastHealth(), workerHealth(S::failed, false, false, 0));
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);
  EXPECT_EQ(heartbeat_.reports().back().state, S::failed);
  EXPECT_EQ(runtimeLogMessages(), (Strings{"native_runtime_initializing", "native_runtime_initialized",
                                           "native_runtime_speech_unavailable"}));
}

// A restart to "B" waits for the two admitted calls to drain. A new polish is refused during the
// drain. The failures of the old calls change no state and log nothing, and the worker is shut
// down only after both end, with no call inside it.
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
  EXPECT_EQ(outcomeOf([&] { coordinator().polish({}, polishRequest()); }), "shuttingDown");
  finalCall->fail(NativeRuntimeError::requestTimedOut);
  EXPECT_EQ(final.get(), "requestTimedOut");
  // One admitted call is still running: the worker has not been asked to stop.
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "transcribe_final", "polish"}));
  polishCall->fail(NativeRuntimeError::workerUnavailable);
  EXPECT_EQ(polish.get(), "workerUnavailable");

  EXPECT_EQ(restart.get(), readyHealth());
  EXPECT_EQ(coordinator().state(), S::ready);
  EXPECT_EQ(worker_->calls(), (Strings{"initialize", "transcribe_final", "polish", "shutdown", "initialize"}));
  // callsInsideAtShutdown records, at each shutdown, how many calls were still inside the worker:
  // one shutdown with zero calls inside.
  EXPECT_EQ(worker_->callsInsideAtShutdown(), std::vector<int>{0});
  const auto messages = runtimeLogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "native_runtime_speech_unavailable"), 0);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "native_runtime_health_refreshed"), 0);
}

TEST_F(CoordinatorTest, WorkIsNeverWaitedForUnderALock) {
  // The worker and the heartbeat both call back into the coordinator from inside
  // their calls: a lock held across either would deadlock here.
  struct ReentrantHeartbeat final : NativeRuntimeCrashDiagnosticsRecording {
    // Set only after construction; the null check skips re-entry for any report made before that.
    NativeRuntimeCoordinator* coordinator = nullptr;
    int reports = 0;
    void updateNativeRuntime(NativeRuntimeState, std::string_view, std::optional<NativeASRRequestKind>,
                             std::int64_t) override {
      // Reads state from inside a report, re-entering the coordinator while it reports.
      if (coordinator != nullptr) (void)coordinator->state();
      ++reports;
    }
  } heartbeat;
  ObservedCount draining;
  NativeRuntimeCoordinator::Observers observers;
  observers.onDrainWaitStarted = draining.callback();
  NativeRuntimeCoordinator coordinator(worker_, heartbeat, logger_, TaskPool::shared(), observers);
  heartbeat.coordinator = &coordinator;
  // Every worker call re-enters the coordinator through lastHealth.
  worker_->onCall = [&] { (void)coordinator.lastHealth(); };

  coordinator.initialize({}, runtimeConfiguration("A"));
  auto finalCall = worker_->finalScript.holds();
  std::shared_future<NativeTranscriptionResponse> final;
  std::shared_future<NativeShutdownResponse> shutdown;
  // Whatever fails below, nothing may still use this coordinator once it goes.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    worker_->releaseAll();
    if (final.valid()) final.wait();
    if (shutdown.valid()) shutdown.wait();
  }};
  final = inBackground([&] { return coordinator.transcribeFinal({}, transcriptionRequest(NativeASRRequestKind::final)); });
  finalCall->waitUntilEntered();
  // While one call waits in the worker, everything else goes on.
  EXPECT_EQ(coordinator.polish({}, polishRequest()).text, "Polished.");
  EXPECT_EQ(coordinator.tryTranscribeEager({}, transcriptionRequest(NativeASRRequestKind::eager)).text, "eager");
  // With the held final still running, an initialize with the active configuration answers at
  // once.
  EXPECT_EQ(coordinator.initialize({}, runtimeConfiguration("A")), readyHealth());
  shutdown = inBackground([&] { return coordinator.shutdown({}); });
  // The shutdown moves to shuttingDown and waits for the held final call to drain before it
  // finishes.
  draining.waitFor(1);
  EXPECT_EQ(coordinator.state(), S::shuttingDown);
  finalCall->release({});
  final.get();
  EXPECT_EQ(shutdown.get(), cleanShutdown());
  EXPECT_GT(heartbeat.reports, 0);
  // Cleared because the callback captures the local coordinator, which is about to go.
  worker_->onCall = nullptr;
}

}  // namespace
}  // namespace murmurel
