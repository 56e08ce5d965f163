#include "worker/engines/whisper_inference.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/cancellation.h"
#include "worker/engines/whisper_thread_pool.h"

namespace murmurel {

namespace {

// Below this many input rows a product goes row by row over the packed weights;
// from here on expanding the matrix once and calling sgemm is cheaper.
constexpr int64_t kGemmMinRows = 8;

void softmaxInPlace(float* v, int64_t count) {
  float top = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < count; ++i) top = std::max(top, v[i]);
  double total = 0.0;
  for (int64_t i = 0; i < count; ++i) {
    v[i] = std::exp(v[i] - top);
    total += v[i];
  }
  const auto inverse = static_cast<float>(1.0 / total);
  for (int64_t i = 0; i < count; ++i) v[i] *= inverse;
}

WhisperMatrix floatMatrix(const std::vector<float>& values, int64_t rows, int64_t cols) {
  return WhisperMatrix{WhisperTensorType::f32, rows, cols, cols * 4, reinterpret_cast<const uint8_t*>(values.data())};
}

}  // namespace

WhisperCompute::WhisperCompute(WhisperThreadPool& pool, WhisperComputeOptions options)
    : pool_(pool), options_(options) {
  // Our own threads split every product; OpenBLAS threads on top would only spin
  // against them.
  static std::once_flag singleThreadedBlas;
  std::call_once(singleThreadedBlas, [] { openblas_set_num_threads(1); });
}

void WhisperCompute::linear(const WhisperLinear& layer, const float* x, int64_t n, float* y) {
  matmul(layer.weight, layer.bias.empty() ? nullptr : layer.bias.data(), x, n, y);
}

void WhisperCompute::matmul(const WhisperMatrix& w, const float* bias, const float* x, int64_t n, float* y) {
  const int64_t rows = w.rows;
  const int64_t cols = w.cols;
  if (n <= 0) return;
  if (n >= kGemmMinRows) {
    // Each thread expands its own slice of weight rows (small enough to stay in cache)
    // and multiplies it with a single-threaded sgemm into its columns of y.
    const bool direct = w.type == WhisperTensorType::f32 && reinterpret_cast<uintptr_t>(w.data) % alignof(float) == 0;
    // One slice per thread: every sgemm call packs all of x again, so more and smaller
    // slices would repeat that work.
    const int64_t slices = pool_.size();
    const int64_t perSlice = std::max<int64_t>(16, (rows + slices - 1) / slices);
    pool_.parallelFor(rows, perSlice, [&](int64_t begin, int64_t end) {
      const int64_t slice = end - begin;
      const float* weights;
      if (direct) {
        weights = reinterpret_cast<const float*>(w.row(begin));
      } else {
        // Kept per thread: a fresh buffer of this size would come from mmap and
        // page-fault on every product.
        thread_local std::vector<float> expanded;
        if (expanded.size() < static_cast<size_t>(slice * cols)) expanded.resize(static_cast<size_t>(slice * cols));
        for (int64_t r = begin; r < end; ++r) whisperExpandRow(w.type, w.row(r), expanded.data() + (r - begin) * cols, cols);
        weights = expanded.data();
      }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(slice),
                  static_cast<int>(cols), 1.0f, x, static_cast<int>(cols), weights, static_cast<int>(cols), 0.0f,
                  y + begin, static_cast<int>(rows));
      if (bias != nullptr) {
        for (int64_t i = 0; i < n; ++i) {
          float* out = y + i * rows;
          for (int64_t r = begin; r < end; ++r) out[r] += bias[r];
        }
      }
    });
    return;
  }

  const bool quantized = whisperIsQuantized(w.type);
  const bool rounded = quantized && options_.quantizedActivations;
  if (rounded) {
    rounded_.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) rounded_[static_cast<size_t>(i)].assign(x + i * cols, cols);
  }
  pool_.parallelFor(rows, 64, [&](int64_t begin, int64_t end) {
    std::vector<float> rowValues;
    if (quantized && !rounded) rowValues.resize(static_cast<size_t>(cols));
    for (int64_t r = begin; r < end; ++r) {
      if (quantized && !rounded) whisperExpandRow(w.type, w.row(r), rowValues.data(), cols);
      for (int64_t i = 0; i < n; ++i) {
        float value;
        if (rounded) {
          value = whisperDotRow(w.type, w.row(r), cols, x + i * cols, &rounded_[static_cast<size_t>(i)]);
        } else if (quantized) {
          value = whisperDotRow(WhisperTensorType::f32, reinterpret_cast<const uint8_t*>(rowValues.data()),
                                cols, x + i * cols, nullptr);
        } else {
          value = whisperDotRow(w.type, w.row(r), cols, x + i * cols, nullptr);
        }
        y[i * rows + r] = value + (bias != nullptr ? bias[r] : 0.0f);
      }
    }
  });
}

