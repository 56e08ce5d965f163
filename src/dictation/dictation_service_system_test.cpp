// The dictation service against the real worker process with its deterministic
// engines, over the real worker client and the Linux connection. The test speech engine
// answers "heard <count> samples peaking at <peak>", so the text tells which audio was
// transcribed; the test polish engine capitalises and adds a full stop.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "base/main_executor.h"
#include "base/user_defaults.h"
#include "diagnostics/test_support/test_environment.h"
#include "dictation/dictation_service.h"
#include "dictation/test_support/dictation_test_support.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/native_worker_client.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "platform/linux/test_support/deterministic_worker_runtime.h"
#include "platform/linux/test_support/process_inspection.h"
#include "testing/wait_until.h"
#include "worker/test_support/deterministic_worker_hold_point.h"
#include "worker/worker_test_support.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::concat;
using testing::dictationPermit;
using testing::loud;
using testing::recordingOf;
using Health = LocalModelObservedRuntimeHealth;

using testing::HoldPoint;

// Each test runs a real deterministic worker behind the service, with a manual clock for the
// polish soft deadline and a manual main executor. The service is built with the zh_CN locale and
// an environment lookup that finds nothing, which leaves the polish budget at its default of 5120.
class DictationServiceSystemTest : public ::testing::Test {
 public:
  DictationServiceSystemTest() {
    // The worker gets the captured logger and the model files' configuration, so its log lines and
    // models are in the test home.
    worker_ = std::make_unique<testing::DeterministicWorkerRuntime>(log_.logger(), files_.configuration);
    // The service keeps a pointer to the worker's coordinator, so the worker must outlive the
    // service.
    service_ = std::make_unique<DictationService>(
        testing::testEnvironment(log_.logger(), defaults_, main_, {.monotonic = &deadlineClock_}),
        DictationService::Collaborators{&worker_->coordinator(), &lifecycle_, &vocabulary_, nullptr, "zh_CN",
                                        [](std::string_view) { return std::optional<std::string>(); }});
    // A default stop token is never stopped, so startup runs to completion and the first lifecycle
    // snapshot is applied before any test body starts.
    service_->initialize({});
  }

  // The service goes first because it points into the worker. Only after both are gone can the
  // test check that no child process or zombie remains.
  ~DictationServiceSystemTest() override {
    service_.reset();
    worker_.reset();
    EXPECT_THAT(testing::childProcesses(), ::testing::IsEmpty()) << "a worker or zombie was left behind";
  }

  // Passing a permit by default skips the lease path. Tests that pass nullopt make the service ask
  // the recording lifecycle for a lease instead.
  ProcessingResult process(const std::vector<float>& samples, const std::string& sessionId,
                           std::optional<LocalModelDictationPermit> permit = dictationPermit()) {
    return service_->process({}, recordingOf(samples), PowerMode::defaultMode, sessionId,
                             std::chrono::system_clock::now(), permit);
  }

  // Turns the outcome into a comparable string: "ok", or the error's name and message. Exceptions
  // other than DictationServiceException still propagate and fail the test.
  std::string failureOf(const std::vector<float>& samples, const std::string& sessionId,
                        std::optional<LocalModelDictationPermit> permit = dictationPermit()) {
    try {
      process(samples, sessionId, std::move(permit));
      return "ok";
    } catch (const DictationServiceException& error) {
      return std::string(toString(error.error())) + ": " + error.what();
    }
  }

  // One eager snapshot as the recording's eager probe hands it over: transcribed by the
  // worker as a background request and stored with the vocabulary it was sent with.
  void eagerSnapshot(const std::string& sessionId, const std::vector<float>& samples, std::int64_t sequence) {
    // Without a session token the snapshot cannot be stored, hence the assertion that stops the
    // helper early.
    const auto token = service_->beginEagerTranscriptionSession(sessionId);
    ASSERT_TRUE(token);
    DictationService::EagerTranscriptionContext context;
    context.startedAt = absoluteTime(std::chrono::system_clock::now());
    context.sessionId = sessionId;
    context.sequence = sequence;
    // Sixteen samples per millisecond, so 32000 samples record as 2000 ms.
    context.audioMs = static_cast<std::int64_t>(samples.size()) / 16;
    // The snapshot carries the custom words current at this moment. Changing them afterwards is
    // what the fingerprint check on reuse detects.
    context.customWords = service_->processingConfig().allCustomWords;
    context.sessionToken = *token;
    service_->performEagerTranscription({}, samples, context);
  }

