// Speed and peak memory of the speech engine on a random-weight model with the shapes of
// large-v3-turbo in q5_0. The model (~570 MB) is generated on first use into $TMPDIR (or
// /tmp) by tools/whisper/whisper_tool.py and never committed.
//
//   build/default/bench/murmurel_benchmarks --benchmark_filter='^BM_(DecoderStep|CandidateStep|Encoder|Request|Transcribe|PoolLoop)/'
//   build/default/bench/murmurel_benchmarks --benchmark_filter=^BM_DecoderStep/
//   MURMUREL_BENCH_NARROW_VECTORS=1 OPENBLAS_CORETYPE=Haswell build/default/bench/murmurel_benchmarks ...
//
// BM_DecoderStep is one single-token decoder step: its time, the bytes of weights and of
// attention caches it reads, the bandwidth that implies, and the machine's copy bandwidth
// measured by a STREAM-like loop on the same threads, so the distance to the memory floor
// shows. BM_Request is a whole request as the engine runs it, with a fixed number of
// decoder steps per 30 s window in place of the tokens a real model would choose.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string_view>
#include <memory>
#include <thread>

#include "worker/engines/whisper_decoding.h"
#include "worker/engines/whisper_gemm.h"
#include "worker/engines/whisper_inference.h"
#include "worker/engines/whisper_kernels.h"
#include "worker/engines/whisper_mel.h"
#include "worker/engines/whisper_model.h"
#include "worker/engines/whisper_speech_engine.h"
#include "worker/engines/whisper_thread_pool.h"

namespace murmurel::whisper_speech_engine_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Says in the run's context which kernels the run had: OPENBLAS_CORETYPE caps the ones
// OpenBLAS picks (the encoder's sgemm), and MURMUREL_BENCH_NARROW_VECTORS=1 runs the
// engine as on a processor without AVX-512 (with OPENBLAS_CORETYPE=Haswell, the whole
// AVX2 path on a machine that has AVX-512). The context is printed before any benchmark
// runs, so this is done when the program starts: environment reads and a look at the
// processor's features, nothing more.
[[maybe_unused]] const bool kKernelContextAdded = [] {
  const char* narrow = std::getenv("MURMUREL_BENCH_NARROW_VECTORS");
  if (narrow != nullptr && std::string_view(narrow) == "1") whisperForceNarrowVectors(true);
  const char* coretype = std::getenv("OPENBLAS_CORETYPE");
  benchmark::AddCustomContext("OPENBLAS_CORETYPE", coretype != nullptr ? coretype : "(unset)");
  benchmark::AddCustomContext("vector_kernels", !whisperHasVectorKernels() ? "portable"
                                                : whisperHasVnniKernels() ? "AVX2/FMA/F16C, AVX-512 VNNI dot products"
                                                                          : "AVX2/FMA/F16C");
  benchmark::AddCustomContext("encoder_products", whisperHasWideGemm() ? "own AVX-512 kernel (attention included)"
                                                                       : "OpenBLAS sgemm");
  return true;
}();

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

