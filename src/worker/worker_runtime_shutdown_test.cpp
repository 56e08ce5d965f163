/*
 * Drives WorkerRuntime::shutdown against fake engines that record each engine call in a shared
 * Journal, with a ManualClock on the drain so the test decides when the drain time-out passes. The
 * fixture builds a runtime either around the fixed FakeWhisper and FakePolish, or around a factory
 * that builds engines at initialize. Tests hold work inside an engine with gates on other threads,
 * start one or two shutdowns, and check three things: whether the attempt was clean, what health
 * it reports, and which engine calls it made in what order. They then check what later polish,
 * initialize or shutdown calls do. Linux's /proc is read to see when a second caller sleeps
 * waiting on the shared attempt.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task_pool.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "worker/worker_runtime.h"
#include "worker/worker_test_engines.h"
#include "worker/worker_test_support.h"

namespace murmurel {
namespace {

using std::chrono::milliseconds;
using worker_testing::waitUntil;
using worker_testing::FakePolish;
using worker_testing::FakeWhisper;
using worker_testing::Gate;
using worker_testing::Journal;
using worker_testing::LogFile;
using worker_testing::ModelFiles;
using State = NativeRuntimeState;

// The drain's time-out. Only drainTime moves toward it, so an attempt gets stuck exactly when the
// test advances it by this much while work is held.
constexpr milliseconds kDrainTimeout(500);

// kShutDown is what a clean attempt leaves, with both flags false. kStuck is what a timed-out
// drain leaves: shuttingDown with both flags unchanged.
const NativeRuntimeHealth kReady{State::ready, true, true, 4, std::nullopt};
const NativeRuntimeHealth kShutDown{State::shutdown, false, false, 4, std::nullopt};
const NativeRuntimeHealth kStuck{State::shuttingDown, true, true, 4, std::nullopt};

TranscriptionRequest finalRequest() {
  // The static buffer outlives every request built from it.
  static const std::vector<float> silence(100);
  TranscriptionRequest r;
  r.requestId = "final001";
  r.kind = NativeASRRequestKind::final;
  r.samples = silence;
  r.sampleRate = 16000;
  return r;
}

NativePolishRequest polishRequest() {
  NativePolishRequest r;
  r.requestId = "polish01";
  r.text = "some words";
  r.modeRawValue = "default";
  // A 20 s budget on stillTime, which no test advances, so polish never times out here; only a
  // cancel or the gate ends it.
  r.polishTimeoutMs = 20'000;
  return r;
}

// Whether the thread with this id is asleep in the kernel. A thread that does nothing
// but wait for a shared result sleeps only once it waits; this is how a test knows a
// second caller has joined an attempt instead of guessing with a delay.
bool threadSleeps(pid_t tid) {
  // The state letter sits two characters after the parenthesis that closes the command name.
  // Searching with rfind keeps a parenthesis inside the name from misleading the check.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  const auto close = content.rfind(')');
  // An unreadable stat file, such as one for a thread that has already exited, gives empty content
  // and false.
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'S';
}

class ShutdownTest : public ::testing::Test {
 protected:
  // Both fakes start loaded to match kReady.
  ShutdownTest() {
    whisper->loaded = true;
    polish->loaded = true;
  }

  // configurable builds a runtime with no engines of its own, whose initialize needs a
  // configuration and has the factory build engines. Otherwise the fixed fakes serve.
  std::unique_ptr<WorkerRuntime> makeRuntime(bool configurable = false,
                                             std::shared_ptr<WorkerEngineFactory> factory = nullptr) {
    WorkerRuntimeOptions options;
    options.initialHealth = kReady;
    options.engineFactory = std::move(factory);
    options.allowlist = [] { return worker_testing::processAllowlist(); };
    // stillTime is the polish clock and drainTime the drain clock; the real wall clock decides
    // nothing here.
    const WorkerClocks clocks{WallClock::instance(), stillTime, drainTime};
    return configurable ? std::make_unique<WorkerRuntime>(WorkerRuntimeEngines{.configurableModelPaths = true},
                                                          kDrainTimeout, log.logger, clocks,
                                                          TaskPool::shared(),
                                                          FileSystem::standard(), std::move(options))
                        : std::make_unique<WorkerRuntime>(WorkerRuntimeEngines{.whisper = whisper, .polish = polish},
                                                          kDrainTimeout, log.logger, clocks,
                                                          TaskPool::shared(),
                                                          FileSystem::standard(), std::move(options));
  }

  // Lets a drain that is waiting for `attempt` see that nothing is left: one more poll,
  // unless it noticed before it went to sleep.
  void finishDrain(std::future<NativeShutdownResponse>& attempt) {
    // The drain sleeps 10 ms, its poll interval, between checks. Once the work is gone, advancing
    // drainTime by 10 ms wakes it for the poll that finds nothing left. If the attempt has already
    // finished, no advance is needed.
    auto done = [&] { return attempt.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    ASSERT_TRUE(waitUntil([&] { return done() || drainTime.sleeperCount() > 0; }));
    if (!done()) drainTime.advance(milliseconds(10));
  }

  ManualClock drainTime;
  ManualClock stillTime;
  LogFile log;
  // Both fakes share one Journal, so their calls appear in a single order.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeWhisper> whisper = std::make_shared<FakeWhisper>(journal);
  std::shared_ptr<FakePolish> polish = std::make_shared<FakePolish>(journal);
};

TEST_F(ShutdownTest, Attempts) {
  enum class Work { none, finalTranscription, polishThatIgnoresTheStop, polishThatStops };
  struct Case {
    const char* name;
    Work work;
    bool secondCaller;      // a second shutdown arrives while the first drains
    bool workEndsInTime;    // the work ends before the drain time-out
    bool clean;
    NativeRuntimeHealth health;
    std::vector<std::string> journal;  // engine calls made by shutdown
  };
  const std::vector<std::string> unloads = {"polish.unload", "whisper.unload"};
  // With polish running, the attempt cancels polish01 before the drain. After a clean drain it
  // unloads polish, then whisper.
  const std::vector<std::string> cancelThenUnload = {"polish.cancel polish01", "polish.unload", "whisper.unload"};
  // In the "hung polish" row, the cancel is sent, the work never ends, and drainTime advances 500
  // ms. The attempt then returns not clean with kStuck, and the journal holds only the cancel:
  // nothing was unloaded.
  const Case cases[] = {
      {"idle", Work::none, false, true, true, kShutDown, unloads},
      {"transcription that ends in time", Work::finalTranscription, false, true, true, kShutDown, unloads},
      {"transcription stuck past the drain time-out", Work::finalTranscription, false, false, false, kStuck, {}},
      {"second caller joins the attempt", Work::finalTranscription, true, true, true, kShutDown, unloads},
      {"second caller joins a stuck attempt", Work::finalTranscription, true, false, false, kStuck, {}},
      {"polish stopped by shutdown", Work::polishThatStops, false, true, true, kShutDown, cancelThenUnload},
      {"polish that ignores the stop and ends in time", Work::polishThatIgnoresTheStop, false, true, true, kShutDown,
       cancelThenUnload},
      {"hung polish never holds shutdown past the time-out", Work::polishThatIgnoresTheStop, false, false, false,
       kStuck, {"polish.cancel polish01"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A clean attempt in the previous row unloaded both fakes, so each row reloads them.
    whisper->loaded = true;
    polish->loaded = true;
    auto runtime = makeRuntime();
    journal->clear();
    // cancelledIds accumulates across rows, so later checks count from here.
    const std::size_t cancelsBefore = polish->cancelledIds().size();
    auto entered = std::make_shared<Gate>();
    entered->open();
    auto release = std::make_shared<Gate>();
    // Each callback records its arrival and then blocks on release, except polishThatStops, which
    // waits for its cancel. That keeps the work inside the engine while shutdown runs.
    whisper->onTranscribe([&](std::stop_token, const TranscriptionRequest&, const ASRSchedulerToken& grant) {
      entered->pass();
      release->pass();
      return FakeWhisper::answer(grant);
    });
    polish->onPolish([&](std::stop_token, const NativePolishRequest& r) {
      entered->pass();
      if (c.work == Work::polishThatStops) {
        polish->waitForCancel(r.requestId);
      } else {
        release->pass();
      }
      return NativePolishResponse{r.text, 1, std::nullopt};
    });

    std::future<std::string> work;  // the work's outcome: "ok" or an error code
    if (c.work == Work::finalTranscription) {
      work = std::async(std::launch::async, [&] {
        try {
          return runtime->transcribeFinal({}, finalRequest()).accepted ? std::string("ok") : std::string("skipped");
        } catch (const NativeRuntimeException& e) {
          return std::string(toString(e.error()));
        }
      });
    } else if (c.work != Work::none) {
      work = std::async(std::launch::async, [&] {
        try {
          runtime->polish({}, polishRequest());
          return std::string("ok");
        } catch (const NativeRuntimeException& e) {
          return std::string(toString(e.error()));
        }
      });
    }
    // The work must be inside the engine, and so counted as an operation, before shutdown starts.
    if (c.work != Work::none) entered->waitForArrivals(1);

    auto first = std::async(std::launch::async, [&] { return runtime->shutdown({}); });
    std::future<NativeShutdownResponse> second;
    if (c.secondCaller) {
      // A sleeper on drainTime means the first attempt is in its drain loop, past the state change
      // and the cancels.
      drainTime.waitForSleepers(1);  // the first attempt is draining
      std::promise<pid_t> tid;
      second = std::async(std::launch::async, [&] {
        // The thread reports its kernel id so that threadSleeps can watch it block on the shared
        // attempt.
        tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        return runtime->shutdown({});
      });
      const pid_t secondThread = tid.get_future().get();
      ASSERT_TRUE(waitUntil([&] { return threadSleeps(secondThread); }));
      // While both callers wait, the health stays shuttingDown.
      EXPECT_EQ(runtime->currentHealth().state, State::shuttingDown);
    }

    if (c.work == Work::polishThatIgnoresTheStop || c.work == Work::polishThatStops) {
      // Running polish is asked to stop at the start of the attempt.
      ASSERT_TRUE(waitUntil([&] { return polish->cancelledIds().size() == cancelsBefore + 1; }));
    }
    if (c.work != Work::none) {
      if (c.workEndsInTime) {
        release->open();
        // Waiting for zero operations, then one more poll, lets the drain see that nothing is
        // left.
        ASSERT_TRUE(waitUntil([&] { return runtime->activeNativeOperationCount() == 0; }));
        finishDrain(first);
      } else {
        drainTime.waitForSleepers(1);
        // One step by the whole time-out makes the drain's next check find the deadline reached
        // while the work is still held.
        drainTime.advance(kDrainTimeout);
      }
    }

    const NativeShutdownResponse response = first.get();
    EXPECT_EQ(response.clean, c.clean);
    EXPECT_EQ(response.health, c.health);
    if (c.secondCaller) {
      EXPECT_EQ(second.get(), response) << "both callers share one attempt";
    }
    EXPECT_EQ(runtime->currentHealth(), c.health);
    EXPECT_EQ(journal->events(), c.journal);

    if (c.work != Work::none) {
      // Releases the work held in the stuck rows; in the other rows it was already released.
      release->open();
      // Work admitted before shutdown began finishes normally, stuck or not.
      EXPECT_EQ(work.get(), "ok");
    }
    EXPECT_EQ(runtime->activeNativeOperationCount(), 0u);
    if (!c.clean) {
      // Still refusing, until a later attempt drains what is left.
      EXPECT_THROW(runtime->polish({}, polishRequest()), NativeRuntimeException);
      // The work has ended, so a new attempt drains at once, unloads, and reports kShutDown.
      const NativeShutdownResponse later = runtime->shutdown({});
      EXPECT_TRUE(later.clean);
      EXPECT_EQ(later.health, kShutDown);
    }
    // A call after a clean shutdown answers at once and unloads nothing again.
    journal->clear();
    // An already shut-down runtime answers from shutdown's first check, so the journal stays
    // empty.
    EXPECT_EQ(runtime->shutdown({}), (NativeShutdownResponse{true, kShutDown}));
    EXPECT_TRUE(journal->events().empty());
  }
}

TEST_F(ShutdownTest, WorkIsRefusedFromTheStartOfShutdown) {
  auto runtime = makeRuntime();
  auto entered = std::make_shared<Gate>();
  entered->open();
  auto release = std::make_shared<Gate>();
  whisper->onTranscribe([&](std::stop_token, const TranscriptionRequest&, const ASRSchedulerToken& grant) {
    entered->pass();
    release->pass();
    return FakeWhisper::answer(grant);
  });
  auto held = std::async(std::launch::async, [&] { return runtime->transcribeFinal({}, finalRequest()); });
  entered->waitForArrivals(1);
  auto shutdown = std::async(std::launch::async, [&] { return runtime->shutdown({}); });
  // Once shuttingDown is visible, every new call below must be refused.
  ASSERT_TRUE(waitUntil([&] { return runtime->currentHealth().state == State::shuttingDown; }));

  auto refusal = [](auto call) -> std::optional<NativeRuntimeError> {
    try {
      call();
    } catch (const NativeRuntimeException& e) {
      return e.error();
    }
    return std::nullopt;
  };
  EXPECT_EQ(refusal([&] { runtime->polish({}, polishRequest()); }), NativeRuntimeError::shuttingDown);
  EXPECT_EQ(refusal([&] { runtime->tryTranscribeEager({}, finalRequest()); }), NativeRuntimeError::shuttingDown);
  EXPECT_EQ(refusal([&] { runtime->transcribeFinal({}, finalRequest()); }), NativeRuntimeError::shuttingDown);
  // initialize does not throw during shutdown: it returns the shuttingDown health and loads
  // nothing.
  const NativeRuntimeHealth initializing = runtime->initialize(std::nullopt);
  EXPECT_EQ(initializing.state, State::shuttingDown);
  EXPECT_EQ(polish->polishCalls, 0);
  EXPECT_EQ(whisper->loadCalls, 0);

  release->open();
  EXPECT_TRUE(held.get().accepted);
  // The held transcription has ended, so one more poll completes the drain cleanly.
  finishDrain(shutdown);
  EXPECT_TRUE(shutdown.get().clean);
}

TEST_F(ShutdownTest, InitializeReopensAShutDownRuntime) {
  auto runtime = makeRuntime();
  ASSERT_TRUE(runtime->shutdown({}).clean);
  EXPECT_THROW(runtime->polish({}, polishRequest()), NativeRuntimeException);

  // initialize loads the same fixed engines again, once each.
  const NativeRuntimeHealth health = runtime->initialize(std::nullopt);
  EXPECT_EQ(health, kReady) << "the engines load again";
  EXPECT_EQ(whisper->loadCalls, 1);
  EXPECT_EQ(polish->loadCalls, 1);
  EXPECT_EQ(runtime->polish({}, polishRequest()).text, "some words");

  journal->clear();
  EXPECT_TRUE(runtime->shutdown({}).clean);
  EXPECT_EQ(journal->events(), (std::vector<std::string>{"polish.unload", "whisper.unload"}))
      << "a whole attempt runs again";
}

// Engines and configurations of a runtime whose model files come from the application
// go with a clean shutdown; fixed engines stay, unloaded, for the next initialize.
TEST_F(ShutdownTest, WhatACleanShutdownDrops) {
  {
    auto runtime = makeRuntime();
    // Fixed engines stay in place after a clean attempt, only unloaded.
    ASSERT_TRUE(runtime->shutdown({}).clean);
    EXPECT_FALSE(whisper->isLoaded());
    EXPECT_FALSE(polish->isLoaded());
    EXPECT_EQ(runtime->initialize(std::nullopt), kReady) << "the same engine objects serve again";
  }

  ModelFiles files;
  // Counts builds, so the test can show that a clean shutdown drops the built engines.
  struct Factory final : WorkerEngineFactory {
    WorkerEngines makeEngines(const WorkerEngineConfiguration&) override {
      ++builds;
      return {std::make_shared<FakeWhisper>(), std::make_shared<FakePolish>()};
    }
    int builds = 0;
  };
  auto factory = std::make_shared<Factory>();
  auto runtime = makeRuntime(true, factory);
  const NativeRuntimeHealth loaded = runtime->initialize(files.configuration);
  ASSERT_EQ(loaded.state, State::ready);
  ASSERT_TRUE(loaded.handshake.has_value());
  // The descriptor count while the model files are open, to compare after shutdown.
  const int descriptorsWhileLoaded = worker_testing::openDescriptorCount();

  ASSERT_TRUE(runtime->shutdown({}).clean);
  EXPECT_LT(worker_testing::openDescriptorCount(), descriptorsWhileLoaded) << "the model files are closed";
  // Without engines or a configuration a new initialize must bring its configuration.
  EXPECT_EQ(runtime->initialize(std::nullopt).state, State::failed);
  // With the configuration supplied again, the factory builds a fresh pair, making two builds in
  // all.
  EXPECT_EQ(runtime->initialize(files.configuration).state, State::ready);
  EXPECT_EQ(factory->builds, 2) << "the same configuration builds its engines again";
}

}  // namespace
}  // namespace murmurel
