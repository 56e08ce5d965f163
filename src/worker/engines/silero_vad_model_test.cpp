/*
 * Exercises the Silero voice-activity reader and network. A SyntheticModel writes a complete model
 * file field by field, and each test breaks or varies one part of it, then checks either the
 * SileroVadModelError the reader reports or the probabilities the model yields. Tests that need
 * the real converted models and the jfk.wav recording look them up through testdataFile and skip
 * when either is absent. The remaining tests check window counts and zero padding, non-finite
 * samples, concurrent use of one model from several threads, and cancellation through the stop
 * token.
 */
#include "worker/engines/silero_vad_model.h"

#include <cblas.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/cancellation.h"
#include "testing/temp_home.h"
#include "testing/testdata.h"
#include "worker/engines/vad_segments.h"
#include "worker/engines/vad_test_audio.h"

namespace murmurel {
namespace {

#if defined(__SANITIZE_THREAD__)
// OpenBLAS's own worker threads hand results back through synchronisation that
// ThreadSanitizer cannot see (the library is not instrumented), which it reports
// as races in our code. Under ThreadSanitizer the products therefore run on the
// calling thread; the concurrency of our own code is still checked.
const bool kBlasOnCallingThread = [] {
  openblas_set_num_threads(1);
  return true;
}();
#endif

// Builds a voice-activity model file field by field, so each test can break
// exactly one thing. Weights are random halves of moderate size.
struct SyntheticTensor {
  std::string name;
  std::vector<std::int32_t> dims;
  std::int32_t type;  // 0 f32, 1 f16
  // Every element is held as a half. bytes() writes f32 tensors by widening each half, so a tensor
  // holds exactly the same values whichever type it is written as.
  std::vector<std::uint16_t> halves;
};

// The defaults describe a layout the reader accepts. Tests edit magic, type, header or tensors,
// then call bytes().
struct SyntheticModel {
  std::uint32_t magic = 0x67676d6c;
  std::string type = "silero-16k";
  // version (3), window, context, encoder count, 4 x (in, out, kernel), LSTM (2), final (2)
  std::vector<std::int32_t> header{5, 1, 2, 512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
  std::vector<SyntheticTensor> tensors;

  // Deterministic for a given seed, so equal seeds give byte-identical files. The order of the
  // tensor calls below is the order the records are written.
  static SyntheticModel valid(std::uint32_t seed = 1) {
    SyntheticModel model;
    std::mt19937 random(seed);
    auto tensor = [&](std::string name, std::vector<std::int32_t> dims, std::int32_t type) {
      // An empty dims list leaves the count at 1, so the final bias with dims {} is a single
      // scalar.
      std::size_t count = 1;
      for (auto d : dims) count *= static_cast<std::size_t>(d);
      std::vector<std::uint16_t> halves(count);
      // Exponents 9..13 give magnitudes between 1/64 and 1/2, enough to drive the gates.
      std::uniform_int_distribution<int> exponent(9, 13), mantissa(0, 1023), sign(0, 1);
      // Packs the sign into bit 15, the exponent into bits 10 to 14 and the mantissa into bits 0
      // to 9. Since the exponent never reaches 0 or 31, no subnormal, infinite or NaN half is
      // generated.
      for (auto& h : halves) h = static_cast<std::uint16_t>(sign(random) << 15 | exponent(random) << 10 | mantissa(random));
      model.tensors.push_back({std::move(name), std::move(dims), type, std::move(halves)});
    };
    // Encoder weights have dims {3, in, out}, matching the header's (in, out, kernel) triples. The
    // LSTM tensors have 512 columns, four times the 128-wide state.
    tensor("_model.encoder.0.reparam_conv.weight", {3, 129, 128}, 1);
    tensor("_model.encoder.0.reparam_conv.bias", {128}, 0);
    tensor("_model.encoder.1.reparam_conv.weight", {3, 128, 64}, 1);
    tensor("_model.encoder.1.reparam_conv.bias", {64}, 0);
    tensor("_model.encoder.2.reparam_conv.weight", {3, 64, 64}, 1);
    tensor("_model.encoder.2.reparam_conv.bias", {64}, 0);
    tensor("_model.encoder.3.reparam_conv.weight", {3, 64, 128}, 1);
    tensor("_model.encoder.3.reparam_conv.bias", {128}, 0);
    tensor("_model.decoder.rnn.weight_ih", {128, 512}, 0);
    tensor("_model.decoder.rnn.weight_hh", {128, 512}, 0);
    tensor("_model.decoder.rnn.bias_ih", {512}, 0);
    tensor("_model.decoder.rnn.bias_hh", {512}, 0);
    tensor("_model.decoder.decoder.2.weight", {128}, 1);
    tensor("_model.decoder.decoder.2.bias", {}, 0);
    // Written with dims {256, 1, 258}, yet the model keeps the basis as 258 rows of 256.
    tensor("_model.stft.forward_basis_buffer", {256, 1, 258}, 1);
    return model;
  }

  // Returns the first tensor with that name. A misspelt name throws std::logic_error, so a test
  // cannot silently edit nothing.
  SyntheticTensor& named(const std::string& name) {
    for (auto& t : tensors) {
      if (t.name == name) return t;
    }
    throw std::logic_error("no tensor " + name);
  }

  // Everything is little-endian: magic, type length, type text and the header integers, then for
  // each tensor its dimension count, name length, type, each dimension, name, and data at two
  // bytes per f16 or four per f32.
  std::vector<std::byte> bytes() const {
    std::vector<std::byte> out;
    auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
    };
    auto text = [&](const std::string& s) {
      for (char ch : s) out.push_back(static_cast<std::byte>(ch));
    };
    u32(magic);
    u32(static_cast<std::uint32_t>(type.size()));
    text(type);
    // Negative header values are written as their two's-complement bits.
    for (auto v : header) u32(static_cast<std::uint32_t>(v));
    for (const auto& t : tensors) {
      u32(static_cast<std::uint32_t>(t.dims.size()));
      u32(static_cast<std::uint32_t>(t.name.size()));
      u32(static_cast<std::uint32_t>(t.type));
      for (auto d : t.dims) u32(static_cast<std::uint32_t>(d));
      text(t.name);
      for (auto h : t.halves) {
        if (t.type == 1) {
          out.push_back(static_cast<std::byte>(h & 0xff));
          out.push_back(static_cast<std::byte>(h >> 8));
        } else {
          u32(std::bit_cast<std::uint32_t>(sileroHalfToFloat(h)));
        }
      }
    }
    return out;
  }
};

// One second of a rising tone at amplitude 0.4, so 16000 samples make ceil(16000 / 512) = 32
// windows that differ from one another.
std::vector<float> chirp(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    double t = static_cast<double>(i) / 16000.0;
    samples[i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * (100.0 + 400.0 * t) * t));
  }
  return samples;
}