const WhisperModel& model() {
  static const auto instance = WhisperModel::load({}, benchmarkModel());
  return *instance;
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

int threadsArgument(int64_t value) {
  return value > 0 ? static_cast<int>(value) : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// CPU time of all threads of the process: on a machine shared with other work this
// shows the cost of a request better than the wall-clock time.
double processCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The process's high-water mark, the mapped model file included.
double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// STREAM's copy: c = a over arrays far larger than the caches, split over the pool's
// threads; bytes read plus bytes written per second, the best of a few passes.
double copyBandwidthGBps(WhisperThreadPool& pool) {
  static std::map<int, double> measured;
  if (auto it = measured.find(pool.size()); it != measured.end()) return it->second;
  constexpr int64_t kFloats = 64 << 20;  // 256 MiB per array
  std::vector<float> a(kFloats, 1.0f);
  std::vector<float> c(kFloats, 0.0f);
  double best = 0.0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto start = Clock::now();
    pool.parallelFor(kFloats, 1 << 16, [&](int64_t begin, int64_t end) {
      std::memcpy(c.data() + begin, a.data() + begin, static_cast<size_t>(end - begin) * sizeof(float));
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, 2.0 * kFloats * sizeof(float) / seconds / 1e9);
  }
  benchmark::DoNotOptimize(c.data());
  measured[pool.size()] = best;
  return best;
}

// One single-token decoder step at positions 20 … 120 over an encoded window of
// `ctx` positions (1500: a full 30 s window; 272: a 5 s clip).
void BM_DecoderStep(benchmark::State& state) {
  const int ctx = static_cast<int>(state.range(0));
  const int threads = threadsArgument(state.range(1));
  const auto& m = model();
  WhisperThreadPool pool(threads);
  const double copyGBps = copyBandwidthGBps(pool);
  const auto audio = speechLikeAudio(30.0);
  const auto mel = whisperLogMel(audio, m.melFilters(), m.hyperParameters().nMels, pool);
  WhisperSession session(m, pool);
  session.encode({}, mel, 0, ctx);
  const auto& t = m.tokens();
  std::vector<int32_t> inputs{t.sot, t.languageBegin, t.transcribe};
  std::vector<float> logits;
  const int last = 2;
  session.decode({}, inputs, 0, std::span(&last, 1), logits);
  for (int p = 3; p < 20; ++p) {
    const int32_t next = 300 + p;
    const int zero = 0;
    session.decode({}, std::span(&next, 1), p, std::span(&zero, 1), logits);
  }
  int position = 20;
  const int zero = 0;
  const uint64_t loopsBefore = pool.loopCount();
  const uint64_t wakesBefore = pool.wakeCount();
  for (auto _ : state) {
    const int32_t next = 1000 + position;
    session.decode({}, std::span(&next, 1), position, std::span(&zero, 1), logits);
    if (++position == 120) position = 20;
  }
  const auto traffic = session.stepTraffic(70);
  const double bytes = static_cast<double>(traffic.weightBytes + traffic.cacheBytes);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["weights_MB"] = static_cast<double>(traffic.weightBytes) / 1e6;
  state.counters["caches_MB"] = static_cast<double>(traffic.cacheBytes) / 1e6;
  // Bytes per second of each step, from the benchmark's own time per iteration.
  state.counters["read_GBps"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["copy_GBps"] = copyGBps;
  state.counters["floor_ms"] = bytes / (copyGBps * 1e9) * 1e3;
  state.counters["loops_per_step"] = static_cast<double>(pool.loopCount() - loopsBefore) / iterations;
  state.counters["wakes_per_step"] = static_cast<double>(pool.wakeCount() - wakesBefore) / iterations;
}
BENCHMARK(BM_DecoderStep)
    ->ArgNames({"ctx", "threads"})
    ->Args({1500, 0})
    ->Args({272, 0})
    ->Args({1500, 1})
    ->Args({1500, 4})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

// The f32 multiply-add peak of `threads` threads running at once, per vector width
// (GFLOP/s; 0 where the processor lacks the unit), measured once per thread count.
double fmaPeakGFlops(int threads, int lanes) {
  static std::map<std::pair<int, int>, double> measured;
  if (auto it = measured.find({threads, lanes}); it != measured.end()) return it->second;
  std::vector<double> rates(static_cast<size_t>(threads));
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&rates, i, lanes] { rates[static_cast<size_t>(i)] = whisperMeasureFmaPeak(lanes, 0.3); });
  }
  for (auto& thread : running) thread.join();
  double total = 0.0;
  for (double rate : rates) total += rate;
  measured[{threads, lanes}] = total;
  return total;
}

// Floating-point operations of one encoder pass over `ctx` positions, the cross-attention
// keys and values of every decoder block included (multiply and add counted apart).
double encoderFlops(const WhisperHyperParameters& h, int ctx) {
  const double s = h.nAudioState;
  const double c = ctx;
  double flops = 2.0 * (2.0 * c) * s * (3.0 * h.nMels) + 2.0 * c * s * (3.0 * s);  // the two convolutions
  flops += h.nAudioLayer * (4.0 * 2.0 * c * s * s + 2.0 * 2.0 * c * s * 4.0 * s + 2.0 * 2.0 * c * c * s);
  flops += h.nTextLayer * 2.0 * 2.0 * c * s * s;
  return flops;
}

