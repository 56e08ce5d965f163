/*
 * Runs the Whisper encoder and decoder on top of one product helper, WhisperCompute, which
 * computes y = x·Wᵀ + bias (optionally layer-normed first, with GELU, or added to y) in one of
 * three ways: row by row for fewer than kGemmMinRows inputs, the packed AVX-512 kernel when
 * whisperHasWideGemm() holds, or one single-threaded sgemm per thread slice otherwise.
 * WhisperSession::encode turns a mel window into encoded_ through two convolutions expressed as
 * products, the encoder blocks and a final norm, then fills one cross-attention key and value
 * cache per decoder layer. decode and decodeSequences go through forward, which needs a prior
 * encode (ctx_ non-zero), writes each new position's keys and values into the self caches and
 * returns logits for the chosen rows. attend splits every query head into runs of kAttentionRun
 * keys and merges their partial softmax sums, while branch copies sequence 0's cache prefix to the
 * other sequences.
 */
#include "worker/engines/whisper_inference.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/cancellation.h"
#include "worker/engines/whisper_gemm.h"
#include "worker/engines/whisper_quantization.h"
#include "worker/engines/whisper_thread_pool.h"

namespace murmurel {

namespace {

// Below this many input rows a product goes row by row over the packed weights;
// from here on expanding the matrix once and calling sgemm is cheaper.
constexpr int64_t kGemmMinRows = 8;
// Attention over many keys is split into runs of this many keys, merged afterwards, so
// that a single query spreads over every thread.
constexpr int64_t kAttentionRun = 256;
// Encoder attention goes in blocks of this many query rows per head (through the BLAS;
// with our own kernel, whose keys and values are packed once per head, smaller blocks
// spread better over the threads).
constexpr int64_t kEncoderQueryBlock = 256;
// With ctx 1500, blocks of 256 give 6 jobs per head and blocks of 96 give 16.
constexpr int64_t kEncoderQueryBlockOwn = 96;

// No copy is made: the matrix points into `values`, which must outlive it, and its rows are cols·4
// bytes apart.
WhisperMatrix floatMatrix(const std::vector<float>& values, int64_t rows, int64_t cols) {
  return WhisperMatrix{WhisperTensorType::f32, rows, cols, cols * 4, reinterpret_cast<const uint8_t*>(values.data())};
}

// The stored size of a matrix in bytes (quantized or not), as summed by stepTraffic.
int64_t matrixBytes(const WhisperMatrix& m) { return m.rows * m.rowBytes; }

// Scratch left uninitialised: the parallel loops that first write it fault its pages in,
// rather than the caller zeroing it all alone.
WhisperFloatBuffer uninitializedFloats(int64_t count) { return whisperAlignedFloats(count); }

}  // namespace

// Mean and variance are taken in double and then applied in float, with 1e-5 added to the
// variance. If mean is 2 and variance 1, inputs 1 and 3 become about −1 and 1 before weight and
// bias.
void whisperLayerNormRow(const WhisperLayerNorm& norm, const float* in, int64_t width, float* out) {
  double mean = 0.0;
  double variance = 0.0;
  whisperMoments(in, width, mean, variance);
  const auto scale = static_cast<float>(1.0 / std::sqrt(variance + 1e-5));
  const auto center = static_cast<float>(mean);
  for (int64_t k = 0; k < width; ++k) {
    out[k] = (in[k] - center) * scale * norm.weight[static_cast<size_t>(k)] + norm.bias[static_cast<size_t>(k)];
  }
}

// Each head's positions lie contiguous, capacity·dh elements per head, of 2 bytes (f16) or 4 bytes
// (f32). resize keeps earlier bytes but does not rearrange them, so a change of shape leaves stale
// contents behind.
void WhisperAttentionCache::reset(int64_t heads, int64_t positions, int64_t dh, bool halfPrecision) {
  half = halfPrecision;
  capacity = positions;
  bytes.resize(static_cast<size_t>(heads * positions * dh * (half ? 2 : 4)));
}

// `rows` holds count positions, each with heads·dh floats, the heads side by side; every head's
// slice is scattered to its own region. For head 1, capacity 448, position 3 and dh 64 the element
// index is (448 + 3)·64 = 28864. first + count must not exceed capacity.
void WhisperAttentionCache::store(const float* rows, int64_t first, int64_t count, int64_t heads, int64_t dh) {
  for (int64_t p = 0; p < count; ++p) {
    const float* row = rows + p * heads * dh;
    for (int64_t h = 0; h < heads; ++h) {
      const int64_t index = (h * capacity + first + p) * dh;
      if (half) {
        auto* out = reinterpret_cast<uint16_t*>(bytes.data()) + index;
        for (int64_t c = 0; c < dh; ++c) out[c] = whisperFloatToHalf(row[h * dh + c]);
      } else {
        std::memcpy(bytes.data() + index * 4, row + h * dh, static_cast<size_t>(dh) * 4);
      }
    }
  }
}

// Writes one head's dh values at one position; attend uses it so that each job stores only what it
// owns.
void WhisperAttentionCache::storeHead(const float* row, int64_t position, int64_t head, int64_t dh) {
  const int64_t index = (head * capacity + position) * dh;
  if (half) {
    auto* out = reinterpret_cast<uint16_t*>(bytes.data()) + index;
    for (int64_t c = 0; c < dh; ++c) out[c] = whisperFloatToHalf(row[c]);
  } else {
    std::memcpy(bytes.data() + index * 4, row, static_cast<size_t>(dh) * 4);
  }
}

// Returns the byte address of head h at `position`, using the element size that reset chose.
const void* WhisperAttentionCache::at(int64_t h, int64_t position, int64_t dh) const {
  return bytes.data() + (h * capacity + position) * dh * (half ? 2 : 4);
}

// call_once sets OpenBLAS to a single thread once per process, however many WhisperCompute objects
// exist.
WhisperCompute::WhisperCompute(WhisperThreadPool& pool, WhisperComputeOptions options)
    : pool_(pool), options_(options) {
  // Our own threads split every product; OpenBLAS threads on top would only spin
  // against them.
  static std::once_flag singleThreadedBlas;
  std::call_once(singleThreadedBlas, [] { openblas_set_num_threads(1); });
}

// Every item shares the input x (n rows of the items' common width), and at least one item is
// required because the width is read from the first. Throws std::invalid_argument when the widths
// differ.
void WhisperCompute::products(std::initializer_list<WhisperProduct> items, const float* x, int64_t n,
                              const WhisperLayerNorm* norm) {
  if (n <= 0) return;
  const int64_t cols = items.begin()->weight->cols;
  for (const auto& item : items) {
    if (item.weight->cols != cols) throw std::invalid_argument("products of different widths");
  }
  // Few inputs: they are normed serially into normed_ and each weight row is dotted with each
  // input.
  if (n < kGemmMinRows) {
    if (norm != nullptr) {
      normed_.resize(static_cast<size_t>(n * cols));
      for (int64_t i = 0; i < n; ++i) whisperLayerNormRow(*norm, x + i * cols, cols, normed_.data() + i * cols);
      x = normed_.data();
    }
    return rowProducts(items, x, n);
  }
  if (whisperHasWideGemm()) {
    // The input is packed once (layer-normed on the way when asked) for every product.
    float* const packed = packed_.reserve(whisperPackedInputFloats(n, cols));
    // Blocks of kWhisperGemmRowBlock inputs, rounded up: n = 13 gives 2 blocks, the second holding
    // one real row.
    const int64_t blocks = (n + kWhisperGemmRowBlock - 1) / kWhisperGemmRowBlock;
    pool_.parallelFor(blocks, 1, [&](int64_t begin, int64_t end) {
      if (norm == nullptr) {
        // Without a norm, x is packed in place with row stride cols, and each thread packs only
        // its own blocks.
        whisperPackGemmInput(x, cols, n, cols, begin * kWhisperGemmRowBlock, end * kWhisperGemmRowBlock, packed);
        return;
      }
      // Each thread norms one block of rows into its own buffer and packs it as a standalone block
      // of `count` rows. rowEnd is the whole block, so rows past count become zeros, and packed +
      // first·cols is where block b starts (b·12·cols).
      thread_local std::vector<float> rows;
      rows.resize(static_cast<size_t>(kWhisperGemmRowBlock * cols));
      for (int64_t b = begin; b < end; ++b) {
        const int64_t first = b * kWhisperGemmRowBlock;
        const int64_t count = std::min(kWhisperGemmRowBlock, n - first);
        for (int64_t i = 0; i < count; ++i) whisperLayerNormRow(*norm, x + (first + i) * cols, cols, rows.data() + i * cols);
        whisperPackGemmInput(rows.data(), cols, count, cols, 0, kWhisperGemmRowBlock, packed + first * cols);
      }
    });
    // GELU before adding to y is not the kernel's: such a product goes through scratch.
    std::vector<WhisperProduct> run(items);
    std::vector<std::vector<float>> scratch;
    for (auto& item : run) {
      if (item.gelu && item.accumulate) {
        scratch.emplace_back(static_cast<size_t>(n * item.weight->rows));
        item = WhisperProduct{item.weight, item.bias, scratch.back().data(), true, false};
      }
    }
    widePackedProducts(run, packed, n);
    // The scratch buffers were created in item order, so `next` walks them in the same order over
    // the n·rows outputs.
    size_t next = 0;
    for (const auto& item : items) {
      if (!(item.gelu && item.accumulate)) continue;
      const auto& values = scratch[next++];
      for (size_t i = 0; i < values.size(); ++i) item.out[i] += values[i];
    }
    return;
  }
  // BLAS path: the whole input is normed in parallel once, and then every item runs its own sgemm
  // pass.
  if (norm != nullptr) {
    normed_.resize(static_cast<size_t>(n * cols));
    layerNorm(*norm, x, n, cols, normed_.data());
    x = normed_.data();
  }
  for (const auto& item : items) blasProduct(item, x, n);
}

// All items' panels are numbered in one space, item after item, so that a slice may cover the end
// of one product and the start of the next.
void WhisperCompute::widePackedProducts(std::span<const WhisperProduct> items, const float* packed, int64_t n) {
  // Whole panels of 32 weight rows per slice, the panels of all products in one loop, as
  // few slices as keep every thread equally busy (more, smaller slices when that costs
  // nothing: a thread the kernel runs late is then covered by the others).
  int64_t panels = 0;
  for (const auto& item : items) panels += (item.weight->rows + 31) / 32;
  const int64_t threads = pool_.size();
  int64_t perSlice = panels;
  int64_t bestSpan = std::numeric_limits<int64_t>::max();
  // At most 16 panels (512 KiB of expanded weights per block of columns) per slice, so
  // that a slice stays in the second-level cache.
  constexpr int64_t kMostPanels = 16;
  // Tries splitting into 1 to 4 slices per thread and keeps the shortest span (panels per thread);
  // ties go to the smaller slices. With 36 panels and 8 threads: share 1 gives 5 per slice, 8
  // jobs, span 5; shares 2 to 4 give span 6, so 5 is kept.
  for (int64_t share = 1; share <= 4; ++share) {
    const int64_t candidate =
        std::clamp<int64_t>((panels + share * threads - 1) / (share * threads), 1, kMostPanels);
    const int64_t jobs = (panels + candidate - 1) / candidate;
    const int64_t span = (jobs + threads - 1) / threads * candidate;
    if (span <= bestSpan) {
      bestSpan = span;
      perSlice = candidate;
    }
  }
  pool_.parallelFor(panels, perSlice, [&](int64_t begin, int64_t end) {
    int64_t first = 0;  // the first combined panel of the current product
    for (const auto& item : items) {
      const WhisperMatrix& w = *item.weight;
      const int64_t count = (w.rows + 31) / 32;
      // Maps the slice onto this item's own panels. With two items of 12 panels each, a slice of
      // [10, 15) covers panels 10–11 of the first item and 0–2 of the second.
      const int64_t from = std::max(begin, first) - first;
      const int64_t to = std::min(end, first + count) - first;
      first += count;
      if (from >= to) continue;
      // The last panel may be partial, so rows are clamped to w.rows; y has w.rows floats per
      // input.
      whisperGemmRows(w, from * 32, std::min(to * 32, w.rows), packed, n, item.out, w.rows,
                      WhisperGemmEpilogue{item.bias, 1.0f, item.gelu, item.accumulate});
    }
  });
}

void WhisperCompute::blasProduct(const WhisperProduct& item, const float* x, int64_t n) {
  const WhisperMatrix& w = *item.weight;
  const float* bias = item.bias;
  float* y = item.out;
  const int64_t rows = w.rows;
  const int64_t cols = w.cols;
  const int64_t slices = pool_.size();
  // Each thread expands its own slice of weight rows (small enough to stay in cache)
  // and multiplies it with a single-threaded sgemm into its columns of y, then finishes
  // them (bias, GELU) there.
  const bool direct = w.type == WhisperTensorType::f32 && reinterpret_cast<uintptr_t>(w.data) % alignof(float) == 0;
  // One slice per thread: every sgemm call packs all of x again, so more and smaller
  // slices would repeat that work.
  const int64_t perSlice = std::max<int64_t>(16, (rows + slices - 1) / slices);
  // Slices hold at least 16 rows: 1536 rows over 8 threads give 192 rows per slice.
  pool_.parallelFor(rows, perSlice, [&](int64_t begin, int64_t end) {
    const int64_t slice = end - begin;
    const float* weights;
    if (direct) {
      // f32 weights on float alignment are read in place, with no expansion.
      weights = reinterpret_cast<const float*>(w.row(begin));
    } else {
      // Kept per thread: a fresh buffer of this size would come from mmap and
      // page-fault on every product.
      thread_local std::vector<float> expanded;
      // Only ever grows, so the largest slice seen stays allocated for the thread's later
      // products.
      if (expanded.size() < static_cast<size_t>(slice * cols)) expanded.resize(static_cast<size_t>(slice * cols));
      for (int64_t r = begin; r < end; ++r) whisperExpandRow(w.type, w.row(r), expanded.data() + (r - begin) * cols, cols);
      weights = expanded.data();
    }
    thread_local std::vector<float> fresh;
    // By default the sgemm writes the slice's columns straight into y, whose rows are `rows`
    // floats apart.
    float* target = y + begin;
    int64_t ld = rows;
    // Because beta is 0, the sgemm would overwrite y; for accumulation it writes into a per-thread
    // buffer of n × slice instead.
    if (item.accumulate) {
      // The new values are finished apart, then added to what y holds.
      if (fresh.size() < static_cast<size_t>(n * slice)) fresh.resize(static_cast<size_t>(n * slice));
      target = fresh.data();
      ld = slice;
    }
    // target (n × slice) = x · weightsᵀ. Every dimension is cast to int, so each must fit in one.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(slice),
                static_cast<int>(cols), 1.0f, x, static_cast<int>(cols), weights, static_cast<int>(cols), 0.0f,
                target, static_cast<int>(ld));
    // Bias is added before GELU, and GELU comes before any addition into y, matching the epilogue
    // order of the wide kernel.
    for (int64_t i = 0; i < n; ++i) {
      float* out = target + i * ld;
      if (bias != nullptr) {
        for (int64_t r = 0; r < slice; ++r) out[r] += bias[begin + r];
      }
      if (item.gelu) whisperGelu(out, slice);
      if (item.accumulate) {
        float* sum = y + i * rows + begin;
        for (int64_t r = 0; r < slice; ++r) sum[r] += out[r];
      }
    }
  });
}

