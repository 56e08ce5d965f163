#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace murmurel {

// Why a voice-activity model file was refused.
enum class SileroVadModelError {
  unreadableFile,     // cannot be opened or read, or is far too large to be this model
  notSileroModel,     // wrong magic number or model type
  unsupportedLayout,  // header sizes differ from the network this code computes
  truncated,          // the file ends inside a header or a tensor
  malformedTensor,    // bad record, unknown or repeated name, wrong shape or type
  missingTensor,      // a tensor the network needs is absent
  nonFiniteValues,    // a weight is NaN or infinite: every probability would be NaN
};

const char* sileroVadModelErrorName(SileroVadModelError error);

class SileroVadModelException : public std::exception {
 public:
  SileroVadModelException(SileroVadModelError error, std::string detail);
  SileroVadModelError error() const { return error_; }
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  SileroVadModelError error_;
  std::string detail_;
  std::string message_;
};

struct SileroVadModelVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;
  bool operator==(const SileroVadModelVersion&) const = default;
};

// IEEE binary16 bits to float, subnormals, infinities and NaN included.
float sileroHalfToFloat(std::uint16_t bits);

// The Silero voice-activity network (16 kHz branch) from its ggml conversion: it
// turns each 512-sample window of 16 kHz audio into a probability of speech.
// Weights are kept as f32 after loading. Immutable once loaded, so one model may
// serve several threads at once.
class SileroVadModel {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr int kWindowSamples = 512;

  // Reads the file at `path` (a "/dev/fd/N" path works as well). Throws
  // SileroVadModelException.
  static SileroVadModel load(const std::filesystem::path& path);
  static SileroVadModel fromBytes(std::span<const std::byte> bytes);

  SileroVadModelVersion version() const { return version_; }

  // One probability per window, ceil(samples / 512) of them; the last window is
  // padded with zeros. The recurrent state starts from zero on every call and is
  // carried from window to window. Samples that are not finite numbers count as
  // silence, so they cannot poison the state for the rest of the audio.
  // Throws CancellationError when `stop` is requested.
  std::vector<float> speechProbabilities(std::stop_token stop, std::span<const float> samples16k) const;

 private:
  SileroVadModel() = default;

  struct Conv {
    int in = 0;
    int out = 0;
    std::vector<float> weight;  // out x (in * 3), taps innermost
    std::vector<float> bias;    // out
  };

  SileroVadModelVersion version_;
  std::vector<float> stftBasis_;  // 258 x 256: 129 cosine rows, then 129 sine rows
  Conv conv_[4];
  std::vector<float> lstmInput_;    // 512 x 128
  std::vector<float> lstmHiddenTransposed_;  // 128 x 512
  std::vector<float> lstmBias_;     // 512: both biases summed
  std::vector<float> finalWeight_;  // 128
  float finalBias_ = 0.0f;
};

}  // namespace murmurel
