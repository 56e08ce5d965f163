/*
 * Tests PolishTextWorkerEngine both on its own and inside the worker. The cases are a full polish
 * with prompt context and timing, a time-out delivered through cancel(requestId) from a timer
 * thread, a stop of the caller's token, use while unloaded, and building through
 * StandardWorkerEngineFactory and WorkerRuntime. PolishTextEngine hooks run test code at the start
 * of a request, which lets a test move a ManualClock or stop work at a known point.
 */
#include "worker/engines/polish_text_worker_engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "base/timer_queue.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "testing/temp_home.h"
#include "worker/native_worker_support_logger.h"
#include "worker/worker_runtime.h"
#include "worker/worker_test_engines.h"
#include "worker/worker_test_support.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

// A small request in default mode; each test changes only the fields it needs.
NativePolishRequest requestWithText(std::string text) {
  NativePolishRequest request;
  request.requestId = "3F2A9C1B";
  request.text = std::move(text);
  request.modeRawValue = "default";
  request.chineseVariantRawValue = "simplified";
  request.polishTimeoutMs = 2000;
  return request;
}

// Runs call and returns the NativeRuntimeError it throws. Exceptions of other types leave errorOf
// uncaught.
NativeRuntimeError errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const NativeRuntimeException& error) {
    return error.error();
  }
  // When nothing was thrown, the recorded failure and the workerUnavailable value both make the
  // test fail.
  ADD_FAILURE() << "no NativeRuntimeException";
  return NativeRuntimeError::workerUnavailable;
}

TEST(PolishTextWorkerEngine, AnswersAPolishRequestWithTheWholePromptContext) {
  ManualClock clock;
  PolishTextEngine::Hooks hooks;
  // The engine's time is what the clock shows between the start and the end.
  hooks.requestStarted = [&](std::string_view) { clock.advance(42ms); };
  PolishTextWorkerEngine engine(clock, hooks);
  engine.load({});
  ASSERT_TRUE(engine.isLoaded());

  NativePolishRequest request =
      requestWithText("hi Anna, um i'm gonna send the the murmurel report to my office. best regards, Tom");
  request.modeRawValue = "email";
  request.promptContext.customWords = {"Murmurel"};
  request.promptContext.styleCorrections = {{"gonna", "going to"}};
  request.promptContext.shortcuts = {{"my office", "ACME Ltd, 1 Main Street"}};
  // The expected text shows several effects together. The filler word and the doubled word are
  // removed, the custom word keeps its spelling, and the style correction and shortcut expansion
  // are applied. Email mode lays the text out in paragraphs.
  const NativePolishResponse response = engine.polish({}, request);
  EXPECT_EQ(response.text,
            "Hi Anna,\n\nI'm going to send the Murmurel report to ACME Ltd, 1 Main Street.\n\nBest regards,\nTom");
  // 42 ms, because the clock moved only inside the requestStarted hook.
  EXPECT_EQ(response.llmMs, 42);
  EXPECT_EQ(response.fallbackReason, std::nullopt);

  // Text made only of filler polishes to nothing. That comes back as a fallback reason, not as an
  // exception.
  const NativePolishResponse rejected = engine.polish({}, requestWithText("um, uh"));
  EXPECT_EQ(rejected.fallbackReason, std::string(kPolishFallbackEmptyOutput));
}

TEST(PolishTextWorkerEngine, WorkerTimeOutCancelsALongPolishFromItsTimerThread) {
  ManualClock clock;
  TimerQueue timers(TaskPool::shared(), clock, "com.murmurel.test.polish-timeout");
  std::latch timedOut(1);
  // Set once subject exists. The timer callback reads it only after the hook has advanced the
  // clock inside polish().
  PolishTextWorkerEngine* engine = nullptr;
  NativePolishRequest request;
  // Repeats a 32-byte phrase 20,000 times, giving 640,000 bytes of text to polish.
  for (int i = 0; i < 20000; ++i) request.text += "so um we we talk about the plan ";
  request.requestId = "A1B2C3D4";
  request.modeRawValue = "default";
  request.polishTimeoutMs = 2000;

  // The work item the runtime arms for the request's time-out.
  TimerQueue::Handle armed = timers.scheduleAfter(std::chrono::milliseconds(request.polishTimeoutMs), [&] {
    engine->cancel(request.requestId);
    timedOut.count_down();
  });
  PolishTextEngine::Hooks hooks;
  // Advancing the clock by the time-out fires the armed timer on the pool. Waiting on the latch
  // then holds the request until cancel() has run, so the cancellation is in place before any
  // polishing work.
  hooks.requestStarted = [&](std::string_view) {
    clock.advance(std::chrono::milliseconds(request.polishTimeoutMs));
    timedOut.wait();
  };
  PolishTextWorkerEngine subject(clock, hooks);
  engine = &subject;
  subject.load({});
  EXPECT_EQ(errorOf([&] { subject.polish({}, request); }), NativeRuntimeError::requestTimedOut);
  EXPECT_FALSE(armed.cancel());  // it ran
  // After a time-out the engine stays loaded and answers later requests normally.
  EXPECT_TRUE(subject.isLoaded());
  // A late cancel of the finished request reaches nothing; the engine carries on.
  subject.cancel(request.requestId);
  EXPECT_EQ(subject.polish({}, requestWithText("still here")).text, "Still here.");
}