// The rows of all items form one combined index, split in slices of 16 over the threads.
void WhisperCompute::rowProducts(std::initializer_list<WhisperProduct> items, const float* x, int64_t n) {
  const int64_t cols = items.begin()->weight->cols;
  int64_t totalRows = 0;
  bool anyQuantized = false;
  for (const auto& item : items) {
    totalRows += item.weight->rows;
    anyQuantized = anyQuantized || whisperIsQuantized(item.weight->type);
  }
  // With rounding on and any quantized weight, each input row is copied once into rounded_, the
  // form that whisperDotRows and whisperDotRowMany take.
  const bool rounded = anyQuantized && options_.quantizedActivations;
  if (rounded) {
    rounded_.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) rounded_[static_cast<size_t>(i)].assign(x + i * cols, cols);
  }
  pool_.parallelFor(totalRows, 16, [&](int64_t begin, int64_t end) {
    thread_local std::vector<float> rowValues;
    int64_t first = 0;  // the first combined row of the current item
    for (const auto& item : items) {
      const WhisperMatrix& w = *item.weight;
      const int64_t from = std::max(begin, first) - first;
      const int64_t to = std::min(end, first + w.rows) - first;
      first += w.rows;
      if (from >= to) continue;
      const bool quantized = whisperIsQuantized(w.type);
      const bool expand = quantized && !rounded;
      // Expansion scratch is kept per thread and only ever grows to the width.
      if (expand && rowValues.size() < static_cast<size_t>(cols)) rowValues.resize(static_cast<size_t>(cols));
      // A single input uses the multi-row dot in chunks of up to 256 rows. The output then has one
      // row, so GELU applies straight over [from, to).
      if (n == 1 && quantized && rounded) {
        // One input: runs of rows in one call, which works on two rows at a time.
        float values[256];
        for (int64_t r0 = from; r0 < to; r0 += 256) {
          const int64_t count = std::min<int64_t>(256, to - r0);
          whisperDotRows(w.type, w.row(r0), w.rowBytes, count, cols, rounded_[0], values);
          for (int64_t r = r0; r < r0 + count; ++r) {
            float value = values[r - r0];
            if (item.bias != nullptr) value += item.bias[r];
            float& out = item.out[r];
            out = item.accumulate ? out + value : value;
          }
        }
        if (item.gelu) whisperGelu(item.out + from, to - from);
        continue;
      }
      // There are at most kGemmMinRows inputs here, because products sends only smaller n down
      // this path.
      float many[kGemmMinRows];
      for (int64_t r = from; r < to; ++r) {
        // Quantized rows without rounding are expanded to f32 and dotted as f32; rows that are not
        // quantized are dotted in their stored type.
        if (expand) whisperExpandRow(w.type, w.row(r), rowValues.data(), cols);
        if (quantized && rounded) whisperDotRowMany(w.type, w.row(r), cols, rounded_.data(), static_cast<int>(n), many);
        for (int64_t i = 0; i < n; ++i) {
          float value;
          if (quantized && rounded) {
            value = many[i];
          } else if (expand) {
            value = whisperDotRow(WhisperTensorType::f32, reinterpret_cast<const uint8_t*>(rowValues.data()), cols,
                                  x + i * cols, nullptr);
          } else {
            value = whisperDotRow(w.type, w.row(r), cols, x + i * cols, nullptr);
          }
          if (item.bias != nullptr) value += item.bias[r];
          // The output is n × w.rows, and the row `r` of input i sits at i·w.rows + r.
          float& out = item.out[i * w.rows + r];
          out = item.accumulate ? out + value : value;
        }
      }
      // GELU runs only after every input of this slice has its value, and only over the slice's
      // own rows.
      if (item.gelu) {
        for (int64_t i = 0; i < n; ++i) whisperGelu(item.out + i * w.rows + from, to - from);
      }
    }
  });
}

