/*
 * Tests the engine's lifecycle, timing, fallback reporting and cancellation, mostly by using Hooks
 * to act at an exact moment inside polish. A stepping clock makes elapsedMs predictable. A helper
 * runs an action synchronously on another thread, so that cancel or unload lands while a request
 * is registered. Latches and concurrent requests check that cancellation reaches only the given id
 * and that concurrent loads and cancels leave the engine consistent.
 */
#include "worker/engines/polish_text_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "base/cancellation.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

// Moves on by a fixed step at every reading, so a request sees exactly one step.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(Duration step) : step_(step) {}
  // The first reading returns zero and each later one returns one more step. A polish reads the
  // clock twice, so its elapsedMs equals one step.
  Instant now() const override { return Instant{step_ * (readings_++)}; }
  // Returns at once without waiting.
  bool sleepUntil(std::stop_token, Instant) const override { return true; }

 private:
  Duration step_;
  mutable std::atomic<std::int64_t> readings_{0};
};

PolishTextInput inputWithText(std::string text) {
  PolishTextInput input;
  input.text = std::move(text);
  input.modeRawValue = "default";
  return input;
}

std::string manyWords(std::size_t count) {
  std::string text;
  text.reserve(count * 8);
  // Every 17th item holds a filler, a stutter and a sentence end. For example, a count of 17 gives
  // 16 "word " items followed by that chunk.
  for (std::size_t i = 0; i < count; ++i) text += i % 17 == 16 ? "um, the the word. " : "word ";
  return text;
}

class PolishTextEngineTest : public ::testing::Test {
 protected:
  SteppingClock clock_{7ms};
};

TEST_F(PolishTextEngineTest, LoadsUnloadsAndRefusesToPolishWhileUnloaded) {
  PolishTextEngine engine(clock_);
  EXPECT_FALSE(engine.isLoaded());
  try {
    // A default stop_token can never be stopped, so only the missing tables can end this call.
    engine.polish({}, "r1", inputWithText("hello"));
    FAIL() << "polish ran without tables";
  } catch (const PolishTextEngineException& error) {
    EXPECT_EQ(error.error(), PolishTextEngineError::notLoaded);
  }
  engine.load({});
  // The second load returns early because the engine is already loaded.
  engine.load({});
  EXPECT_TRUE(engine.isLoaded());
  EXPECT_EQ(engine.polish({}, "r2", inputWithText("hello")).text, "Hello.");
  engine.unload();
  EXPECT_FALSE(engine.isLoaded());
  EXPECT_THROW(engine.polish({}, "r3", inputWithText("hello")), PolishTextEngineException);
}

TEST_F(PolishTextEngineTest, StoppedLoadLeavesTheEngineUnloaded) {
  PolishTextEngine engine(clock_);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(engine.load(stop.get_token()), CancellationError);
  EXPECT_FALSE(engine.isLoaded());
}

TEST_F(PolishTextEngineTest, ConcurrentLoadsEndLoaded) {
  PolishTextEngine engine(clock_);
  std::latch go(2);
  auto load = [&] {
    go.arrive_and_wait();
    engine.load({});
  };
  std::thread first(load);
  std::thread second(load);
  first.join();
  second.join();
  EXPECT_TRUE(engine.isLoaded());
}

TEST_F(PolishTextEngineTest, ReportsItsTimeAndItsOwnRejections) {
  PolishTextEngine engine(clock_);
  engine.load({});
  PolishTextInput input = inputWithText("我們去臺灣 um");
  input.chineseVariantRawValue = "simplified";
  const PolishTextResult polished = engine.polish({}, "r1", input);
  // The filler goes, the traditional characters become simplified, and a full-width final stop is
  // added.
  EXPECT_EQ(polished.text, "我们去台湾。");
  // The clock readings are 0 and 7 ms.
  EXPECT_EQ(polished.elapsedMs, 7);
  EXPECT_EQ(polished.fallbackReason, std::nullopt);

  // A text of fillers alone leaves nothing, so the rules report the empty-output fallback; timing
  // still works.
  const PolishTextResult rejected = engine.polish({}, "r2", inputWithText("um uh"));
  EXPECT_EQ(rejected.fallbackReason, std::string(kPolishFallbackEmptyOutput));
  EXPECT_EQ(rejected.elapsedMs, 7);
}

// Runs `action` on another thread and waits until it has finished.
void onAnotherThread(const std::function<void()>& action) { std::async(std::launch::async, action).get(); }

TEST_F(PolishTextEngineTest, CancelFromAnotherThreadStopsARunningRequest) {
  PolishTextEngine* engine = nullptr;
  PolishTextEngine::Hooks hooks;
  hooks.requestStarted = [&](std::string_view id) {
    // requestStarted runs after the request is registered, so this cancel finds the victim's
    // entry, and the stop is seen at the next checkpoint.
    if (id == "victim") onAnotherThread([&] { engine->cancel("victim"); });
  };
  PolishTextEngine subject(clock_, hooks);
  // The hook captures the pointer by reference, so it must be set before any request runs.
  engine = &subject;
  subject.load({});
  EXPECT_THROW(subject.polish({}, "victim", inputWithText("hello there")), CancellationError);
  // The engine carries on with the next request.
  EXPECT_EQ(subject.polish({}, "bystander", inputWithText("hello there")).text, "Hello there.");
}