// Zero, ordinary values, the largest finite value, the smallest normal, the smallest subnormal, a
// negative subnormal and both infinities are compared exactly. Negative zero and NaN need signbit
// and isnan, because == cannot tell them apart.
TEST(SileroHalfToFloat, DecodesEveryClassOfHalf) {
  struct Case {
    std::uint16_t bits;
    float value;
  };
  const Case cases[] = {
      {0x0000, 0.0f},           {0x3c00, 1.0f},       {0xc000, -2.0f},
      {0x3555, 0.33325195f},    {0x7bff, 65504.0f},   {0x0400, 6.1035156e-05f},
      {0x0001, 5.9604645e-08f}, {0x83ff, -6.0975552e-05f},
      {0x7c00, INFINITY},       {0xfc00, -INFINITY},
  };
  // std::hex makes a failing case print its bit pattern.
  for (const Case& c : cases) EXPECT_EQ(sileroHalfToFloat(c.bits), c.value) << std::hex << c.bits;
  EXPECT_TRUE(std::signbit(sileroHalfToFloat(0x8000)));
  EXPECT_TRUE(std::isnan(sileroHalfToFloat(0x7e00)));
  EXPECT_TRUE(std::isnan(sileroHalfToFloat(0xfc01)));
}

// bytes is a factory, so each case builds a fresh file when the test runs.
struct BrokenFileCase {
  const char* name;
  std::function<std::vector<std::byte>()> bytes;
  SileroVadModelError error;
};

