/*
 * Checks that WhisperSession gives the same logits along different decoding paths: several
 * sequences branched from one prompt and decoded together against each decoded alone, and one run
 * of tokens decoded at once against the same tokens decoded one by one past position 256. Each
 * test writes a tiny generated model to a temporary directory, loads it, builds a log-mel
 * spectrogram of synthetic audio and encodes it with an audio context of 32 before decoding.
 * Logits must agree within 1e-4 · (1 + |logit|).
 */
#include "worker/engines/whisper_inference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "testing/temp_home.h"
#include "worker/engines/whisper_test_model.h"
#include "worker/engines/whisper_thread_pool.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

// Three seconds of audio at 16 kHz (48000 samples): a 180 Hz tone of amplitude 0.3 plus a 700 Hz
// tone of amplitude 0.1, so samples stay within ±0.4.
std::vector<float> twoToneAudio() {
  std::vector<float> samples(48000);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 180.0 * t) + 0.1 * std::sin(2 * M_PI * 700.0 * t));
  }
  return samples;
}

// Candidates of the temperature fallback run side by side, each with its own copy of the
// prompt's cache: every one of them must see exactly what it would see alone.
TEST(WhisperSessionTest, SequencesBranchedFromOnePromptDecodeAsIfEachWereAlone) {
  testing::TempDir dir;
  const auto path = dir.path() / "model.bin";
  const auto bytes = testing::WhisperTestModelBuilder::tiny().bytes();
  testing::writeFile(path, bytes);
  const auto model = WhisperModel::load({}, path);
  WhisperThreadPool pool(4);
  const auto mel = whisperLogMel(twoToneAudio(), model->melFilters(), model->hyperParameters().nMels, pool);
  const auto& t = model->tokens();
  const std::vector<int32_t> prompt{t.sot, t.languageBegin, t.transcribe};
  // Index of the prompt's final row (positions 0, 1, 2), the only row whose logits are wanted.
  const int last = 2;
  const int zero = 0;
  // Each inner vector is one step, with one token per sequence: sequence 1 takes 257 and then 256.
  const std::vector<std::vector<int32_t>> steps{{256, 257, 100}, {101, 256, 257}};
  const auto vocab = static_cast<size_t>(model->hyperParameters().nVocab);

  WhisperSession together(*model, pool);
  together.encode({}, mel, 0, 32);
  std::vector<float> logits;
  together.decode({}, prompt, 0, std::span(&last, 1), logits);
  // All three sequences start from the whole three-position prompt; sequences 1 and 2 copy it from
  // sequence 0.
  together.branch(3, 3);
  std::vector<std::vector<float>> batched;
  for (size_t s = 0; s < steps.size(); ++s) {
    // Step s sits at position 3 + s, right after the prompt.
    together.decodeSequences({}, steps[s], static_cast<int>(3 + s), logits);
    ASSERT_EQ(logits.size(), 3 * vocab);
    batched.push_back(logits);
  }

  for (size_t sequence = 0; sequence < 3; ++sequence) {
    SCOPED_TRACE(::testing::Message() << "sequence " << sequence);
    WhisperSession alone(*model, pool);
    alone.encode({}, mel, 0, 32);
    alone.decode({}, prompt, 0, std::span(&last, 1), logits);
    for (size_t s = 0; s < steps.size(); ++s) {
      // Feeds this sequence's token of step s alone and asks for row 0, its only row.
      alone.decode({}, std::span(&steps[s][sequence], 1), static_cast<int>(3 + s), std::span(&zero, 1), logits);
      for (size_t id = 0; id < vocab; ++id) {
        ASSERT_NEAR(batched[s][sequence * vocab + id], logits[id], 1e-4 * (1.0 + std::fabs(logits[id])))
            << "step " << s << ", token " << id;
      }
    }
  }
}

// A step stores its own key and value inside the attention loop, in whichever run of
// 256 cached positions holds it; a run of tokens decoded at once stores them first. Both
// must give the same logits, past the first run of positions too.
TEST(WhisperSessionTest, TokenByTokenDecodingMatchesOneRunOfTokens) {
  testing::TempDir dir;
  const auto path = dir.path() / "model.bin";
  testing::writeFile(path, testing::WhisperTestModelBuilder::tiny(300).bytes());
  const auto model = WhisperModel::load({}, path);
  WhisperThreadPool pool(4);
  const auto mel = whisperLogMel(twoToneAudio(), model->melFilters(), model->hyperParameters().nMels, pool);
  // Both options off, so every product and cache is f32 on either path.
  const WhisperComputeOptions f32{false, false};
  constexpr int kLength = 280;
  std::vector<int32_t> tokens(kLength);
  // Tokens stay in 0 … 257: for example, i = 7 gives 259 mod 258 = 1.
  for (int i = 0; i < kLength; ++i) tokens[static_cast<size_t>(i)] = (37 * i) % 258;
  // Positions on both sides of 256, plus the first and last. The list must ascend, since row only
  // moves forward.
  const std::vector<int> checked{0, 255, 256, 257, kLength - 1};

  WhisperSession run(*model, pool, f32);
  run.encode({}, mel, 0, 32);
  std::vector<float> runLogits;
  run.decode({}, tokens, 0, checked, runLogits);

  WhisperSession steps(*model, pool, f32);
  steps.encode({}, mel, 0, 32);
  const auto vocab = static_cast<size_t>(model->hyperParameters().nVocab);
  const int zero = 0;
  std::vector<float> logits;
  size_t row = 0;
  for (int position = 0; position < kLength; ++position) {
    steps.decode({}, std::span(&tokens[static_cast<size_t>(position)], 1), position, std::span(&zero, 1), logits);
    // Row i of runLogits holds the logits of checked[i], so only those positions are compared.
    if (position != checked[row]) continue;
    for (size_t id = 0; id < vocab; ++id) {
      ASSERT_NEAR(logits[id], runLogits[row * vocab + id], 1e-4 * (1.0 + std::fabs(logits[id])))
          << "position " << position << ", token " << id;
    }
    ++row;
  }
  // Every checked position was reached and compared.
  EXPECT_EQ(row, checked.size());
}

}  // namespace
}  // namespace murmurel
