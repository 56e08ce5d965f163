// What the correction learner pays for one changed token of n characters, a paste
// without spaces (a link, a hash, a wall of characters) that the user fixed in one
// place: the learner's whole comparison of the pasted and the edited text, and the
// full edit-distance table over the pair, which the comparison once built for any
// token and which grows with n squared.
//   build/default/bench/murmurel_benchmarks --benchmark_filter='^BM_(CompareChangedToken|FullEditDistance)/'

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

void BM_CompareChangedToken(benchmark::State& state) {
  const std::string token(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string pasted = "see the link " + token;
  const std::string edited = "see the link " + editedCopy(token);
  for (auto _ : state) benchmark::DoNotOptimize(CorrectionDiff::diffText(pasted, edited, kCorrectedAt));
  state.SetLabel("characters " + std::to_string(token.size()));
}
BENCHMARK(BM_CompareChangedToken)->Arg(1'000)->Arg(5'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_FullEditDistance(benchmark::State& state) {
  const std::string token(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string edited = editedCopy(token);
  for (auto _ : state) benchmark::DoNotOptimize(CorrectionDiff::levenshteinDistance(token, edited));
}
BENCHMARK(BM_FullEditDistance)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmurel::correction_diff_bench
