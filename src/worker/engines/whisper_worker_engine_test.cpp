/*
 * Writes a tiny test model into a temporary directory before each test and drives
 * WhisperWorkerEngine with it. A loaded engine must fill the response from the transcription and
 * repeat the grant's figures. Requests it cannot serve must fail with the matching runtime error,
 * and a file that is not a model must leave the engine unloaded. Further tests cover the factory,
 * which opens no file, and the resampler on a ramp whose outputs follow from linear interpolation.
 */
#include "worker/engines/whisper_worker_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "native_runtime/native_runtime_payload_codec.h"
#include "testing/temp_home.h"
#include "worker/engines/whisper_model_file.h"
#include "worker/engines/whisper_test_model.h"

namespace murmurel {
namespace {

class WhisperWorkerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modelPath_ = dir_.path() / "model.bin";
    const auto bytes = testing::WhisperTestModelBuilder::tiny().bytes();
    std::ofstream(modelPath_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Builds seconds × rate samples of a sine of amplitude 0.3, encoded with the runtime's codec.
  // For example, 1.5 s at 16 kHz gives 24000 samples.
  static NativeTranscriptionRequest request(double seconds, int64_t rate = 16000) {
    std::vector<float> samples(static_cast<size_t>(seconds * static_cast<double>(rate)));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(0.3 * std::sin(0.07 * static_cast<double>(i)));
    NativeTranscriptionRequest r;
    r.requestId = "ABCD1234";
    r.sessionId = "S1";
    r.audioSampleData = NativeRuntimePayloadCodec::encodeSamples(samples);
    r.sampleRate = rate;
    r.promptContext.customWords = {"Murmurel"};
    return r;
  }

  // transcribe does not compute these figures; the response must repeat them exactly.
  static ASRSchedulerToken grant() {
    ASRSchedulerToken g;
    g.kind = NativeASRRequestKind::final;
    g.waitMs = 412;
    g.budgetMs = 250;
    g.budgetExceeded = true;
    return g;
  }

  testing::TempDir dir_;
  std::filesystem::path modelPath_;
};

TEST_F(WhisperWorkerEngineTest, FillsTheResponseFromTheEngineAndTheGrant) {
  WhisperWorkerEngine engine(modelPath_, WhisperEngineOptions{2, {}});
  engine.load({});
  ASSERT_TRUE(engine.isLoaded());
  const auto response = engine.transcribe({}, request(1.5), grant());
  EXPECT_TRUE(response.accepted);
  EXPECT_FALSE(response.skippedReason.has_value());
  EXPECT_NE(response.language, "unknown");
  EXPECT_GE(response.noSpeechProb, 0.0f);
  EXPECT_LE(response.noSpeechProb, 1.0f);
  EXPECT_GE(response.whisperMs, 0);
  // transcribe never sets skippedReason or leadingSilenceMs, so both stay empty.
  EXPECT_FALSE(response.leadingSilenceMs.has_value());
  EXPECT_EQ(response.asrWaitMs, 412);
  EXPECT_EQ(response.asrBudgetMs, 250);
  EXPECT_TRUE(response.asrBudgetExceeded);
  // The response must survive the protocol's encoder (finite floats, UTF-8 text).
  EXPECT_NO_THROW(NativeRuntimePayloadCodec::encode(response));
}

TEST_F(WhisperWorkerEngineTest, RefusesWhatItCannotTranscribe) {
  WhisperWorkerEngine engine(modelPath_, WhisperEngineOptions{2, {}});
  auto expectError = [&](const NativeTranscriptionRequest& r, NativeRuntimeError expected) {
    try {
      engine.transcribe({}, r, grant());
      ADD_FAILURE() << "transcribed";
    } catch (const NativeRuntimeException& e) {
      EXPECT_EQ(e.error(), expected);
    }
  };
  // The loaded check comes first in transcribe, so even a valid request fails before load.
  expectError(request(1.0), NativeRuntimeError::whisperUnavailable);  // not loaded
  engine.load({});
  auto partial = request(1.0);
  // Cutting the payload to 10 bytes leaves it holding partial samples.
  partial.audioSampleData.resize(10);
  expectError(partial, NativeRuntimeError::invalidSamplePayload);
  auto noRate = request(1.0);
  // 0 Hz is below the 1 kHz floor.
  noRate.sampleRate = 0;
  expectError(noRate, NativeRuntimeError::invalidSamplePayload);
  // 48 kHz goes through the resampler: step 3, so 48000 samples become floor(47999 / 3) + 1 =
  // 16000.
  EXPECT_TRUE(engine.transcribe({}, request(1.0, 48000), grant()).accepted);
  engine.unload();
  EXPECT_FALSE(engine.isLoaded());
  // After unload, the engine refuses requests just as it did before load.
  expectError(request(1.0), NativeRuntimeError::whisperUnavailable);
}

TEST_F(WhisperWorkerEngineTest, ABrokenModelLeavesTheEngineUnloaded) {
  const auto path = dir_.path() / "broken.bin";
  std::ofstream(path, std::ios::binary) << "not a model at all";
  WhisperWorkerEngine engine(path);
  // The load failure must not leave a half-loaded model behind.
  EXPECT_THROW(engine.load({}), WhisperModelException);
  EXPECT_FALSE(engine.isLoaded());
}

TEST(WhisperWorkerEngineFactoryTest, BuildsAnUnloadedEngineForTheSpeechPath) {
  WorkerEngineConfiguration configuration;
  EXPECT_EQ(makeWhisperWorkerEngine(configuration), nullptr);
  // The path only has to be non-empty, because the factory never opens it.
  configuration.models.speechModelPath = "/dev/fd/7";
  const auto engine = makeWhisperWorkerEngine(configuration);
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->isLoaded());
}

TEST(WhisperResampleTest, BringsOtherRatesTo16k) {
  const std::vector<float> ramp{0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  EXPECT_EQ(whisperResampleTo16k(ramp, 16000), ramp);
  // At 32 kHz every second sample is kept. At 8 kHz each gap gains a midpoint: six samples become
  // floor(5 / 0.5) + 1 = 11.
  EXPECT_EQ(whisperResampleTo16k(ramp, 32000), (std::vector<float>{0.0f, 2.0f, 4.0f}));
  EXPECT_EQ(whisperResampleTo16k(ramp, 8000),
            (std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f, 4.5f, 5.0f}));
  EXPECT_TRUE(whisperResampleTo16k({}, 48000).empty());
}

}  // namespace
}  // namespace murmurel
