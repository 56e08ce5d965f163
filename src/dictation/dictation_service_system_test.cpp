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

#include "base/clock.h"
#include "base/main_executor.h"
#include "dictation/dictation_service.h"
#include "dictation/test_support/dictation_test_support.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/native_runtime_error.h"
#include "native_runtime/native_runtime_payload_codec.h"
#include "native_runtime/native_worker_client.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "platform/linux/native_worker_process_transport.h"
#include "platform/linux/test_support/process_inspection.h"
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

class NoHeartbeat final : public NativeRuntimeCrashDiagnosticsRecording {
 public:
  void updateNativeRuntime(NativeRuntimeState, std::string_view, std::optional<NativeASRRequestKind>,
                           std::int64_t) override {}
};

// Where the test speech engine stops while it holds the engine: it writes its process
// id into one FIFO and waits on the other, which these tests never open; the worker
// ends with its connection.
class HoldPoint {
 public:
  HoldPoint() {
    EXPECT_EQ(::mkfifo((dir_.path() / "held").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo((dir_.path() / "release").c_str(), 0600), 0);
  }

  std::string sessionId() const { return "hold:" + dir_.path().string(); }

  pid_t waitUntilHeld() {
    const int fd = ::open((dir_.path() / "held").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::string text;
    while (true) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 30'000) <= 0) break;
      char buffer[32];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 && !text.empty()) break;
    }
    ::close(fd);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

 private:
  testing::TempDir dir_;
};

class DictationServiceSystemTest : public ::testing::Test {
 public:
  DictationServiceSystemTest() {
    transports_ = std::make_unique<NativeWorkerProcessTransportFactory>(
        log_.logger(), NativeWorkerProcessOptions{MURMUREL_DETERMINISTIC_WORKER, {}, 2000ms});
    NativeWorkerClient::Configuration client;
    client.transportFactory = transports_->transportFactory();
    client.timeoutScheduler = timeouts_;
    client_ = NativeWorkerClient::create(log_.logger(), std::move(client));
    coordinator_ = std::make_unique<NativeRuntimeCoordinator>(client_, heartbeat_,
                                                              NativeRuntimeCoordinator::Observers{}, &log_.logger());
    coordinator_->initialize({}, files_.configuration);
    service_ = std::make_unique<DictationService>(DictationService::Collaborators{
        coordinator_.get(), &lifecycle_, &vocabulary_, &main_, nullptr, &log_.logger(), nullptr});
    service_->initialize({});
  }

  ~DictationServiceSystemTest() override {
    service_.reset();
    coordinator_.reset();
    client_.reset();
    transports_->waitUntilAllClosed();
    EXPECT_THAT(testing::childProcesses(), ::testing::IsEmpty()) << "a worker or zombie was left behind";
  }

  ProcessingResult process(const std::vector<float>& samples, const std::string& sessionId,
                           std::optional<LocalModelDictationPermit> permit = dictationPermit()) {
    return service_->process({}, recordingOf(samples), PowerMode::defaultMode, sessionId,
                             std::chrono::system_clock::now(), permit);
  }

  std::string failureOf(const std::vector<float>& samples, const std::string& sessionId,
                        std::optional<LocalModelDictationPermit> permit = dictationPermit()) {
    try {
      process(samples, sessionId, std::move(permit));
      return "ok";
    } catch (const DictationServiceException& error) {
      return std::string(toString(error.error())) + ": " + error.what();
    }
  }

  // One eager snapshot as the recording's eager transcription makes it: transcribed by
  // the worker as a background request and stored with the vocabulary it was sent with.
  void eagerSnapshot(const std::string& sessionId, const std::vector<float>& samples, std::int64_t sequence) {
    const auto token = service_->beginEagerTranscriptionSession(sessionId);
    ASSERT_TRUE(token);
    const std::vector<std::string> words = service_->processingConfig().allCustomWords;
    NativeTranscriptionRequest request;
    request.requestId = "eager" + std::to_string(sequence);
    request.sessionId = sessionId;
    request.kind = NativeASRRequestKind::eager;
    request.sequence = sequence;
    request.audioSampleData = NativeRuntimePayloadCodec::encodeSamples(samples);
    request.sampleRate = 16000;
    request.promptContext.customWords = words;
    const NativeTranscriptionResponse response =
        service_->nativeQueue().run({}, NativeRuntimeSerialQueue::Priority::background,
                                    [&] { return coordinator_->tryTranscribeEager({}, request); });
    ASSERT_TRUE(response.accepted);

    EagerTranscriptionCache::Entry entry;
    entry.sessionId = sessionId;
    entry.sequence = sequence;
    entry.coveredSampleCount = static_cast<std::int64_t>(samples.size());
    entry.audioMs = entry.coveredSampleCount / 16;
    entry.promptFingerprint = DictationService::customWordsFingerprint(words);
    entry.transcription.text = response.text;
    entry.transcription.language = response.language;
    entry.transcription.noSpeechProb = response.noSpeechProb;
    entry.transcription.whisperMs = response.whisperMs;
    entry.transcription.asrSource = NativeASRSource::eagerReused;
    ASSERT_TRUE(service_->eagerCache().store(entry, *token));
  }