// Takes the vector by value, so the caller's copy is untouched. It is only used with keep below
// the size.
std::vector<std::byte> cut(std::vector<std::byte> bytes, std::size_t keep) {
  bytes.resize(keep);
  return bytes;
}

std::vector<BrokenFileCase> brokenFileCases() {
  using E = SileroVadModelError;
  // Wraps one edit of a fresh valid model into a factory that returns the edited model's bytes.
  auto edited = [](std::function<void(SyntheticModel&)> edit) {
    return [edit] {
      SyntheticModel model = SyntheticModel::valid();
      edit(model);
      return model.bytes();
    };
  };
  // The size of the untouched file, so the cuts at half and one byte short follow any change to
  // valid().
  const std::size_t size = SyntheticModel::valid().bytes().size();
  auto truncatedAt = [](std::size_t keep) { return [keep] { return cut(SyntheticModel::valid().bytes(), keep); }; };
  // The file header takes 106 bytes: 4 for magic, 4 for the type length, 10 for "silero-16k" and
  // 22 integers of 4 bytes. The first record has three dimensions, so it has 24 bytes of fields
  // before its name; 106 + 6 cuts inside those fields and 106 + 24 + 10 cuts inside the name.
  // Header index 3 is the window, 5 the encoder count, 10 the second encoder's output width and 19
  // the second LSTM figure.
  return {
      {"empty", [] { return std::vector<std::byte>{}; }, E::notSileroModel},
      {"wrong magic", edited([](SyntheticModel& m) { m.magic = 0x67676a74; }), E::notSileroModel},
      {"other model type", edited([](SyntheticModel& m) { m.type = "silero-8k"; }), E::notSileroModel},
      {"absurd type length", edited([](SyntheticModel& m) { m.type = std::string(100, 'x'); }), E::notSileroModel},
      {"window of 256", edited([](SyntheticModel& m) { m.header[3] = 256; }), E::unsupportedLayout},
      {"three encoders", edited([](SyntheticModel& m) { m.header[5] = 3; }), E::unsupportedLayout},
      {"narrower encoder", edited([](SyntheticModel& m) { m.header[10] = 32; }), E::unsupportedLayout},
      {"wider LSTM", edited([](SyntheticModel& m) { m.header[19] = 256; }), E::unsupportedLayout},
      {"cut in the header", truncatedAt(50), E::truncated},
      {"cut in a tensor header", truncatedAt(106 + 6), E::truncated},
      {"cut in a tensor name", truncatedAt(106 + 24 + 10), E::truncated},
      {"cut in tensor data", truncatedAt(size / 2), E::truncated},
      {"last byte missing", truncatedAt(size - 1), E::truncated},
      {"trailing bytes", [] { auto b = SyntheticModel::valid().bytes(); b.resize(b.size() + 5); return b; }, E::truncated},
      {"cut between tensors", edited([](SyntheticModel& m) { m.tensors.pop_back(); }), E::missingTensor},
      {"unknown tensor", edited([](SyntheticModel& m) { m.tensors[3].name = "_model.encoder.9.bias"; }), E::malformedTensor},
      {"repeated tensor", edited([](SyntheticModel& m) { m.tensors.push_back(m.tensors[1]); }), E::malformedTensor},
      {"quantised tensor", edited([](SyntheticModel& m) { m.tensors[0].type = 2; }), E::malformedTensor},
      {"transposed LSTM weight", edited([](SyntheticModel& m) { m.named("_model.decoder.rnn.weight_hh").dims = {512, 128}; }), E::malformedTensor},
      {"five dimensions", edited([](SyntheticModel& m) { m.tensors[1].dims = {128, 1, 1, 1, 1}; }), E::malformedTensor},
      {"negative name length", [] {
         // Edits the raw bytes, because SyntheticModel derives every name length from name.size()
         // and cannot express a negative one.
         auto b = SyntheticModel::valid().bytes();
         b[106 + 7] = std::byte{0xff};  // high byte of the first record's name length
         return b;
       }, E::malformedTensor},
      {"negative dimension", edited([](SyntheticModel& m) { m.tensors[1].dims = {-128}; m.tensors[1].halves.clear(); }), E::malformedTensor},
      // One weight that is not a number makes every probability NaN, and no window speech.
      {"NaN half weight", edited([](SyntheticModel& m) { m.tensors[0].halves[7] = 0x7e00; }), E::nonFiniteValues},
      {"infinite f32 bias", edited([](SyntheticModel& m) { m.named("_model.decoder.decoder.2.bias").halves[0] = 0xfc00; }),
       E::nonFiniteValues},
      {"NaN in the STFT basis",
       edited([](SyntheticModel& m) { m.named("_model.stft.forward_basis_buffer").halves.back() = 0x7c01; }),
       E::nonFiniteValues},
  };
}

