/*
 * Loads a voice-activity network from a binary with a ggml magic number and runs it over audio,
 * giving one speech probability per window of kWindowSamples samples. fromBytes reads a header
 * that must match the fixed layer widths, then a run of named tensors checked against kTensors. It
 * stores them in the shapes the inference loop wants, with the recurrent weights transposed and
 * the two LSTM biases summed. speechProbabilities works on batches of windows: padding, STFT,
 * convolutions and the LSTM input projection run as BLAS products. The recurrent step then goes
 * window by window, with state carried through the whole call.
 */
#include "worker/engines/silero_vad_model.h"

#include <cblas.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/cancellation.h"
#include "base/file_system.h"

namespace murmurel {

namespace {

// Compared with the first little-endian 32-bit word of the file.
constexpr std::uint32_t kMagic = 0x67676d6c;
// Must equal the length-prefixed type string that follows the magic number.
constexpr std::string_view kModelType = "silero-16k";
// The real file is under 1 MiB; anything this large cannot be the model, and
// refusing it early keeps a wrong path from pulling gigabytes into memory.
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

// kWindow works out to 512, because kPadded comes to 640 with 64 reflected samples on each side.
constexpr int kWindow = SileroVadModel::kWindowSamples;
constexpr int kReflect = 64;                    // reflected samples on each side of a window
constexpr int kPadded = kWindow + 2 * kReflect;  // 640
constexpr int kFrame = 256;                      // STFT frame length
constexpr int kHop = 128;
// (640 - 256) / 128 + 1: frames start at 0, 128, 256 and 384, and the last one ends at sample 640.
constexpr int kFrames = (kPadded - kFrame) / kHop + 1;  // 4
constexpr int kBins = kFrame / 2 + 1;                   // 129
constexpr int kHidden = 128;
// Four gate slices of 128 each (input, forget, candidate, output), in the order
// speechProbabilities reads them.
constexpr int kGates = 4 * kHidden;

struct ConvShape {
  int in;
  int out;
  int stride;
};
// Channel widths and strides of the four encoder convolutions. With kernel 3 and padding 1, the 4
// frames shrink to 4, 2, 1 and 1 positions, which leaves one 128-wide vector per window.
constexpr std::array<ConvShape, 4> kConvShapes{{{129, 128, 1}, {128, 64, 2}, {64, 64, 2}, {64, 128, 1}}};
constexpr int kKernel = 3;

// Tensor dimensions in file order (innermost first), missing trailing dimensions
// counting as 1, so the 1-D final weight and the scalar final bias match.
using Dims = std::array<std::int64_t, 4>;

// The order matters: conv layer n takes slots 2n and 2n + 1, and each slot's index is its position
// in kTensors.
enum class TensorSlot {
  conv0Weight, conv0Bias, conv1Weight, conv1Bias, conv2Weight, conv2Bias, conv3Weight, conv3Bias,
  lstmInputWeight, lstmHiddenWeight, lstmInputBias, lstmHiddenBias, finalWeight, finalBias, stftBasis,
  count,
};

struct TensorSpec {
  std::string_view name;
  Dims dims;
};

// Expected name and shape of each tensor, indexed by TensorSlot. Read innermost first, a conv
// weight is out rows of in x 3 values with the kernel index fastest. The STFT basis is 258 rows of
// 256: 129 rows for real parts, then 129 for imaginary parts.
constexpr std::array<TensorSpec, static_cast<std::size_t>(TensorSlot::count)> kTensors{{
    {"_model.encoder.0.reparam_conv.weight", {3, 129, 128, 1}},
    {"_model.encoder.0.reparam_conv.bias", {128, 1, 1, 1}},
    {"_model.encoder.1.reparam_conv.weight", {3, 128, 64, 1}},
    {"_model.encoder.1.reparam_conv.bias", {64, 1, 1, 1}},
    {"_model.encoder.2.reparam_conv.weight", {3, 64, 64, 1}},
    {"_model.encoder.2.reparam_conv.bias", {64, 1, 1, 1}},
    {"_model.encoder.3.reparam_conv.weight", {3, 64, 128, 1}},
    {"_model.encoder.3.reparam_conv.bias", {128, 1, 1, 1}},
    {"_model.decoder.rnn.weight_ih", {kHidden, kGates, 1, 1}},
    {"_model.decoder.rnn.weight_hh", {kHidden, kGates, 1, 1}},
    {"_model.decoder.rnn.bias_ih", {kGates, 1, 1, 1}},
    {"_model.decoder.rnn.bias_hh", {kGates, 1, 1, 1}},
    {"_model.decoder.decoder.2.weight", {kHidden, 1, 1, 1}},
    {"_model.decoder.decoder.2.bias", {1, 1, 1, 1}},
    {"_model.stft.forward_basis_buffer", {kFrame, 1, 2 * kBins, 1}},
}};

constexpr std::int32_t kTypeF32 = 0;
constexpr std::int32_t kTypeF16 = 1;
// A name length of zero, a negative one, or one above this limit is rejected before any name bytes
// are read.
constexpr std::int32_t kMaxNameLength = 256;

// Every load error leaves through here as a SileroVadModelException carrying its category and a
// detail string.
[[noreturn]] void fail(SileroVadModelError error, std::string detail) {
  throw SileroVadModelException(error, std::move(detail));
}

// Little-endian fields, every read checked against the bytes that are left.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - position_; }

