/*
 * Tests for the gated speech engine, run against the real voice-activity model with a recording
 * fake standing in for the recogniser. The fake keeps every sample span and custom word list it
 * was handed and moves a manual clock on by 120 ms for each recognition, so whisperMs is exact and
 * shows whether recognition ran. A fixture opens the model file and passes the engine a /dev/fd
 * path to it; each test loads the engine before transcribing unless it checks the unloaded errors.
 * The cases cover speech after silence, inputs without speech, refused requests, concurrent loads
 * and unreadable model files.
 */
#include "worker/engines/vad_gated_speech_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native_runtime/protocol/native_runtime_error.h"
#include "testing/temp_home.h"
#include "testing/testdata.h"
#include "worker/engines/silero_vad_model.h"
#include "worker/engines/speech_audio_gate.h"
#include "worker/engines/vad_test_audio.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

// Records what it was asked and answers with a fixed recognition; each
// recognition takes 120 ms on the test's clock.
class RecordingRecognizer final : public SpeechRecognizer {
 public:
  // The clock is shared with the engine, so advancing it here is what the engine measures as
  // recognition time.
  explicit RecordingRecognizer(ManualClock& clock) : clock_(clock) {}

  bool isLoaded() const override { return loaded_; }
  void load(std::stop_token) override {
    // Counts loads so a test can see that a failed model read never reached the recogniser.
    ++loads;
    loaded_ = true;
  }
  SpeechRecognition recognize(std::stop_token, std::span<const float> samples16k,
                              const std::vector<std::string>& customWords) override {
    // The lock guards heard and words should recognitions run on several threads at once; tests
    // read them only after the calls return.
    std::lock_guard lock(mutex_);
    heard.emplace_back(samples16k.begin(), samples16k.end());
    words = customWords;
    // The manual clock moves only here, so whisperMs equals 120 per recognition while detection
    // adds nothing.
    clock_.advance(120ms);
    return {" And so my fellow Americans.", "en", 0.02f};
  }
  void unload() noexcept override { loaded_ = false; }

  std::atomic<int> loads{0};
  std::vector<std::vector<float>> heard;
  std::vector<std::string> words;

 private:
  ManualClock& clock_;
  std::mutex mutex_;
  std::atomic<bool> loaded_{false};
};

// The request views `samples`, which must outlive it.
TranscriptionRequest requestFor(std::span<const float> samples, std::int64_t sampleRate = 16000) {
  TranscriptionRequest request;
  request.requestId = "a1b2c3d4";
  request.sessionId = "session";
  request.kind = NativeASRRequestKind::final;
  request.samples = samples;
  request.sampleRate = sampleRate;
  request.promptContext.customWords = {"Kubernetes", "Murmurel"};
  return request;
}

ASRSchedulerToken grant() {
  ASRSchedulerToken token;
  // These three values come back unchanged as waitMs, budgetMs and budgetExceeded in the response.
  token.waitMs = 40;
  token.budgetMs = 250;
  token.budgetExceeded = false;
  return token;
}

template <typename Call>
std::optional<NativeRuntimeError> runtimeErrorOf(Call&& call) {
  try {
    call();
  } catch (const NativeRuntimeException& e) {
    return e.error();
  }
  return std::nullopt;
}

class VadGatedSpeechEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto model = murmurel::testing::testdataFile("for-tests-silero-v5.1.2-ggml.bin");
    auto wav = murmurel::testing::testdataFile("jfk.wav");
    if (!model || !wav) GTEST_SKIP() << "test data absent";
    // The runtime names the model by a descriptor it keeps open.
    fd_ = ::open(model->c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    jfk_ = murmurel::testing::readPcm16MonoWav(*wav);
    recognizer_ = std::make_shared<RecordingRecognizer>(clock_);
    // The engine reads the model through the open descriptor, not through its file path.
    engine_ = std::make_unique<VadGatedSpeechEngine>("/dev/fd/" + std::to_string(fd_), recognizer_,
                                                     VadSegmentParameters{}, clock_);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd_ = -1;
  ManualClock clock_;
  std::vector<float> jfk_;
  std::shared_ptr<RecordingRecognizer> recognizer_;
  std::unique_ptr<VadGatedSpeechEngine> engine_;
};

