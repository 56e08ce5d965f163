/*
 * Exercises WhisperSpeechEngine on a tiny model with random weights, written into a fresh
 * temporary directory for each test. The tests cover the load, transcribe and unload cycle, repeat
 * runs on the same audio, broken model files, cancellation, odd audio, racing threads and the
 * prompt text. Because the weights are random, results are checked by their properties: valid
 * UTF-8, no edge spaces, and values in range, never by exact words.
 */
#include "worker/engines/whisper_speech_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "base/cancellation.h"
#include "base/unicode.h"
#include "testing/temp_home.h"
#include "worker/engines/whisper_model_file.h"
#include "worker/engines/whisper_test_model.h"
#include "worker/engines/whisper_tokenizer.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

using testing::writeFile;

class WhisperSpeechEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modelPath_ = dir_.path() / "model.bin";
    writeFile(modelPath_, testing::WhisperTestModelBuilder::tiny().bytes());
  }

  // Two threads give the pool one worker beside the caller, so the parallel path of parallelFor
  // runs instead of the single-thread shortcut.
  WhisperEngineOptions options() const {
    WhisperEngineOptions o;
    o.threads = 2;
    return o;
  }

  testing::TempDir dir_;
  fs::path modelPath_;
};

// A sine of amplitude 0.3, advancing 0.07 rad per sample. The length truncates seconds × 16000, so
// tone(0.09) has 1440 samples.
std::vector<float> tone(double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(0.3 * std::sin(0.07 * static_cast<double>(i)));
  return samples;
}

TEST_F(WhisperSpeechEngineTest, LoadsTranscribesAndUnloads) {
  WhisperSpeechEngine engine(modelPath_, options());
  EXPECT_FALSE(engine.isLoaded());
  engine.load({});
  EXPECT_TRUE(engine.isLoaded());
  engine.load({});  // again: tolerated, still loaded
  EXPECT_TRUE(engine.isLoaded());

  // The whitespace-only word is dropped by whisperPromptText. The other two become the prompt
  // "Murmurel, hello".
  const auto result = engine.transcribe({}, tone(2.0), {"Murmurel", "  ", "hello "});
  // Equality with its repaired form checks that the text was already valid UTF-8.
  EXPECT_EQ(repairUtf8(result.text), result.text);
  EXPECT_TRUE(result.text.empty() || (result.text.front() != ' ' && result.text.back() != ' '));
  EXPECT_FALSE(result.language.empty());
  // Two seconds is far above the ten-frame minimum, so at least one window runs and detects a
  // language.
  EXPECT_NE(result.language, "unknown");
  EXPECT_GE(result.noSpeechProb, 0.0f);
  EXPECT_LE(result.noSpeechProb, 1.0f);
  EXPECT_GE(result.processingMs, 0);

  engine.unload();
  EXPECT_FALSE(engine.isLoaded());
  try {
    engine.transcribe({}, tone(1.0), {});
    ADD_FAILURE() << "transcribed without a model";
  } catch (const WhisperEngineException& e) {
    EXPECT_EQ(e.error(), WhisperEngineError::notLoaded);
  }
  // A model can be loaded again after an unload.
  engine.load({});
  EXPECT_TRUE(engine.isLoaded());
}

// Both calls build their generator from the same fixed seed, so even sampled fallbacks must match
// token for token.
TEST_F(WhisperSpeechEngineTest, SameAudioGivesTheSameResult) {
  WhisperSpeechEngine engine(modelPath_, options());
  engine.load({});
  const auto first = engine.transcribe({}, tone(3.0), {});
  const auto second = engine.transcribe({}, tone(3.0), {});
  EXPECT_EQ(first.text, second.text);
  EXPECT_EQ(first.tokens, second.tokens);
  EXPECT_EQ(first.noSpeechProb, second.noSpeechProb);
}