// Inputs are normed in parallel, 8 rows per grain, each row independently.
void WhisperCompute::layerNorm(const WhisperLayerNorm& norm, const float* x, int64_t n, int64_t width, float* y) {
  pool_.parallelFor(n, 8, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) whisperLayerNormRow(norm, x + i * width, width, y + i * width);
  });
}

// dh_ is the decoder's width per head (state / text heads). branch(1, 0) builds the self caches of
// one sequence, and the cross caches stay empty until encode.
WhisperSession::WhisperSession(const WhisperModel& model, WhisperThreadPool& pool, WhisperComputeOptions options)
    : model_(model), compute_(pool, options), s_(model.state()) {
  const auto& h = model.hyperParameters();
  heads_ = h.nTextHead;
  dh_ = s_ / heads_;
  const auto layers = static_cast<size_t>(h.nTextLayer);
  branch(1, 0);
  crossKeys_.resize(layers);
  crossValues_.resize(layers);
}

void WhisperSession::encode(std::stop_token token, const WhisperMelSpectrogram& mel, int64_t startFrame, int ctx) {
  const auto& h = model_.hyperParameters();
  // ctx must lie in [1, nAudioCtx] and the mel bands must match the model, or
  // std::invalid_argument is thrown.
  if (ctx < 1 || ctx > h.nAudioCtx) throw std::invalid_argument("audio context out of range");
  if (mel.bands != h.nMels) throw std::invalid_argument("spectrogram bands differ from the model");
  throwIfCancelled(token);
  ctx_ = ctx;
  const int64_t s = s_;
  const int64_t m = h.nMels;
  // conv1 sees 2·ctx frames, and the stride-2 conv2 brings them down to ctx positions.
  const int64_t frames = 2 * static_cast<int64_t>(ctx);
  auto& pool = compute_.pool();

  // conv1 as one product: columns[t][i·3 + k] = mel[i][start + t + k − 1] (0 outside).
  auto columns = uninitializedFloats(frames * m * 3);
  // Each frame row holds m·3 values. For t = 0, k = 0 the offset is −1, outside the window, so it
  // reads zero; a frame past the spectrogram's end also reads zero.
  pool.parallelFor(frames, 64, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      float* row = columns.get() + t * m * 3;
      for (int64_t k = 0; k < 3; ++k) {
        const int64_t frame = startFrame + t + k - 1;
        const bool inside = t + k - 1 >= 0 && t + k - 1 < frames && frame >= 0 && frame < mel.frames;
        for (int64_t i = 0; i < m; ++i) row[i * 3 + k] = inside ? mel.at(static_cast<int>(i), frame) : 0.0f;
      }
    }
  });
  // The 4th field of WhisperProduct is GELU: conv1 applies bias then GELU.
  auto conv1 = uninitializedFloats(frames * s);
  const WhisperMatrix conv1Weight = floatMatrix(model_.conv1Weight, s, m * 3);
  compute_.products({WhisperProduct{&conv1Weight, model_.conv1Bias.data(), conv1.get(), true}}, columns.get(),
                    frames);
  throwIfCancelled(token);

  // conv2, stride 2: columns[t][i·3 + k] = conv1[2t + k − 1][i] (0 outside).
  columns = uninitializedFloats(ctx * s * 3);
  pool.parallelFor(ctx, 16, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      float* row = columns.get() + t * s * 3;
      for (int64_t k = 0; k < 3; ++k) {
        // Input frame 2t + k − 1: t = 5, k = 2 reads frame 11, and t = 0, k = 0 reads the zero
        // padding.
        const int64_t source = 2 * t + k - 1;
        if (source < 0 || source >= frames) {
          for (int64_t i = 0; i < s; ++i) row[i * 3 + k] = 0.0f;
          continue;
        }
        const float* in = conv1.get() + source * s;
        for (int64_t i = 0; i < s; ++i) row[i * 3 + k] = in[i];
      }
    }
  });
  auto x = uninitializedFloats(ctx * s);
  const WhisperMatrix conv2Weight = floatMatrix(model_.conv2Weight, s, s * 3);
  compute_.products({WhisperProduct{&conv2Weight, model_.conv2Bias.data(), x.get(), true}}, columns.get(), ctx);
  // Freed before the blocks allocate their own buffers, which keeps peak memory lower.
  columns.reset();
  conv1.reset();
  // encoderPositions must hold at least ctx·s floats, one row per position.
  pool.parallelFor(ctx * s, 4096, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) x[i] += model_.encoderPositions[static_cast<size_t>(i)];
  });

  const int64_t heads = h.nAudioHead;
  const int64_t dh = s / heads;
  const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dh)));
  auto q = uninitializedFloats(ctx * s);
  auto k = uninitializedFloats(ctx * s);
  auto v = uninitializedFloats(ctx * s);
  auto o = uninitializedFloats(ctx * s);
  // The MLP's hidden layer is 4·s wide per position.
  auto wide = uninitializedFloats(ctx * 4 * s);
  const bool own = whisperHasWideGemm();
  const int64_t queryBlock = own ? kEncoderQueryBlockOwn : kEncoderQueryBlock;
  const int64_t queryBlocks = (ctx + queryBlock - 1) / queryBlock;
  const int64_t headFloats = whisperPackedHeadFloats(ctx, dh);
  // Two packed regions per head, keys first and values next; nothing is allocated on the BLAS
  // path.
  auto packedHeads = uninitializedFloats(own ? 2 * heads * headFloats : 0);
  for (const auto& block : model_.encoderBlocks) {
    throwIfCancelled(token);
    // Query, key and value share one layer-normed, packed input.
    compute_.products({WhisperProduct::of(block.attn.query, q.get()), WhisperProduct::of(block.attn.key, k.get()),
                       WhisperProduct::of(block.attn.value, v.get())},
                      x.get(), ctx, &block.attnLn);
    if (own) {
      // Keys and values of every head packed once for all its blocks of queries.
      pool.parallelFor(2 * heads, 1, [&](int64_t begin, int64_t end) {
        for (int64_t job = begin; job < end; ++job) {
          const int64_t head = job / 2;
          float* packed = packedHeads.get() + job * headFloats;
          if (job % 2 == 0) {
            whisperPackHeadKeys(k.get() + head * dh, s, ctx, dh, packed);
          } else {
            whisperPackHeadValues(v.get() + head * dh, s, ctx, dh, packed);
          }
        }
      });
    }
    // Heads times blocks of query rows: enough pieces to keep every thread busy.
    pool.parallelFor(heads * queryBlocks, 1, [&](int64_t begin, int64_t end) {
      // Per thread, grown to the largest window seen, on a cache-line boundary.
      thread_local WhisperScratchFloats scoreBuffer;
      // Own kernel: the size whisperAttentionScoreFloats(ctx) reports; BLAS path: a full block of
      // 256 query rows by ctx scores.
      const int64_t needed = own ? whisperAttentionScoreFloats(ctx) : kEncoderQueryBlock * ctx;
      const std::span<float> scores(scoreBuffer.reserve(needed), static_cast<size_t>(needed));
      for (int64_t job = begin; job < end; ++job) {
        const int64_t head = job / queryBlocks;
        const int64_t first = (job % queryBlocks) * queryBlock;
        const int64_t rows = std::min<int64_t>(queryBlock, ctx - first);
        if (own) {
          // A head's values follow its keys, headFloats floats later.
          const float* packed = packedHeads.get() + 2 * head * headFloats;
          whisperAttendQueries(q.get() + first * s + head * dh, s, rows, packed, packed + headFloats, ctx, dh, scale,
                               scores.data(), o.get() + first * s + head * dh, s);
          continue;
        }
        // scores (rows × ctx) = scale · q·kᵀ, softmaxed per row, and then times v into the head's
        // columns of o. q, k, v and o all have rows s floats apart.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), ctx, static_cast<int>(dh), scale,
                    q.get() + first * s + head * dh, static_cast<int>(s), k.get() + head * dh, static_cast<int>(s),
                    0.0f, scores.data(), ctx);
        for (int64_t r = 0; r < rows; ++r) whisperSoftmax(scores.data() + r * ctx, ctx);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(dh), ctx, 1.0f,
                    scores.data(), ctx, v.get() + head * dh, static_cast<int>(s), 0.0f,
                    o.get() + first * s + head * dh, static_cast<int>(s));
      }
    });
    // Residual: the attention output projection is added into x (accumulate), and the MLP does the
    // same below.
    compute_.products({WhisperProduct::of(block.attn.out, x.get(), false, true)}, o.get(), ctx);
    compute_.products({WhisperProduct::of(block.mlp0, wide.get(), true)}, x.get(), ctx, &block.mlpLn);
    compute_.products({WhisperProduct::of(block.mlp2, x.get(), false, true)}, wide.get(), ctx);
  }
  // encoded_ is the normed encoder output that every decoder layer's cross products read.
  encoded_.resize(static_cast<size_t>(ctx * s));
  compute_.layerNorm(model_.encoderLnPost, x.get(), ctx, s, encoded_.data());

  // k and v are reused as scratch for each layer's cross keys and values. The caches take the
  // decoder's heads_ and dh_, while the rows are s floats wide.
  const bool half = compute_.options().halfPrecisionCaches;
  for (size_t d = 0; d < model_.decoderBlocks.size(); ++d) {
    throwIfCancelled(token);
    const auto& block = model_.decoderBlocks[d];
    compute_.products({WhisperProduct::of(block.cross.key, k.get()), WhisperProduct::of(block.cross.value, v.get())},
                      encoded_.data(), ctx);
    crossKeys_[d].reset(heads_, ctx, dh_, half);
    crossValues_[d].reset(heads_, ctx, dh_, half);
    // Threads store disjoint position ranges, so their writes never overlap.
    pool.parallelFor(ctx, 64, [&](int64_t begin, int64_t end) {
      crossKeys_[d].store(k.get() + begin * s, begin, end - begin, heads_, dh_);
      crossValues_[d].store(v.get() + begin * s, begin, end - begin, heads_, dh_);
    });
  }
}

