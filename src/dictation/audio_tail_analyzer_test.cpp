/*
 * Checks AudioTailAnalyzer's decision on whether the audio after an eager snapshot is a short
 * silent tail, and its RMS helper. A table of TailCase rows runs each row through evaluateTail
 * with a 300 ms limit and a 0.01 threshold, then compares the reason, the reuse flag, the tail's
 * sample count and its gap in milliseconds. Three further tests pin down three rules: tailRMS is
 * infinity when the tail cannot be measured, the threshold is strict, and rms sums in single
 * precision in order.
 */
#include "dictation/audio_tail_analyzer.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/test_support/dictation_test_support.h"

namespace murmurel {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
using testing::concat;
using testing::kNaN;

// One row of the table. finalSamples is the whole recording and covered is how many of its samples
// the eager snapshot covered. The expected tailSampleCount and gapMs follow from the difference.
// For example, 4800 uncovered samples at 16000 Hz are 300 ms.
struct TailCase {
  std::string name;
  std::vector<float> finalSamples;
  std::int64_t covered;
  std::int64_t sampleRate;
  bool shouldReuse;
  std::int64_t tailSampleCount;
  std::int64_t gapMs;
  std::string reason;
};

// Lets googletest name a failing row by its name in the output instead of dumping the struct's
// bytes.
void PrintTo(const TailCase& c, std::ostream* out) { *out << c.name; }

std::vector<float> samples(std::size_t count, float value = 0.0f) { return std::vector<float>(count, value); }

// The covered prefix is loud (0.9), so a row only passes when the analyzer measures just the
// appended tail and ignores everything the snapshot covered.
std::vector<float> withTail(std::size_t covered, std::vector<float> tail) {
  std::vector<float> all(covered, 0.9f);  // what the snapshot covered does not count
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

class AudioTailTable : public ::testing::TestWithParam<TailCase> {};

// Every row uses a 300 ms limit and a 0.01 threshold. At 16 kHz the limit is 4800 samples, so the
// 4800 and 4801 rows sit on either side of it.
TEST_P(AudioTailTable, DecidesAsTheRuleSays) {
  const TailCase& c = GetParam();
  const AudioTailDecision decision =
      AudioTailAnalyzer::evaluateTail(c.finalSamples, c.covered, c.sampleRate, 300, 0.01f);
  EXPECT_EQ(decision.reason, c.reason);
  EXPECT_EQ(decision.shouldReuse, c.shouldReuse);
  EXPECT_EQ(decision.tailSampleCount, c.tailSampleCount);
  EXPECT_EQ(decision.gapMs, c.gapMs);
}

// Each row's name becomes its test name, so names must be unique and made of letters, digits and
// underscores. Invalid inputs keep their raw figures rather than zero. Coverage of 260 over 100
// samples reports -160 samples and -10 ms. Coverage of -1 reports -1 samples and a 0 ms gap.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioTailTable,
    ::testing::Values(
        TailCase{"no_tail_is_silent", samples(32000, 0.9f), 32000, 16000, true, 0, 0, "tail silent"},
        TailCase{"exactly_4800_silent_samples", withTail(32000, samples(4800)), 32000, 16000, true, 4800, 300,
                 "tail silent"},
        TailCase{"one_sample_over_the_limit", withTail(32000, samples(4801)), 32000, 16000, false, 4801, 300,
                 "tail too long"},
        // 8 samples at 16 kHz are 0.5 ms: halves round away from zero.
        TailCase{"half_a_millisecond_rounds_up", withTail(100, samples(8)), 100, 16000, true, 8, 1, "tail silent"},
        TailCase{"just_under_half_rounds_down", withTail(100, samples(7)), 100, 16000, true, 7, 0, "tail silent"},
        TailCase{"loud_tail", withTail(100, samples(160, 0.5f)), 100, 16000, false, 160, 10, "tail not silent"},
        TailCase{"one_nan_sample_is_never_silent", withTail(100, {0.0f, kNaN, 0.0f}), 100, 16000, false, 3, 0,
                 "tail not silent"},
        TailCase{"an_infinite_sample_is_loud", withTail(100, {kInf}), 100, 16000, false, 1, 0, "tail not silent"},
        TailCase{"a_nan_before_the_covered_part_does_not_count", concat({kNaN}, samples(99)), 100, 16000, true, 0, 0,
                 "tail silent"},
        TailCase{"coverage_exceeds_final_audio", samples(100), 260, 16000, false, -160, -10,
                 "eager coverage exceeds final audio"},
        TailCase{"negative_coverage", samples(100), -1, 16000, false, -1, 0, "eager coverage is negative"},
        TailCase{"zero_sample_rate", samples(100), 0, 0, false, 0, 0, "invalid sample rate"},
        TailCase{"empty_recording_without_coverage", {}, 0, 16000, true, 0, 0, "tail silent"},
        // At 8 kHz the 300 ms limit is 2400 samples.
        TailCase{"limit_follows_the_rate", withTail(0, samples(2401)), 0, 8000, false, 2401, 300, "tail too long"}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return info.param.name; });

// When coverage exceeds the audio, is negative, or the rate is zero, the tail is never measured
// and tailRMS is infinity. A constant tail of 0.25 has an RMS of exactly 0.25.
TEST(AudioTailAnalyzer, UnmeasuredTailsCarryInfinity) {
  EXPECT_EQ(AudioTailAnalyzer::evaluateTail(samples(10), 20, 16000, 300, 0.01f).tailRMS, kInf);
  EXPECT_EQ(AudioTailAnalyzer::evaluateTail(samples(10), -5, 16000, 300, 0.01f).tailRMS, kInf);
  EXPECT_EQ(AudioTailAnalyzer::evaluateTail(samples(10), 0, 0, 300, 0.01f).tailRMS, kInf);
  // A too-long tail is still measured.
  EXPECT_FLOAT_EQ(AudioTailAnalyzer::evaluateTail(withTail(10, samples(5000, 0.25f)), 10, 16000, 300, 0.01f).tailRMS,
                  0.25f);
}

// std::nextafter(0.01f, 0.0f) is the largest float below 0.01, so the pair brackets the boundary
// with no float between them.
TEST(AudioTailAnalyzer, ThresholdIsStrict) {
  // RMS of a constant tail is its level; 0.01 exactly is not below the threshold.
  const AudioTailDecision atThreshold =
      AudioTailAnalyzer::evaluateTail(withTail(10, samples(1, 0.01f)), 10, 16000, 300, 0.01f);
  EXPECT_EQ(atThreshold.tailRMS, 0.01f);
  EXPECT_EQ(atThreshold.reason, "tail not silent");
  const AudioTailDecision justBelow =
      AudioTailAnalyzer::evaluateTail(withTail(10, samples(1, std::nextafter(0.01f, 0.0f))), 10, 16000, 300, 0.01f);
  EXPECT_EQ(justBelow.reason, "tail silent");
}

// An empty input gives 0 rather than dividing zero by zero. For {3, -4} the mean square is (9 +
// 16) / 2 = 12.5.
TEST(AudioTailAnalyzer, RmsSumsInSinglePrecisionInOrder) {
  EXPECT_EQ(AudioTailAnalyzer::rms({}), 0.0f);
  EXPECT_FLOAT_EQ(AudioTailAnalyzer::rms(std::vector<float>{3.0f, -4.0f}), std::sqrt(12.5f));
  // 4096 squared is 2^24, where a float's step is 2: each square of 1 after it is
  // lost, as it was when the rule was tuned. A double sum would give 2048.0002.
  EXPECT_EQ(AudioTailAnalyzer::rms(std::vector<float>{4096.0f, 1.0f, 1.0f, 1.0f}), 2048.0f);
}

}  // namespace
}  // namespace murmurel
