/*
 * Exercises WorkerRuntime::polish against a scripted FakePolish engine, with a ManualClock as the
 * polish clock so that only the test decides how long each request takes. The fixture builds a
 * runtime around that clock and a loaded FakeWhisper. Each test installs an onPolish callback and
 * moves time inside or beside it. It then checks the response or NativeRuntimeError returned, the
 * structured log entries, the health the runtime reports, and that no request or native operation
 * stays counted afterwards. A decision table covers each way a request can end; later tests cover
 * the deadline's cancel, the one-hour cap, a cold engine's background reload, a lost model and the
 * figures logged about the input.
 */
#include <chrono>
#include <limits>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task_pool.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "testing/test_files.h"
#include "worker/worker_runtime.h"
#include "worker/worker_test_engines.h"
#include "worker/worker_test_support.h"

namespace murmurel {
namespace {

using testing::readFile;

using nlohmann::json;
using std::chrono::milliseconds;
using worker_testing::waitUntil;
using worker_testing::FakePolish;
using worker_testing::FakeWhisper;
using worker_testing::Gate;
using worker_testing::LogFile;
using State = NativeRuntimeState;

// In every request; it must never reach the log.
constexpr std::string_view kSecretInput = "Dear Ms Example, my account number is 31337.";

// Builds the request every test sends. The id req00001 is what the cancel checks expect in
// cancelledIds(). The two custom words and one style correction are read back as custom_word_count
// 2 and style_correction_count 1. The text defaults to kSecretInput, so every request carries it
// into the runtime.
NativePolishRequest request(std::int64_t timeoutMs, std::string text = std::string(kSecretInput)) {
  NativePolishRequest r;
  r.requestId = "req00001";
  r.text = std::move(text);
  r.modeRawValue = "email";
  // The budget in milliseconds, measured on the polish clock. In the decision table, 0 ends the
  // request as requestTimedOut before the engine is ever called.
  r.polishTimeoutMs = timeoutMs;
  r.promptContext.customWords = {"Murmurel", "Kubernetes"};
  r.promptContext.styleCorrections = {{"teh", "the"}};
  return r;
}

class PolishTest : public ::testing::Test {
 protected:
  // `polishClock` times the requests (their deadline and elapsed time); `wall` is the
  // system time, which must decide nothing.
  void makeRuntime(std::shared_ptr<FakePolish> engine, NativeRuntimeHealth initial, const Clock& polishClock,
                   std::shared_ptr<NativeWorkerSupportLogger> logger = nullptr,
                   const Clock& wall = WallClock::instance()) {
    whisper->loaded = true;
    WorkerRuntimeOptions options;
    options.initialHealth = std::move(initial);
    // The 500 ms argument sits where the shutdown tests pass their drain time-out. A logger passed
    // in, such as the table's per-row LogFile, replaces the fixture's log. The third clock is the
    // drain clock, left as the real continuous clock here.
    runtime = std::make_unique<WorkerRuntime>(WorkerRuntimeEngines{.whisper = whisper, .polish = std::move(engine)},
                                              milliseconds(500), logger ? logger : log.logger,
                                              WorkerClocks{wall, polishClock, ContinuousClock::instance()},
                                              TaskPool::shared(), FileSystem::standard(), std::move(options));
  }

  // Turns one polish call into a value: nullopt when a response came back, otherwise the error
  // carried by a NativeRuntimeException. Any other exception escapes and fails the test.
  std::optional<NativeRuntimeError> polishError(const NativePolishRequest& r) {
    try {
      runtime->polish({}, r);
      return std::nullopt;
    } catch (const NativeRuntimeException& e) {
      return e.error();
    }
  }

  // The runtime's bookkeeping must be empty after each request, whether it succeeded, failed or
  // timed out.
  void expectNothingHeld() {
    EXPECT_EQ(runtime->activePolishRequestCount(), 0u);
    EXPECT_EQ(runtime->activeNativeOperationCount(), 0u);
  }

