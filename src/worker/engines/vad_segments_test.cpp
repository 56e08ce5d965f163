#include "worker/engines/vad_segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace murmurel {
namespace {

constexpr float kSpeech = 0.9f;
constexpr float kSilence = 0.05f;

// Probabilities as runs of (window count, probability); one window is 512 samples.
std::vector<float> windows(std::vector<std::pair<int, float>> runs) {
  std::vector<float> probabilities;
  for (auto [count, p] : runs) probabilities.insert(probabilities.end(), static_cast<std::size_t>(count), p);
  return probabilities;
}

struct SegmentCase {
  std::string name;
  std::vector<float> probabilities;
  VadSegmentParameters parameters;
  std::vector<VadSpeechSegment> expected;
};

VadSegmentParameters withMaxSpeech(float seconds, std::int32_t minSilenceMs) {
  VadSegmentParameters p;
  p.maxSpeechDurationS = seconds;
  p.minSilenceDurationMs = minSilenceMs;
  return p;
}

std::vector<SegmentCase> segmentCases() {
  return {
      {"nothing", {}, {}, {}},
      {"silence only", windows({{100, kSilence}}), {}, {}},
      // Speech 5120..15360; silence ends it after 100 ms; 30 ms padding on both sides.
      {"one utterance", windows({{10, kSilence}, {20, kSpeech}, {30, kSilence}}), {}, {{4640, 15840}}},
      // 8 windows (4096 samples) is more than 250 ms, 7 windows (3584) is not.
      {"just long enough", windows({{10, kSilence}, {8, kSpeech}, {30, kSilence}}), {}, {{4640, 9696}}},
      {"too short", windows({{10, kSilence}, {7, kSpeech}, {30, kSilence}}), {}, {}},
      // Between the lower and the upper threshold nothing changes: speech goes on
      // through 0.4, but 0.4 alone never starts any.
      {"hysteresis", windows({{10, kSilence}, {10, kSpeech}, {10, 0.4f}, {10, kSpeech}, {30, kSilence}}), {}, {{4640, 20960}}},
      {"undecided only", windows({{50, 0.4f}}), {}, {}},
      // A pause of 4 windows is under 100 ms of silence; 5 windows end the segment,
      // but a 2560-sample gap is under 200 ms, so the halves merge again.
      {"short pause", windows({{10, kSilence}, {10, kSpeech}, {4, kSilence}, {10, kSpeech}, {30, kSilence}}), {}, {{4640, 17888}}},
      {"merged pause", windows({{10, kSilence}, {10, kSpeech}, {5, kSilence}, {10, kSpeech}, {30, kSilence}}), {}, {{4640, 18400}}},
      // A 7-window gap (3584 samples) keeps two segments, each padded by 480.
      {"two utterances", windows({{10, kSilence}, {10, kSpeech}, {7, kSilence}, {10, kSpeech}, {30, kSilence}}), {},
       {{4640, 10720}, {13344, 19424}}},
      {"speech from the first window", windows({{10, kSpeech}, {30, kSilence}}), {}, {{0, 5600}}},
      // Still speaking at the end: the segment closes at the end of the last window.
      {"speech to the end", windows({{10, kSilence}, {20, kSpeech}}), {}, {{4640, 15360}}},
      {"not a number", windows({{10, kSilence}, {20, NAN}, {30, kSilence}}), {}, {}},
      {"unlimited speech keeps a long pause inside",
       windows({{20, kSpeech}, {8, kSilence}, {72, kSpeech}, {40, kSilence}}), withMaxSpeech(INFINITY, 1000), {{0, 51680}}},
      // With a 2 s cap the segment is cut at the pause (10240) and resumes where
      // speech came back (14336); the hard cut at 45056 is less than 200 ms from
      // the restart at 45568, so those two parts merge.
      {"capped speech is cut at its pause",
       windows({{20, kSpeech}, {8, kSilence}, {72, kSpeech}, {40, kSilence}}), withMaxSpeech(2, 1000),
       {{0, 10720}, {13856, 51680}}},
      // Neighbours 3584 samples apart cannot both take 150 ms of padding: they split the gap.
      {"padding split between close neighbours",
       windows({{10, kSilence}, {10, kSpeech}, {7, kSilence}, {10, kSpeech}, {30, kSilence}}),
       [] { VadSegmentParameters p; p.speechPadMs = 150; return p; }(), {{2720, 12032}, {12032, 21344}}},
  };
}

TEST(VadSpeechSegments, FollowTheSegmentRules) {
  for (const SegmentCase& c : segmentCases()) {
    EXPECT_EQ(vadSpeechSegments(c.probabilities, c.parameters), c.expected) << c.name;
  }
}

TEST(VadSpeechSegments, CentisecondsRoundHalvesUp) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0}, {79, 0}, {80, 1}, {4640, 29}, {35296, 221}, {169952, 1062}};
  for (auto [samples, centiseconds] : cases) EXPECT_EQ(vadSamplesToCentiseconds(samples), centiseconds) << samples;
}

}  // namespace
}  // namespace murmurel
