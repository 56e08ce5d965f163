#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "worker/engines/whisper_quantization.h"

namespace murmurel {

// Why a Whisper-format model file was refused.
enum class WhisperModelError {
  cannotOpen,
  truncated,
  badMagic,
  invalidHyperParameters,
  unsupportedFileType,
  invalidMelFilters,
  invalidVocabulary,
  invalidTensorRecord,
  unknownTensorType,
  tensorPastEnd,
  duplicateTensor,
  unexpectedTensor,
  missingTensor,
  tensorShapeMismatch,
  tensorTypeNotAllowed,
  nonFiniteValues,
};

std::string_view whisperModelErrorName(WhisperModelError error);

class WhisperModelException : public std::runtime_error {
 public:
  WhisperModelException(WhisperModelError error, const std::string& detail);
  WhisperModelError error() const { return error_; }

 private:
  WhisperModelError error_;
};

struct WhisperHyperParameters {
  int32_t nVocab = 0;
  int32_t nAudioCtx = 0;
  int32_t nAudioState = 0;
  int32_t nAudioHead = 0;
  int32_t nAudioLayer = 0;
  int32_t nTextCtx = 0;
  int32_t nTextState = 0;
  int32_t nTextHead = 0;
  int32_t nTextLayer = 0;
  int32_t nMels = 0;
  int32_t ftype = 0;

  bool operator==(const WhisperHyperParameters&) const = default;
};

// One tensor record. `data` points into the file's mapping, which the owning
// WhisperModelFile keeps alive.
struct WhisperTensorRecord {
  std::string name;
  WhisperTensorType type = WhisperTensorType::f32;
  int nDims = 0;
  std::array<int64_t, 4> ne{1, 1, 1, 1};  // innermost dimension first; missing ones are 1
  const uint8_t* data = nullptr;
  int64_t byteSize = 0;
  int64_t offset = 0;  // of the record header within the file

  int64_t elements() const { return ne[0] * ne[1] * ne[2] * ne[3]; }
  int64_t rowBytes() const { return ne[0] / whisperBlockValues(type) * whisperBlockBytes(type); }
};

// A legacy ggml Whisper file, parsed and bounds-checked. Every size and count is
// checked against the file's length before it is used, so a truncated or corrupted
// file ends in a WhisperModelException, never in a read past the end.
class WhisperModelFile {
 public:
  static constexpr uint32_t kMagic = 0x67676d6c;
  static constexpr int kFilterBins = 201;

  // Maps the file read-only (or reads it whole when it cannot be mapped, e.g. a pipe).
  static std::shared_ptr<const WhisperModelFile> open(const std::filesystem::path& path);
  // Parses bytes already in memory; the buffer is copied.
  static std::shared_ptr<const WhisperModelFile> fromBytes(std::vector<uint8_t> bytes);

  ~WhisperModelFile();
  WhisperModelFile(const WhisperModelFile&) = delete;
  WhisperModelFile& operator=(const WhisperModelFile&) = delete;

  const WhisperHyperParameters& hyperParameters() const { return hparams_; }
  int melBands() const { return hparams_.nMels; }
  // n_mels × 201, band-major.
  const std::vector<float>& melFilters() const { return melFilters_; }
  // Raw bytes of token ids 0 … count−1 (ids above have no bytes in the file).
  const std::vector<std::string>& vocabulary() const { return vocabulary_; }
  const std::vector<WhisperTensorRecord>& tensors() const { return tensors_; }
  const WhisperTensorRecord* find(std::string_view name) const;
  uint64_t fileSize() const { return size_; }

 private:
  WhisperModelFile() = default;
  void parse();

  const uint8_t* bytes_ = nullptr;
  uint64_t size_ = 0;
  void* mapping_ = nullptr;
  std::vector<uint8_t> owned_;

  WhisperHyperParameters hparams_;
  std::vector<float> melFilters_;
  std::vector<std::string> vocabulary_;
  std::vector<WhisperTensorRecord> tensors_;
  std::map<std::string, size_t, std::less<>> byName_;
};

}  // namespace murmurel