  // Before the runtime, whose timer sleeps on it.
  ManualClock time;
  LogFile log;
  std::shared_ptr<FakeWhisper> whisper = std::make_shared<FakeWhisper>();
  std::unique_ptr<WorkerRuntime> runtime;
};

// One row per way a request can end. The engine "takes" its time on the polish clock;
// a late engine is also asked to stop, which these fakes ignore (the timer has its own
// tests): the elapsed time decides.
TEST_F(PolishTest, DecisionTable) {
  // absent passes no polish engine at all, cold passes one whose model is not loaded, and warm
  // passes a loaded one.
  enum class Engine { absent, cold, warm };
  // response returns normally, responseWithFallback also sets fallbackReason, and throws raises
  // whatever Case::thrown names.
  enum class Answer { response, responseWithFallback, throws };
  struct Expected {
    std::optional<const char*> error;  // absent: the response is returned
    const char* outcomeMessage;        // nullptr: only the started entry
    const char* errorCode = nullptr;   // the failed entry's fields
    bool polishAvailable = true;
    const char* requestOutcome = nullptr;
    const char* timeoutPhase = nullptr;
    // The health that currentHealth() must report after the request.
    NativeRuntimeHealth health;
  };
  struct Case {
    const char* name;
    Engine engine;
    State state;
    std::int64_t timeoutMs;
    std::int64_t takesMs;
    Answer answer;
    const char* thrown;  // for Answer::throws
    bool losesModel;     // the engine unloads itself before it throws
    Expected expected;
  };
  // The third field is whether polish has been seen available; rows that start ready begin with it
  // false.
  const NativeRuntimeHealth before{State::ready, true, false, 2, std::nullopt};
  const NativeRuntimeHealth degradedBefore{State::degradedPolish, true, false, 2, std::nullopt};
  const NativeRuntimeHealth marked{State::ready, true, true, 2, std::nullopt};  // polish seen available
  // A request that leaves the model unloaded, and is not late, drops the runtime to degradedPolish
  // with polish unavailable.
  const NativeRuntimeHealth lost{State::degradedPolish, true, false, 2, std::nullopt};
  const char* timedOut = "requestTimedOut";
  const char* failed = "native_worker_polish_failed";
  const char* unavailable = "native_worker_polish_unavailable";

  // Reading a row: "answer exactly at the deadline" gives a 2000 ms budget and an engine that
  // advances the clock by 2000 ms. Elapsed time then equals the deadline, so the result is
  // requestTimedOut with outcome timeout and phase polish_request, while 1999 ms succeeds. An
  // absent or cold engine is refused as polishUnavailable. A thrown runtime_error becomes
  // polishRequestFailed, or polishUnavailable if the model was lost. In "model lost, but too late
  // to tell", 2500 ms is past the deadline, so the time-out wins and the health stays marked.
  const Case cases[] = {
      {"no time at all", Engine::warm, State::ready, 0, 0, Answer::response, nullptr, false,
       {timedOut, nullptr, nullptr, true, nullptr, nullptr, before}},
      {"no polish engine", Engine::absent, State::ready, 2000, 0, Answer::response, nullptr, false,
       {"polishUnavailable", unavailable, "polishUnavailable", false, "unavailable", "none", before}},
      {"cold engine after polish was lost", Engine::cold, State::degradedPolish, 2000, 0, Answer::response, nullptr,
       false, {"polishUnavailable", unavailable, "polishUnavailable", false, "unavailable", "none", degradedBefore}},
      {"answer in time", Engine::warm, State::ready, 2000, 300, Answer::response, nullptr, false,
       {std::nullopt, "native_worker_polish_succeeded", nullptr, true, "success", "none", marked}},
      {"answer one millisecond before the deadline", Engine::warm, State::ready, 2000, 1999, Answer::response,
       nullptr, false, {std::nullopt, "native_worker_polish_succeeded", nullptr, true, "success", "none", marked}},
      {"answer rejected by the engine's validation", Engine::warm, State::ready, 2000, 300,
       Answer::responseWithFallback, nullptr, false,
       {std::nullopt, "native_worker_polish_succeeded", nullptr, true, "validation_rejection", "none", marked}},
      {"full answer after the deadline", Engine::warm, State::ready, 2000, 2100, Answer::response, nullptr, false,
       {timedOut, failed, timedOut, true, "timeout", "polish_request", marked}},
      {"answer exactly at the deadline", Engine::warm, State::ready, 2000, 2000, Answer::response, nullptr, false,
       {timedOut, failed, timedOut, true, "timeout", "polish_request", marked}},
      {"engine's own time-out", Engine::warm, State::ready, 2000, 100, Answer::throws, "requestTimedOut", false,
       {timedOut, failed, timedOut, true, "timeout", "polish_request", marked}},
      {"time-out carried by a NativeFailure", Engine::warm, State::ready, 2000, 100, Answer::throws,
       "NativeFailure:requestTimedOut", false,
       {timedOut, failed, "NativeFailure", true, "timeout", "polish_request", marked}},
      {"request failure", Engine::warm, State::ready, 2000, 100, Answer::throws, "polishRequestFailed", false,
       {"polishRequestFailed", failed, "polishRequestFailed", true, "failure", "none", marked}},
      {"request failure carried by a NativeFailure", Engine::warm, State::ready, 2000, 100, Answer::throws,
       "NativeFailure:polishRequestFailed", false,
       {"polishRequestFailed", failed, "NativeFailure", true, "failure", "none", marked}},
      {"request failure even though the model is gone", Engine::warm, State::ready, 2000, 100, Answer::throws,
       "polishRequestFailed", true, {"polishRequestFailed", failed, "polishRequestFailed", true, "failure", "none", marked}},
      {"unexpected error, model kept", Engine::warm, State::ready, 2000, 100, Answer::throws, "runtime_error", false,
       {"polishRequestFailed", failed, "runtime_error", true, "failure", "none", marked}},
      {"another runtime error, model kept", Engine::warm, State::ready, 2000, 100, Answer::throws,
       "whisperUnavailable", false, {"polishRequestFailed", failed, "whisperUnavailable", true, "failure", "none", marked}},
      {"unexpected error, model lost", Engine::warm, State::ready, 2000, 100, Answer::throws, "runtime_error", true,
       {"polishUnavailable", failed, "runtime_error", false, "failure", "none", lost}},
      {"model lost, but too late to tell", Engine::warm, State::ready, 2000, 2500, Answer::throws, "runtime_error",
       true, {timedOut, failed, timedOut, true, "timeout", "polish_request", marked}},
  };

  // Each row gets a fresh runtime and log. The fixture clock is not reset between rows, so it
  // keeps advancing from where the last row left it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile caseLog;
    ManualClock& elapsed = time;
    auto engine = c.engine == Engine::absent ? nullptr : std::make_shared<FakePolish>();
    if (engine) engine->loaded = c.engine == Engine::warm;
    // Ready rows start with polish not yet seen available; degradedPolish rows start degraded.
    makeRuntime(engine, c.state == State::ready ? before : degradedBefore, elapsed, caseLog.logger);
    if (engine) {
      // Capturing the raw pointer rather than engine avoids a shared_ptr cycle if the engine keeps
      // this callback.
      engine->onPolish([&c, &elapsed, raw = engine.get()](std::stop_token, const NativePolishRequest& r) {
        // Moving the polish clock inside the call means the runtime sees exactly takesMs pass
        // between handing over the request and getting the answer.
        elapsed.advance(milliseconds(c.takesMs));
        if (c.answer == Answer::throws) {
          // Unloading before the throw lets the runtime find the model gone when it handles the
          // failure.
          if (c.losesModel) raw->loaded = false;
          const std::string_view thrown = c.thrown;
          if (thrown == "runtime_error") throw std::runtime_error("engine broke");
          if (thrown.starts_with("NativeFailure:")) {
            // substr(14) drops the 14-character "NativeFailure:" prefix, leaving the error name to
            // parse. The table then expects error_code to read NativeFailure while the returned
            // error is the one carried inside it.
            throw NativeFailure(*nativeRuntimeErrorFromString(thrown.substr(14)), "from the engine");
          }
          throw NativeRuntimeException(*nativeRuntimeErrorFromString(thrown));
        }
        // The text echoes the request so the check below can tell the response came back
        // unchanged. The value 280 is the llm_ms that the success entry must repeat.
        NativePolishResponse response{"Polished: " + r.text, 280, std::nullopt};
        if (c.answer == Answer::responseWithFallback) response.fallbackReason = "output_too_long";
        return response;
      });
    }

    const NativePolishRequest r = request(c.timeoutMs);
    std::optional<NativePolishResponse> response;
    std::optional<NativeRuntimeError> error;
    // Only NativeRuntimeException is caught, so every refusal or failure in the table must reach
    // the caller in that form.
    try {
      response = runtime->polish({}, r);
    } catch (const NativeRuntimeException& e) {
      error = e.error();
    }

    if (c.expected.error) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(toString(*error), *c.expected.error);
    } else {
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->text, "Polished: " + r.text) << "the engine's response goes back unchanged";
      EXPECT_EQ(response->llmMs, 280);
    }
    // Every row logs the started entry first. A row with no outcome message, such as the
    // zero-budget one, logs nothing after it.
    std::vector<std::string> expectedMessages = {"native_worker_polish_started"};
    if (c.expected.outcomeMessage) expectedMessages.push_back(c.expected.outcomeMessage);
    EXPECT_EQ(caseLog.messages(), expectedMessages);
    if (c.expected.outcomeMessage) {
      const json entry = caseLog.entries(c.expected.outcomeMessage).at(0);
      EXPECT_EQ(entry["operation"], "polish");
      EXPECT_EQ(entry["mode"], "email");
      EXPECT_EQ(entry["request_outcome"], c.expected.requestOutcome);
      EXPECT_EQ(entry["timeout_phase"], c.expected.timeoutPhase);
      EXPECT_EQ(entry["connection_invalidated"], false);
      if (c.expected.error) {
        EXPECT_EQ(entry["error_code"], c.expected.errorCode);
        // On failure, fallback_reason carries the returned error's name, for example
        // polishRequestFailed, while error_code names what the engine threw.
        EXPECT_EQ(entry["fallback_reason"], *c.expected.error);
        // polish_available is pinned only on the failed entry, not on the unavailable one.
        if (entry["msg"] == failed) {
          EXPECT_EQ(entry["polish_available"], c.expected.polishAvailable);
        }
        // A failed request logs at info level and an unavailable one at error level.
        EXPECT_EQ(entry["lvl"], entry["msg"] == failed ? "info" : "error");
      } else {
        EXPECT_EQ(entry["llm_ms"], 280);
        // A success without a fallback logs an empty fallback_reason rather than leaving the field
        // out.
        EXPECT_EQ(entry["fallback_reason"], c.answer == Answer::responseWithFallback ? "output_too_long" : "");
      }
    }
    EXPECT_EQ(runtime->currentHealth(), c.expected.health);
    if (engine) {
      // Holds in every row, including the cold one: these rows start either ready with a warm
      // engine, or degraded.
      EXPECT_EQ(engine->loadCalls, 0) << "a request never loads the engine itself";
      // The engine is called once only when it is warm and given at least 1 ms. A zero budget ends
      // the request before the call, and a cold or absent engine is never called.
      EXPECT_EQ(engine->polishCalls, c.engine == Engine::warm && c.timeoutMs >= 1 ? 1 : 0);
    }
    // Searches the whole log file, so every field of every entry is covered.
    EXPECT_EQ(readFile(caseLog.path()).find(kSecretInput), std::string::npos) << "the input text reached the log";
    expectNothingHeld();
    // Dropping the runtime here destroys it while caseLog, whose logger it holds, is still alive.
    runtime.reset();
  }
}