  testing::LogCapture log_;
  worker_testing::ModelFiles files_;  // after the log: the worker runs in this home
  std::unique_ptr<testing::DeterministicWorkerRuntime> worker_;
  testing::RecordingLifecycle lifecycle_;
  testing::FakeVocabulary vocabulary_;
  // Work the service posts to the main executor, such as lifecycle publications, runs only when a
  // test drives this executor.
  ManualMainExecutor main_;
  ManualClock deadlineClock_;
  testing::TempDir defaultsFolder_;
  // Built after defaultsFolder_, which is declared just above and so already exists.
  UserDefaults defaults_{FileSystem::standard(), WallClock::instance(), defaultsFolder_.path() / "defaults.json"};
  std::unique_ptr<DictationService> service_;
};

// The speech engine's text comes back capitalised with a full stop from the polish engine, in
// language "en", with no lease taken because a permit was passed.
TEST_F(DictationServiceSystemTest, ARecordingBecomesPolishedText) {
  const ProcessingResult result = process(loud(16000), "sess0001");
  EXPECT_EQ(result, (ProcessingResult{"Heard 16000 samples peaking at 0.50.", "heard 16000 samples peaking at 0.50",
                                      "en", true, false}));
  const auto metrics = log_.withMessage("session_metrics");
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0]["asr_source"], "final");
  EXPECT_EQ(metrics[0]["llm_polished"], true);
  EXPECT_EQ(lifecycle_.leaseRequests(), 0);
}

// Describes one final transcription after an eager snapshot of 32000 loud samples: the appended
// tail, whether the custom words change or the session closes first, and the expected raw text and
// rejection.
struct EagerReuseCase {
  std::string name;
  std::vector<float> tail;
  bool changeWords;
  bool closeFirst;
  std::string expectedRaw;
  std::string rejection;  // empty: reused
};

void PrintTo(const EagerReuseCase& c, std::ostream* out) { *out << c.name; }

class EagerReuse : public DictationServiceSystemTest, public ::testing::WithParamInterface<EagerReuseCase> {};

