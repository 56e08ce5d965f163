#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "worker/engines/whisper_model_file.h"

namespace murmurel {

// A weight matrix of `rows` × `cols` as stored in the file: row r starts at
// data + r · rowBytes and holds `cols` values of `type`.
struct WhisperMatrix {
  WhisperTensorType type = WhisperTensorType::f32;
  int64_t rows = 0;
  int64_t cols = 0;
  int64_t rowBytes = 0;
  const uint8_t* data = nullptr;

  const uint8_t* row(int64_t r) const { return data + r * rowBytes; }
};

struct WhisperLinear {
  WhisperMatrix weight;
  std::vector<float> bias;  // empty: no bias
};

struct WhisperLayerNorm {
  std::vector<float> weight;
  std::vector<float> bias;
};

struct WhisperAttention {
  WhisperLinear query;
  WhisperLinear key;  // never has a bias
  WhisperLinear value;
  WhisperLinear out;
};

struct WhisperEncoderBlock {
  WhisperLayerNorm attnLn;
  WhisperAttention attn;
  WhisperLayerNorm mlpLn;
  WhisperLinear mlp0;
  WhisperLinear mlp2;
};

struct WhisperDecoderBlock {
  WhisperLayerNorm attnLn;
  WhisperAttention attn;
  WhisperLayerNorm crossLn;
  WhisperAttention cross;
  WhisperLayerNorm mlpLn;
  WhisperLinear mlp0;
  WhisperLinear mlp2;
};

// Token ids that have a fixed meaning, derived from the vocabulary size.
struct WhisperSpecialTokens {
  bool multilingual = false;
  int32_t eot = 0;
  int32_t sot = 0;
  int32_t languageBegin = 0;
  int32_t languageCount = 0;
  int32_t translate = 0;
  int32_t transcribe = 0;
  int32_t startOfLm = 0;
  int32_t startOfPrev = 0;
  int32_t noSpeech = 0;
  int32_t noTimestamps = 0;
  int32_t timestampBegin = 0;
  int32_t space = 0;  // the single-space text token

  static WhisperSpecialTokens forVocabulary(int32_t nVocab);
};

// Language codes in token order (index i is token languageBegin + i).
const std::vector<std::string>& whisperLanguageCodes();

// A parsed model file with every tensor the network needs found, shape-checked and
// bound. Large matrices stay packed in the file's mapping; the small vectors and the
// two convolutions are expanded to f32 once here.
class WhisperModel {
 public:
  // Throws WhisperModelException for a file that is not a usable Whisper model, and
  // CancellationError when the token is stopped before the model is ready.
  static std::shared_ptr<const WhisperModel> load(std::stop_token token,
                                                  const std::filesystem::path& path);
  static std::shared_ptr<const WhisperModel> bind(std::stop_token token,
                                                  std::shared_ptr<const WhisperModelFile> file);

  const WhisperHyperParameters& hyperParameters() const { return file_->hyperParameters(); }
  const WhisperModelFile& file() const { return *file_; }
  const std::vector<float>& melFilters() const { return file_->melFilters(); }
  const std::vector<std::string>& vocabulary() const { return file_->vocabulary(); }
  const WhisperSpecialTokens& tokens() const { return tokens_; }
  int32_t state() const { return hyperParameters().nAudioState; }

  // Encoder
  std::vector<float> conv1Weight;  // S × (n_mels · 3)
  std::vector<float> conv1Bias;
  std::vector<float> conv2Weight;  // S × (S · 3)
  std::vector<float> conv2Bias;
  std::vector<float> encoderPositions;  // n_audio_ctx × S
  std::vector<WhisperEncoderBlock> encoderBlocks;
  WhisperLayerNorm encoderLnPost;

  // Decoder
  std::vector<float> decoderPositions;  // n_text_ctx × S
  WhisperMatrix tokenEmbedding;         // n_vocab × S, also the output projection
  std::vector<WhisperDecoderBlock> decoderBlocks;
  WhisperLayerNorm decoderLn;

 private:
  WhisperModel() = default;
  std::shared_ptr<const WhisperModelFile> file_;
  WhisperSpecialTokens tokens_;
};

}  // namespace murmurel