void WhisperCompute::layerNorm(const WhisperLayerNorm& norm, const float* x, int64_t n, int64_t width, float* y) {
  pool_.parallelFor(n, 8, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const float* in = x + i * width;
      float* out = y + i * width;
      double mean = 0.0;
      for (int64_t k = 0; k < width; ++k) mean += in[k];
      mean /= static_cast<double>(width);
      double variance = 0.0;
      for (int64_t k = 0; k < width; ++k) variance += (in[k] - mean) * (in[k] - mean);
      variance /= static_cast<double>(width);
      const auto scale = static_cast<float>(1.0 / std::sqrt(variance + 1e-5));
      const auto center = static_cast<float>(mean);
      for (int64_t k = 0; k < width; ++k) {
        out[k] = (in[k] - center) * scale * norm.weight[static_cast<size_t>(k)] + norm.bias[static_cast<size_t>(k)];
      }
    }
  });
}

void WhisperCompute::gelu(float* values, int64_t count) {
  pool_.parallelFor(count, 4096, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const float v = values[i];
      values[i] = 0.5f * v * (1.0f + std::erf(v * static_cast<float>(M_SQRT1_2)));
    }
  });
}

WhisperSession::WhisperSession(const WhisperModel& model, WhisperThreadPool& pool, WhisperComputeOptions options)
    : model_(model), compute_(pool, options), s_(model.state()) {
  const auto& h = model.hyperParameters();
  selfKeys_.assign(static_cast<size_t>(h.nTextLayer), std::vector<float>(static_cast<size_t>(h.nTextCtx * s_)));
  selfValues_.assign(static_cast<size_t>(h.nTextLayer), std::vector<float>(static_cast<size_t>(h.nTextCtx * s_)));
  crossKeys_.resize(static_cast<size_t>(h.nTextLayer));
  crossValues_.resize(static_cast<size_t>(h.nTextLayer));
}

