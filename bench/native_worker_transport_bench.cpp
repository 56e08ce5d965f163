// What one worker request costs end to end: the client encodes it, the Linux transport
// carries it to the scripted worker process, which decodes it in full and answers, and
// the client decodes the reply. Production time-outs are armed and cancelled on every
// request, and every client log entry is written.
//
// Targets: a small request's median under 100 µs; a final transcription of 600 s of
// audio under 300 ms.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "diagnostics/system_log_sink.h"
#include "native_runtime/native_worker_client.h"
#include "native_runtime/native_worker_client_timeout.h"
#include "native_runtime/protocol/transcription_request.h"
#include "platform/linux/native_worker_process_transport.h"
#include "scratch_folder.h"

namespace murmurel::native_worker_transport_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One client with one live worker for a whole benchmark.
class Harness {
 public:
  Harness()
      : logger_(Logger::Options{folder_.path(), folder_.path().string(), std::make_shared<NullSystemLogSink>(),
                                1'000'000, 2},
                FileSystem::standard(), WallClock::instance(), TaskPool::shared()) {
    NativeWorkerClient::Configuration configuration;
    configuration.transportFactory = transports_.transportFactory();
    configuration.timeoutScheduler = TimerQueueTimeoutScheduler::makeDefault(TaskPool::shared(),
                                                                             MonotonicClock::instance());
    client_ = NativeWorkerClient::create(logger_, std::move(configuration));
  }

  ~Harness() {
    // Ends the worker and waits until it is reaped, so that its connection never
    // reports to a logger that is gone.
    client_->shutdown({});
    client_.reset();
    transports_.waitUntilAllClosed();
    logger_.flush();
  }

  NativeWorkerClient& client() { return *client_; }

 private:
  bench::ScratchFolder folder_;
  Logger logger_;
  NativeWorkerProcessTransportFactory transports_{logger_, TaskPool::shared(),
                                                  NativeWorkerProcessOptions{MURMUREL_SCRIPTED_WORKER, {}}};
  std::shared_ptr<NativeWorkerClient> client_;
};

void reportLatencies(benchmark::State& state, std::vector<double>& microseconds) {
  if (microseconds.empty()) return;
  std::sort(microseconds.begin(), microseconds.end());
  auto at = [&](double fraction) {
    return microseconds[std::min(microseconds.size() - 1, static_cast<std::size_t>(fraction * microseconds.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p90_us"] = at(0.90);
  state.counters["p99_us"] = at(0.99);
}

void BM_SmallPolishRoundTrip(benchmark::State& state) {
  Harness harness;
  NativePolishRequest request;
  request.requestId = "bench001";
  request.text = "so um i think we should meet tomorrow at ten";
  request.modeRawValue = "default";
  request.polishTimeoutMs = 5000;
  harness.client().polish({}, request);  // starts the worker

  std::vector<double> latencies;
  latencies.reserve(100'000);
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(harness.client().polish({}, request));
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportLatencies(state, latencies);
}
BENCHMARK(BM_SmallPolishRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::vector<float> benchSamples(std::size_t seconds) {
  std::vector<float> samples(seconds * 16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i * 7919) % 2001) / 1000.0f - 1.0f;
  return samples;
}

TranscriptionRequest finalTranscription(std::span<const float> samples) {
  TranscriptionRequest request;
  request.requestId = "bench002";
  request.sessionId = "benchses";
  request.kind = NativeASRRequestKind::final;
  request.samples = samples;
  request.sampleRate = 16000;
  request.promptContext.customWords = {"Murmurel", "Kubernetes"};
  return request;
}

// From the samples as the dictation service holds them: packing them for the wire is
// part of each request.
void BM_FinalTranscription600s(benchmark::State& state) {
  Harness harness;
  const std::vector<float> samples = benchSamples(600);
  const TranscriptionRequest request = finalTranscription(samples);
  harness.client().polish({}, NativePolishRequest{"warm", "x", "default", std::nullopt, 5000, {}});

  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(harness.client().transcribeFinal({}, request));
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportLatencies(state, latencies);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples.size() * sizeof(float)));
}
BENCHMARK(BM_FinalTranscription600s)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace murmurel::native_worker_transport_bench
