// Base64 speed on the largest payload the worker protocol carries: 9.6 million float
// samples (10 minutes of 16 kHz audio), 38.4 MB of bytes, 51.2 MB of text. A
// transcription request encodes it once in the application and decodes it once in the
// worker; together that should stay well under 100 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/base64.h"

namespace murmurel::base64_bench {
namespace {

constexpr std::size_t kPayloadBytes = 9'600'000 * 4;

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> result(kPayloadBytes);
    std::mt19937 random(3);
    for (auto& byte : result) byte = static_cast<std::uint8_t>(random());
    return result;
  }();
  return bytes;
}

void BM_Base64Encode(benchmark::State& state) {
  const auto& bytes = payload();
  for (auto _ : state) {
    std::string text = base64Encode(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = base64Encode(payload());
  for (auto _ : state) {
    auto bytes = base64Decode(text);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}

void BM_Base64EncodeThenDecode(benchmark::State& state) {
  const auto& bytes = payload();
  for (auto _ : state) {
    const std::string text = base64Encode(bytes);
    auto decoded = base64Decode(text);
    benchmark::DoNotOptimize(decoded->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64EncodeThenDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmurel::base64_bench