void WhisperSession::encode(std::stop_token token, const WhisperMelSpectrogram& mel, int64_t startFrame, int ctx) {
  const auto& h = model_.hyperParameters();
  if (ctx < 1 || ctx > h.nAudioCtx) throw std::invalid_argument("audio context out of range");
  if (mel.bands != h.nMels) throw std::invalid_argument("spectrogram bands differ from the model");
  throwIfCancelled(token);
  ctx_ = ctx;
  const int64_t s = s_;
  const int64_t m = h.nMels;
  const int64_t frames = 2 * static_cast<int64_t>(ctx);
  auto& pool = compute_.pool();

  // conv1 as one product: columns[t][i·3 + k] = mel[i][start + t + k − 1].
  std::vector<float> columns(static_cast<size_t>(frames * m * 3), 0.0f);
  pool.parallelFor(frames, 64, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      float* row = columns.data() + t * m * 3;
      for (int64_t k = 0; k < 3; ++k) {
        const int64_t frame = startFrame + t + k - 1;
        if (t + k - 1 < 0 || t + k - 1 >= frames || frame < 0 || frame >= mel.frames) continue;
        for (int64_t i = 0; i < m; ++i) row[i * 3 + k] = mel.at(static_cast<int>(i), frame);
      }
    }
  });
  std::vector<float> conv1(static_cast<size_t>(frames * s));
  compute_.matmul(floatMatrix(model_.conv1Weight, s, m * 3), model_.conv1Bias.data(), columns.data(), frames,
                  conv1.data());
  compute_.gelu(conv1.data(), frames * s);
  throwIfCancelled(token);

  // conv2, stride 2: columns[t][i·3 + k] = conv1[2t + k − 1][i].
  columns.assign(static_cast<size_t>(ctx * s * 3), 0.0f);
  pool.parallelFor(ctx, 16, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      float* row = columns.data() + t * s * 3;
      for (int64_t k = 0; k < 3; ++k) {
        const int64_t source = 2 * t + k - 1;
        if (source < 0 || source >= frames) continue;
        const float* in = conv1.data() + source * s;
        for (int64_t i = 0; i < s; ++i) row[i * 3 + k] = in[i];
      }
    }
  });
  std::vector<float> x(static_cast<size_t>(ctx * s));
  compute_.matmul(floatMatrix(model_.conv2Weight, s, s * 3), model_.conv2Bias.data(), columns.data(), ctx, x.data());
  columns = {};
  conv1 = {};
  compute_.gelu(x.data(), ctx * s);
  for (int64_t i = 0; i < ctx * s; ++i) x[static_cast<size_t>(i)] += model_.encoderPositions[static_cast<size_t>(i)];

  const int64_t heads = h.nAudioHead;
  const int64_t dh = s / heads;
  const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dh)));
  std::vector<float> hidden(static_cast<size_t>(ctx * s));
  std::vector<float> q(hidden.size()), k(hidden.size()), v(hidden.size()), o(hidden.size());
  std::vector<float> wide(static_cast<size_t>(ctx * 4 * s));
  for (const auto& block : model_.encoderBlocks) {
    throwIfCancelled(token);
    compute_.layerNorm(block.attnLn, x.data(), ctx, s, hidden.data());
    compute_.linear(block.attn.query, hidden.data(), ctx, q.data());
    compute_.linear(block.attn.key, hidden.data(), ctx, k.data());
    compute_.linear(block.attn.value, hidden.data(), ctx, v.data());
    pool.parallelFor(heads, 1, [&](int64_t begin, int64_t end) {
      std::vector<float> scores(static_cast<size_t>(ctx) * static_cast<size_t>(ctx));
      for (int64_t head = begin; head < end; ++head) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ctx, ctx, static_cast<int>(dh), scale,
                    q.data() + head * dh, static_cast<int>(s), k.data() + head * dh, static_cast<int>(s), 0.0f,
                    scores.data(), ctx);
        for (int64_t r = 0; r < ctx; ++r) softmaxInPlace(scores.data() + r * ctx, ctx);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, ctx, static_cast<int>(dh), ctx, 1.0f,
                    scores.data(), ctx, v.data() + head * dh, static_cast<int>(s), 0.0f, o.data() + head * dh,
                    static_cast<int>(s));
      }
    });
    compute_.linear(block.attn.out, o.data(), ctx, hidden.data());
    for (size_t i = 0; i < x.size(); ++i) x[i] += hidden[i];

    compute_.layerNorm(block.mlpLn, x.data(), ctx, s, hidden.data());
    compute_.linear(block.mlp0, hidden.data(), ctx, wide.data());
    compute_.gelu(wide.data(), ctx * 4 * s);
    compute_.linear(block.mlp2, wide.data(), ctx, hidden.data());
    for (size_t i = 0; i < x.size(); ++i) x[i] += hidden[i];
  }
  encoded_.resize(x.size());
  compute_.layerNorm(model_.encoderLnPost, x.data(), ctx, s, encoded_.data());

  for (size_t d = 0; d < model_.decoderBlocks.size(); ++d) {
    throwIfCancelled(token);
    const auto& block = model_.decoderBlocks[d];
    crossKeys_[d].resize(static_cast<size_t>(ctx * s));
    crossValues_[d].resize(static_cast<size_t>(ctx * s));
    compute_.linear(block.cross.key, encoded_.data(), ctx, crossKeys_[d].data());
    compute_.linear(block.cross.value, encoded_.data(), ctx, crossValues_[d].data());
  }
}

