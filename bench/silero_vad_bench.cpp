#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "worker/engines/silero_vad_model.h"

namespace murmurel::silero_vad_bench {
namespace {

std::optional<std::filesystem::path> modelPath() {
  const char* folder = std::getenv("MURMUREL_TESTDATA_DIR");
  std::filesystem::path dir = folder != nullptr && *folder != '\0' ? folder : MURMUREL_DEFAULT_TESTDATA_DIR;
  std::filesystem::path file = dir / "for-tests-silero-v5.1.2-ggml.bin";
  if (!std::filesystem::is_regular_file(file)) return std::nullopt;
  return file;
}

// Speech probabilities for ten minutes of 16 kHz audio, the longest recording the
// application sends, on one thread.
void BM_SileroSpeechProbabilities600s(benchmark::State& state) {
  openblas_set_num_threads(1);
  auto path = modelPath();
  if (!path) {
    state.SkipWithError("voice-activity model not found; set MURMUREL_TESTDATA_DIR");
    return;
  }
  SileroVadModel model = SileroVadModel::load(*path);
  std::vector<float> samples(600 * SileroVadModel::kSampleRate);
  // Tone bursts over low noise, so the network sees both speech-like and quiet windows.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const bool burst = (i / 16000) % 3 == 0;
    samples[i] = noise(random) + (burst ? 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * i / 16000.0f) : 0.0f);
  }
  for (auto _ : state) {
    auto probabilities = model.speechProbabilities({}, samples);
    benchmark::DoNotOptimize(probabilities.data());
  }
}
BENCHMARK(BM_SileroSpeechProbabilities600s)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace murmurel::silero_vad_bench
