#include "worker/engines/silero_vad_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "testing/testdata.h"
#include "worker/engines/vad_segments.h"
#include "worker/engines/vad_test_audio.h"

namespace murmurel {
namespace {

struct RealModelCase {
  const char* file;
  SileroVadModelVersion version;
  std::vector<float> firstProbabilities;
  int atLeastHalf;
  double mean;
  std::vector<VadSpeechSegment> segments;
  std::vector<std::pair<std::int64_t, std::int64_t>> centiseconds;
};

const std::vector<RealModelCase>& realModelCases() {
  static const std::vector<RealModelCase> cases{
      {"for-tests-silero-v5.1.2-ggml.bin",
       {5, 1, 2},
       {0.0120f, 0.0107f, 0.1350f, 0.0676f, 0.0442f, 0.0224f, 0.0266f, 0.0155f, 0.0104f, 0.0090f, 0.8015f, 0.9678f},
       216,
       0.6187,
       {{4640, 35296}, {52768, 60384}, {64032, 69600}, {86048, 122336}, {130592, 169440}},
       {{29, 221}, {330, 377}, {400, 435}, {538, 765}, {816, 1059}}},
      {"for-tests-silero-v6.2.0-ggml.bin",
       {6, 2, 0},
       {0.0017f, 0.0837f, 0.3082f, 0.1356f, 0.0835f, 0.0441f, 0.0581f, 0.0591f, 0.0363f, 0.0440f, 0.3212f, 0.9399f},
       232,
       0.6846,
       {{5152, 36320}, {52256, 70624}, {86048, 122848}, {130592, 169952}},
       {{32, 227}, {327, 441}, {538, 768}, {816, 1062}}},
  };
  return cases;
}

class RealModelTest : public ::testing::TestWithParam<RealModelCase> {};

TEST_P(RealModelTest, JfkProbabilitiesAndSegmentsMatchTheReferenceFigures) {
  const RealModelCase& c = GetParam();
  auto modelPath = murmurel::testing::testdataFile(c.file);
  auto wavPath = murmurel::testing::testdataFile("jfk.wav");
  if (!modelPath || !wavPath) GTEST_SKIP() << "test data absent";

  // Load through a descriptor path, the way the worker hands the model over.
  int fd = ::open(modelPath->c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SileroVadModel model = SileroVadModel::load("/dev/fd/" + std::to_string(fd));
  ::close(fd);
  EXPECT_EQ(model.version(), c.version);

  std::vector<float> samples = murmurel::testing::readPcm16MonoWav(*wavPath);
  ASSERT_EQ(samples.size(), 176000u);
  std::vector<float> probabilities = model.speechProbabilities({}, samples);
  ASSERT_EQ(probabilities.size(), 344u);
  for (std::size_t i = 0; i < c.firstProbabilities.size(); ++i) {
    EXPECT_NEAR(probabilities[i], c.firstProbabilities[i], 0.005) << "window " << i;
  }
  int atLeastHalf = static_cast<int>(std::count_if(probabilities.begin(), probabilities.end(), [](float p) { return p >= 0.5f; }));
  EXPECT_EQ(atLeastHalf, c.atLeastHalf);
  EXPECT_NEAR(std::accumulate(probabilities.begin(), probabilities.end(), 0.0) / probabilities.size(), c.mean, 0.001);

  std::vector<VadSpeechSegment> segments = vadSpeechSegments(probabilities);
  EXPECT_EQ(segments, c.segments);
  std::vector<std::pair<std::int64_t, std::int64_t>> centiseconds;
  for (const auto& s : segments) centiseconds.emplace_back(s.startCentiseconds(), s.endCentiseconds());
  EXPECT_EQ(centiseconds, c.centiseconds);

  // Stable from run to run: the recurrent state starts afresh on every call.
  EXPECT_EQ(model.speechProbabilities({}, samples), probabilities);
}

INSTANTIATE_TEST_SUITE_P(BothVersions, RealModelTest, ::testing::ValuesIn(realModelCases()),
                         [](const auto& info) { return "v" + std::to_string(info.param.version.major); });

}  // namespace
}  // namespace murmurel
