// Compares the engine with the float64 reference of tools/whisper/whisper_tool.py on
// small random-weight models of every weight type.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/temp_home.h"
#include "worker/engines/whisper_decoding.h"
#include "worker/engines/whisper_gemm.h"
#include "worker/engines/whisper_kernels.h"
#include "worker/engines/whisper_inference.h"
#include "worker/engines/whisper_mel.h"
#include "worker/engines/whisper_model.h"
#include "worker/engines/whisper_thread_pool.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// The reference tests need the interpreter path the build defines; when that path is empty the
// test skips.
bool haveTool() { return std::string(MURMUREL_NUMPY_PYTHON).size() > 0; }

// The reference is small: numpy's BLAS pool of a thread per core would only spin
// against the tests running beside it.
void runTool(const std::string& arguments) {
  // Both paths are wrapped in single quotes so the shell keeps a path with spaces as one argument.
  // The leading variable assignments apply only to the tool's process.
  const std::string command = std::string("OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 '") + MURMUREL_NUMPY_PYTHON +
                              "' '" + MURMUREL_WHISPER_TOOL + "' " + arguments;
  testing::ChildProcess tool({"/bin/sh", "-c", command});
  // Copies the tool's output into the test log before waiting for its exit status.
  std::cout << tool.readUntil();
  ASSERT_EQ(tool.wait(), 0) << command;
}

// Reads the whole file as host-order floats; any trailing bytes short of a full float are dropped.
std::vector<float> readFloats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// 20 s of a voiced-like signal: a few harmonics with a slow vibrato, and some noise.
std::vector<float> voicedAudio() {
  // 320000 samples at 16 kHz. f0 swings between 120 and 160 Hz three times a second, harmonics 1
  // to 5 have amplitude 0.3/k, and the envelope rises from 0.2 to 1.0 over the first second.
  std::vector<float> samples(320000);
  uint32_t noise = 12345;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double f0 = 140.0 + 20.0 * std::sin(2 * M_PI * 3.0 * t);
    double v = 0.0;
    for (int k = 1; k <= 5; ++k) v += 0.3 / k * std::sin(2 * M_PI * f0 * k * t);
    // Fixed-seed linear congruential noise, so every run writes the same audio. noise >> 8 is a
    // 24-bit value, which gives a uniform term within ±0.005.
    noise = noise * 1664525u + 1013904223u;
    v += 0.01 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
    samples[i] = static_cast<float>(v * (0.2 + 0.8 * std::min(1.0, t)));
  }
  return samples;
}

// Accumulates statistics of engine values against reference values; absolute is the largest single
// difference.
struct MaxError {
  double absolute = 0.0;
  double scale = 0.0;  // largest reference magnitude
  double squaredError = 0.0;
  double squaredReference = 0.0;
  void add(double value, double reference) {
    absolute = std::max(absolute, std::fabs(value - reference));
    scale = std::max(scale, std::fabs(reference));
    squaredError += (value - reference) * (value - reference);
    squaredReference += reference * reference;
  }
  // The root-mean-square error relative to the root-mean-square reference value.
  double rmsRelative() const { return squaredReference > 0.0 ? std::sqrt(squaredError / squaredReference) : 0.0; }
};

// Runs the engine as on a processor without AVX-512 (products on the BLAS, dot products
// without VNNI) while it lives.
class NarrowVectors {
 public:
  // The constructor forces the setting and the destructor clears it, so one pass's choice does not
  // carry into the next. The destructor always clears, whatever was forced.
  explicit NarrowVectors(bool narrow) { whisperForceNarrowVectors(narrow); }
  ~NarrowVectors() { whisperForceNarrowVectors(false); }
  // Not copyable, so the reset runs only once.
  NarrowVectors(const NarrowVectors&) = delete;
  NarrowVectors& operator=(const NarrowVectors&) = delete;
};

// Parameterised by the weight type name that is passed to the tool's make-model.
class WhisperReferenceTest : public ::testing::TestWithParam<const char*> {};

