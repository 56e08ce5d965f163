/*
 * tiny() fills in hyperparameters, a vocabulary of one entry per byte value plus two word tokens,
 * and every encoder and decoder tensor. Tensor values are drawn from a normal distribution seeded
 * with a fixed value. bytes() then serialises, in order: the magic, the hyperparameters, a
 * synthesised mel filter bank, the vocabulary and the tensors. All fields are public, so a test
 * can change the magic, sizes, vocabulary or tensors between tiny() and bytes().
 */
#pragma once

// Builds Whisper-format model files in memory for the engine's tests: a complete tiny
// network with small random f32 weights, which tests then corrupt or cut as they need.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "worker/engines/whisper_model_file.h"

namespace murmurel::testing {

struct WhisperTestTensor {
  std::string name;
  int32_t type = 0;
  // dims is stored innermost first.
  std::vector<int32_t> dims;  // innermost first, as written
  std::vector<uint8_t> data;
};

class WhisperTestModelBuilder {
 public:
  WhisperHyperParameters h{51866, 1500, 32, 2, 1, 32, 32, 2, 1, 4, 0};
  uint32_t magic = WhisperModelFile::kMagic;
  int32_t filterRows = 4;
  int32_t filterBins = 201;
  std::vector<std::string> vocabulary;
  std::vector<WhisperTestTensor> tensors;

  // Every tensor of the network, f32, values drawn from a fixed seed.
  static WhisperTestModelBuilder tiny(int32_t textCtx = 32) {
    WhisperTestModelBuilder b;
    b.h.nTextCtx = textCtx;
    // Ids 0 to 255 are single bytes; " hello" and " world" follow as ids 256 and 257.
    for (int i = 0; i < 256; ++i) b.vocabulary.emplace_back(1, static_cast<char>(i));
    b.vocabulary.push_back(" hello");
    b.vocabulary.push_back(" world");
    const int32_t s = b.h.nAudioState;
    // One generator serves every add() call, so each tensor's values depend on the order of the
    // calls before it. Inserting or reordering a call changes all later tensors.
    std::mt19937 rng(3);
    auto add = [&](const std::string& name, std::vector<int32_t> shape, float scale, float offset = 0.0f) {
      std::normal_distribution<float> normal(offset, scale);
      WhisperTestTensor t;
      t.name = name;
      // Shapes are given outermost first and reversed for the file. For example {4 * s, s} with s
      // = 32 is written as dims {32, 128}.
      t.dims.assign(shape.rbegin(), shape.rend());
      int64_t count = 1;
      for (int32_t d : shape) count *= d;
      // Four bytes per float, copied in the machine's byte order. The type field keeps its default
      // of 0.
      t.data.resize(static_cast<size_t>(count * 4));
      for (int64_t i = 0; i < count; ++i) {
        const float v = normal(rng);
        std::memcpy(t.data.data() + 4 * i, &v, 4);
      }
      b.tensors.push_back(std::move(t));
    };
    auto attention = [&](const std::string& p) {
      add(p + ".query.weight", {s, s}, 0.2f);
      add(p + ".query.bias", {s}, 0.1f);
      add(p + ".key.weight", {s, s}, 0.2f);
      add(p + ".value.weight", {s, s}, 0.2f);
      add(p + ".value.bias", {s}, 0.1f);
      add(p + ".out.weight", {s, s}, 0.2f);
      add(p + ".out.bias", {s}, 0.1f);
    };
    auto norm = [&](const std::string& p) {
      // Norm weights centre on 1 with a spread of 0.1; norm biases centre on 0.
      add(p + ".weight", {s}, 0.1f, 1.0f);
      add(p + ".bias", {s}, 0.1f);
    };
    auto mlp = [&](const std::string& p) {
      add(p + ".mlp.0.weight", {4 * s, s}, 0.2f);
      add(p + ".mlp.0.bias", {4 * s}, 0.1f);
      add(p + ".mlp.2.weight", {s, 4 * s}, 0.1f);
      add(p + ".mlp.2.bias", {s}, 0.1f);
      norm(p + ".mlp_ln");
    };
    add("encoder.positional_embedding", {b.h.nAudioCtx, s}, 0.5f);
    add("encoder.conv1.weight", {s, b.h.nMels, 3}, 0.3f);
    add("encoder.conv1.bias", {s, 1}, 0.1f);
    add("encoder.conv2.weight", {s, s, 3}, 0.1f);
    add("encoder.conv2.bias", {s, 1}, 0.1f);
    for (int e = 0; e < b.h.nAudioLayer; ++e) {
      const std::string p = "encoder.blocks." + std::to_string(e);
      attention(p + ".attn");
      norm(p + ".attn_ln");
      mlp(p);
    }
    norm("encoder.ln_post");
    add("decoder.positional_embedding", {b.h.nTextCtx, s}, 0.5f);
    add("decoder.token_embedding.weight", {b.h.nVocab, s}, 1.0f);
    for (int d = 0; d < b.h.nTextLayer; ++d) {
      const std::string p = "decoder.blocks." + std::to_string(d);
      attention(p + ".attn");
      norm(p + ".attn_ln");
      attention(p + ".cross_attn");
      norm(p + ".cross_attn_ln");
      mlp(p);
    }
    norm("decoder.ln");
    return b;
  }

  // Returns nullptr for an unknown name. The pointer is invalidated once tensors grows.
  WhisperTestTensor* tensor(const std::string& name) {
    for (auto& t : tensors) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out;
    // Writes each 32-bit value least-significant byte first.
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto i32 = [&](int32_t v) { u32(static_cast<uint32_t>(v)); };
    u32(magic);
    for (int32_t v : {h.nVocab, h.nAudioCtx, h.nAudioState, h.nAudioHead, h.nAudioLayer, h.nTextCtx,
                      h.nTextState, h.nTextHead, h.nTextLayer, h.nMels, h.ftype}) {
      i32(v);
    }
    i32(filterRows);
    i32(filterBins);
    // Band b is a triangle centred at bin 10 + 45b, with half-width 30 and peak 0.01. For band 1
    // (centre 55), bin 70 gives 0.005 and bin 85 gives 0. Neighbouring bands therefore overlap on
    // the bins strictly between their centres' ±30 limits, such as 26 to 39 for bands 0 and 1.
    for (int64_t i = 0; i < static_cast<int64_t>(filterRows) * filterBins; ++i) {
      // Triangles that overlap a little, enough for a spectrogram with structure.
      const int64_t band = i / filterBins;
      const int64_t bin = i % filterBins;
      const float center = 10.0f + 45.0f * static_cast<float>(band);
      const float v = std::max(0.0f, 1.0f - std::abs(static_cast<float>(bin) - center) / 30.0f) * 0.01f;
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      u32(bits);
    }
    // The vocabulary size is written first, then each token as its byte length and raw bytes.
    i32(static_cast<int32_t>(vocabulary.size()));
    for (const auto& token : vocabulary) {
      u32(static_cast<uint32_t>(token.size()));
      out.insert(out.end(), token.begin(), token.end());
    }
    for (const auto& t : tensors) {
      // Each tensor's header is its dim count, name length, type and dims. The name and data
      // follow directly, with no padding between tensors.
      i32(static_cast<int32_t>(t.dims.size()));
      i32(static_cast<int32_t>(t.name.size()));
      i32(t.type);
      for (int32_t d : t.dims) i32(d);
      out.insert(out.end(), t.name.begin(), t.name.end());
      out.insert(out.end(), t.data.begin(), t.data.end());
    }
    return out;
  }
};

}  // namespace murmurel::testing