TEST(PolishTextWorkerEngine, CallerStopStaysACancellation) {
  ManualClock clock;
  std::stop_source stop;
  PolishTextEngine::Hooks hooks;
  // The caller's own token is stopped once the request is under way.
  hooks.requestStarted = [&](std::string_view) { stop.request_stop(); };
  PolishTextWorkerEngine engine(clock, hooks);
  engine.load({});
  // stop.stop_requested() is true, so polish() rethrows the CancellationError instead of mapping
  // it to requestTimedOut.
  EXPECT_THROW(engine.polish(stop.get_token(), requestWithText("hello")), CancellationError);
}

TEST(PolishTextWorkerEngine, UnloadedEngineIsUnavailableAndAStoppedLoadLoadsNothing) {
  ManualClock clock;
  PolishTextWorkerEngine engine(clock);
  std::stop_source stop;
  stop.request_stop();
  // The token is already stopped, so load returns without loading.
  engine.load(stop.get_token());
  EXPECT_FALSE(engine.isLoaded());
  EXPECT_EQ(errorOf([&] { engine.polish({}, requestWithText("hello")); }), NativeRuntimeError::polishUnavailable);
  // Loading and then unloading gives the same polishUnavailable answer as never loading.
  engine.load({});
  engine.unload();
  EXPECT_EQ(errorOf([&] { engine.polish({}, requestWithText("hello")); }), NativeRuntimeError::polishUnavailable);
}

TEST(PolishTextWorkerEngine, FactoryBuildsItUnloadedAndLogsTheModelFileItStandsInFor) {
  testing::TempDir folder;
  const auto logPath = folder.path() / "app.log";
  ManualClock clock;
  {
    auto logger = std::make_shared<NativeWorkerSupportLogger>(FileSystem::standard(), WallClock::instance(),
                                                              TaskPool::shared(), logPath);
    // The second builder is null; this test reads only engines.polish.
    StandardWorkerEngineFactory factory(logger, nullptr, polishTextEngineBuilder(logger, clock));
    WorkerEngineConfiguration configuration;
    configuration.models.polishModelPath = "/home/anna/.litert-lm/models/gemma4-e2b-litert/model.litertlm";
    const WorkerEngines engines = factory.makeEngines(configuration);
    ASSERT_NE(engines.polish, nullptr);
    // The factory builds the engine but leaves it unloaded; load() must be called before polish.
    EXPECT_FALSE(engines.polish->isLoaded());  // building does not load
    engines.polish->load({});
    EXPECT_EQ(engines.polish->polish({}, requestWithText("hello")).text, "Hello.");
  }
  std::ifstream log(logPath);
  std::vector<nlohmann::json> standIns;
  // Each log line is one JSON object; only entries carrying the engine's message are kept.
  for (std::string line; std::getline(log, line);) {
    const auto entry = nlohmann::json::parse(line);
    if (entry["msg"] == "native_worker_polish_engine_stand_in") standIns.push_back(entry);
  }
  // Exactly one entry: building the engines logs once, and loading and polishing add nothing under
  // that message.
  ASSERT_EQ(standIns.size(), 1u);
  EXPECT_EQ(standIns[0]["lvl"], "info");
  EXPECT_EQ(standIns[0]["operation"], "initialize");
  EXPECT_EQ(standIns[0]["polish_model_path"], "/home/anna/.litert-lm/models/gemma4-e2b-litert/model.litertlm");
}

TEST(PolishTextWorkerEngine, RuntimeLoadsItFromAConfigurationWhosePolishModelItNeverReads) {
  worker_testing::ModelFiles files;  // the polish "model" is a few bytes of text
  testing::TempDir logFolder;
  ManualClock clock;
  auto logger = std::make_shared<NativeWorkerSupportLogger>(FileSystem::standard(), WallClock::instance(),
                                                            TaskPool::shared(), logFolder.path() / "app.log");
  WorkerRuntimeOptions options;
  options.allowlist = [] { return worker_testing::processAllowlist(); };
  options.engineFactory = std::make_shared<StandardWorkerEngineFactory>(
      logger, [](const WorkerEngineConfiguration&) { return std::make_shared<worker_testing::FakeWhisper>(); },
      polishTextEngineBuilder(logger, clock));
  WorkerRuntime runtime(WorkerRuntimeEngines{.configurableModelPaths = true}, std::chrono::milliseconds(500), logger,
                        worker_testing::kSystemClocks, TaskPool::shared(), FileSystem::standard(), options);
  // Shows that a polish model file holding only a few bytes of text did not stop the polish engine
  // from loading. initialize() reports ready with polish available.
  const NativeRuntimeHealth health = runtime.initialize(files.configuration);
  EXPECT_EQ(health.state, NativeRuntimeState::ready);
  EXPECT_TRUE(health.whisperLoaded);
  EXPECT_TRUE(health.polishAvailable);
}

}  // namespace
}  // namespace murmurel
