/*
 * Turns a parsed model file into a WhisperModel by looking up, by name, every tensor the encoder
 * and decoder need. Binder does each lookup: it checks for cancellation, reverses the logical
 * shape into the file's innermost-first order and compares it, allows quantized storage only for
 * matrices, and records each name it served. bind walks the tensors in a fixed order, expanding
 * vectors and convolutions to f32 and keeping matrices as views into the file. It then calls
 * requireAllUsed, which must come last because it refuses any tensor that no earlier lookup
 * touched. Special token ids come from the vocabulary size alone.
 */
#include "worker/engines/whisper_model.h"

#include <cmath>
#include <set>

#include "base/cancellation.h"

namespace murmurel {

namespace {

// Only matrix admits a quantized type; find treats vector and conv alike, and both go through
// floats, which expands them to f32.
enum class Role { matrix, vector, conv };

// Holds a reference to the file, so it must not outlive it. used_ fills up across all calls on one
// instance, so requireAllUsed means something only on the Binder that performed every lookup.
class Binder {
 public:
  Binder(const WhisperModelFile& file, std::stop_token token) : file_(file), token_(std::move(token)) {}

  // Logical shape, outermost first (the file lists it innermost first).
  const WhisperTensorRecord& find(const std::string& name, std::vector<int64_t> shape, Role role) {
    // Checking before each tensor lets a stopped token end a long bind between lookups, not only
    // at its start and end.
    throwIfCancelled(token_);
    const WhisperTensorRecord* record = file_.find(name);
    if (record == nullptr) {
      throw WhisperModelException(WhisperModelError::missingTensor, "tensor '" + name + "' is missing");
    }
    used_.insert(name);
    std::array<int64_t, 4> expected{1, 1, 1, 1};
    // Example: shape {128, 32} becomes expected {32, 128, 1, 1}, and a bias of shape {s, 1}
    // becomes {1, s, 1, 1}. Missing outer dimensions stay 1.
    for (size_t i = 0; i < shape.size(); ++i) expected[i] = shape[shape.size() - 1 - i];
    if (record->ne != expected) {
      auto text = [](const std::array<int64_t, 4>& ne) {
        return "[" + std::to_string(ne[0]) + ", " + std::to_string(ne[1]) + ", " +
               std::to_string(ne[2]) + ", " + std::to_string(ne[3]) + "]";
      };
      throw WhisperModelException(WhisperModelError::tensorShapeMismatch,
                                  "tensor '" + name + "' has dims " + text(record->ne) +
                                      ", expected " + text(expected));
    }
    // The shape check runs first, so a quantized tensor with the wrong dims is reported as a shape
    // mismatch, not a type error.
    const bool isFloat = !whisperIsQuantized(record->type);
    if (role != Role::matrix && !isFloat) {
      throw WhisperModelException(WhisperModelError::tensorTypeNotAllowed,
                                  "tensor '" + name + "' may not be stored as " +
                                      std::string(whisperTensorTypeName(record->type)));
    }
    return *record;
  }

  // Dequantizes the whole tensor in one call as if it were a single row of elements() values, then
  // refuses any non-finite result.
  std::vector<float> floats(const std::string& name, std::vector<int64_t> shape, Role role = Role::vector) {
    const WhisperTensorRecord& record = find(name, std::move(shape), role);
    std::vector<float> values(static_cast<size_t>(record.elements()));
    whisperDequantizeRow(record.type, record.data, values.data(), record.elements());
    // These few values feed every frame; a NaN here would only show as garbage text.
    for (float v : values) {
      if (!std::isfinite(v)) {
        throw WhisperModelException(WhisperModelError::nonFiniteValues, "tensor '" + name + "' holds NaN or infinity");
      }
    }
    return values;
  }

  // Copies nothing: the matrix points into the file's bytes, which stay alive because the model
  // holds file_.
  WhisperMatrix matrix(const std::string& name, int64_t rows, int64_t cols) {
    const WhisperTensorRecord& record = find(name, {rows, cols}, Role::matrix);
    return WhisperMatrix{record.type, rows, cols, record.rowBytes(), record.data};
  }

  // When bias is false the vector stays empty and no ".bias" tensor is looked up, so a file that
  // has one is later refused by requireAllUsed.
  WhisperLinear linear(const std::string& prefix, int64_t rows, int64_t cols, bool bias) {
    WhisperLinear result;
    result.weight = matrix(prefix + ".weight", rows, cols);
    if (bias) result.bias = floats(prefix + ".bias", {rows});
    return result;
  }

  WhisperLayerNorm norm(const std::string& prefix, int64_t width) {
    return WhisperLayerNorm{floats(prefix + ".weight", {width}), floats(prefix + ".bias", {width})};
  }

  // All four projections are s × s. Key is bound without a bias, so a key bias in the file counts
  // as unexpected.
  WhisperAttention attention(const std::string& prefix, int64_t s) {
    return WhisperAttention{linear(prefix + ".query", s, s, true), linear(prefix + ".key", s, s, false),
                            linear(prefix + ".value", s, s, true), linear(prefix + ".out", s, s, true)};
  }

  // Any tensor whose name no lookup asked for raises unexpectedTensor, e.g. an "encoder.blocks.7"
  // tensor in a one-block model.
  void requireAllUsed() const {
    for (const auto& record : file_.tensors()) {
      if (used_.count(record.name) == 0) {
        throw WhisperModelException(WhisperModelError::unexpectedTensor,
                                    "tensor '" + record.name + "' is not part of a Whisper model");
      }
    }
  }