// Only SileroVadModelException is caught, so a successful load or any other exception fails the
// case.
TEST(SileroVadModelReader, RefusesBrokenFilesWithTheirReason) {
  for (const BrokenFileCase& c : brokenFileCases()) {
    std::vector<std::byte> bytes = c.bytes();
    try {
      SileroVadModel::fromBytes(bytes);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const SileroVadModelException& e) {
      EXPECT_EQ(e.error(), c.error) << c.name << ": " << e.what();
    }
  }
}

// Copies the file into one buffer so fromBytes can be given prefixes of it. The full file must
// load first, or the cuts would prove nothing.
TEST(SileroVadModelReader, RefusesTheRealModelCutShort) {
  auto path = murmurel::testing::testdataFile("for-tests-silero-v5.1.2-ggml.bin");
  if (!path) GTEST_SKIP() << "test data absent";
  std::ifstream in(*path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(raw.size());
  std::memcpy(bytes.data(), raw.data(), raw.size());
  ASSERT_NO_THROW(SileroVadModel::fromBytes(bytes));
  // In the header, in each kind of record, exactly at a record boundary, one byte short.
  const std::pair<std::size_t, SileroVadModelError> cuts[] = {
      {3, SileroVadModelError::notSileroModel},  {105, SileroVadModelError::truncated},
      {110, SileroVadModelError::truncated},     {50000, SileroVadModelError::truncated},
      {99238, SileroVadModelError::missingTensor}, {752950, SileroVadModelError::truncated},
      {bytes.size() - 1, SileroVadModelError::truncated},
  };
  // span::first views the first keep bytes without copying, so every cut reads from the same
  // buffer.
  for (auto [keep, error] : cuts) {
    try {
      SileroVadModel::fromBytes(std::span(bytes).first(keep));
      ADD_FAILURE() << keep << " bytes loaded";
    } catch (const SileroVadModelException& e) {
      EXPECT_EQ(e.error(), error) << keep << " bytes: " << e.what();
    }
  }
}

// A missing file and a directory must both report unreadableFile rather than a parse error.
TEST(SileroVadModelReader, RefusesPathsThatAreNoReadableFile) {
  murmurel::testing::TempDir dir;
  for (const auto& path : {dir.path() / "absent.bin", dir.path()}) {
    try {
      SileroVadModel::load(path);
      ADD_FAILURE() << path << " loaded";
    } catch (const SileroVadModelException& e) {
      EXPECT_EQ(e.error(), SileroVadModelError::unreadableFile) << e.what();
    }
  }
}

// The reader must treat {128} like {128, 1} and {} like {1}, and must treat f16 and f32 storage of
// equal values identically.
TEST(SileroVadModelReader, AcceptsEitherFloatWidthAndExplicitUnitDimensions) {
  SyntheticModel reference = SyntheticModel::valid(3);
  SyntheticModel variant = reference;
  for (auto& t : variant.tensors) t.type = 1 - t.type;  // every half as f32, every f32 as half
  // The halves here are exact in both widths; so are the f32 biases, which came from halves.
  variant.named("_model.decoder.decoder.2.weight").dims = {128, 1};
  variant.named("_model.decoder.decoder.2.bias").dims = {1};
  std::vector<float> audio = chirp(16000);
  SileroVadModel a = SileroVadModel::fromBytes(reference.bytes());
  SileroVadModel b = SileroVadModel::fromBytes(variant.bytes());
  // The version comes from the first three header integers, 5, 1 and 2.
  EXPECT_EQ(a.version(), (SileroVadModelVersion{5, 1, 2}));
  std::vector<float> pa = a.speechProbabilities({}, audio);
  ASSERT_EQ(pa.size(), 32u);
  // Exact equality, since both models hold bit-identical weights.
  EXPECT_EQ(b.speechProbabilities({}, audio), pa);
  // Random weights still have to give spread-out, valid probabilities.
  EXPECT_GT(*std::max_element(pa.begin(), pa.end()) - *std::min_element(pa.begin(), pa.end()), 1e-4f);
}

// Reference figures for one converted model on jfk.wav: the leading probabilities, the count of
// windows at 0.5 or above, the mean probability, and the segments from vadSpeechSegments in
// samples and centiseconds.
struct RealModelCase {
  const char* file;
  SileroVadModelVersion version;
  std::vector<float> firstProbabilities;
  int atLeastHalf;
  double mean;
  std::vector<VadSpeechSegment> segments;
  std::vector<std::pair<std::int64_t, std::int64_t>> centiseconds;
};

// Lets GoogleTest name a failing parameter by its file instead of dumping its bytes.
void PrintTo(const RealModelCase& c, std::ostream* out) { *out << c.file; }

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
  // The descriptor stays open until load returns, so the /dev/fd path still names the model file.
  SileroVadModel model = SileroVadModel::load("/dev/fd/" + std::to_string(fd));
  ::close(fd);
  EXPECT_EQ(model.version(), c.version);

  std::vector<float> samples = murmurel::testing::readPcm16MonoWav(*wavPath);
  // 176000 samples are 11 s at 16 kHz, which gives ceil(176000 / 512) = 344 windows.
  ASSERT_EQ(samples.size(), 176000u);
  std::vector<float> probabilities = model.speechProbabilities({}, samples);
  ASSERT_EQ(probabilities.size(), 344u);
  for (std::size_t i = 0; i < c.firstProbabilities.size(); ++i) {
    // The tolerance of 0.005 covers the four-decimal rounding of the reference figures.
    EXPECT_NEAR(probabilities[i], c.firstProbabilities[i], 0.005) << "window " << i;
  }
  int atLeastHalf = static_cast<int>(std::count_if(probabilities.begin(), probabilities.end(), [](float p) { return p >= 0.5f; }));
  EXPECT_EQ(atLeastHalf, c.atLeastHalf);
  EXPECT_NEAR(std::accumulate(probabilities.begin(), probabilities.end(), 0.0) / probabilities.size(), c.mean, 0.001);

  // Uses the default segment parameters.
  std::vector<VadSpeechSegment> segments = vadSpeechSegments(probabilities);
  EXPECT_EQ(segments, c.segments);
  std::vector<std::pair<std::int64_t, std::int64_t>> centiseconds;
  for (const auto& s : segments) centiseconds.emplace_back(s.startCentiseconds(), s.endCentiseconds());
  EXPECT_EQ(centiseconds, c.centiseconds);

  // Stable from run to run: the recurrent state starts afresh on every call.
  EXPECT_EQ(model.speechProbabilities({}, samples), probabilities);
}

