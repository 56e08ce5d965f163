/*
 * Drives the two recognition operations against a FakeWhisper engine and checks each response, the
 * entries written to the LogFile, and that no operation or scheduler grant stays held afterwards.
 * The fixture builds a runtime whose scheduler reads a ManualClock, so waits change only when a
 * test advances it, with a final budget of 1000 ms and a ready health. holdEngine parks a final
 * request inside the engine behind a Gate, which lets a test meet a busy engine on demand and
 * release it later. Engine failures are scripted per test through onTranscribe and engineError.
 */
#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task_pool.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "worker/worker_error_code.h"
#include "worker/worker_runtime.h"
#include "worker/worker_test_engines.h"
#include "worker/worker_test_support.h"

namespace murmurel {
namespace {

using nlohmann::json;
using worker_testing::waitUntil;
using worker_testing::FakeWhisper;
using worker_testing::Gate;
using worker_testing::LoadOutcome;
using worker_testing::LogFile;
using State = NativeRuntimeState;

// A request of `sampleCount` silent samples, which outlive every call.
TranscriptionRequest request(NativeASRRequestKind kind, std::size_t sampleCount = 16000) {
  // Static so that the span stored in samples stays valid after this returns; sampleCount must not
  // exceed 16000, which is the precondition of span::first.
  static const std::vector<float> silence(16000);
  TranscriptionRequest r;
  r.requestId = "abcd1234";
  r.sessionId = "sess0001";
  r.kind = kind;
  r.samples = std::span(silence).first(sampleCount);
  r.sampleRate = 16000;
  return r;
}

// What a test engine throws, by name.
std::exception_ptr engineError(std::string_view name) {
  if (name == "runtime_error") return std::make_exception_ptr(std::runtime_error("engine broke"));
  if (name == "NativeFailure") {
    return std::make_exception_ptr(NativeFailure(NativeRuntimeError::polishRequestFailed, "lost"));
  }
  // Any other name is read as a NativeRuntimeError name, such as requestTimedOut.
  return std::make_exception_ptr(NativeRuntimeException(*nativeRuntimeErrorFromString(name)));
}

class TranscriptionTest : public ::testing::Test {
 protected:
  TranscriptionTest() {
    whisper->loaded = true;
    WorkerRuntimeOptions options;
    // The scheduler's clock is schedulerTime, so a wait lasts exactly as long as a test advances
    // it.
    options.schedulerClock = std::make_shared<SystemASRSchedulerClock>(schedulerTime);
    // This is the 1000 that every grant and refusal in these tests reports as its budget.
    options.finalBudgetMs = 1000;
    // Compared unchanged after a successful transcription.
    options.initialHealth = NativeRuntimeHealth{State::ready, true, false, 2, std::nullopt};
    runtime = std::make_unique<WorkerRuntime>(WorkerRuntimeEngines{.whisper = whisper},
                                              std::chrono::milliseconds(500), log.logger,
                                              worker_testing::kSystemClocks, TaskPool::shared(),
                                              FileSystem::standard(), std::move(options));
  }

  // Nothing of a request may stay behind, whatever its outcome.
  void expectNothingHeld() {
    // Every admitted operation must have ended, and the scheduler must hold no grant of either
    // kind.
    EXPECT_EQ(runtime->activeNativeOperationCount(), 0u);
    EXPECT_FALSE(runtime->asrScheduler().activeKind().has_value());
  }

  // A final request that holds the engine until `release` opens.
  std::future<NativeTranscriptionResponse> holdEngine(const std::shared_ptr<Gate>& release) {
    // entered counts the requests that reach the engine; waiting for one arrival means the final
    // request already holds its grant when this returns, so nothing races it.
    auto entered = whisper->holdTranscriptions(release);
    // Runs on its own thread, since the call blocks in the engine until release opens.
    auto held = std::async(std::launch::async, [this] { return runtime->transcribeFinal({}, request(NativeASRRequestKind::final)); });
    entered->waitForArrivals(1);
    return held;
  }