// An engine that would block forever unless cancelled: only the deadline's cancel lets it return.
TEST_F(PolishTest, DeadlineAsksTheEngineToStopAndTheLateResultIsATimeOut) {
  auto engine = std::make_shared<FakePolish>();
  engine->loaded = true;
  makeRuntime(engine, {State::ready, true, true, 0, std::nullopt}, time);
  auto entered = std::make_shared<Gate>();
  // The gate is opened first, so pass() only records the arrival. waitForArrivals then tells the
  // test thread that the engine is running before it moves the clock.
  entered->open();
  engine->onPolish([&](std::stop_token, const NativePolishRequest& r) {
    entered->pass();
    engine->waitForCancel(r.requestId);  // an engine that stops only when told to
    return NativePolishResponse{"partial", 2000, std::nullopt};
  });

  // polish blocks until the engine returns, so it runs on another thread while this one drives the
  // clock.
  auto result = std::async(std::launch::async, [&] { return polishError(request(2000)); });
  entered->waitForArrivals(1);
  time.advance(milliseconds(1999));
  // The last millisecond brings elapsed time to the 2000 ms deadline. That cancels req00001,
  // releases waitForCancel, and turns the partial answer into a time-out.
  time.advance(milliseconds(1));
  EXPECT_EQ(result.get(), NativeRuntimeError::requestTimedOut);
  EXPECT_EQ(engine->cancelledIds(), std::vector<std::string>{"req00001"});
  EXPECT_EQ(log.entries("native_worker_polish_failed").at(0)["timeout_phase"], "polish_request");
  expectNothingHeld();
}