TEST_F(VadGatedSpeechEngineTest, RecognisesOnlyTheSpeechSegments) {
  EXPECT_FALSE(engine_->isLoaded());
  engine_->load({});
  ASSERT_TRUE(engine_->isLoaded());

  // Two seconds of silence in front: they show in the leading silence, never in
  // what the recogniser hears.
  std::vector<float> recording(32000, 0.0f);
  recording.insert(recording.end(), jfk_.begin(), jfk_.end());
  NativeTranscriptionResponse response = engine_->transcribe({}, requestFor(recording), grant());

  ASSERT_EQ(recognizer_->heard.size(), 1u);
  // A second model read from the same descriptor gives an independent gate run to compare with
  // what the recogniser heard.
  auto model = std::make_shared<const SileroVadModel>(SileroVadModel::load("/dev/fd/" + std::to_string(fd_)));
  GatedSpeechAudio expected = SpeechAudioGate(model).gate({}, recording);
  EXPECT_EQ(recognizer_->heard[0], expected.samples);
  EXPECT_LT(recognizer_->heard[0].size(), jfk_.size());
  EXPECT_EQ(recognizer_->words, (std::vector<std::string>{"Kubernetes", "Murmurel"}));

  NativeTranscriptionResponse wanted;
  wanted.accepted = true;
  wanted.text = " And so my fellow Americans.";
  wanted.language = "en";
  wanted.noSpeechProb = 0.02f;
  // Only the recogniser moves the clock, so the 120 ms comes from the single recognition.
  wanted.asr.whisperMs = 120;
  wanted.asr.leadingSilenceMs = expected.leadingSilenceMs;
  wanted.asr.waitMs = 40;
  wanted.asr.budgetMs = 250;
  EXPECT_EQ(response, wanted);
  // 32000 samples of silence is 2000 ms, so the first segment starts at or after it; the upper
  // bound allows for where speech begins in the recording.
  EXPECT_GE(*response.asr.leadingSilenceMs, 2000);
  EXPECT_LT(*response.asr.leadingSilenceMs, 2400);
}

TEST_F(VadGatedSpeechEngineTest, AnswersRecordingsWithoutSpeechWithoutRecognising) {
  engine_->load({});
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  const Case cases[] = {
      {"four seconds of silence", std::vector<float>(64000, 0.0f)},
      {"no samples at all", {}},
      {"a breath of speech", std::vector<float>(jfk_.begin() + 40000, jfk_.begin() + 40300)},
  };
  for (const Case& c : cases) {
    NativeTranscriptionResponse response = engine_->transcribe({}, requestFor(c.samples), grant());
    NativeTranscriptionResponse wanted;
    wanted.accepted = true;
    wanted.language = "unknown";
    wanted.noSpeechProb = 1.0f;
    wanted.asr.leadingSilenceMs = static_cast<std::int64_t>(c.samples.size() / 16);
    wanted.asr.waitMs = 40;
    wanted.asr.budgetMs = 250;
    EXPECT_EQ(response, wanted) << c.name;
  }
  // None of the three cases woke the recogniser.
  EXPECT_TRUE(recognizer_->heard.empty());
}

TEST_F(VadGatedSpeechEngineTest, RefusesRequestsItCannotServe) {
  // A payload of partial samples never gets this far: the worker service refuses it.
  const std::vector<float> second(16000, 0.0f);

  // Before any load the engine refuses with whisperUnavailable rather than checking the sample
  // rate.
  EXPECT_EQ(runtimeErrorOf([&] { engine_->transcribe({}, requestFor(second), grant()); }),
            NativeRuntimeError::whisperUnavailable);

  engine_->load({});
  // Once loaded, a rate other than 16 kHz is refused before any detection runs.
  EXPECT_EQ(runtimeErrorOf([&] { engine_->transcribe({}, requestFor(second, 8000), grant()); }),
            NativeRuntimeError::invalidSamplePayload)
      << "8 kHz audio";

  engine_->unload();
  EXPECT_FALSE(engine_->isLoaded());
  EXPECT_EQ(runtimeErrorOf([&] { engine_->transcribe({}, requestFor(second), grant()); }),
            NativeRuntimeError::whisperUnavailable);
  // A reload after unload works again, and the refused requests never reached the recogniser.
  engine_->load({});
  EXPECT_TRUE(engine_->isLoaded());
  EXPECT_TRUE(recognizer_->heard.empty());
}

TEST_F(VadGatedSpeechEngineTest, ToleratesLoadsAtTheSameTime) {
  {
    std::vector<std::jthread> loads;
    // The jthreads join when the vector leaves scope, so all three loads have finished before
    // isLoaded is checked.
    for (int i = 0; i < 3; ++i) loads.emplace_back([&] { engine_->load({}); });
  }
  EXPECT_TRUE(engine_->isLoaded());
  engine_->load({});
  EXPECT_TRUE(engine_->isLoaded());
}

TEST(VadGatedSpeechEngine, AVoiceActivityModelThatCannotBeReadFailsTheLoad) {
  murmurel::testing::TempDir dir;
  // A file of text that cannot be read as a model, next to a path where no file exists.
  std::ofstream(dir.path() / "garbage.bin") << "this is not a voice-activity model";
  ManualClock clock;
  for (const auto& path : {dir.path() / "garbage.bin", dir.path() / "absent.bin"}) {
    auto recognizer = std::make_shared<RecordingRecognizer>(clock);
    VadGatedSpeechEngine engine(path.string(), recognizer, {}, clock);
    EXPECT_EQ(runtimeErrorOf([&] { engine.load({}); }), NativeRuntimeError::whisperUnavailable) << path;
    EXPECT_FALSE(engine.isLoaded());
    // The model read fails first, so the recogniser is never loaded.
    EXPECT_EQ(recognizer->loads, 0);
  }
}

}  // namespace
}  // namespace murmurel