  ManualClock schedulerTime;
  LogFile log;
  std::shared_ptr<FakeWhisper> whisper = std::make_shared<FakeWhisper>();
  std::unique_ptr<WorkerRuntime> runtime;
};

TEST_F(TranscriptionTest, EagerRequestIsSkippedWhileAFinalRequestHoldsTheEngine) {
  auto release = std::make_shared<Gate>();
  auto held = holdEngine(release);

  // Made while the final request holds the engine, so tryBeginEager refuses at once.
  const NativeTranscriptionResponse skipped = runtime->tryTranscribeEager({}, request(NativeASRRequestKind::eager));
  EXPECT_FALSE(skipped.accepted);
  EXPECT_EQ(skipped.skippedReason, "whisper busy");
  EXPECT_EQ(skipped.text, "");
  EXPECT_EQ(skipped.language, "unknown");
  EXPECT_EQ(skipped.noSpeechProb, 1.0f);
  EXPECT_EQ(skipped.asr.whisperMs, 0);
  EXPECT_FALSE(skipped.asr.leadingSilenceMs.has_value());
  // No grant was held, so no wait is reported.
  EXPECT_EQ(skipped.asr.waitMs, 0);
  // The budget a grant would have carried: one dictation's figures never mix two.
  EXPECT_EQ(skipped.asr.budgetMs, 1000);
  EXPECT_FALSE(skipped.asr.budgetExceeded);
  EXPECT_EQ(whisper->transcribeCalls, 1) << "the eager request must not reach the engine";

  // Opening the gate lets the held request finish, and only after that can nothing be held.
  release->open();
  EXPECT_TRUE(held.get().accepted);
  expectNothingHeld();

  const auto entries = log.entries("native_worker_asr_skipped");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["operation"], "transcribe_eager");
  EXPECT_EQ(entries[0]["skipped_reason"], "whisper busy");
  EXPECT_EQ(entries[0]["accepted"], false);
  EXPECT_EQ(entries[0]["asr_budget_ms"], 1000);
}

// Grants reported the scheduler's budget of 1000 ms and refusals 250 ms, so the session
// metrics of one dictation mixed two budgets.
TEST(TranscriptionBudgetTest, AnEagerGrantAndAnEagerRefusalReportTheSameBudget) {
  worker_testing::LogFile log;
  auto whisper = std::make_shared<FakeWhisper>();
  whisper->loaded = true;
  WorkerRuntimeOptions options;
  // Default options: no budget is set here, so both figures below come from the runtime's default.
  auto runtime = std::make_unique<WorkerRuntime>(WorkerRuntimeEngines{.whisper = whisper},
                                                 std::chrono::milliseconds(500), log.logger,
                                                 worker_testing::kSystemClocks, TaskPool::shared(),
                                                 FileSystem::standard(), std::move(options));
  const NativeTranscriptionResponse granted = runtime->tryTranscribeEager({}, request(NativeASRRequestKind::eager));
  EXPECT_TRUE(granted.accepted);

  // The test itself takes the eager grant, so the next eager request finds the engine busy; the
  // grant is ended right after so that nothing stays held.
  const std::optional<ASRSchedulerToken> holder = runtime->asrScheduler().tryBeginEager();
  ASSERT_TRUE(holder.has_value());
  const NativeTranscriptionResponse refused = runtime->tryTranscribeEager({}, request(NativeASRRequestKind::eager));
  runtime->asrScheduler().end(*holder);
  EXPECT_FALSE(refused.accepted);
  // The granted request reports its grant's budget and the refused one the final budget; both must
  // be 250.
  EXPECT_EQ(granted.asr.budgetMs, 250);
  EXPECT_EQ(refused.asr.budgetMs, 250);
}

TEST_F(TranscriptionTest, EagerEngineFailures) {
  struct Case {
    const char* thrown;
    const char* skippedReason;  // nullptr: the error is thrown on
  };
  // Each engine failure either becomes a skip named by its error code or, when structural, is
  // thrown on unchanged.
  const Case cases[] = {
      {"invalidSamplePayload", "invalidSamplePayload"},
      {"polishRequestFailed", "polishRequestFailed"},
      {"runtime_error", "runtime_error"},
      // A NativeFailure is named by its type, whatever code it carries.
      {"NativeFailure", "NativeFailure"},
      {"requestTimedOut", nullptr},
      {"whisperUnavailable", nullptr},
      {"invalidPayload", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thrown);
    const auto error = engineError(c.thrown);
    // Each case scripts the engine to throw the same error on every transcribe call.
    whisper->onTranscribe([error](std::stop_token, const TranscriptionRequest&, const ASRSchedulerToken&)
                              -> NativeTranscriptionResponse { std::rethrow_exception(error); });
    if (c.skippedReason) {
      const auto skipped = runtime->tryTranscribeEager({}, request(NativeASRRequestKind::eager));
      EXPECT_FALSE(skipped.accepted);
      EXPECT_EQ(skipped.skippedReason, c.skippedReason);
      // The figures of the grant the request held, not those of a refusal.
      EXPECT_EQ(skipped.asr.budgetMs, 1000);
      // The grant came at once, so its wait is 0.
      EXPECT_EQ(skipped.asr.waitMs, 0);
      EXPECT_EQ(log.entries("native_worker_asr_skipped").back()["skipped_reason"], c.skippedReason);
    } else {
      // A thrown failure must log no skip entry.
      const auto before = log.entries("native_worker_asr_skipped").size();
      try {
        runtime->tryTranscribeEager({}, request(NativeASRRequestKind::eager));
        ADD_FAILURE() << "a structural failure must be thrown";
      } catch (const NativeRuntimeException& e) {
        // The code arrives unchanged, not rewrapped.
        EXPECT_EQ(toString(e.error()), c.thrown);
      }
      EXPECT_EQ(log.entries("native_worker_asr_skipped").size(), before);
    }
    // Checked per case: a failure must not leave its grant or operation behind.
    expectNothingHeld();
  }
  // The engine is still usable afterwards.
  whisper->onTranscribe(nullptr);
  // After onTranscribe(nullptr) the fake answers plainly, and the eager request is accepted.
  EXPECT_TRUE(runtime->tryTranscribeEager({}, request(NativeASRRequestKind::eager)).accepted);
}

TEST_F(TranscriptionTest, ColdEngine) {
  whisper->loaded = false;
  try {
    // Thrown before any grant is sought, so neither the operation nor the scheduler is left
    // holding anything.
    runtime->tryTranscribeEager({}, request(NativeASRRequestKind::eager));
    ADD_FAILURE() << "expected whisperUnavailable";
  } catch (const NativeRuntimeException& e) {
    EXPECT_EQ(e.error(), NativeRuntimeError::whisperUnavailable);
  }
  EXPECT_EQ(whisper->loadCalls, 0) << "an eager request never loads";
  expectNothingHeld();

  // The same request as a final one loads the engine first.
  const auto response = runtime->transcribeFinal({}, request(NativeASRRequestKind::eager));
  EXPECT_TRUE(response.accepted);
  EXPECT_EQ(whisper->loadCalls, 1);
  // The load writes one reloading entry.
  EXPECT_EQ(log.entries("native_worker_whisper_reloading").size(), 1u);
  const auto succeeded = log.entries("native_worker_asr_succeeded");
  ASSERT_EQ(succeeded.size(), 1u);
  // The operation decides the road; the request's kind is only reported.
  EXPECT_EQ(succeeded[0]["operation"], "transcribe_final");
  EXPECT_EQ(succeeded[0]["kind"], "eager");
  expectNothingHeld();
}

TEST_F(TranscriptionTest, FinalLoadFailureIsLoggedWithoutGrantFigures) {
  whisper->loaded = false;
  // With the load scripted as throwOther, the error the runtime surfaces is whisperUnavailable.
  whisper->script(LoadOutcome::throwOther);
  try {
    runtime->transcribeFinal({}, request(NativeASRRequestKind::final));
    ADD_FAILURE() << "expected whisperUnavailable";
  } catch (const NativeRuntimeException& e) {
    EXPECT_EQ(e.error(), NativeRuntimeError::whisperUnavailable);
  }
  const auto failed = log.entries("native_worker_asr_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error_code"], "whisperUnavailable");
  // No grant was held when the load failed, so no wait field is logged.
  EXPECT_FALSE(failed[0].contains("asr_wait_ms"));
  // The engine is never asked to transcribe after a failed load.
  EXPECT_EQ(whisper->transcribeCalls, 0);
  expectNothingHeld();
}