TEST_F(PolishTextEngineTest, CallerStopEndsTheRequestToo) {
  std::stop_source callerStop;
  PolishTextEngine::Hooks hooks;
  // The engine's stop_callback forwards the caller's stop to the request's own source.
  hooks.requestStarted = [&](std::string_view) { onAnotherThread([&] { callerStop.request_stop(); }); };
  PolishTextEngine engine(clock_, hooks);
  engine.load({});
  EXPECT_THROW(engine.polish(callerStop.get_token(), "r1", inputWithText("hello")), CancellationError);
}

TEST_F(PolishTextEngineTest, LongPolishStopsAtTheNextCheckpointInsideAPass) {
  const std::string text = manyWords(200000);
  std::size_t checkpoints = 0;
  PolishTextEngine::Hooks counting;
  counting.stopCheckpoint = [&] { ++checkpoints; };
  {
    PolishTextEngine engine(clock_, counting);
    engine.load({});
    engine.polish({}, "full", inputWithText(text));
  }
  // Far more checkpoints than passes: the rules look for a stop while they walk the text.
  const std::size_t fullRun = checkpoints;
  // Counted across the whole run. A large count shows that the rules check for a stop while they
  // walk the text, not only between passes.
  EXPECT_GT(fullRun, 1000u);

  PolishTextEngine* engine = nullptr;
  checkpoints = 0;
  PolishTextEngine::Hooks cancelling;
  cancelling.stopCheckpoint = [&] {
    // The cancel arrives at the 50th checkpoint. The count of exactly 50 below requires that the
    // stop is noticed at that same checkpoint, with no further hook calls.
    if (++checkpoints == 50) onAnotherThread([&] { engine->cancel("long"); });
  };
  PolishTextEngine subject(clock_, cancelling);
  engine = &subject;
  subject.load({});
  EXPECT_THROW(subject.polish({}, "long", inputWithText(text)), CancellationError);
  EXPECT_EQ(checkpoints, 50u);
}

TEST_F(PolishTextEngineTest, CancelReachesOnlyRequestsWithThatId) {
  // allStarted waits until all three requests are registered. cancelled holds each of them inside
  // its hook until the cancels have been issued.
  std::latch allStarted(3);
  std::latch cancelled(1);
  PolishTextEngine::Hooks hooks;
  hooks.requestStarted = [&](std::string_view) {
    allStarted.count_down();
    cancelled.wait();
  };
  PolishTextEngine engine(clock_, hooks);
  engine.load({});
  auto start = [&](const char* id) {
    return std::async(std::launch::async, [&engine, id] { return engine.polish({}, id, inputWithText("hello")); });
  };
  auto twinA = start("twin");
  auto twinB = start("twin");
  auto other = start("other");
  allStarted.wait();
  // This stops both twin entries. "nobody" has no entry, so the second cancel does nothing.
  engine.cancel("twin");
  engine.cancel("nobody");
  // Releases the hooks: the twins throw at their next checkpoint while "other" finishes.
  cancelled.count_down();
  EXPECT_THROW(twinA.get(), CancellationError);
  EXPECT_THROW(twinB.get(), CancellationError);
  EXPECT_EQ(other.get().text, "Hello.");
}

TEST_F(PolishTextEngineTest, CancelBeforeOrAfterARequestIsIgnored) {
  PolishTextEngine engine(clock_);
  engine.load({});
  // Nothing is registered under r1 yet, and the engine does not remember the cancel.
  engine.cancel("r1");
  EXPECT_EQ(engine.polish({}, "r1", inputWithText("hello")).text, "Hello.");
  // The finished request's entry was erased, so this cancel also finds nothing.
  engine.cancel("r1");
  EXPECT_EQ(engine.polish({}, "r1", inputWithText("again")).text, "Again.");
}

TEST_F(PolishTextEngineTest, UnloadDuringARequestLetsItFinish) {
  PolishTextEngine* engine = nullptr;
  PolishTextEngine::Hooks hooks;
  // Unloads from another thread while polish holds its own copy of the converter.
  hooks.requestStarted = [&](std::string_view) { onAnotherThread([&] { engine->unload(); }); };
  PolishTextEngine subject(clock_, hooks);
  engine = &subject;
  subject.load({});
  PolishTextInput input = inputWithText("为什么");
  input.chineseVariantRawValue = "traditional";
  // The conversion still works with the copy, and the engine stays unloaded afterwards.
  EXPECT_EQ(subject.polish({}, "r1", input).text, "為什麼。");
  EXPECT_FALSE(subject.isLoaded());
}

TEST_F(PolishTextEngineTest, ManyRequestsAtOnceWithCancelsFlyingAround) {
  PolishTextEngine engine(clock_);
  engine.load({});
  const std::string text = manyWords(3000);
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    // Keeps cancelling ids r0 to r7 until every request thread has finished.
    while (!done.load()) {
      for (int id = 0; id < 8; ++id) engine.cancel("r" + std::to_string(id));
    }
  });
  std::vector<std::future<void>> requests;
  for (int id = 0; id < 8; ++id) {
    requests.push_back(std::async(std::launch::async, [&, id] {
      for (int round = 0; round < 5; ++round) {
        // Each round either finishes with text or throws CancellationError. Any other exception is
        // rethrown by get() below and fails the test.
        try {
          const auto result = engine.polish({}, "r" + std::to_string(id), inputWithText(text));
          EXPECT_FALSE(result.text.empty());
        } catch (const CancellationError&) {
        }
      }
    }));
  }
  for (auto& request : requests) request.get();
  // Set only after every request has finished, so the canceller runs for the whole test.
  done = true;
  canceller.join();
}

}  // namespace
}  // namespace murmurel