void WhisperSession::attend(const float* q, const float* keys, const float* values, int64_t queries,
                            int64_t firstQueryPosition, int64_t keyCount, bool causal, float* out) {
  const int64_t s = s_;
  const int64_t heads = model_.hyperParameters().nTextHead;
  const int64_t dh = s / heads;
  const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dh)));
  compute_.pool().parallelFor(queries * heads, 1, [&](int64_t begin, int64_t end) {
    std::vector<float> scores(static_cast<size_t>(keyCount));
    for (int64_t job = begin; job < end; ++job) {
      const int64_t i = job / heads;
      const int64_t head = job % heads;
      const int64_t visible = causal ? std::min(keyCount, firstQueryPosition + i + 1) : keyCount;
      const float* query = q + i * s + head * dh;
      for (int64_t j = 0; j < visible; ++j) {
        const float* key = keys + j * s + head * dh;
        float dot = 0.0f;
        for (int64_t c = 0; c < dh; ++c) dot += query[c] * key[c];
        scores[static_cast<size_t>(j)] = dot * scale;
      }
      softmaxInPlace(scores.data(), visible);
      float* result = out + i * s + head * dh;
      std::fill(result, result + dh, 0.0f);
      for (int64_t j = 0; j < visible; ++j) {
        const float weight = scores[static_cast<size_t>(j)];
        const float* value = values + j * s + head * dh;
        for (int64_t c = 0; c < dh; ++c) result[c] += weight * value[c];
      }
    }
  });
}

void WhisperSession::decode(std::stop_token token, std::span<const int32_t> tokens, int position,
                            std::span<const int> logitRows, std::vector<float>& logits) {
  const auto& h = model_.hyperParameters();
  const auto n = static_cast<int64_t>(tokens.size());
  if (ctx_ == 0) throw std::logic_error("decode before encode");
  if (position < 0 || n == 0 || position + n > h.nTextCtx) throw std::invalid_argument("decoder positions out of range");
  for (int32_t t : tokens) {
    if (t < 0 || t >= h.nVocab) throw std::invalid_argument("token id out of range");
  }
  for (int row : logitRows) {
    if (row < 0 || row >= n) throw std::invalid_argument("logit row out of range");
  }
  throwIfCancelled(token);
  const int64_t s = s_;
  std::vector<float> x(static_cast<size_t>(n * s));
  for (int64_t i = 0; i < n; ++i) {
    float* row = x.data() + i * s;
    whisperDequantizeRow(model_.tokenEmbedding.type, model_.tokenEmbedding.row(tokens[static_cast<size_t>(i)]), row, s);
    const float* pos = model_.decoderPositions.data() + (position + i) * s;
    for (int64_t c = 0; c < s; ++c) row[c] += pos[c];
  }
  std::vector<float> hidden(x.size()), q(x.size()), o(x.size());
  std::vector<float> wide(static_cast<size_t>(n * 4 * s));
  for (size_t d = 0; d < model_.decoderBlocks.size(); ++d) {
    const auto& block = model_.decoderBlocks[d];
    float* keys = selfKeys_[d].data();
    float* values = selfValues_[d].data();
    compute_.layerNorm(block.attnLn, x.data(), n, s, hidden.data());
    compute_.linear(block.attn.query, hidden.data(), n, q.data());
    compute_.linear(block.attn.key, hidden.data(), n, keys + position * s);
    compute_.linear(block.attn.value, hidden.data(), n, values + position * s);
    attend(q.data(), keys, values, n, position, position + n, true, o.data());
    compute_.linear(block.attn.out, o.data(), n, hidden.data());
    for (size_t i = 0; i < x.size(); ++i) x[i] += hidden[i];

    compute_.layerNorm(block.crossLn, x.data(), n, s, hidden.data());
    compute_.linear(block.cross.query, hidden.data(), n, q.data());
    attend(q.data(), crossKeys_[d].data(), crossValues_[d].data(), n, 0, ctx_, false, o.data());
    compute_.linear(block.cross.out, o.data(), n, hidden.data());
    for (size_t i = 0; i < x.size(); ++i) x[i] += hidden[i];

    compute_.layerNorm(block.mlpLn, x.data(), n, s, hidden.data());
    compute_.linear(block.mlp0, hidden.data(), n, wide.data());
    compute_.gelu(wide.data(), n * 4 * s);
    compute_.linear(block.mlp2, wide.data(), n, hidden.data());
    for (size_t i = 0; i < x.size(); ++i) x[i] += hidden[i];
  }
  const int64_t vocab = h.nVocab;
  logits.resize(static_cast<size_t>(logitRows.size() * vocab));
  std::vector<float> normed(static_cast<size_t>(s));
  for (size_t r = 0; r < logitRows.size(); ++r) {
    compute_.layerNorm(model_.decoderLn, x.data() + logitRows[r] * s, 1, s, normed.data());
    compute_.matmul(model_.tokenEmbedding, nullptr, normed.data(), 1, logits.data() + r * vocab);
  }
}

}  // namespace murmurel