// This engine never looks at its stop token. It is cancelled at the deadline, answers later in
// full, and that answer is still discarded.
TEST_F(PolishTest, EngineThatIgnoresTheStopIsCancelledOnceAndStillTimesOut) {
  auto engine = std::make_shared<FakePolish>();
  engine->loaded = true;
  makeRuntime(engine, {State::ready, true, true, 0, std::nullopt}, time);
  auto entered = std::make_shared<Gate>();
  entered->open();
  // finish is left closed, so the engine holds inside the call until the test has seen the cancel.
  auto finish = std::make_shared<Gate>();
  engine->onPolish([&](std::stop_token, const NativePolishRequest&) {
    entered->pass();
    finish->pass();
    return NativePolishResponse{"full answer", 2100, std::nullopt};
  });

  auto result = std::async(std::launch::async, [&] { return polishError(request(2000)); });
  entered->waitForArrivals(1);
  // 2100 ms passes the 2000 ms deadline in one step. The timer fires on its own thread, so the
  // cancel is awaited rather than checked at once.
  time.advance(milliseconds(2100));
  ASSERT_TRUE(waitUntil([&] { return engine->cancelledIds().size() == 1; }));
  finish->open();
  EXPECT_EQ(result.get(), NativeRuntimeError::requestTimedOut);
  // There is still exactly one cancel after the late answer: the deadline fired once and not
  // again.
  EXPECT_EQ(engine->cancelledIds().size(), 1u);
}

