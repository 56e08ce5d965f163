// The largest worker message: a final transcription request of 600 s of 16 kHz audio
// (9.6 million samples, 38.4 MB of payload, a 51.2 MB document). The application
// encodes it once and the worker decodes it once; both should together stay under
// 150 ms. The plain tree path (dump and parse of the same document) runs beside it
// for comparison.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "native_runtime/protocol/native_runtime_payload_codec.h"

namespace murmurel::native_runtime_payload_codec_bench {
namespace {

constexpr std::size_t kSamples = 600 * 16000;

const NativeTranscriptionRequest& finalRequest() {
  static const NativeTranscriptionRequest request = [] {
    std::vector<float> samples(kSamples);
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.0123f) + noise(random);
    }
    NativeTranscriptionRequest r;
    r.requestId = "1F2E3D4C";
    r.sessionId = "A1B2C3D4";
    r.kind = NativeASRRequestKind::final;
    r.audioSampleData = NativeRuntimePayloadCodec::encodeSamples(samples);
    r.sampleRate = 16000;
    r.promptContext.customWords = {"Kubernetes", "Murmurel", "PipeWire"};
    r.promptContext.styleCorrections = {{"teh", "the"}};
    r.promptContext.shortcuts = {{"sig", "Best regards"}};
    return r;
  }();
  return request;
}

void BM_CodecEncodeThenDecode(benchmark::State& state) {
  const auto& request = finalRequest();
  for (auto _ : state) {
    const std::string document = NativeRuntimePayloadCodec::encode(request);
    auto decoded = NativeRuntimePayloadCodec::decode<NativeTranscriptionRequest>(document);
    benchmark::DoNotOptimize(decoded.audioSampleData.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.audioSampleData.size()));
}

void BM_CodecEncode(benchmark::State& state) {
  const auto& request = finalRequest();
  for (auto _ : state) {
    std::string document = NativeRuntimePayloadCodec::encode(request);
    benchmark::DoNotOptimize(document.data());
  }
}

void BM_CodecDecode(benchmark::State& state) {
  const std::string document = NativeRuntimePayloadCodec::encode(finalRequest());
  for (auto _ : state) {
    auto decoded = NativeRuntimePayloadCodec::decode<NativeTranscriptionRequest>(document);
    benchmark::DoNotOptimize(decoded.audioSampleData.data());
  }
}

// The same document through nlohmann's writer and parser, the tree built beforehand.
void BM_PlainTreeDumpThenParse(benchmark::State& state) {
  const nlohmann::json tree = finalRequest().toJson();
  for (auto _ : state) {
    const std::string document = tree.dump();
    nlohmann::json parsed = nlohmann::json::parse(document);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * finalRequest().audioSampleData.size()));
}

// A misbehaving peer's reply: one MiB of "[". The codec refuses it by its depth.
void BM_CodecDecodeNestingBomb(benchmark::State& state) {
  const std::string bomb(1u << 20, '[');
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(NativeRuntimePayloadCodec::decode<NativePolishResponse>(bomb));
    } catch (const NativeRuntimeException&) {
    }
  }
}

// The same bytes through nlohmann's parser with no bound, as the codec once read them.
void BM_PlainParseOfNestingBomb(benchmark::State& state) {
  const std::string bomb(1u << 20, '[');
  for (auto _ : state) {
    nlohmann::json parsed = nlohmann::json::parse(bomb, nullptr, false);
    benchmark::DoNotOptimize(parsed);
  }
}

BENCHMARK(BM_CodecDecodeNestingBomb)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainParseOfNestingBomb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecEncodeThenDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTreeDumpThenParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmurel::native_runtime_payload_codec_bench