TEST_P(RealModelTest, StateCarriesAcrossBatchesAndAPrefixGivesAPrefix) {
  const RealModelCase& c = GetParam();
  auto modelPath = murmurel::testing::testdataFile(c.file);
  auto wavPath = murmurel::testing::testdataFile("jfk.wav");
  if (!modelPath || !wavPath) GTEST_SKIP() << "test data absent";
  SileroVadModel model = SileroVadModel::load(*modelPath);
  std::vector<float> samples = murmurel::testing::readPcm16MonoWav(*wavPath);
  std::vector<float> full = model.speechProbabilities({}, samples);

  // 300 whole windows and a bit: crosses the internal batches, ends in a partial window.
  std::span<const float> prefix = std::span(samples).first(300 * 512 + 100);
  std::vector<float> partial = model.speechProbabilities({}, prefix);
  // 300 * 512 + 100 = 153700 samples, and ceil(153700 / 512) = 301 windows: 300 full ones and one
  // holding only 100 real samples.
  ASSERT_EQ(partial.size(), 301u);
  // The first 300 windows see the same input and the same carried state as in the full run, so
  // they must match it to within 1e-5.
  for (std::size_t i = 0; i < 300; ++i) ASSERT_NEAR(partial[i], full[i], 1e-5) << "window " << i;
  EXPECT_NE(partial[300], full[300]);  // that window is mostly zero padding
}