  // Fails with truncated instead of reading past the end. position_ never exceeds the size, so
  // remaining() cannot wrap.
  std::span<const std::byte> take(std::size_t count, std::string_view what) {
    if (remaining() < count) fail(SileroVadModelError::truncated, "file ends inside " + std::string(what));
    auto part = bytes_.subspan(position_, count);
    position_ += count;
    return part;
  }

  // Little-endian: the bytes 01 02 03 04 give 0x04030201.
  std::uint32_t u32(std::string_view what) {
    auto b = take(4, what);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }

  // Reinterprets the bits, so 0xFFFFFFFF reads as -1 and is caught by the callers' range checks.
  std::int32_t i32(std::string_view what) { return static_cast<std::int32_t>(u32(what)); }

 private:
  std::span<const std::byte> bytes_;
  std::size_t position_ = 0;
};

// The caller has already taken exactly count * 4 or count * 2 bytes, so indexing stays inside
// data. Any type other than kTypeF32 is decoded as half precision, and fromBytes lets only
// kTypeF16 through.
std::vector<float> decodeValues(std::span<const std::byte> data, std::int32_t type, std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (type == kTypeF32) {
      std::uint32_t bits = static_cast<std::uint32_t>(data[4 * i]) |
                           static_cast<std::uint32_t>(data[4 * i + 1]) << 8 |
                           static_cast<std::uint32_t>(data[4 * i + 2]) << 16 |
                           static_cast<std::uint32_t>(data[4 * i + 3]) << 24;
      values[i] = std::bit_cast<float>(bits);
    } else {
      auto bits = static_cast<std::uint16_t>(static_cast<unsigned>(data[2 * i]) |
                                             static_cast<unsigned>(data[2 * i + 1]) << 8);
      values[i] = sileroHalfToFloat(bits);
    }
  }
  return values;
}

// Reads in 64 KiB chunks and retries reads interrupted by EINTR.
std::vector<std::byte> readWholeFile(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) fail(SileroVadModelError::unreadableFile, "cannot open " + path.string() + ": " + std::strerror(errno));
  const int fd = file.get();

  struct stat info {};
  // The early size check works only for regular files. For anything else, such as a pipe, the
  // limit is checked as bytes arrive.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) {
    fail(SileroVadModelError::unreadableFile, path.string() + " is too large to be a voice-activity model");
  }
  std::vector<std::byte> bytes;
  std::array<std::byte, 65536> chunk;
  for (;;) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(SileroVadModelError::unreadableFile, "cannot read " + path.string() + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    // This also catches a regular file that grew after fstat, or one whose fstat failed.
    if (bytes.size() > kMaxFileBytes) {
      fail(SileroVadModelError::unreadableFile, path.string() + " is too large to be a voice-activity model");
    }
  }
  return bytes;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

// Gives a fixed name for each enumerator, and "unknown" for any other value cast into the enum.
const char* sileroVadModelErrorName(SileroVadModelError error) {
  switch (error) {
    case SileroVadModelError::unreadableFile: return "unreadableFile";
    case SileroVadModelError::notSileroModel: return "notSileroModel";
    case SileroVadModelError::unsupportedLayout: return "unsupportedLayout";
    case SileroVadModelError::truncated: return "truncated";
    case SileroVadModelError::malformedTensor: return "malformedTensor";
    case SileroVadModelError::missingTensor: return "missingTensor";
    case SileroVadModelError::nonFiniteValues: return "nonFiniteValues";
  }
  return "unknown";
}