// Each job computes one query head over one run of at most kAttentionRun keys. With 600 keys there
// are 3 parts: 0–255, 256–511 and 512–599.
void WhisperSession::attend(const float* q, int64_t queries, const AttentionSources& sources, bool samePosition,
                            int64_t firstQueryPosition, int64_t keyCount, bool causal, float* out) {
  const int64_t s = s_;
  const int64_t heads = heads_;
  const int64_t dh = dh_;
  const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dh)));
  const int64_t parts = std::max<int64_t>(1, (keyCount + kAttentionRun - 1) / kAttentionRun);
  // Each run holds its max score, its sum of exp(score − max), then dh weighted values.
  const int64_t stride = dh + 2;  // max, sum, then the weighted values
  runs_.resize(static_cast<size_t>(queries * heads * parts * stride));
  // Grows only; every counter is zeroed before each call.
  if (finishedCapacity_ < queries * heads) {
    finishedCapacity_ = queries * heads;
    finished_ = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(finishedCapacity_));
  }
  for (int64_t i = 0; i < queries * heads; ++i) finished_[static_cast<size_t>(i)].store(0, std::memory_order_relaxed);

  // Runs of one query head, merged into its output by whichever job finishes last.
  auto merge = [&](int64_t i, int64_t head) {
    const float* first = runs_.data() + (i * heads + head) * parts * stride;
    float top = -std::numeric_limits<float>::infinity();
    for (int64_t p = 0; p < parts; ++p) {
      if (first[p * stride + 1] > 0.0f) top = std::max(top, first[p * stride]);
    }
    float* result = out + i * s + head * dh;
    std::fill(result, result + dh, 0.0f);
    double total = 0.0;
    for (int64_t p = 0; p < parts; ++p) {
      const float* run = first + p * stride;
      // Empty runs, whose sum is 0, add nothing to the weights or the values.
      if (run[1] <= 0.0f) continue;
      const float weight = std::exp(run[0] - top);
      total += static_cast<double>(weight) * run[1];
      for (int64_t c = 0; c < dh; ++c) result[c] += weight * run[2 + c];
    }
    const auto inverse = static_cast<float>(1.0 / total);
    for (int64_t c = 0; c < dh; ++c) result[c] *= inverse;
  };

  compute_.pool().parallelFor(queries * heads * parts, 1, [&](int64_t begin, int64_t end) {
    float scores[kAttentionRun];
    for (int64_t job = begin; job < end; ++job) {
      // With 6 heads and 3 parts, job 20 gives query 1, head 0 (20/3 = 6, and 6 mod 6 = 0), part
      // 2.
      const int64_t i = job / (heads * parts);
      const int64_t head = (job / parts) % heads;
      const int64_t part = job % parts;
      // A single source serves all queries (one sequence, or cross attention); otherwise query i
      // reads sequence i's caches.
      const size_t source = sources.keys.size() == 1 ? 0 : static_cast<size_t>(i);
      WhisperAttentionCache& keys = *sources.keys[source];
      WhisperAttentionCache& values = *sources.values[source];
      const int64_t queryPosition = samePosition ? firstQueryPosition : firstQueryPosition + i;
      // Causal queries see keys up to their own position: at position 9 with 20 keys, 10 are
      // visible.
      const int64_t visible = causal ? std::min(keyCount, queryPosition + 1) : keyCount;
      const int64_t from = part * kAttentionRun;
      // With 300 keys visible, part 1 covers 256–299 (44 keys) and part 2 gets a negative count,
      // so its run is empty.
      const int64_t count = std::min(visible, from + kAttentionRun) - from;
      float* run = runs_.data() + job * stride;
      if (count <= 0) {
        run[0] = -std::numeric_limits<float>::infinity();
        run[1] = 0.0f;
      } else {
        // The query's own new key and value go in first; no other job reads them.
        if (sources.newKeys != nullptr && queryPosition >= from && queryPosition < from + count) {
          keys.storeHead(sources.newKeys + i * s + head * dh, queryPosition, head, dh);
          values.storeHead(sources.newValues + i * s + head * dh, queryPosition, head, dh);
        }
        const WhisperAttentionRun result =
            whisperAttendRun(q + i * s + head * dh, keys.at(head, from, dh), values.at(head, from, dh), keys.half, dh,
                             count, scale, scores, run + 2);
        run[0] = result.max;
        run[1] = result.sum;
      }
      // acq_rel: the last of a head's jobs sees every run the others wrote.
      if (finished_[static_cast<size_t>(i * heads + head)].fetch_add(1, std::memory_order_acq_rel) == parts - 1) {
        merge(i, head);
      }
    }
  });
}