TEST_F(PolishTest, AnswerInTimeDisarmsTheDeadline) {
  auto engine = std::make_shared<FakePolish>();
  engine->loaded = true;
  makeRuntime(engine, {State::ready, true, true, 0, std::nullopt}, time);
  engine->onPolish([&](std::stop_token, const NativePolishRequest& r) {
    // 300 ms of a 2000 ms budget, so the answer comes well inside the deadline and the timer must
    // be disarmed.
    time.advance(milliseconds(300));
    return NativePolishResponse{r.text, 300, std::nullopt};
  });
  EXPECT_EQ(polishError(request(2000)), std::nullopt);

  // A second request whose engine waits for its own cancel: deadlines fire in order, so
  // by the time this one's arrives, a timer the first request left armed would have
  // fired long before.
  engine->onPolish([&](std::stop_token, const NativePolishRequest& r) {
    engine->waitForCancel(r.requestId);
    return NativePolishResponse{r.text, 1, std::nullopt};
  });
  // A 1 ms budget and its own id, so its cancel can be told apart from one meant for req00001.
  NativePolishRequest second = request(1);
  second.requestId = "req00002";
  // The clock moves 10 s past the first request's start before the second begins. A timer still
  // armed for req00001 would be due by now.
  time.advance(milliseconds(10'000));
  auto result = std::async(std::launch::async, [&] { return polishError(second); });
  // Waiting for the second engine call makes sure the request was admitted and its deadline armed
  // before the clock reaches it.
  ASSERT_TRUE(waitUntil([&] { return engine->polishCalls == 2; }));
  time.advance(milliseconds(1));
  EXPECT_EQ(result.get(), NativeRuntimeError::requestTimedOut);
  // Only req00002 was cancelled, which shows the first request's deadline was gone.
  EXPECT_EQ(engine->cancelledIds(), std::vector<std::string>{"req00002"});
}

// The system time may be changed while a request runs (by the user, or by the network
// time service after a suspend): it decides nothing. The engine takes its time on the
// polish clock while the wall clock does something else.
TEST_F(PolishTest, AChangeOfTheSystemTimeDecidesNothing) {
  struct Case {
    const char* name;
    milliseconds takes;      // on the polish clock
    milliseconds wallMoves;  // meanwhile
    std::optional<NativeRuntimeError> expected;
  };
  // In the first row the wall clock jumps an hour while 300 ms pass on the polish clock, and the
  // answer is accepted. In the second the wall clock stands still while 2100 ms pass, and the
  // request still times out.
  const Case cases[] = {
      {"an answer in time while the system time jumps an hour ahead", milliseconds(300), std::chrono::hours(1),
       std::nullopt},
      {"a late answer while the system time is held back", milliseconds(2100), milliseconds(0),
       NativeRuntimeError::requestTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock polishClock;
    // A fixed starting instant keeps the result independent of the machine's time.
    ManualClock wall(std::chrono::seconds(1'797'238'800));
    auto engine = std::make_shared<FakePolish>();
    engine->loaded = true;
    // Only this test passes a wall clock other than the real one.
    makeRuntime(engine, {State::ready, true, true, 0, std::nullopt}, polishClock, nullptr, wall);
    engine->onPolish([&](std::stop_token, const NativePolishRequest& r) {
      wall.advance(c.wallMoves);
      polishClock.advance(c.takes);
      return NativePolishResponse{r.text, 1, std::nullopt};
    });
    EXPECT_EQ(polishError(request(2000)), c.expected);
    // The runtime refers to polishClock and wall, which end with each iteration, so it must go
    // first.
    runtime.reset();
  }
}

// Any 64-bit time-out may arrive; the largest once overflowed the timer's arithmetic.
// It is held at an hour: the engine is asked to stop then, and not before.
TEST_F(PolishTest, AHugeTimeOutIsHeldAtAnHour) {
  auto engine = std::make_shared<FakePolish>();
  engine->loaded = true;
  makeRuntime(engine, {State::ready, true, true, 0, std::nullopt}, time);
  engine->onPolish([&](std::stop_token, const NativePolishRequest& r) {
    engine->waitForCancel(r.requestId);
    return NativePolishResponse{r.text, 1, std::nullopt};
  });
  // The largest int64_t count of milliseconds; the checks below show it capped at one hour on the
  // polish clock.
  auto result = std::async(std::launch::async,
                           [&] { return polishError(request(std::numeric_limits<std::int64_t>::max())); });
  // Waiting for the engine call makes sure the deadline is armed before the clock moves.
  ASSERT_TRUE(waitUntil([&] { return engine->polishCalls == 1; }));
  time.advance(std::chrono::minutes(59));
  EXPECT_TRUE(engine->cancelledIds().empty());
  // The last minute reaches the hour. The engine is cancelled and released, and its answer counts
  // as late.
  time.advance(std::chrono::minutes(1));
  EXPECT_EQ(result.get(), NativeRuntimeError::requestTimedOut) << "stopped at the hour it was held to: late";
  EXPECT_EQ(engine->cancelledIds(), std::vector<std::string>{"req00001"});
  expectNothingHeld();
}

TEST_F(PolishTest, ColdEngineAnswersAtOnceAndStartsOneBackgroundReload) {
  auto engine = std::make_shared<FakePolish>();
  auto loadGate = std::make_shared<Gate>();
  // Loads block on loadGate, keeping the background reload in flight while the three requests run.
  engine->blockLoadsAt(loadGate);
  // The health says ready, but polish has not been seen available and the engine is not loaded.
  makeRuntime(engine, {State::ready, true, false, 0, std::nullopt}, time);

  // Each request finds the engine cold and fails at once as requestTimedOut, with no engine call
  // and no clock movement. loadCalls below shows the three together start just one reload.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(polishError(request(2000)), NativeRuntimeError::requestTimedOut);
  loadGate->waitForArrivals(1);
  EXPECT_EQ(engine->polishCalls, 0);

  const auto failures = log.entries("native_worker_polish_failed");
  ASSERT_EQ(failures.size(), 3u);
  for (const json& entry : failures) {
    EXPECT_EQ(entry["error_code"], "requestTimedOut");
    // After ready health, a cold engine is reported as a time-out with polish still available.
    // This differs from the degradedPolish row of the decision table.
    EXPECT_EQ(entry["polish_available"], true);
    EXPECT_EQ(entry["request_outcome"], "timeout");
  }
  loadGate->open();
  // Opening the gate lets the load finish, after which the health reports polish available.
  ASSERT_TRUE(waitUntil([&] { return runtime->currentHealth().polishAvailable; }));
  EXPECT_EQ(engine->loadCalls, 1);
  // The reload counts as a native operation. Waiting for zero makes sure it has fully ended before
  // the next request.
  ASSERT_TRUE(waitUntil([&] { return runtime->activeNativeOperationCount() == 0; }));
  EXPECT_EQ(polishError(request(2000)), std::nullopt) << "the next dictation finds the engine warm";
}

TEST_F(PolishTest, LostModelMakesLaterRequestsFailFastWithoutAReload) {
  auto engine = std::make_shared<FakePolish>();
  engine->loaded = true;
  makeRuntime(engine, {State::ready, true, true, 0, std::nullopt}, time);
  // The engine unloads itself and then throws a plain runtime_error, as in the "unexpected error,
  // model lost" row.
  engine->onPolish([&](std::stop_token, const NativePolishRequest&) -> NativePolishResponse {
    engine->loaded = false;
    throw std::runtime_error("out of memory");
  });
  EXPECT_EQ(polishError(request(2000)), NativeRuntimeError::polishUnavailable);
  // The second request is refused without an engine call or a load.
  EXPECT_EQ(polishError(request(2000)), NativeRuntimeError::polishUnavailable);
  EXPECT_EQ(engine->loadCalls, 0);
  EXPECT_EQ(engine->polishCalls, 1);
  // Only the second request logs this message; the first logs a failed entry, as its table row
  // shows.
  EXPECT_EQ(log.entries("native_worker_polish_unavailable").size(), 1u);
}

TEST_F(PolishTest, InputFiguresInTheLog) {
  struct Case {
    std::string text;
    std::int64_t chars;
    const char* lengthBucket;
    const char* punctuationBucket;
  };
  // 65 full stops fall in 65-160 for both length and punctuation. 640 and 641 sit on either side
  // of the top boundary.
  const Case cases[] = {
      {"", 0, "0", "0"},
      {std::string(64, 'a'), 64, "1-64", "0"},
      {std::string(65, '.'), 65, "65-160", "65-160"},
      {std::string(640, 'a'), 640, "321-640", "0"},
      {std::string(641, 'a'), 641, "641+", "0"},
      // Characters, not bytes or code points: five e's each with a combining accent.
      {"e\u0301e\u0301e\u0301e\u0301e\u0301!", 6, "1-64", "1-64"},
  };
  auto engine = std::make_shared<FakePolish>();
  engine->loaded = true;
  makeRuntime(engine, {State::ready, true, true, 0, std::nullopt}, time);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chars);
    // The fixture runtime is reused across rows, so entries(message).back() picks the entry this
    // request just wrote.
    ASSERT_EQ(polishError(request(2000, c.text)), std::nullopt);
    for (const char* message : {"native_worker_polish_started", "native_worker_polish_succeeded"}) {
      const json entry = log.entries(message).back();
      EXPECT_EQ(entry["char_count"], c.chars);
      EXPECT_EQ(entry["input_length_bucket"], c.lengthBucket);
      EXPECT_EQ(entry["input_punctuation_count_bucket"], c.punctuationBucket);
    }
  }
  const json started = log.entries("native_worker_polish_started").back();
  EXPECT_EQ(started["custom_word_count"], 2);
  EXPECT_EQ(started["style_correction_count"], 1);
  // request() sets no shortcuts, so the count is 0.
  EXPECT_EQ(started["shortcut_count"], 0);
}

// The row of 13 shows each of its six ASCII marks and seven escaped marks counting once. Hyphens,
// apostrophes, digits, quotes and brackets count nothing.
TEST(PolishFiguresTest, PunctuationCountComparesWholeCharacters) {
  struct Case {
    const char* text;
    std::int64_t count;
  };
  const Case cases[] = {
      {"Well, yes! Done\u3002", 3},
      {"\u4F60\u597D\u3001\u4E16\u754C\uFF0C", 2},
      {"don't-stop 42 rock-n-roll", 0},
      {".!?,;:\u3002\uFF01\uFF1F\uFF0C\uFF1B\uFF1A\u3001", 13},
      {"a.\u0301b", 0},  // a full stop carrying a combining accent is another character
      {"\u2026 - ' \" ( ) \uFF0E", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(WorkerRuntime::punctuationCount(c.text), c.count) << c.text;
}

// Upper bounds are inclusive: 64 is in 1-64 and 65 starts 65-160. A negative count falls in 0, and
// anything above 640 falls in 641+.
TEST(PolishFiguresTest, CountBuckets) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-3, "0"},       {0, "0"},         {1, "1-64"},      {64, "1-64"},     {65, "65-160"},  {160, "65-160"},
      {161, "161-320"}, {320, "161-320"}, {321, "321-640"}, {640, "321-640"}, {641, "641+"}, {1'000'000, "641+"},
  };
  for (const auto& [count, bucket] : cases) EXPECT_EQ(WorkerRuntime::countBucket(count), bucket) << count;
}

}  // namespace
}  // namespace murmurel