// The message reads "voice-activity model: <name>: <detail>".
SileroVadModelException::SileroVadModelException(SileroVadModelError error, std::string detail)
    : error_(error),
      detail_(std::move(detail)),
      message_(std::string("voice-activity model: ") + sileroVadModelErrorName(error) + ": " + detail_) {}

// Converts an IEEE half to float by widening its fields. The exponent bias moves from 15 to 127,
// hence the 112, and the 10 mantissa bits move up 13 places. Example: 0x3C00 has exponent 15 and
// mantissa 0, which gives (15 + 112) << 23, or 1.0f.
float sileroHalfToFloat(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1fu;
  const std::uint32_t mantissa = bits & 0x3ffu;
  if (exponent == 0) {
    // Zero or subnormal: mantissa * 2^-24, exact in float.
    float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -magnitude : magnitude;
  }
  // An all-ones exponent stays infinity or NaN, with any NaN payload shifted along.
  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

SileroVadModel SileroVadModel::load(const std::filesystem::path& path) {
  std::vector<std::byte> bytes = readWholeFile(path);
  return fromBytes(bytes);
}

SileroVadModel SileroVadModel::fromBytes(std::span<const std::byte> bytes) {
  ByteReader reader(bytes);
  // Checking remaining() first makes a file shorter than four bytes report notSileroModel rather
  // than truncated.
  if (reader.remaining() < 4 || reader.u32("the magic number") != kMagic) {
    fail(SileroVadModelError::notSileroModel, "no ggml magic number");
  }
  std::int32_t typeLength = reader.i32("the model type");
  // A negative length read through i32 also fails here. Lengths from 1 to 64 are taken before the
  // string is compared.
  if (typeLength <= 0 || typeLength > 64) fail(SileroVadModelError::notSileroModel, "implausible model type length");
  auto typeBytes = reader.take(static_cast<std::size_t>(typeLength), "the model type");
  std::string_view type(reinterpret_cast<const char*>(typeBytes.data()), typeBytes.size());
  if (type != kModelType) fail(SileroVadModelError::notSileroModel, "model type is not " + std::string(kModelType));

  SileroVadModel model;
  // The version is stored as read and never checked.
  model.version_.major = reader.i32("the version");
  model.version_.minor = reader.i32("the version");
  model.version_.patch = reader.i32("the version");

  // Reads one header field and fails with unsupportedLayout unless it equals the compiled-in
  // value. The calls below follow the header's field order.
  auto expect = [&](std::string_view what, std::int32_t wanted) {
    std::int32_t value = reader.i32(what);
    if (value != wanted) {
      fail(SileroVadModelError::unsupportedLayout,
           std::string(what) + " is " + std::to_string(value) + ", expected " + std::to_string(wanted));
    }
  };
  expect("window size", kWindow);
  reader.i32("context size");  // Part of the header, but the network never looks at it.
  expect("encoder count", static_cast<std::int32_t>(kConvShapes.size()));
  for (const ConvShape& shape : kConvShapes) {
    expect("encoder input width", shape.in);
    expect("encoder output width", shape.out);
    expect("encoder kernel", kKernel);
  }
  expect("LSTM input width", kHidden);
  expect("LSTM hidden width", kHidden);
  expect("final input width", kHidden);
  expect("final output width", 1);

  std::array<std::optional<std::vector<float>>, kTensors.size()> tensors;
  // Tensors follow until the bytes run out, in any order. A header or data block cut short fails
  // as truncated.
  while (reader.remaining() > 0) {
    std::int32_t dimCount = reader.i32("a tensor header");
    std::int32_t nameLength = reader.i32("a tensor header");
    std::int32_t dataType = reader.i32("a tensor header");
    if (dimCount < 0 || dimCount > 4) fail(SileroVadModelError::malformedTensor, "bad dimension count");
    if (nameLength <= 0 || nameLength > kMaxNameLength) fail(SileroVadModelError::malformedTensor, "bad name length");
    Dims dims{1, 1, 1, 1};
    // Dimensions beyond dimCount stay 1, so a bias written with no dimensions matches {1, 1, 1,
    // 1}.
    for (std::int32_t d = 0; d < dimCount; ++d) dims[static_cast<std::size_t>(d)] = reader.i32("a tensor header");
    auto nameBytes = reader.take(static_cast<std::size_t>(nameLength), "a tensor name");
    std::string name(reinterpret_cast<const char*>(nameBytes.data()), nameBytes.size());

    auto expected = std::find_if(kTensors.begin(), kTensors.end(), [&](const TensorSpec& s) { return s.name == name; });
    if (expected == kTensors.end()) fail(SileroVadModelError::malformedTensor, "unknown tensor " + name);
    auto slot = static_cast<std::size_t>(expected - kTensors.begin());
    // A second tensor with the same name is rejected instead of overwriting the first.
    if (tensors[slot]) fail(SileroVadModelError::malformedTensor, "tensor " + name + " appears twice");
    if (dataType != kTypeF32 && dataType != kTypeF16) {
      fail(SileroVadModelError::malformedTensor, "tensor " + name + " has unsupported type " + std::to_string(dataType));
    }
    if (dims != expected->dims) fail(SileroVadModelError::malformedTensor, "tensor " + name + " has the wrong shape");

    // Checked against the expected shape above, so the product cannot overflow.
    auto count = static_cast<std::size_t>(dims[0] * dims[1] * dims[2] * dims[3]);
    // Example: the first conv weight has 3 x 129 x 128 = 49,536 values. That is 198,144 bytes as
    // f32 or 99,072 as f16.
    std::size_t dataBytes = count * (dataType == kTypeF32 ? 4 : 2);
    tensors[slot] = decodeValues(reader.take(dataBytes, "the data of " + name), dataType, count);
    // One such weight makes every probability NaN, which no window counts as speech:
    // each dictation would come back empty without an error.
    if (!std::all_of(tensors[slot]->begin(), tensors[slot]->end(), [](float v) { return std::isfinite(v); })) {
      fail(SileroVadModelError::nonFiniteValues, "tensor " + name + " holds NaN or infinity");
    }
  }
  // Every slot must be filled; the loop above only proves that each tensor present was known and
  // well-formed.
  for (std::size_t i = 0; i < kTensors.size(); ++i) {
    if (!tensors[i]) fail(SileroVadModelError::missingTensor, "tensor " + std::string(kTensors[i].name) + " is missing");
  }

  // Moves the vector out of its slot; each of the 15 slots is taken exactly once below.
  auto takeTensor = [&](TensorSlot slot) { return std::move(*tensors[static_cast<std::size_t>(slot)]); };
  for (std::size_t layer = 0; layer < kConvShapes.size(); ++layer) {
    Conv& conv = model.conv_[layer];
    conv.in = kConvShapes[layer].in;
    conv.out = kConvShapes[layer].out;
    conv.weight = takeTensor(static_cast<TensorSlot>(2 * layer));
    conv.bias = takeTensor(static_cast<TensorSlot>(2 * layer + 1));
  }
  model.lstmInput_ = takeTensor(TensorSlot::lstmInputWeight);
  std::vector<float> hiddenWeight = takeTensor(TensorSlot::lstmHiddenWeight);
  model.lstmHiddenTransposed_.resize(hiddenWeight.size());
  // The file stores W_hh as 512 rows of 128. The copy is 128 rows of 512, so addRecurrentProduct
  // walks contiguous weights for each hidden unit.
  for (int r = 0; r < kGates; ++r) {
    for (int j = 0; j < kHidden; ++j) model.lstmHiddenTransposed_[j * kGates + r] = hiddenWeight[r * kHidden + j];
  }
  model.lstmBias_ = takeTensor(TensorSlot::lstmInputBias);
  std::vector<float> hiddenBias = takeTensor(TensorSlot::lstmHiddenBias);
  // Both LSTM biases are added on every step, so they are summed once here.
  for (int i = 0; i < kGates; ++i) model.lstmBias_[i] += hiddenBias[i];
  model.finalWeight_ = takeTensor(TensorSlot::finalWeight);
  // The final bias tensor holds exactly one value.
  model.finalBias_ = takeTensor(TensorSlot::finalBias)[0];
  model.stftBasis_ = takeTensor(TensorSlot::stftBasis);
  return model;
}

namespace {

// C = A * B^T for row-major A (m x k) and B (n x k), C (m x n).
void multiplyTransposed(const float* a, const float* b, float* c, int m, int n, int k) {
  // The leading dimensions are the row lengths: k for both inputs and n for C. A beta of 0
  // overwrites C instead of adding to it.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, k, b, k, 0.0f, c, n);
}

// gates += W_hh * hidden, with W_hh stored transposed (128 x 512). Done by hand:
// a library call per window costs more in dispatch (and, for OpenBLAS, in waking
// its threads) than the 64 K multiply-adds themselves. A block of gates sits in
// local accumulators while the inner loop walks contiguous weights, which the
// compiler turns into vector code without reassociating any sum.
void addRecurrentProduct(const float* weightsTransposed, const float* hidden, float* gates) {
  // The 512 gates are handled in 16 blocks of 32.
  constexpr int kBlock = 32;
  for (int r0 = 0; r0 < kGates; r0 += kBlock) {
    std::array<float, kBlock> sums;
    std::copy_n(gates + r0, kBlock, sums.begin());
    for (int j = 0; j < kHidden; ++j) {
      const float h = hidden[j];
      const float* weights = weightsTransposed + static_cast<std::size_t>(j) * kGates + r0;
      for (int l = 0; l < kBlock; ++l) sums[l] += weights[l] * h;
    }
    std::copy_n(sums.begin(), kBlock, gates + r0);
  }
}

}  // namespace

std::vector<float> SileroVadModel::speechProbabilities(std::stop_token stop, std::span<const float> samples) const {
  // Everything up to the LSTM input projection is independent per window, so it
  // runs on a batch of windows as a few large matrix products; only the recurrent
  // step has to go window by window.
  constexpr std::size_t kBatch = 128;
  // Rounded up: 1,000 samples give two windows, the second with 488 samples and zero fill. With no
  // samples there are no windows, and an empty result comes back without a stop check.
  const std::size_t windowCount = (samples.size() + kWindow - 1) / kWindow;
  std::vector<float> probabilities(windowCount);

  // Scratch buffers sized for a full batch at the widest layer and reused for every batch.
  std::vector<float> frames(kBatch * kFrames * kFrame);
  std::vector<float> spectrum(kBatch * kFrames * 2 * kBins);
  std::vector<float> layer(kBatch * kFrames * kBins);  // input of the next convolution
  std::vector<float> columns(kBatch * kFrames * kConvShapes[0].in * kKernel);
  std::vector<float> output(kBatch * kFrames * kConvShapes[0].out);
  std::vector<float> gates(kBatch * kGates);
  // Hidden and cell state start at zero on each call and carry across windows and batches. Each
  // probability therefore depends on all earlier windows of the same call.
  std::vector<float> hidden(kHidden, 0.0f);
  std::vector<float> cell(kHidden, 0.0f);
  std::vector<float> step(kGates);

  for (std::size_t first = 0; first < windowCount; first += kBatch) {
    // Checked once per batch of 128 windows, which is 65,536 samples.
    throwIfCancelled(stop);
    const int batch = static_cast<int>(std::min(kBatch, windowCount - first));

    // Reflection-padded windows cut into overlapping STFT frames.
    for (int w = 0; w < batch; ++w) {
      std::array<float, kWindow> window{};
      const std::size_t start = (first + static_cast<std::size_t>(w)) * kWindow;
      const std::size_t available = std::min<std::size_t>(kWindow, samples.size() - start);
      for (std::size_t i = 0; i < available; ++i) {
        float sample = samples[start + i];
        // NaN or infinite samples become silence, so they do not spread into the carried LSTM
        // state.
        window[i] = std::isfinite(sample) ? sample : 0.0f;
      }
      std::array<float, kPadded> padded;
      for (int i = 0; i < kWindow; ++i) padded[kReflect + i] = window[i];
      // Mirror padding without repeating the edge sample: padded[63] is window[1] and padded[576]
      // is window[510].
      for (int j = 1; j <= kReflect; ++j) {
        padded[kReflect - j] = window[j];
        padded[kReflect + kWindow - 1 + j] = window[kWindow - 1 - j];
      }
      for (int t = 0; t < kFrames; ++t) {
        std::copy_n(padded.begin() + t * kHop, kFrame, frames.begin() + (w * kFrames + t) * kFrame);
      }
    }
    int rows = batch * kFrames;
    // Each 256-sample frame times the basis gives 258 values: 129 real parts, then 129 imaginary
    // parts.
    multiplyTransposed(frames.data(), stftBasis_.data(), spectrum.data(), rows, 2 * kBins, kFrame);
    for (int r = 0; r < rows; ++r) {
      const float* real = &spectrum[static_cast<std::size_t>(r) * 2 * kBins];
      const float* imaginary = real + kBins;
      float* magnitude = &layer[static_cast<std::size_t>(r) * kBins];
      for (int k = 0; k < kBins; ++k) magnitude[k] = std::sqrt(real[k] * real[k] + imaginary[k] * imaginary[k]);
    }

    // Four convolutions (kernel 3, zero padding 1), each followed by its bias and ReLU.
    int length = kFrames;
    for (std::size_t l = 0; l < kConvShapes.size(); ++l) {
      const Conv& conv = conv_[l];
      const int stride = kConvShapes[l].stride;
      // With kernel 3 and padding 1, length 4 stays 4 at stride 1 and becomes (4 + 2 - 3) / 2 + 1
      // = 2 at stride 2.
      const int outLength = (length + 2 - kKernel) / stride + 1;
      const int width = conv.in * kKernel;
      for (int w = 0; w < batch; ++w) {
        for (int t = 0; t < outLength; ++t) {
          // Each output position gets a row of in x 3 values, ordered like the weight rows. Zeros
          // fill the places where the kernel reaches past either end.
          float* row = &columns[static_cast<std::size_t>(w * outLength + t) * width];
          for (int k = 0; k < kKernel; ++k) {
            const int position = t * stride + k - 1;
            const bool inside = position >= 0 && position < length;
            const float* source = inside ? &layer[static_cast<std::size_t>(w * length + position) * conv.in] : nullptr;
            for (int c = 0; c < conv.in; ++c) row[c * kKernel + k] = inside ? source[c] : 0.0f;
          }
        }
      }
      rows = batch * outLength;
      multiplyTransposed(columns.data(), conv.weight.data(), output.data(), rows, conv.out, width);
      for (int r = 0; r < rows; ++r) {
        float* values = &output[static_cast<std::size_t>(r) * conv.out];
        for (int o = 0; o < conv.out; ++o) values[o] = std::max(values[o] + conv.bias[o], 0.0f);
      }
      // The ReLU output becomes the next layer's input. It fits because layer 0's 4 x 128 values
      // per window is the largest output, under the 4 x 129 the buffer holds.
      std::copy_n(output.begin(), static_cast<std::size_t>(rows) * conv.out, layer.begin());
      length = outLength;
    }

    // `layer` now holds one 128-wide vector per window: project them all onto the gates.
    multiplyTransposed(layer.data(), lstmInput_.data(), gates.data(), batch, kGates, kHidden);

    // Only this part is sequential: each window's gates need the hidden state left by the window
    // before.
    for (int w = 0; w < batch; ++w) {
      std::copy_n(&gates[static_cast<std::size_t>(w) * kGates], kGates, step.begin());
      for (int i = 0; i < kGates; ++i) step[i] += lstmBias_[i];
      addRecurrentProduct(lstmHiddenTransposed_.data(), hidden.data(), step.data());
      float logit = finalBias_;
      for (int j = 0; j < kHidden; ++j) {
        // The gate slices are read in the order input, forget, candidate, output, each 128 wide.
        const float input = sigmoid(step[j]);
        const float forget = sigmoid(step[kHidden + j]);
        const float candidate = std::tanh(step[2 * kHidden + j]);
        const float out = sigmoid(step[3 * kHidden + j]);
        cell[j] = forget * cell[j] + input * candidate;
        hidden[j] = out * std::tanh(cell[j]);
        // The final layer sees the hidden state through a ReLU, while the hidden state itself
        // carries on unclipped.
        logit += finalWeight_[j] * std::max(hidden[j], 0.0f);
      }
      // A logit of 0 gives a probability of 0.5.
      probabilities[first + static_cast<std::size_t>(w)] = sigmoid(logit);
    }
  }
  return probabilities;
}

}  // namespace murmurel