// Makes at least `count` sequences exist, each with full-size caches, then copies the first
// `length` positions of every head of sequence 0 into sequences 1 to count − 1. Throws on count <
// 1 or a length outside [0, nTextCtx].
void WhisperSession::branch(int count, int length) {
  const auto& h = model_.hyperParameters();
  if (count < 1 || length < 0 || length > h.nTextCtx) throw std::invalid_argument("branch out of range");
  const auto layers = static_cast<size_t>(h.nTextLayer);
  const bool half = compute_.options().halfPrecisionCaches;
  while (selfKeys_.size() < static_cast<size_t>(count)) {
    selfKeys_.emplace_back(layers);
    selfValues_.emplace_back(layers);
    for (size_t d = 0; d < layers; ++d) {
      selfKeys_.back()[d].reset(heads_, h.nTextCtx, dh_, half);
      selfValues_.back()[d].reset(heads_, h.nTextCtx, dh_, half);
    }
  }
  // length 10, dh 64 and f16 copy 1280 bytes per head; headBytes is the stride between heads.
  const size_t bytes = static_cast<size_t>(length * dh_ * (half ? 2 : 4));
  const size_t headBytes = static_cast<size_t>(h.nTextCtx * dh_ * (half ? 2 : 4));
  for (size_t sequence = 1; sequence < static_cast<size_t>(count); ++sequence) {
    for (size_t d = 0; d < layers; ++d) {
      for (int64_t head = 0; head < heads_; ++head) {
        const size_t at = static_cast<size_t>(head) * headBytes;
        std::memcpy(selfKeys_[sequence][d].bytes.data() + at, selfKeys_[0][d].bytes.data() + at, bytes);
        std::memcpy(selfValues_[sequence][d].bytes.data() + at, selfValues_[0][d].bytes.data() + at, bytes);
      }
    }
  }
}