// One encoder pass (a 30 s window at ctx 1500, a short clip at 576) with the rate it
// reaches beside the measured f32 FMA peak of each vector width on the same threads.
void BM_Encoder(benchmark::State& state) {
  const int ctx = static_cast<int>(state.range(0));
  const int threads = threadsArgument(state.range(1));
  const auto& m = model();
  WhisperThreadPool pool(threads);
  const auto audio = speechLikeAudio(30.0);
  const auto mel = whisperLogMel(audio, m.melFilters(), m.hyperParameters().nMels, pool);
  WhisperSession session(m, pool);
  session.encode({}, mel, 0, ctx);  // warms the per-thread buffers
  const double cpuBefore = processCpuMs();
  for (auto _ : state) session.encode({}, mel, 0, ctx);
  const double flops = encoderFlops(m.hyperParameters(), ctx);
  const double peak256 = fmaPeakGFlops(threads, 8);
  const double peak512 = fmaPeakGFlops(threads, 16);
  state.counters["encoder_GFLOPs"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_avx2_GFLOPs"] = peak256;
  state.counters["peak_avx512_GFLOPs"] = peak512;
  state.counters["process_cpu_ms"] = (processCpuMs() - cpuBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Encoder)
    ->ArgNames({"ctx", "threads"})
    ->ArgsProduct({{576, 1500}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

// One step of the five candidates the temperature fallback samples side by side: what a
// step costs while a window falls back (compare with BM_DecoderStep's single sequence).
void BM_CandidateStep(benchmark::State& state) {
  const int ctx = static_cast<int>(state.range(0));
  const auto& m = model();
  WhisperThreadPool pool(threadsArgument(0));
  const auto audio = speechLikeAudio(30.0);
  const auto mel = whisperLogMel(audio, m.melFilters(), m.hyperParameters().nMels, pool);
  WhisperSession session(m, pool);
  session.encode({}, mel, 0, ctx);
  const auto& t = m.tokens();
  std::vector<int32_t> inputs{t.sot, t.languageBegin, t.transcribe};
  std::vector<float> logits;
  const int last = 2;
  session.decode({}, inputs, 0, std::span(&last, 1), logits);
  session.branch(kWhisperFallbackCandidates, 3);
  int position = 3;
  for (auto _ : state) {
    std::vector<int32_t> tokens;
    for (int k = 0; k < kWhisperFallbackCandidates; ++k) tokens.push_back(1000 + 7 * position + k);
    session.decodeSequences({}, tokens, position, logits);
    if (++position == 120) position = 3;
  }
}
BENCHMARK(BM_CandidateStep)->ArgName("ctx")->Arg(1500)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// A whole request the way the engine runs it (front end, then per 30 s window the
// encoder, the prompt of custom words and `steps` greedy decoder steps; the language is
// detected on the first window), at a fixed 100 steps per window: a dictated 30 s window
// is about 100-150 tokens.
void BM_Request(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const int threads = threadsArgument(state.range(1));
  constexpr int kStepsPerWindow = 100;
  const auto audio = speechLikeAudio(seconds);
  const auto& m = model();
  WhisperThreadPool pool(threads);
  const auto& h = m.hyperParameters();
  const auto& t = m.tokens();
  double encodeMs = 0.0;
  double decodeMs = 0.0;
  const double cpuBefore = processCpuMs();
  for (auto _ : state) {
    const auto mel = whisperLogMel(audio, m.melFilters(), h.nMels, pool);
    WhisperSession session(m, pool);
    int language = -1;
    for (int64_t seek = 0; seek + 10 < mel.framesWithAudio; seek += 3000) {
      const auto start = Clock::now();
      session.encode({}, mel, seek, whisperAudioContext(mel.framesWithAudio - seek, h.nAudioCtx));
      const auto encoded = Clock::now();
      if (language < 0) language = whisperDetectLanguage({}, session, m);
      std::vector<int32_t> inputs{t.startOfPrev, 1000, 2000, 3000, 4000, 5000, 6000, t.sot,
                                  t.languageBegin + language, t.transcribe};
      std::vector<float> logits;
      const int last = static_cast<int>(inputs.size()) - 1;
      session.decode({}, inputs, 0, std::span(&last, 1), logits);
      const int zero = 0;
      for (int i = 0; i < kStepsPerWindow; ++i) {
        const int32_t next = 300 + i;
        session.decode({}, std::span(&next, 1), static_cast<int>(inputs.size()) + i, std::span(&zero, 1), logits);
      }
      encodeMs += std::chrono::duration<double, std::milli>(encoded - start).count();
      decodeMs += std::chrono::duration<double, std::milli>(Clock::now() - encoded).count();
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["encoder_ms"] = encodeMs / iterations;
  state.counters["decoder_ms"] = decodeMs / iterations;
  state.counters["process_cpu_ms"] = (processCpuMs() - cpuBefore) / iterations;
  state.counters["peak_rss_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_Request)
    ->ArgNames({"seconds", "threads"})
    ->ArgsProduct({{5, 30, 120}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The whole engine on the random model, which decides itself how many tokens it emits
// (its decoding may loop and go through the temperature fallback), so the number of
// kept tokens is reported beside the time.
void BM_Transcribe(benchmark::State& state) {
  const auto audio = speechLikeAudio(static_cast<double>(state.range(0)));
  static std::unique_ptr<WhisperSpeechEngine> engine = [] {
    auto e = std::make_unique<WhisperSpeechEngine>(benchmarkModel());
    e->load({});
    return e;
  }();
  size_t tokens = 0;
  const double cpuBefore = processCpuMs();
  for (auto _ : state) {
    const auto result = engine->transcribe({}, audio, {"Murmurel", "Kubernetes"});
    tokens = result.tokens.size();
    benchmark::DoNotOptimize(result.text);
  }
  state.counters["kept_tokens"] = static_cast<double>(tokens);
  state.counters["process_cpu_ms"] = (processCpuMs() - cpuBefore) / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_Transcribe)->Arg(5)->Arg(30)->Arg(120)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Opening and closing one parallel loop with nothing to do: the pool's own cost, which a
// decoder step pays a few dozen times.
void BM_PoolLoop(benchmark::State& state) {
  WhisperThreadPool pool(threadsArgument(state.range(0)));
  std::vector<float> sink(1024);
  for (auto _ : state) {
    pool.parallelFor(static_cast<int64_t>(sink.size()), 1, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) sink[static_cast<size_t>(i)] += 1.0f;
    });
  }
  benchmark::DoNotOptimize(sink.data());
}
BENCHMARK(BM_PoolLoop)->ArgName("threads")->Arg(8)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace murmurel::whisper_speech_engine_bench