TEST_F(TranscriptionTest, FinalEngineFailureIsThrownUnchangedWithTheGrantFigures) {
  // A plain exception, an engine error and a structural one are all treated alike on the final
  // road.
  const char* errors[] = {"runtime_error", "invalidSamplePayload", "requestTimedOut"};
  for (const char* name : errors) {
    SCOPED_TRACE(name);
    const auto error = engineError(name);
    whisper->onTranscribe([error](std::stop_token, const TranscriptionRequest&, const ASRSchedulerToken&)
                              -> NativeTranscriptionResponse { std::rethrow_exception(error); });
    std::exception_ptr thrown;
    try {
      runtime->transcribeFinal({}, request(NativeASRRequestKind::final));
    } catch (...) {
      thrown = std::current_exception();
    }
    ASSERT_TRUE(thrown);
    // Never turned into a skip, and never rewrapped.
    EXPECT_EQ(workerErrorCode(thrown), name);
    const auto failed = log.entries("native_worker_asr_failed").back();
    EXPECT_EQ(failed["error_code"], name);
    // These are the figures of the grant held while the engine failed: budget 1000, no wait, not
    // over budget.
    EXPECT_EQ(failed["asr_budget_ms"], 1000);
    EXPECT_EQ(failed["asr_wait_ms"], 0);
    EXPECT_EQ(failed["asr_budget_exceeded"], false);
    expectNothingHeld();
  }
  // No case was turned into a skip.
  EXPECT_TRUE(log.entries("native_worker_asr_skipped").empty());
}

