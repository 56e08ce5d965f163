// How long the release of the hotkey waits for its samples: stopRecording() on a 60 s
// recording, from the stop of the unit through the level check and the conversion to
// 16 kHz to the finished metrics. Target: under 20 ms. The recording is made through
// the in-memory sound server, outside the timed part.

#include <cmath>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "scratch_folder.h"
#include "session/audio_capture.h"
#include "session/test_support/fake_audio_input_system.h"

namespace murmurel::audio_capture_stop_bench {
namespace {

void BM_StopSixtySecondRecording(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  bench::ScratchFolder folder(bench::memoryBackedFolder());
  Logger::Options options;
  options.logFolder = folder.path();
  options.systemLog = std::make_shared<NullSystemLogSink>();
  Logger logger(options, FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  testing::FakeAudioInputSystem system;
  system.addDevice(1, {rate, "Bench Microphone", AudioTransportType::usb});
  system.setDefault(1);
  AudioCapture capture(logger, WallClock::instance(), TaskPool::shared(), {&system, 600.0});
  capture.prepare({});

  // 60 s of a voice-like tone, handed over in the 10 ms pieces a server delivers.
  const auto total = static_cast<std::size_t>(rate * 60.0);
  std::vector<float> audio(total);
  for (std::size_t i = 0; i < total; ++i) {
    audio[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / rate));
  }
  const auto piece = static_cast<std::size_t>(rate / 100.0);

  std::size_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    capture.startRecording(1.0);
    for (std::size_t at = 0; at < total; at += piece) {
      system.liveStream()->deliver(std::span(audio).subspan(at, std::min(piece, total - at)));
    }
    state.ResumeTiming();
    AudioCaptureResult result = capture.stopRecording();
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    delivered = std::get<RecordingMetrics>(result).samples.size();
    state.ResumeTiming();
  }
  state.counters["samples_16k"] = static_cast<double>(delivered);
  capture.teardown();
}
BENCHMARK(BM_StopSixtySecondRecording)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace murmurel::audio_capture_stop_bench