// An empty file, a bare 12-byte WAV header, half of a valid model and a missing file must each
// throw WhisperModelException. Each must also leave the engine unloaded.
TEST_F(WhisperSpeechEngineTest, FilesThatAreNotModelsFailTheLoad) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto cut = testing::WhisperTestModelBuilder::tiny().bytes();
  cut.resize(cut.size() / 2);
  std::vector<uint8_t> wav{'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'A', 'V', 'E'};
  const Case cases[] = {{"empty", {}}, {"a sound file", wav}, {"cut in half", cut}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_.path() / "broken.bin";
    writeFile(path, c.bytes);
    WhisperSpeechEngine engine(path, options());
    EXPECT_THROW(engine.load({}), WhisperModelException);
    EXPECT_FALSE(engine.isLoaded());
  }
  WhisperSpeechEngine missing(dir_.path() / "absent.bin", options());
  EXPECT_THROW(missing.load({}), WhisperModelException);
  EXPECT_FALSE(missing.isLoaded());
}

// The stop is already requested before each call. A cancelled load leaves nothing loaded; a
// cancelled transcription leaves the model in place.
TEST_F(WhisperSpeechEngineTest, CancelledWorkEndsEarly) {
  WhisperSpeechEngine engine(modelPath_, options());
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(engine.load(stop.get_token()), CancellationError);
  EXPECT_FALSE(engine.isLoaded());
  engine.load({});
  EXPECT_THROW(engine.transcribe(stop.get_token(), tone(2.0), {}), CancellationError);
  EXPECT_TRUE(engine.isLoaded());
}

TEST_F(WhisperSpeechEngineTest, OddAudioNeverBreaksTheEngine) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool expectText;
  };
  auto withNaN = tone(2.0);
  for (size_t i = 0; i < withNaN.size(); i += 3) withNaN[i] = std::numeric_limits<float>::quiet_NaN();
  auto withInfinity = tone(1.0);
  withInfinity[100] = std::numeric_limits<float>::infinity();
  withInfinity[200] = -std::numeric_limits<float>::infinity();
  // The cases marked without text run fewer than ten frames, so no window starts and every default
  // comes back unchanged. The other cases must still yield finite probabilities in [0, 1].
  const Case cases[] = {
      {"no samples", {}, false},
      {"one sample", {0.5f}, false},
      {"under 100 ms", tone(0.09), false},
      {"all NaN", std::vector<float>(16000, std::numeric_limits<float>::quiet_NaN()), true},
      {"every third NaN", withNaN, true},
      {"infinities", withInfinity, true},
      {"clipping far outside [-1, 1]", std::vector<float>(16000, 1e30f), true},
      {"just over 600 s of silence", std::vector<float>(601 * 16000, 0.0f), true},
  };
  WhisperSpeechEngine engine(modelPath_, options());
  engine.load({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = engine.transcribe({}, c.samples, {});
    EXPECT_EQ(repairUtf8(result.text), result.text);
    EXPECT_TRUE(std::isfinite(result.noSpeechProb));
    EXPECT_GE(result.noSpeechProb, 0.0f);
    EXPECT_LE(result.noSpeechProb, 1.0f);
    if (!c.expectText) {
      EXPECT_EQ(result.text, "");
      EXPECT_EQ(result.language, "unknown");
      EXPECT_EQ(result.noSpeechProb, 1.0f);
    }
  }
}

// Three concurrent loads must leave exactly one model. Two transcriptions then race an unload.
// Each either completes on the model it took, or is refused with notLoaded when the unload came
// first; either way it counts as finished.
TEST_F(WhisperSpeechEngineTest, ConcurrentLoadsTranscriptionsAndUnloadsAreSafe) {
  WhisperSpeechEngine engine(modelPath_, options());
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { engine.load({}); });
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_TRUE(engine.isLoaded());
  // A transcription keeps its model even when the engine unloads meanwhile.
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      try {
        engine.transcribe({}, tone(1.5), {});
      } catch (const WhisperEngineException&) {
        // The unload came first: a refusal, never a crash.
      }
      ++finished;
    });
  }
  threads.emplace_back([&] { engine.unload(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_FALSE(engine.isLoaded());
}

// Covers no words, one word, and a mix of padded, empty and whitespace-only entries.
TEST(WhisperPromptTextTest, JoinsTheCustomWords) {
  EXPECT_EQ(whisperPromptText({}), "");
  EXPECT_EQ(whisperPromptText({"Murmurel"}), "Murmurel");
  EXPECT_EQ(whisperPromptText({" Kubernetes ", "", "  ", "k8s"}), "Kubernetes, k8s");
}

}  // namespace
}  // namespace murmurel