// One sequence, with its tokens at positions position, position + 1, and so on.
void WhisperSession::decode(std::stop_token token, std::span<const int32_t> tokens, int position,
                            std::span<const int> logitRows, std::vector<float>& logits) {
  forward(std::move(token), tokens, position, false, logitRows, logits);
}

// Token i belongs to sequence i, every one at `position`, and each returns a row of logits. Throws
// if there are more tokens than sequences.
void WhisperSession::decodeSequences(std::stop_token token, std::span<const int32_t> tokens, int position,
                                     std::vector<float>& logits) {
  if (tokens.size() > selfKeys_.size()) throw std::invalid_argument("more tokens than sequences");
  std::vector<int> rows(tokens.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int>(i);
  forward(std::move(token), tokens, position, true, rows, logits);
}

void WhisperSession::forward(std::stop_token token, std::span<const int32_t> tokens, int position, bool separate,
                             std::span<const int> logitRows, std::vector<float>& logits) {
  const auto& h = model_.hyperParameters();
  const auto n = static_cast<int64_t>(tokens.size());
  // Separate sequences each advance by one position; otherwise the n tokens take n positions.
  const int64_t span = separate ? 1 : n;  // positions the call adds to each sequence
  if (ctx_ == 0) throw std::logic_error("decode before encode");
  // Throws std::logic_error before any encode, and std::invalid_argument for bad positions, token
  // ids or logit rows.
  if (position < 0 || n == 0 || position + span > h.nTextCtx) {
    throw std::invalid_argument("decoder positions out of range");
  }
  for (int32_t t : tokens) {
    if (t < 0 || t >= h.nVocab) throw std::invalid_argument("token id out of range");
  }
  for (int row : logitRows) {
    if (row < 0 || row >= n) throw std::invalid_argument("logit row out of range");
  }
  throwIfCancelled(token);
  const int64_t s = s_;
  std::vector<float> x(static_cast<size_t>(n * s));
  // Embedding row plus position row; separate tokens all share `position`.
  for (int64_t i = 0; i < n; ++i) {
    float* row = x.data() + i * s;
    whisperDequantizeRow(model_.tokenEmbedding.type, model_.tokenEmbedding.row(tokens[static_cast<size_t>(i)]), row, s);
    const float* pos = model_.decoderPositions.data() + (position + (separate ? 0 : i)) * s;
    for (int64_t c = 0; c < s; ++c) row[c] += pos[c];
  }
  std::vector<float> q(x.size()), k(x.size()), v(x.size()), o(x.size());
  std::vector<float> wide(static_cast<size_t>(n * 4 * s));
  for (size_t d = 0; d < model_.decoderBlocks.size(); ++d) {
    const auto& block = model_.decoderBlocks[d];
    compute_.products({WhisperProduct::of(block.attn.query, q.data()), WhisperProduct::of(block.attn.key, k.data()),
                       WhisperProduct::of(block.attn.value, v.data())},
                      x.data(), n, &block.attnLn);
    // Every sequence's one new position is stored inside the attention loop; a run of
    // positions of one sequence is stored first.
    AttentionSources self;
    // One cache per sequence when the tokens are separate; otherwise only sequence 0's.
    const int64_t sequences = separate ? n : 1;
    for (int64_t i = 0; i < sequences; ++i) {
      self.keys.push_back(&selfKeys_[static_cast<size_t>(i)][d]);
      self.values.push_back(&selfValues_[static_cast<size_t>(i)][d]);
    }
    // New keys and values go in inside attend only when each query adds a single position; a run
    // of n positions of sequence 0 is stored here first, since later queries read earlier ones.
    if (separate || n == 1) {
      self.newKeys = k.data();
      self.newValues = v.data();
    } else {
      selfKeys_[0][d].store(k.data(), position, n, heads_, dh_);
      selfValues_[0][d].store(v.data(), position, n, heads_, dh_);
    }
    // Self attention is causal over position + span keys.
    attend(q.data(), n, self, separate, position, position + span, true, o.data());
    compute_.products({WhisperProduct::of(block.attn.out, x.data(), false, true)}, o.data(), n);

    compute_.products({WhisperProduct::of(block.cross.query, q.data())}, x.data(), n, &block.crossLn);
    // Cross attention is not causal and reads the ctx_ keys of the last encode, the same for every
    // query.
    attend(q.data(), n, AttentionSources{{&crossKeys_[d]}, {&crossValues_[d]}}, false, 0, ctx_, false, o.data());
    compute_.products({WhisperProduct::of(block.cross.out, x.data(), false, true)}, o.data(), n);

    compute_.products({WhisperProduct::of(block.mlp0, wide.data(), true)}, x.data(), n, &block.mlpLn);
    compute_.products({WhisperProduct::of(block.mlp2, x.data(), false, true)}, wide.data(), n);
  }
  const int64_t vocab = h.nVocab;
  const auto rows = static_cast<int64_t>(logitRows.size());
  std::vector<float> normed(static_cast<size_t>(rows * s));
  // Only the rows that need logits go through the final norm.
  for (int64_t r = 0; r < rows; ++r) {
    compute_.layerNorm(model_.decoderLn, x.data() + logitRows[static_cast<size_t>(r)] * s, 1, s, normed.data() + r * s);
  }
  logits.resize(static_cast<size_t>(rows * vocab));
  // All rows in one pass over the embedding, the largest matrix of the decoder.
  compute_.products({WhisperProduct{&model_.tokenEmbedding, nullptr, logits.data()}}, normed.data(), rows);
}

// Bytes one decoder step reads: every per-step weight plus the embedding (the cross keys and
// values were computed in encode), and both caches. With 4 layers, position 9, ctx 1500, s 384 and
// f16: 2·4·1510·384·2 = 9277440 cache bytes.
WhisperSession::StepTraffic WhisperSession::stepTraffic(int position) const {
  StepTraffic traffic;
  for (const auto& block : model_.decoderBlocks) {
    for (const WhisperLinear* layer : {&block.attn.query, &block.attn.key, &block.attn.value, &block.attn.out,
                                       &block.cross.query, &block.cross.out, &block.mlp0, &block.mlp2}) {
      traffic.weightBytes += matrixBytes(layer->weight);
    }
  }
  traffic.weightBytes += matrixBytes(model_.tokenEmbedding);
  const int64_t element = compute_.options().halfPrecisionCaches ? 2 : 4;
  const auto layers = static_cast<int64_t>(model_.decoderBlocks.size());
  traffic.cacheBytes = 2 * layers * (static_cast<int64_t>(position) + 1 + ctx_) * s_ * element;
  return traffic;
}

}  // namespace murmurel