 private:
  const WhisperModelFile& file_;
  std::stop_token token_;
  std::set<std::string> used_;
};

}  // namespace

// Example for nVocab 51866: multilingual, languageCount 51866 − 51765 − 1 = 100, eot 50257, sot
// 50258, languageBegin 50259, translate 50359, transcribe 50360, timestampBegin 50365. For 51864
// the extra 1 drops, giving 99 languages and eot 50256. space is only a default that bind may
// replace.
WhisperSpecialTokens WhisperSpecialTokens::forVocabulary(int32_t nVocab) {
  WhisperSpecialTokens t;
  t.multilingual = nVocab >= 51865;
  t.languageCount = nVocab - 51765 - (t.multilingual ? 1 : 0);
  t.eot = 50256 + (t.multilingual ? 1 : 0);
  t.sot = t.eot + 1;
  t.languageBegin = t.sot + 1;
  t.translate = t.sot + 1 + t.languageCount;
  t.transcribe = t.translate + 1;
  t.startOfLm = t.translate + 2;
  t.startOfPrev = t.translate + 3;
  t.noSpeech = t.translate + 4;
  t.noTimestamps = t.translate + 5;
  t.timestampBegin = t.translate + 6;
  t.space = 220;
  return t;
}

// Holds 100 codes, the languageCount derived for a vocabulary of 51866 entries.
const std::vector<std::string>& whisperLanguageCodes() {
  static const std::vector<std::string> codes = {
      "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
      "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
      "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
      "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
      "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
      "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
      "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
  return codes;
}

// Checks cancellation before touching the disk. A malformed file makes WhisperModelFile::open
// throw before bind runs.
std::shared_ptr<const WhisperModel> WhisperModel::load(std::stop_token token,
                                                       const std::filesystem::path& path) {
  throwIfCancelled(token);
  auto file = WhisperModelFile::open(path);
  return bind(std::move(token), std::move(file));
}

std::shared_ptr<const WhisperModel> WhisperModel::bind(std::stop_token token,
                                                       std::shared_ptr<const WhisperModelFile> file) {
  // Built with new because the constructor is private. file_ is set first so the model owns the
  // bytes that every WhisperMatrix points into.
  std::shared_ptr<WhisperModel> model(new WhisperModel());
  model->file_ = std::move(file);
  const WhisperHyperParameters& h = model->file_->hyperParameters();
  const int64_t s = h.nAudioState;
  Binder bind(*model->file_, token);

  model->tokens_ = WhisperSpecialTokens::forVocabulary(h.nVocab);
  // The single-space token is 220 in the published vocabularies; look it up in case.
  const auto& vocab = model->file_->vocabulary();
  // The first entry that is exactly one space byte wins. If none matches, the id stays at 220 from
  // forVocabulary.
  for (size_t i = 0; i < vocab.size(); ++i) {
    if (vocab[i] == " ") {
      model->tokens_.space = static_cast<int32_t>(i);
      break;
    }
  }

  // The order of the binds decides which error a file with several faults reports, since the first
  // failing lookup throws.
  model->encoderPositions = bind.floats("encoder.positional_embedding", {h.nAudioCtx, s});
  model->conv1Weight = bind.floats("encoder.conv1.weight", {s, h.nMels, 3}, Role::conv);
  model->conv1Bias = bind.floats("encoder.conv1.bias", {s, 1});
  model->conv2Weight = bind.floats("encoder.conv2.weight", {s, s, 3}, Role::conv);
  model->conv2Bias = bind.floats("encoder.conv2.bias", {s, 1});
  // One block per layer in the header. Extra blocks in the file fail at requireAllUsed, and
  // missing ones fail with missingTensor.
  for (int e = 0; e < h.nAudioLayer; ++e) {
    const std::string p = "encoder.blocks." + std::to_string(e);
    WhisperEncoderBlock block;
    block.attn = bind.attention(p + ".attn", s);
    block.attnLn = bind.norm(p + ".attn_ln", s);
    // mlp.0 widens to 4s rows of s inputs and mlp.2 narrows back, so their shapes are transposes
    // of each other.
    block.mlp0 = bind.linear(p + ".mlp.0", 4 * s, s, true);
    block.mlp2 = bind.linear(p + ".mlp.2", s, 4 * s, true);
    block.mlpLn = bind.norm(p + ".mlp_ln", s);
    model->encoderBlocks.push_back(std::move(block));
  }
  model->encoderLnPost = bind.norm("encoder.ln_post", s);

  model->decoderPositions = bind.floats("decoder.positional_embedding", {h.nTextCtx, s});
  // n_vocab rows, even when the file's vocabulary list holds fewer entries.
  model->tokenEmbedding = bind.matrix("decoder.token_embedding.weight", h.nVocab, s);
  for (int d = 0; d < h.nTextLayer; ++d) {
    const std::string p = "decoder.blocks." + std::to_string(d);
    WhisperDecoderBlock block;
    block.attn = bind.attention(p + ".attn", s);
    block.attnLn = bind.norm(p + ".attn_ln", s);
    block.cross = bind.attention(p + ".cross_attn", s);
    block.crossLn = bind.norm(p + ".cross_attn_ln", s);
    block.mlp0 = bind.linear(p + ".mlp.0", 4 * s, s, true);
    block.mlp2 = bind.linear(p + ".mlp.2", s, 4 * s, true);
    block.mlpLn = bind.norm(p + ".mlp_ln", s);
    model->decoderBlocks.push_back(std::move(block));
  }
  model->decoderLn = bind.norm("decoder.ln", s);
  // Must follow every other bind so that used_ is complete.
  bind.requireAllUsed();
  // A stop requested during the last lookups still prevents a model from being returned.
  throwIfCancelled(token);
  return model;
}

}  // namespace murmurel