TEST_F(TranscriptionTest, FinalRequestWaitsItsTurnAndReportsTheWait) {
  auto release = std::make_shared<Gate>();
  auto first = holdEngine(release);
  whisper->onTranscribe(nullptr);  // the next request answers plainly

  auto second = std::async(std::launch::async, [this] { return runtime->transcribeFinal({}, request(NativeASRRequestKind::final)); });
  // Waiting until the second request is queued makes the 1500 ms advanced next count as its wait.
  ASSERT_TRUE(waitUntil([&] { return runtime->asrScheduler().finalWaiterCount() == 1; }));
  // 1500 ms is over the 1000 ms budget, so the grant must come with budgetExceeded set.
  schedulerTime.advance(std::chrono::milliseconds(1500));
  release->open();
  // The first request finishes, which frees the engine for the waiting one.
  first.get();

  const NativeTranscriptionResponse waited = second.get();
  EXPECT_EQ(waited.asr.waitMs, 1500);
  EXPECT_TRUE(waited.asr.budgetExceeded) << "over budget is reported, never enforced";
  const auto succeeded = log.entries("native_worker_asr_succeeded");
  ASSERT_EQ(succeeded.size(), 2u);
  // The two requests log in whichever order they finish.
  const json& waitedEntry = succeeded[0]["asr_wait_ms"] == 1500 ? succeeded[0] : succeeded[1];
  EXPECT_EQ(waitedEntry["asr_wait_ms"], 1500);
  EXPECT_EQ(waitedEntry["asr_budget_exceeded"], true);
  expectNothingHeld();
}

TEST_F(TranscriptionTest, SuccessReturnsTheEngineResponseUnchangedAndCountsSamples) {
  NativeTranscriptionResponse engineAnswer;
  engineAnswer.accepted = true;
  engineAnswer.text = "hello";
  engineAnswer.language = "de";
  engineAnswer.noSpeechProb = 0.25f;
  engineAnswer.asr.whisperMs = 321;
  engineAnswer.asr.leadingSilenceMs = 40;
  engineAnswer.asr.waitMs = 7;
  engineAnswer.asr.budgetMs = 8;
  engineAnswer.asr.budgetExceeded = true;
  whisper->onTranscribe(
      [engineAnswer](std::stop_token, const TranscriptionRequest&, const ASRSchedulerToken&) { return engineAnswer; });

  // Zero samples is passed through like any other count; the runtime does not refuse an empty
  // request.
  for (const std::size_t samples : {16000, 2, 0}) {
    SCOPED_TRACE(samples);
    EXPECT_EQ(runtime->transcribeFinal({}, request(NativeASRRequestKind::final, samples)), engineAnswer);
    EXPECT_EQ(runtime->tryTranscribeEager({}, request(NativeASRRequestKind::eager, samples)), engineAnswer);
    const auto started = log.entries("native_worker_asr_started");
    ASSERT_GE(started.size(), 2u);
    // The final request's started entry comes before the eager one's.
    EXPECT_EQ(started[started.size() - 2]["sample_count"], samples);
    EXPECT_EQ(started.back()["sample_count"], samples);
  }
  // The last success is the eager request of the zero-sample round.
  const json succeeded = log.entries("native_worker_asr_succeeded").back();
  EXPECT_EQ(succeeded["operation"], "transcribe_eager");
  EXPECT_EQ(succeeded["kind"], "eager");
  EXPECT_EQ(succeeded["accepted"], true);
  // Logged from the response, so the figures are 7 and 8, not the grant's 0 and 1000.
  EXPECT_EQ(succeeded["asr_wait_ms"], 7);
  EXPECT_EQ(succeeded["asr_budget_ms"], 8);
  EXPECT_EQ(succeeded["asr_budget_exceeded"], true);
  EXPECT_EQ(runtime->currentHealth(), (NativeRuntimeHealth{State::ready, true, false, 2, std::nullopt}))
      << "a transcription leaves the health alone";
  expectNothingHeld();
}

TEST_F(TranscriptionTest, RequestsAfterShutdownBeganAreRefusedAfterTheirStartedEntry) {
  // Shutdown with nothing running is clean, and every later request is refused.
  ASSERT_TRUE(runtime->shutdown({}).clean);
  for (const auto kind : {NativeASRRequestKind::eager, NativeASRRequestKind::final}) {
    try {
      if (kind == NativeASRRequestKind::eager) {
        runtime->tryTranscribeEager({}, request(kind));
      } else {
        runtime->transcribeFinal({}, request(kind));
      }
      ADD_FAILURE() << "expected shuttingDown";
    } catch (const NativeRuntimeException& e) {
      EXPECT_EQ(e.error(), NativeRuntimeError::shuttingDown);
    }
  }
  // One started entry per refused request, each written before the refusal.
  EXPECT_EQ(log.entries("native_worker_asr_started").size(), 2u);
  EXPECT_EQ(whisper->transcribeCalls, 0);
  expectNothingHeld();
}

}  // namespace
}  // namespace murmurel