TEST_P(WhisperReferenceTest, FrontEndForwardPassAndGreedyTokensMatch) {
  if (!haveTool()) GTEST_SKIP() << "no Python 3 with numpy found for the reference tool";
  const std::string type = GetParam();
  testing::TempDir dir;
  const fs::path modelPath = dir.path() / "model.bin";
  const fs::path audioPath = dir.path() / "audio.f32";
  const fs::path outDir = dir.path() / "reference";
  // The tool builds the model from a fixed seed, so the engine and the reference read the same
  // weights.
  runTool("make-model --type " + type + " --seed 11 --out '" + modelPath.string() + "'");
  const auto audio = voicedAudio();
  std::ofstream(audioPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * 4));
  const std::vector<int32_t> prompt{1000, 2000, 3000};
  // The prompt given to the tool must equal the prompt vector above.
  runTool("reference --model '" + modelPath.string() + "' --audio '" + audioPath.string() + "' --out '" +
          outDir.string() + "' --prompt 1000,2000,3000");
  std::ifstream metaFile(outDir / "reference.json");
  // reference.json holds the reference's frame counts, audio context, language, tokens and decode
  // results.
  const auto meta = nlohmann::json::parse(metaFile);

  const auto model = WhisperModel::load({}, modelPath);
  WhisperThreadPool pool(4);

  // Front end.
  const auto mel = whisperLogMel(audio, model->melFilters(), model->hyperParameters().nMels, pool);
  const auto refMel = readFloats(outDir / "mel.f32");
  // Frame counts must match the reference's n_len and n_len_org exactly before any values are
  // compared.
  ASSERT_EQ(mel.frames, meta["n_len"].get<int64_t>());
  ASSERT_EQ(mel.framesWithAudio, meta["n_len_org"].get<int64_t>());
  ASSERT_EQ(mel.values.size(), refMel.size());
  MaxError melError;
  for (size_t i = 0; i < refMel.size(); ++i) melError.add(mel.values[i], refMel[i]);
  EXPECT_LT(melError.absolute, 2e-4);

  const int ctx = meta["audio_ctx"].get<int>();
  // Both sides must encode the same audio context, or the encoder outputs would differ in size.
  ASSERT_EQ(ctx, whisperAudioContext(mel.framesWithAudio, model->hyperParameters().nAudioCtx));
  const auto refEncoded = readFloats(outDir / "encoder.f32");
  const auto refLogits = readFloats(outDir / "logits.f32");
  const auto refTokens = meta["tokens"].get<std::vector<int32_t>>();
  const auto sot = meta["sot_sequence"].get<std::vector<int32_t>>();

  // The engine as this processor runs it, then as one without AVX-512 would.
  const bool wide = whisperHasWideGemm();
  // The narrow pass runs only where wide kernels exist; on other processors the first pass already
  // takes the narrow path.
  for (bool narrow : {false, true}) {
    if (narrow && !wide) continue;
    SCOPED_TRACE(narrow ? "AVX2 and BLAS" : "widest vectors");
    const NarrowVectors forced(narrow);
    for (bool rounded : {false, true}) {
      SCOPED_TRACE(rounded ? "8-bit rounded activations, binary16 caches" : "f32 activations and caches");
      // Both compute options follow rounded, so each pass compares either f32 activations and
      // caches or the 8-bit and binary16 forms together.
      WhisperSession session(*model, pool, WhisperComputeOptions{rounded, rounded});
      session.encode({}, mel, 0, ctx);
      MaxError encoderError;
      ASSERT_EQ(session.encoderOutput().size(), refEncoded.size());
      for (size_t i = 0; i < refEncoded.size(); ++i) encoderError.add(session.encoderOutput()[i], refEncoded[i]);
      EXPECT_LT(encoderError.absolute, 2e-3);
      // f32 products against float64: rounding alone, whichever kernels ran.
      EXPECT_LT(encoderError.rmsRelative(), 1e-6);

      // Language, tokens, kept tokens and seek delta must match the reference exactly; only the
      // no-speech probability has a tolerance.
      EXPECT_EQ(whisperDetectLanguage({}, session, *model), meta["language"].get<int>());
      const auto window = whisperDecodeWindow({}, session, *model, prompt, sot, 0, mel.framesWithAudio);
      EXPECT_NEAR(window.noSpeechProb, meta["no_speech_prob"].get<double>(), 1e-3);
      EXPECT_EQ(window.tokens, refTokens);
      EXPECT_EQ(window.kept, meta["kept"].get<std::vector<int32_t>>());
      EXPECT_EQ(window.seekDelta, meta["seek_delta"].get<int64_t>());

      // The first step's logits, from the prompt run as one batch.
      std::vector<int32_t> inputs{model->tokens().startOfPrev};
      inputs.insert(inputs.end(), prompt.begin(), prompt.end());
      inputs.insert(inputs.end(), sot.begin(), sot.end());
      session.encode({}, mel, 0, ctx);
      std::vector<float> logits;
      const int last = static_cast<int>(inputs.size()) - 1;
      // Asks only for the position in last, so logits holds one row, which is compared element by
      // element with logits.f32.
      session.decode({}, inputs, 0, std::span(&last, 1), logits);
      MaxError logitError;
      ASSERT_EQ(logits.size(), refLogits.size());
      for (size_t i = 0; i < refLogits.size(); ++i) logitError.add(logits[i], refLogits[i]);
      // f32 against float64: a few 1e-5 of the largest logit. Rounded activations: under 2 %.
      EXPECT_LT(logitError.absolute, (rounded ? 2e-2 : 1e-4) * logitError.scale);
      // Prints the measured errors so the margin under each tolerance shows in the test log.
      std::cout << "[ measured ] " << type << (rounded ? " rounded" : " f32") << (narrow ? " (AVX2 and BLAS)" : "") << ": mel " << melError.absolute
                << ", encoder " << encoderError.absolute << " (largest " << encoderError.scale << ", rms relative "
                << encoderError.rmsRelative() << "), logits "
                << logitError.absolute << " (largest " << logitError.scale << "), " << refTokens.size()
                << " tokens\n";
    }
  }
}

// One instance per tensor type, each building and checking its own model.
INSTANTIATE_TEST_SUITE_P(EveryWeightType, WhisperReferenceTest,
                         ::testing::Values("f32", "f16", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0"));

}  // namespace
}  // namespace murmurel
