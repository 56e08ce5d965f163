/*
 * Tests the recognizer's error mapping, its recognition once loaded, and its handling of broken
 * and cancelled loads. They also check that the builder yields a voice-activity-gated engine that
 * runs end to end on a recorded clip. The end-to-end part is skipped when its test data is absent.
 */
#include "worker/engines/whisper_speech_recognizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/clock.h"
#include "base/unicode.h"
#include "native_runtime/protocol/native_runtime_payload_codec.h"
#include "testing/temp_home.h"
#include "testing/testdata.h"
#include "worker/engines/vad_test_audio.h"
#include "worker/engines/whisper_test_model.h"
#include "worker/engines/whisper_tokenizer.h"

namespace murmurel {
namespace {

class WhisperSpeechRecognizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modelPath_ = dir_.path() / "model.bin";
    const auto bytes = testing::WhisperTestModelBuilder::tiny().bytes();
    // Writes the tiny model's bytes straight to disk for each test.
    std::ofstream(modelPath_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  static std::vector<float> tone(double seconds) {
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(0.3 * std::sin(0.07 * static_cast<double>(i)));
    return samples;
  }

  testing::TempDir dir_;
  std::filesystem::path modelPath_;
};

TEST_F(WhisperSpeechRecognizerTest, RecognisesOnceLoaded) {
  // Two threads with default compute options.
  WhisperSpeechRecognizer recognizer(modelPath_, WhisperEngineOptions{2, {}});
  try {
    // Before load, the engine's notLoaded error must surface as whisperUnavailable.
    recognizer.recognize({}, tone(1.0), {});
    ADD_FAILURE() << "recognised without a model";
  } catch (const NativeRuntimeException& e) {
    EXPECT_EQ(e.error(), NativeRuntimeError::whisperUnavailable);
  }
  recognizer.load({});
  ASSERT_TRUE(recognizer.isLoaded());
  const auto result = recognizer.recognize({}, tone(1.5), {"Murmurel"});
  EXPECT_EQ(repairUtf8(result.text), result.text);
  EXPECT_NE(result.language, "unknown");
  EXPECT_GE(result.noSpeechProb, 0.0f);
  EXPECT_LE(result.noSpeechProb, 1.0f);
  recognizer.unload();
  EXPECT_FALSE(recognizer.isLoaded());
}

TEST_F(WhisperSpeechRecognizerTest, LoadFailsForBrokenFilesAndStopsWhenAsked) {
  const auto broken = dir_.path() / "broken.bin";
  // A short text file that cannot parse as a model.
  std::ofstream(broken, std::ios::binary) << "not a model at all";
  WhisperSpeechRecognizer bad(broken);
  try {
    bad.load({});
    ADD_FAILURE() << "loaded a broken file";
  } catch (const NativeRuntimeException& e) {
    EXPECT_EQ(e.error(), NativeRuntimeError::whisperUnavailable);
  }
  EXPECT_FALSE(bad.isLoaded());

  std::stop_source stop;
  stop.request_stop();
  WhisperSpeechRecognizer stopped(modelPath_);
  // A stopped load must return without throwing and leave the recognizer unloaded.
  EXPECT_NO_THROW(stopped.load(stop.get_token()));
  EXPECT_FALSE(stopped.isLoaded());
}

TEST_F(WhisperSpeechRecognizerTest, BuilderMakesTheGatedEngineForTheConfiguredFiles) {
  const auto builder = whisperSpeechEngineBuilder(MonotonicClock::instance());
  WorkerEngineConfiguration configuration;
  // A default configuration names no speech model, so the builder returns nullptr.
  EXPECT_EQ(builder(configuration), nullptr);  // no speech model named

  const auto vad = murmurel::testing::testdataFile("for-tests-silero-v6.2.0-ggml.bin");
  const auto wav = murmurel::testing::testdataFile("jfk.wav");
  if (!vad || !wav) GTEST_SKIP() << "test data absent";
  configuration.models.speechModelPath = modelPath_.string();
  configuration.models.vadModelPath = vad->string();
  const auto engine = builder(configuration);
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->isLoaded());
  engine->load({});
  ASSERT_TRUE(engine->isLoaded());

  const std::vector<float> samples = testing::readPcm16MonoWav(*wav);
  // 176000 samples is 11 seconds at 16 kHz.
  ASSERT_EQ(samples.size(), 176000u);
  TranscriptionRequest request;
  request.requestId = "ABCD1234";
  request.sessionId = "S1";
  request.sampleRate = 16000;
  request.samples = samples;
  request.promptContext.customWords = {"Americans"};
  // The grant's wait must come back unchanged in the response's asr section.
  ASRSchedulerToken grant;
  grant.waitMs = 7;
  grant.budgetMs = 250;
  const auto response = engine->transcribe({}, request, grant);
  EXPECT_TRUE(response.accepted);
  // A detected language shows the gate passed speech through to the recognizer.
  EXPECT_NE(response.language, "unknown");  // speech was found and reached our engine
  EXPECT_EQ(response.asr.waitMs, 7);
  // The response must also survive encoding into the runtime's payload format.
  EXPECT_NO_THROW(NativeRuntimePayloadCodec::encode(response));
  engine->unload();
  EXPECT_FALSE(engine->isLoaded());
}

}  // namespace
}  // namespace murmurel
