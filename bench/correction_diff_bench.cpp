// What the correction learner pays for one token of n characters that the user fixed
// in one place, a paste without spaces (a link, a hash, a wall of characters):
//   BM_CompareTokenPair   the comparison of the pasted and the edited token
//   BM_FullEditDistance   the full edit-distance table over the pair, which that
//                         comparison once built for any token (it grows with n squared)
//   BM_LearnFromText      the learner's whole pass over the pasted and the edited text,
//                         splitting both into characters and tokens first
//   build/default/bench/murmurel_benchmarks --benchmark_filter='^BM_(CompareTokenPair|FullEditDistance|LearnFromText)/'

#include <string>

#include <benchmark/benchmark.h>

#include "session/correction_diff.h"

namespace murmurel::correction_diff_bench {
namespace {

const SystemTime kCorrectedAt{};

std::string editedCopy(const std::string& token) {
  std::string edited = token;
  edited[edited.size() / 2] = 'y';
  return edited;
}

void BM_CompareTokenPair(benchmark::State& state) {
  const std::string token(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string edited = editedCopy(token);
  for (auto _ : state) benchmark::DoNotOptimize(CorrectionDiff::makeCorrection(token, edited, kCorrectedAt));
}
BENCHMARK(BM_CompareTokenPair)->Arg(1'000)->Arg(5'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_FullEditDistance(benchmark::State& state) {
  const std::string token(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string edited = editedCopy(token);
  for (auto _ : state) benchmark::DoNotOptimize(CorrectionDiff::levenshteinDistance(token, edited));
}
BENCHMARK(BM_FullEditDistance)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond);

void BM_LearnFromText(benchmark::State& state) {
  const std::string token(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string pasted = "see the link " + token;
  const std::string edited = "see the link " + editedCopy(token);
  for (auto _ : state) benchmark::DoNotOptimize(CorrectionDiff::diffText(pasted, edited, kCorrectedAt));
}
BENCHMARK(BM_LearnFromText)->Arg(1'000)->Arg(5'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmurel::correction_diff_bench