// Names the two instances v5 and v6 after each case's major version.
INSTANTIATE_TEST_SUITE_P(BothVersions, RealModelTest, ::testing::ValuesIn(realModelCases()),
                         [](const auto& info) { return "v" + std::to_string(info.param.version.major); });

// One synthetic model serves every case. The reference outputs, for silence and for the chirp with
// zeros where the holes go, are computed before the cases are built.
TEST(SileroVadModel, OddAudioGivesOneValidProbabilityPerWindow) {
  SileroVadModel model = SileroVadModel::fromBytes(SyntheticModel::valid(5).bytes());
  const std::vector<float> silence(16000, 0.0f);
  const std::vector<float> silenceProbabilities = model.speechProbabilities({}, silence);
  std::vector<float> chirped = chirp(16000);
  std::vector<float> chirpedWithHoles = chirped;
  // Every 97th sample becomes NaN at odd indices and an infinity at even ones, minus when the
  // index divides by 3, so index 0 gets minus infinity. The same positions in chirped become zero.
  for (std::size_t i = 0; i < chirpedWithHoles.size(); i += 97) {
    chirpedWithHoles[i] = i % 2 ? NAN : (i % 3 ? INFINITY : -INFINITY);
    chirped[i] = 0.0f;
  }

  struct Case {
    const char* name;
    std::vector<float> samples;
    std::size_t windows;
    std::optional<std::vector<float>> sameAs;
  };
  const Case cases[] = {
      {"empty", {}, 0, std::nullopt},
      {"one sample", {0.5f}, 1, std::nullopt},
      {"one short of a window", std::vector<float>(511, 0.1f), 1, std::nullopt},
      {"one past a window", std::vector<float>(513, 0.1f), 2, std::nullopt},
      // Samples that are no numbers count as silence instead of poisoning the state.
      {"all NaN", std::vector<float>(16000, NAN), 32, silenceProbabilities},
      {"all infinite", std::vector<float>(16000, INFINITY), 32, silenceProbabilities},
      {"NaN and infinities here and there", chirpedWithHoles, 32, model.speechProbabilities({}, chirped)},
  };
  // The range check also fails for NaN, since both comparisons are false.
  for (const Case& c : cases) {
    std::vector<float> probabilities = model.speechProbabilities({}, c.samples);
    ASSERT_EQ(probabilities.size(), c.windows) << c.name;
    for (float p : probabilities) EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << c.name << ": " << p;
    if (c.sameAs) {
      EXPECT_EQ(probabilities, *c.sameAs) << c.name;
    }
  }
}

// Four threads call the same const model at once, and each must reproduce the single-threaded
// result exactly.
TEST(SileroVadModel, ServesSeveralThreadsAtOnce) {
  const SileroVadModel model = SileroVadModel::fromBytes(SyntheticModel::valid(9).bytes());
  const std::vector<float> audio = chirp(3 * 16000);
  const std::vector<float> expected = model.speechProbabilities({}, audio);
  std::vector<std::vector<float>> results(4);
  {
    // The jthreads join when this block ends, so all results are complete before the comparison.
    // Each thread writes only its own element.
    std::vector<std::jthread> threads;
    for (auto& result : results) threads.emplace_back([&] { result = model.speechProbabilities({}, audio); });
  }
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

// The stop is requested before the call, so the model must throw CancellationError instead of
// finishing.
TEST(SileroVadModel, StopsWhenCancelled) {
  SileroVadModel model = SileroVadModel::fromBytes(SyntheticModel::valid().bytes());
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(model.speechProbabilities(stop.get_token(), chirp(16000)), CancellationError);
}

}  // namespace
}  // namespace murmurel