  testing::LogCapture log_;
  worker_testing::ModelFiles files_;  // after the log: the worker runs in this home
  std::shared_ptr<testing::ManualTimeoutScheduler> timeouts_ = std::make_shared<testing::ManualTimeoutScheduler>();
  NoHeartbeat heartbeat_;
  std::unique_ptr<NativeWorkerProcessTransportFactory> transports_;
  std::shared_ptr<NativeWorkerClient> client_;
  std::unique_ptr<NativeRuntimeCoordinator> coordinator_;
  testing::RecordingLifecycle lifecycle_;
  testing::FakeVocabulary vocabulary_;
  ManualMainExecutor main_;
  std::unique_ptr<DictationService> service_;
};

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

struct ReuseCase {
  std::string name;
  std::vector<float> tail;
  bool changeWords;
  bool closeFirst;
  std::string expectedRaw;
  std::string rejection;  // empty: reused
};

void PrintTo(const ReuseCase& c, std::ostream* out) { *out << c.name; }

class EagerReuse : public DictationServiceSystemTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(EagerReuse, FollowsTheTailTheWordsAndTheSession) {
  const ReuseCase& c = GetParam();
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
  EXPECT_EQ(service_->eagerCache().entryCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, EagerReuse,
                         ::testing::Values(ReuseCase{"silent_tail", std::vector<float>(4800, 0.0f), false, false,
                                                     "heard 32000 samples peaking at 0.50", ""},
                                           ReuseCase{"loud_tail", loud(4800, 0.25f), false, false,
                                                     "heard 36800 samples peaking at 0.50", "tail not silent"},
                                           ReuseCase{"custom_words_changed", std::vector<float>(4800, 0.0f), true,
                                                     false, "heard 36800 samples peaking at 0.50",
                                                     "prompt fingerprint mismatch"},
                                           ReuseCase{"session_closed", std::vector<float>(4800, 0.0f), false, true,
                                                     "heard 36800 samples peaking at 0.50", "session finalized"}),
                         [](const ::testing::TestParamInfo<ReuseCase>& info) { return info.param.name; });

struct SilenceCase {
  std::string name;
  std::string sessionId;
  std::vector<float> samples;
  std::string rawText;
};

void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

class NoSpeech : public DictationServiceSystemTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(NoSpeech, EndsWithoutTextOrPolish) {
  const SilenceCase& c = GetParam();
  const ProcessingResult result = process(c.samples, c.sessionId);
  EXPECT_EQ(result, (ProcessingResult{"", c.rawText, "en", false, true}));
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

TEST_F(DictationServiceSystemTest, WithoutAPermitOrALeaseNothingReachesTheWorker) {
  lifecycle_.setGrantsLeases(false);
  EXPECT_EQ(failureOf(loud(16000), "sess0001", std::nullopt), "notInitialized: Dictation service not initialized");
  EXPECT_EQ(log_.count("Starting native final transcription"), 0u);
}

TEST_F(DictationServiceSystemTest, TheLongestRecordingAndUnusualSamplesAreTranscribed) {
  std::vector<float> longest = loud(9'600'000);
  EXPECT_EQ(process(longest, "sess0001").rawText, "heard 9600000 samples peaking at 0.50");
  longest = {};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(process({nan, 0.25f, -std::numeric_limits<float>::infinity()}, "sess0002").rawText,
            "heard 3 samples peaking at inf");
}

TEST_F(DictationServiceSystemTest, AWorkerThatDiesMidRequestEndsTheDictationAndReleasesTheLease) {
  HoldPoint hold;
  auto outcome = std::async(std::launch::async, [&] { return failureOf(loud(16000), hold.sessionId(), std::nullopt); });
  const pid_t worker = hold.waitUntilHeld();
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::kill(worker, SIGKILL), 0);

  EXPECT_THAT(outcome.get(), ::testing::StartsWith("transcriptionFailed: Transcription failed: "));
  EXPECT_EQ(lifecycle_.reports(), std::vector<Health>{Health::speechUnavailable});
  EXPECT_FALSE(service_->isReady());
  EXPECT_EQ(log_.count("dictation_speech_runtime_unavailable"), 1u);
  EXPECT_EQ(coordinator_->state(), NativeRuntimeState::failed);
  EXPECT_TRUE(lifecycle_.waitUntilAllLeasesReleased());
  EXPECT_EQ(lifecycle_.releases(), 1);
}

TEST_F(DictationServiceSystemTest, AWorkerThatNeverAnswersTimesOut) {
  HoldPoint hold;
  const std::size_t scheduledBefore = timeouts_->scheduledCount();
  auto outcome = std::async(std::launch::async, [&] { return failureOf(loud(16000), hold.sessionId(), std::nullopt); });
  ASSERT_GT(hold.waitUntilHeld(), 0);
  timeouts_->waitForScheduled(scheduledBefore + 1);
  // The request time-out plus the second of audio the request carries.
  EXPECT_EQ(timeouts_->interval(scheduledBefore), 31.0);
  ASSERT_TRUE(timeouts_->fire(scheduledBefore));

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

}  // namespace
}  // namespace murmurel
