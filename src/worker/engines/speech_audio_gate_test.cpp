/*
 * Tests for cutting a 16 kHz recording down to its speech segments and for the gate that finds
 * those segments with a voice-activity model. The cutting tests use ramp recordings, where each
 * sample holds its own index, so every expected vector shows which recording samples were kept,
 * where the zero gaps fall and how positions map back. The gate tests are parameterised over two
 * model files and skip themselves when the model or the reference recording is not present. They
 * check that silence, noise, NaN and too little audio all give no speech, that padding with
 * silence only shifts the segments, and that a stop requested in advance is honoured.
 */
#include "worker/engines/speech_audio_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "testing/testdata.h"
#include "worker/engines/silero_vad_model.h"
#include "worker/engines/vad_test_audio.h"

namespace murmurel {
namespace {

// Sample i holds the value i, so the cut audio shows exactly which samples it took.
std::vector<float> ramp(std::size_t count) {
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), 0.0f);
  return samples;
}

// Holds the values from..to-1, which is exactly the stretch a ramp recording yields for those
// sample positions.
std::vector<float> rampPart(std::int64_t from, std::int64_t to) {
  std::vector<float> part;
  for (std::int64_t i = from; i < to; ++i) part.push_back(static_cast<float>(i));
  return part;
}

TEST(CutSpeechAudio, JoinsSegmentsWithRunOnAndGaps) {
  const std::vector<float> recording = ramp(20000);
  // The last segment ends 512 samples past the 20000-sample recording, as a segment reaching into
  // a zero-padded last window can, so it must be clipped.
  const std::vector<VadSpeechSegment> segments{{1000, 3000}, {8000, 9000}, {19000, 20512}};
  GatedSpeechAudio audio = cutSpeechAudio(recording, segments);

  // 1000..4600 (run-on), gap, 8000..10600 (run-on), gap, 19000..20000 (clipped, no run-on).
  std::vector<float> expected = rampPart(1000, 4600);
  expected.insert(expected.end(), 1600, 0.0f);
  auto second = rampPart(8000, 10600);
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), 1600, 0.0f);
  auto third = rampPart(19000, 20000);
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(audio.samples, expected);

  EXPECT_TRUE(audio.hasSpeech());
  EXPECT_EQ(audio.segments, (std::vector<VadSpeechSegment>{{1000, 3000}, {8000, 9000}, {19000, 20000}}));
  // 1000 samples at 16 samples per millisecond is 62.5 ms, truncated by integer division to 62.
  EXPECT_EQ(audio.leadingSilenceMs, 62);  // 1000 samples
  // The points mark the ends of the pieces, including the run-on: 3600 samples of the first piece
  // end at 4600, the gap ends at 5200 = 3600 + 1600 and maps to 8000, and the second piece's 2600
  // samples end at 7800.
  EXPECT_EQ(audio.timeMap, (std::vector<SpeechTimePoint>{
                               {0, 1000}, {3600, 4600}, {5200, 8000}, {7800, 10600}, {9400, 19000}, {10400, 20000}}));

  // 4400 lies half-way between the points 3600 and 5200, so it maps half-way between 4600 and
  // 8000, to 6300; 7000 is 1800 past 5200 and so 1800 past 8000.
  const std::pair<std::int64_t, std::int64_t> mapped[] = {
      {0, 1000},      {3599, 4599},   // inside the first piece, one to one
      {4400, 6300},   // half-way through the first gap: half-way through the silence
      {5200, 8000},   {7000, 9800},   {10399, 19999},
      {10400, 20000}, {-10, 990},     // past the ends: one to one
  };
  for (auto [processed, original] : mapped) EXPECT_EQ(audio.originalSample(processed), original) << processed;
}

// The run-on of the first segment would reach 3600, but the next segment starts at 2500, so the
// first piece stops there; the gap is still inserted, and the last segment gets no run-on.
TEST(CutSpeechAudio, RunOnStopsAtTheNextSegment) {
  GatedSpeechAudio audio = cutSpeechAudio(ramp(10000), std::vector<VadSpeechSegment>{{0, 2000}, {2500, 4000}});
  std::vector<float> expected = rampPart(0, 2500);
  expected.insert(expected.end(), 1600, 0.0f);
  auto second = rampPart(2500, 4000);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(audio.samples, expected);
}

TEST(CutSpeechAudio, WithoutSpeechTheWholeRecordingIsLeadingSilence) {
  // Expected leading silence for these lengths is 0, 6 and 3000 ms.
  for (std::size_t length : {0u, 100u, 48000u}) {
    GatedSpeechAudio audio = cutSpeechAudio(std::vector<float>(length, 0.25f), {});
    EXPECT_FALSE(audio.hasSpeech());
    EXPECT_TRUE(audio.samples.empty());
    EXPECT_EQ(audio.leadingSilenceMs, static_cast<std::int64_t>(length / 16));
    EXPECT_EQ(noSpeechTranscript(audio), (NoSpeechTranscript{"", "unknown", 1.0f, static_cast<std::int64_t>(length / 16)}));
  }
  // One segment is enough for speech, so no substitute transcript is produced.
  EXPECT_EQ(noSpeechTranscript(cutSpeechAudio(ramp(8000), std::vector<VadSpeechSegment>{{0, 4000}})), std::nullopt);
}

