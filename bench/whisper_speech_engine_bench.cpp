// Time per request and peak memory of the speech engine on a random-weight model with
// the shapes of large-v3-turbo in q5_0. The model (~570 MB) is generated on first use
// into $TMPDIR (or /tmp) by tools/whisper/whisper_tool.py and never committed.
//
//   build/default/bench/whisper_speech_engine_benchmark

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "worker/engines/whisper_decoding.h"
#include "worker/engines/whisper_inference.h"
#include "worker/engines/whisper_mel.h"
#include "worker/engines/whisper_model.h"
#include "worker/engines/whisper_speech_engine.h"
#include "worker/engines/whisper_thread_pool.h"

namespace {

namespace fs = std::filesystem;
using namespace murmurel;

fs::path benchmarkModel() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "murmurel-whisper-bench";
  const fs::path path = dir / "random-large-v3-turbo-q5_0.bin";
  if (!fs::exists(path)) {
    fs::create_directories(dir);
    const fs::path partial = dir / "model.partial";
    const std::string command = std::string("'") + MURMUREL_NUMPY_PYTHON + "' '" + MURMUREL_WHISPER_TOOL +
                                "' make-model --preset large-v3-turbo --type q5_0 --random-blocks --out '" +
                                partial.string() + "'";
    std::cerr << "generating " << path << " ...\n";
    if (std::system(command.c_str()) != 0) {
      std::cerr << "could not generate the model\n";
      std::exit(1);
    }
    fs::rename(partial, path);
  }
  return path;
}

std::vector<float> speechLikeAudio(double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * 16000));
  uint32_t noise = 99;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double f0 = 120.0 + 30.0 * std::sin(2 * M_PI * 2.0 * t);
    double v = 0.0;
    for (int k = 1; k <= 8; ++k) v += 0.2 / k * std::sin(2 * M_PI * f0 * k * t);
    noise = noise * 1664525u + 1013904223u;
    v += 0.02 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
    samples[i] = static_cast<float>(v * (0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t)));
  }
  return samples;
}

// CPU time of all threads of the process: on a machine shared with other work this
// shows the cost of a request better than the wall-clock time.
double processCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The process's high-water mark, the mapped model file included. The engine of
// BM_Transcribe keeps its model mapped, so the rows after it count a second mapping.
double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

WhisperSpeechEngine& engine() {
  static std::unique_ptr<WhisperSpeechEngine> instance = [] {
    auto e = std::make_unique<WhisperSpeechEngine>(benchmarkModel());
    e->load({});
    return e;
  }();
  return *instance;
}

// The whole engine. A random model decides itself how many tokens it emits, so the
// number of decoder steps is reported beside the time.
void BM_Transcribe(benchmark::State& state) {
  const auto audio = speechLikeAudio(static_cast<double>(state.range(0)));
  auto& e = engine();
  size_t tokens = 0;
  const double cpuBefore = processCpuMs();
  for (auto _ : state) {
    const auto result = e.transcribe({}, audio, {"Murmurel", "Kubernetes"});
    tokens = result.tokens.size();
    benchmark::DoNotOptimize(result.text);
  }
  state.counters["kept_tokens"] = static_cast<double>(tokens);
  state.counters["process_cpu_ms"] = (processCpuMs() - cpuBefore) / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_Transcribe)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A typical utterance with a fixed amount of decoding: front end, encoder, language
// detection, a prompt of custom words and `steps` greedy decoder steps (a 5 s sentence
// is about 15-25 tokens with its timestamps). The third argument is the number of
// threads (0: one per core); one thread shows the cost when other work shares the machine.
void BM_TypicalUtterance(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const int steps = static_cast<int>(state.range(1));
  const int threads = state.range(2) > 0 ? static_cast<int>(state.range(2))
                                         : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const auto audio = speechLikeAudio(seconds);
  static const auto model = WhisperModel::load({}, benchmarkModel());
  WhisperThreadPool pool(threads);
  const auto& h = model->hyperParameters();
  const auto& t = model->tokens();
  double encodeMs = 0.0;
  double decodeMs = 0.0;
  const double cpuBefore = processCpuMs();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto mel = whisperLogMel(audio, model->melFilters(), h.nMels, pool);
    WhisperSession session(*model, pool);
    session.encode({}, mel, 0, whisperAudioContext(mel.framesWithAudio, h.nAudioCtx));
    const auto encoded = std::chrono::steady_clock::now();
    const int language = whisperDetectLanguage({}, session, *model);
    std::vector<int32_t> inputs{t.startOfPrev, 1000, 2000, 3000, 4000, 5000, 6000, t.sot,
                                t.languageBegin + language, t.transcribe};
    std::vector<float> logits;
    const int last = static_cast<int>(inputs.size()) - 1;
    session.decode({}, inputs, 0, std::span(&last, 1), logits);
    const int zero = 0;
    for (int i = 0; i < steps; ++i) {
      const int32_t next = 300 + i;
      session.decode({}, std::span(&next, 1), static_cast<int>(inputs.size()) + i, std::span(&zero, 1), logits);
    }
    const auto end = std::chrono::steady_clock::now();
    encodeMs += std::chrono::duration<double, std::milli>(encoded - start).count();
    decodeMs += std::chrono::duration<double, std::milli>(end - encoded).count();
  }
  state.counters["front_end_and_encoder_ms"] = encodeMs / static_cast<double>(state.iterations());
  state.counters["decoder_ms"] = decodeMs / static_cast<double>(state.iterations());
  state.counters["process_cpu_ms"] = (processCpuMs() - cpuBefore) / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_TypicalUtterance)
    ->Args({5, 24, 0})
    ->Args({30, 120, 0})
    ->Args({5, 24, 1})
    ->Args({5, 24, 2})
    ->Args({5, 24, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