// When the eager result is reused, the raw text still says 32000 samples. Any rejection
// retranscribes the whole recording, which is why those rows expect 36800.
TEST_P(EagerReuse, FollowsTheTailTheWordsAndTheSession) {
  const EagerReuseCase& c = GetParam();
  vocabulary_.setCustomWords({"Quimby"});
  const std::vector<float> spoken = loud(32000);
  eagerSnapshot("sess0001", spoken, 1);
  if (c.changeWords) vocabulary_.setCustomWords({"Quimby", "noon"});
  if (c.closeFirst) service_->finishEagerTranscriptionSession("sess0001");

  const ProcessingResult result = process(concat(spoken, c.tail), "sess0001");
  EXPECT_EQ(result.rawText, c.expectedRaw);
  EXPECT_FALSE(result.noSpeechDetected);
  if (c.rejection.empty()) {
    EXPECT_EQ(log_.count("final_asr_reused_eager"), 1u);
    EXPECT_EQ(log_.count("Starting native final transcription"), 0u);
  } else {
    const auto rejected = log_.withMessage("final_asr_reuse_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["reason"], c.rejection);
    EXPECT_EQ(log_.count("final_asr_reused_eager"), 0u);
  }
  // Whatever the path, the final step leaves no eager entry cached.
  EXPECT_EQ(service_->eagerCache().entryCount(), 0u);
}

// The tails are 4800 samples, 300 ms. Only a silent tail lets the snapshot stand in for the full
// recording.
INSTANTIATE_TEST_SUITE_P(Cases, EagerReuse,
                         ::testing::Values(EagerReuseCase{"silent_tail", std::vector<float>(4800, 0.0f), false, false,
                                                     "heard 32000 samples peaking at 0.50", ""},
                                           EagerReuseCase{"loud_tail", loud(4800, 0.25f), false, false,
                                                     "heard 36800 samples peaking at 0.50", "tail not silent"},
                                           EagerReuseCase{"custom_words_changed", std::vector<float>(4800, 0.0f), true,
                                                     false, "heard 36800 samples peaking at 0.50",
                                                     "prompt fingerprint mismatch"},
                                           EagerReuseCase{"session_closed", std::vector<float>(4800, 0.0f), false, true,
                                                     "heard 36800 samples peaking at 0.50", "session finalized"}),
                         [](const ::testing::TestParamInfo<EagerReuseCase>& info) { return info.param.name; });

struct SilenceCase {
  std::string name;
  std::string sessionId;
  std::vector<float> samples;
  std::string rawText;
};

void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

class NoSpeech : public DictationServiceSystemTest, public ::testing::WithParamInterface<SilenceCase> {};

// A "say:" session id makes the speech engine answer with the text after the colon, so an empty or
// line-break-only transcript counts as no speech, like a silent recording.
TEST_P(NoSpeech, EndsWithoutTextOrPolish) {
  const SilenceCase& c = GetParam();
  const ProcessingResult result = process(c.samples, c.sessionId);
  // No speech gives empty text, skips polish and sets the no-speech flag.
  EXPECT_EQ(result, (ProcessingResult{"", c.rawText, "en", false, true}));
  // Without speech no session metrics are logged, but exactly one "No speech detected" message is.
  EXPECT_EQ(log_.count("session_metrics"), 0u);
  EXPECT_EQ(log_.messages("No speech detected").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoSpeech,
                         ::testing::Values(SilenceCase{"empty_text", "say:", loud(16000), ""},
                                           SilenceCase{"only_a_line_break", "say:\n", loud(16000), "\n"},
                                           // The test engine gives silence a no-speech probability of 1.
                                           SilenceCase{"silent_recording", "sess0001", std::vector<float>(16000, 0.0f),
                                                       "heard 16000 samples peaking at 0.00"},
                                           SilenceCase{
                                               "no_samples_at_all", "sess0001", {}, "heard 0 samples peaking at 0.00"}),
                         [](const ::testing::TestParamInfo<SilenceCase>& info) { return info.param.name; });

// With no permit and leases refused, the service fails as not initialized before any request
// reaches the worker.
TEST_F(DictationServiceSystemTest, WithoutAPermitOrALeaseNothingReachesTheWorker) {
  lifecycle_.setGrantsLeases(false);
  EXPECT_EQ(failureOf(loud(16000), "sess0001", std::nullopt), "notInitialized: Dictation service not initialized");
  EXPECT_EQ(log_.count("Starting native final transcription"), 0u);
}

// 9,600,000 samples are 600 s at sixteen per millisecond. The buffer is emptied afterwards so the
// second recording does not run while it is still held.
TEST_F(DictationServiceSystemTest, TheLongestRecordingAndUnusualSamplesAreTranscribed) {
  std::vector<float> longest = loud(9'600'000);
  EXPECT_EQ(process(longest, "sess0001").rawText, "heard 9600000 samples peaking at 0.50");
  longest = {};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The reported peak is inf from the negative infinity, so the peak is taken by magnitude and the
  // NaN sample does not become the peak.
  EXPECT_EQ(process({nan, 0.25f, -std::numeric_limits<float>::infinity()}, "sess0002").rawText,
            "heard 3 samples peaking at inf");
}

// The hold point keeps the request inside the worker until the worker is killed, so the death
// happens mid-request and not between requests.
TEST_F(DictationServiceSystemTest, AWorkerThatDiesMidRequestEndsTheDictationAndReleasesTheLease) {
  HoldPoint hold;
  auto outcome = std::async(std::launch::async, [&] { return failureOf(loud(16000), hold.sessionId(), std::nullopt); });
  const pid_t worker = hold.waitUntilHeld();
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::kill(worker, SIGKILL), 0);

  EXPECT_THAT(outcome.get(), ::testing::StartsWith("transcriptionFailed: Transcription failed: "));
  // A killed worker is a structural speech failure: it is reported to the lifecycle once as speech
  // unavailable and logged once. The lease taken for the missing permit is released exactly once.
  EXPECT_EQ(lifecycle_.reports(), std::vector<Health>{Health::speechUnavailable});
  EXPECT_FALSE(service_->isReady());
  EXPECT_EQ(log_.count("dictation_speech_runtime_unavailable"), 1u);
  EXPECT_EQ(worker_->coordinator().state(), NativeRuntimeState::failed);
  EXPECT_TRUE(lifecycle_.waitUntilAllLeasesReleased());
  EXPECT_EQ(lifecycle_.releases(), 1);
}

// Firing the scheduled time-out by hand ends the held request without waiting 31 real seconds.
TEST_F(DictationServiceSystemTest, AWorkerThatNeverAnswersTimesOut) {
  HoldPoint hold;
  const std::size_t scheduledBefore = worker_->timeouts().scheduledCount();
  auto outcome = std::async(std::launch::async, [&] { return failureOf(loud(16000), hold.sessionId(), std::nullopt); });
  ASSERT_GT(hold.waitUntilHeld(), 0);
  // Waits until the request's time-out has been scheduled, so the index checked below exists.
  worker_->timeouts().waitForScheduled(scheduledBefore + 1);
  // The request time-out plus the second of audio the request carries.
  EXPECT_EQ(worker_->timeouts().interval(scheduledBefore), 31.0);
  ASSERT_TRUE(worker_->timeouts().fire(scheduledBefore));

  EXPECT_EQ(outcome.get(),
            "transcriptionFailed: Transcription failed: " + std::string(describe(NativeRuntimeError::requestTimedOut)));
  const auto unavailable = log_.withMessage("dictation_speech_runtime_unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0]["error_code"], "requestTimedOut");
  EXPECT_EQ(lifecycle_.reports(), std::vector<Health>{Health::speechUnavailable});
  EXPECT_TRUE(lifecycle_.waitUntilAllLeasesReleased());
  EXPECT_EQ(lifecycle_.releases(), 1);
  // The time-out dropped the connection, and with it the worker: nothing to release.
}

// ---- Polish fallbacks against the real worker ----

struct FallbackRow {
  std::string name;
  std::string transcript;  // what the test speech engine hears; its start may direct the polish engine
  bool polishAvailable;
  std::string reason;
  std::string failureClass;
  std::string availability;
  std::string timeoutPhase;
  std::string requestOutcome;
  bool connectionInvalidated;
};

void PrintTo(const FallbackRow& row, std::ostream* out) { *out << row.name; }

class PolishFallbackRows : public DictationServiceSystemTest, public ::testing::WithParamInterface<FallbackRow> {};

// A degraded snapshot clears llmAvailable, so that row falls back without asking the worker to
// polish.
TEST_P(PolishFallbackRows, KeepTheRawTranscriptAndLogOneDiagnostic) {
  const FallbackRow& row = GetParam();
  if (!row.polishAvailable) service_->applyLifecycleSnapshot(testing::lifecycleSnapshot(LocalModelLifecycleState::degraded), "user_install");

  const ProcessingResult result = process(loud(16000), "say:" + row.transcript);
  EXPECT_EQ(result.text, row.transcript);
  EXPECT_EQ(result.rawText, row.transcript);
  EXPECT_FALSE(result.llmPolished);
  EXPECT_EQ(log_.withMessage("session_metrics").at(0)["llm_fallback_reason"], row.reason);

  const auto fallbacks = log_.withMessage("LLM polish fallback selected");
  ASSERT_EQ(fallbacks.size(), 1u);
  const Json& entry = fallbacks[0];
  EXPECT_EQ(entry["fallback_reason"], row.reason);
  EXPECT_EQ(entry["failure_class"], row.failureClass);
  EXPECT_EQ(entry["availability_outcome"], row.availability);
  EXPECT_EQ(entry["timeout_phase"], row.timeoutPhase);
  EXPECT_EQ(entry["request_outcome"], row.requestOutcome);
  EXPECT_EQ(entry["connection_invalidated"], row.connectionInvalidated);
  // A one-second recording gives 1 × 38.34 + 2299 = 2337.34 ms, under the floor, so the deadline
  // is 3000.
  EXPECT_EQ(entry["polish_timeout_ms"], 3000);
  EXPECT_EQ(entry["attempt_count"], 1);
  EXPECT_EQ(entry["retry_count"], 0);
  // The fixture's environment lookup finds no variable, so the budget is the 5120 default.
  EXPECT_EQ(entry["max_tokens"], 5120);
  // Only the presence of the bucket fields is checked, not their values.
  for (const char* key : {"input_length_bucket", "fallback_length_bucket", "fallback_punctuation_count_bucket",
                          "token_estimate_bucket", "elapsed_bucket"}) {
    EXPECT_TRUE(entry.contains(key)) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PolishFallbackRows,
    ::testing::Values(
        FallbackRow{"polish_not_available", "no polish today", false, "llm unavailable", "global_unavailable",
                    "unavailable", "none", "unavailable", false},
        FallbackRow{"rejected_by_the_workers_validation", "reject- this text", true, "test validation rejected",
                    "validation", "preserved", "none", "validation_rejection", false},
        FallbackRow{"engine_failure", "fail-polishRequestFailed- this text", true, "llm error", "generation",
                    "preserved", "none", "failure", false},
        FallbackRow{"engine_throws_something_else", "throw- this text", true, "llm error", "generation",
                    "preserved", "none", "failure", false},
        // The engine never answers: the worker's own time-out of the same 3000 ms ends it.
        FallbackRow{"worker_never_answers", "hang- this text", true, "llm timeout", "timeout", "preserved",
                    "worker_request", "timeout", false},
        FallbackRow{"worker_dies_mid_request", "exit- this text", true, "llm worker unavailable",
                    "global_unavailable", "unavailable", "none", "failure", true}),
    [](const auto& info) { return info.param.name; });

// The polish request is held in the worker while the manual clock reaches the 3000 ms soft
// deadline. The dictation then ends with the raw text, and the late answer is only logged.
TEST_F(DictationServiceSystemTest, AnAnswerAfterTheSoftDeadlineIsOnlyObserved) {
  HoldPoint hold;
  const std::string transcript = "hold:" + hold.sessionId().substr(5);
  auto outcome = std::async(std::launch::async, [&] { return process(loud(16000), "say:" + transcript); });
  ASSERT_GT(hold.waitUntilHeld(), 0);
  // Waiting for the sleeper first makes sure the service is already waiting on the clock, so the
  // advance cannot come before the wait starts and be missed.
  deadlineClock_.waitForSleepers(1);
  deadlineClock_.advance(3000ms);

  const ProcessingResult result = outcome.get();
  EXPECT_EQ(result.text, transcript);
  EXPECT_FALSE(result.llmPolished);
  const Json metrics = log_.withMessage("session_metrics").at(0);
  EXPECT_EQ(metrics["llm_fallback_reason"], "llm soft deadline");
  EXPECT_EQ(metrics["llm_ms"], 3000);
  const Json fallback = log_.withMessage("LLM polish fallback selected").at(0);
  EXPECT_EQ(fallback["failure_class"], "timeout");
  EXPECT_EQ(fallback["timeout_phase"], "visible_deadline");
  EXPECT_EQ(fallback["request_outcome"], "soft_deadline");
  EXPECT_EQ(fallback["availability_outcome"], "preserved");
  EXPECT_EQ(fallback["connection_invalidated"], false);

  // The worker answers now, late: the answer is dropped, and the observer logs the
  // cancellation the deadline caused.
  hold.release();
  std::vector<Json> late;
  (void)testing::waitUntil([&] {
    late = log_.withMessage("Late LLM polish failure observed");
    return !late.empty();
  });
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]["failure_class"], "generation");
  EXPECT_EQ(late[0]["timeout_phase"], "late_result");
  EXPECT_EQ(late[0]["request_outcome"], "late_failure_observed");
  EXPECT_EQ(late[0]["availability_outcome"], "unavailable");
  EXPECT_EQ(log_.count("Late LLM polish result ignored"), 0u);

  // The queue's turn went back: the next dictation is polished.
  EXPECT_TRUE(process(loud(16000), "sess0002").llmPolished);
}

// The transcript is rejected for the context budget before the engine is asked, since no
// cancellation is logged. Its estimate of about 2,500 tokens falls in the "641+" bucket.
TEST_F(DictationServiceSystemTest, AHugeTranscriptKeepsItsTextWhenItCannotFitThePrompt) {
  // About what 600 s of speech gives: 10,000 characters, 2,500 tokens estimated.
  std::string transcript;
  while (transcript.size() < 10'000) transcript += "words spoken for ten minutes ";
  // A short recording: the longest one costs seconds on the speech side, and the budget
  // check looks at the text only.
  const ProcessingResult result = process(loud(16000), "say:" + transcript);
  EXPECT_EQ(result.text, transcript);
  EXPECT_EQ(log_.withMessage("session_metrics").at(0)["llm_fallback_reason"], "prompt context budget exceeded");
  const Json fallback = log_.withMessage("LLM polish fallback selected").at(0);
  EXPECT_EQ(fallback["failure_class"], "request_budget");
  EXPECT_EQ(fallback["token_estimate_bucket"], "641+");
  EXPECT_EQ(log_.count("test_polish_engine_cancelled"), 0u);
}

// Diagnostics carry counts, buckets and classes only: the words of a dictation appear
// in no log line, on the success path, the eager path or a fallback path.
TEST_F(DictationServiceSystemTest, NoLogLineHoldsTheUsersWords) {
  // The test speech engine's text is "heard <n> samples peaking at <peak>"; its middle
  // words are the marker, since nothing but the transcript says them.
  const std::string marker = "samples peaking at";
  const std::vector<float> spoken = loud(48000);
  // Covers the eager path, then a polished final. After the degraded snapshot, it covers a raw
  // fallback.
  eagerSnapshot("sess0001", spoken, 1);
  const ProcessingResult polished = process(concat(spoken, loud(16000)), "sess0001");
  ASSERT_THAT(polished.text, ::testing::HasSubstr(marker));
  ASSERT_TRUE(polished.llmPolished);

  service_->applyLifecycleSnapshot(testing::lifecycleSnapshot(LocalModelLifecycleState::degraded), "user_install");
  const ProcessingResult raw = process(loud(32000), "sess0002");
  ASSERT_THAT(raw.text, ::testing::HasSubstr(marker));
  ASSERT_EQ(log_.count("LLM polish fallback selected"), 1u);
  ASSERT_EQ(log_.count("eager_asr_snapshot"), 1u);

  // Reading the entries flushes the capture, so the files hold every line before they are scanned.
  log_.entries();  // flushes
  std::size_t scanned = 0;
  // Scans every .log file under HOME, where the worker and the service write their logs in this
  // test.
  for (const auto& file : std::filesystem::recursive_directory_iterator(std::getenv("HOME"))) {
    if (!file.is_regular_file() || file.path().extension() != ".log") continue;
    std::ifstream in(file.path());
    std::string line;
    while (std::getline(in, line)) {
      ++scanned;
      EXPECT_EQ(line.find(marker), std::string::npos) << file.path() << ": " << line;
    }
  }
  // Requiring more than 20 lines shows the scan really found and read the log files, so an empty
  // scan cannot pass.
  EXPECT_GT(scanned, 20u);
}

}  // namespace
}  // namespace murmurel