// The gate on the real models and recording.
class SpeechAudioGateTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto modelPath = murmurel::testing::testdataFile(GetParam());
    auto wavPath = murmurel::testing::testdataFile("jfk.wav");
    // A skip in SetUp also skips the test body, so the model and recording are only used when both
    // files exist.
    if (!modelPath || !wavPath) GTEST_SKIP() << "test data absent";
    model_ = std::make_shared<SileroVadModel>(SileroVadModel::load(*modelPath));
    jfk_ = murmurel::testing::readPcm16MonoWav(*wavPath);
  }

  std::shared_ptr<const SileroVadModel> model_;
  std::vector<float> jfk_;
};

TEST_P(SpeechAudioGateTest, FindsNoSpeechInSilenceNoiseOrTooLittleAudio) {
  SpeechAudioGate gate(model_);
  // A fixed seed makes the noise the same on every run; the level is the standard deviation, 0.001
  // and 0.01 giving -60 and -40 dBFS.
  auto noise = [](float level) {
    std::mt19937 random(11);
    std::normal_distribution<float> distribution(0.0f, level);
    std::vector<float> samples(10 * 16000);
    for (float& s : samples) s = distribution(random);
    return samples;
  };
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  const Case cases[] = {
      {"10 s of silence", std::vector<float>(10 * 16000, 0.0f)},
      {"white noise at -60 dBFS", noise(0.001f)},
      {"white noise at -40 dBFS", noise(0.01f)},
      {"less than a window of speech", std::vector<float>(jfk_.begin() + 40000, jfk_.begin() + 40300)},
      {"NaN only", std::vector<float>(3 * 16000, NAN)},
  };
  for (const Case& c : cases) {
    GatedSpeechAudio audio = gate.gate({}, c.samples);
    EXPECT_FALSE(audio.hasSpeech()) << c.name;
    EXPECT_TRUE(audio.samples.empty()) << c.name;
    // With no speech the whole input counts as leading silence, its sample count divided by 16 in
    // milliseconds.
    EXPECT_EQ(audio.leadingSilenceMs, static_cast<std::int64_t>(c.samples.size() / 16)) << c.name;
  }
}

TEST_P(SpeechAudioGateTest, SilenceAroundARecordingOnlyShiftsItsSegments) {
  SpeechAudioGate gate(model_);
  GatedSpeechAudio plain = gate.gate({}, jfk_);
  ASSERT_TRUE(plain.hasSpeech());
  EXPECT_EQ(plain.leadingSilenceMs, plain.segments.front().startSample / 16);

  // 157 windows (5.02 s) on each side keep the windows aligned with the plain run.
  // The network's state after seconds of silence is not quite its zero start, so a
  // boundary may move by one window, never more.
  constexpr std::int64_t kPad = 157 * 512;
  // 157 × 512 = 80384 samples, which is 5024 ms of silence on each side.
  std::vector<float> padded(kPad, 0.0f);
  padded.insert(padded.end(), jfk_.begin(), jfk_.end());
  padded.insert(padded.end(), kPad, 0.0f);
  GatedSpeechAudio shifted = gate.gate({}, padded);
  ASSERT_EQ(shifted.segments.size(), plain.segments.size());
  for (std::size_t i = 0; i < plain.segments.size(); ++i) {
    EXPECT_NEAR(shifted.segments[i].startSample - kPad, plain.segments[i].startSample, 512) << i;
    EXPECT_NEAR(shifted.segments[i].endSample - kPad, plain.segments[i].endSample, 512) << i;
  }
  // A tolerance of 32 ms is one 512-sample window.
  EXPECT_NEAR(shifted.leadingSilenceMs, plain.leadingSilenceMs + kPad / 16, 32);
  // The ten seconds of silence never reach the recogniser.
  EXPECT_NEAR(static_cast<double>(shifted.samples.size()), static_cast<double>(plain.samples.size()), 4 * 512);
  EXPECT_LT(plain.samples.size(), jfk_.size());
  // The first processed sample maps straight to the start of the first segment, past the padding
  // silence.
  EXPECT_EQ(shifted.originalSample(0), shifted.segments.front().startSample);
}

TEST_P(SpeechAudioGateTest, StopsWhenCancelled) {
  // The stop is requested before the gate runs, so it throws while the model is working, without
  // producing any segments.
  SpeechAudioGate gate(model_);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(gate.gate(stop.get_token(), jfk_), CancellationError);
}

// Test names take v5 or v6 from the parameter index, not from the file name.
INSTANTIATE_TEST_SUITE_P(BothVersions, SpeechAudioGateTest,
                         ::testing::Values("for-tests-silero-v5.1.2-ggml.bin", "for-tests-silero-v6.2.0-ggml.bin"),
                         [](const auto& info) { return std::string(info.index == 0 ? "v5" : "v6"); });

}  // namespace
}  // namespace murmurel
