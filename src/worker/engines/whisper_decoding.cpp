#include "worker/engines/whisper_decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancellation.h"
#include "worker/engines/whisper_inference.h"
#include "worker/engines/whisper_model.h"

namespace murmurel {

namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
// The first timestamp may say at most 1.0 s.
constexpr int32_t kMaxInitialTimestamp = 50;

// log-softmax in double; -inf stays -inf.
std::vector<double> logSoftmax(const std::vector<float>& logits) {
  double top = -std::numeric_limits<double>::infinity();
  for (float v : logits) top = std::max(top, static_cast<double>(v));
  double total = 0.0;
  for (float v : logits) total += std::exp(static_cast<double>(v) - top);
  const double shift = top + std::log(total);
  std::vector<double> result(logits.size());
  for (size_t i = 0; i < logits.size(); ++i) result[i] = static_cast<double>(logits[i]) - shift;
  return result;
}

}  // namespace

int whisperAudioContext(int64_t frames, int nAudioCtx) {
  const int64_t positions = (std::max<int64_t>(frames, 0) + 1) / 2;
  const int64_t rounded = (positions + 16 + 15) / 16 * 16;
  return static_cast<int>(std::min<int64_t>(nAudioCtx, rounded));
}

int whisperDetectLanguage(std::stop_token token, WhisperSession& session, const WhisperModel& model) {
  const auto& t = model.tokens();
  std::vector<float> logits;
  const int32_t sot = t.sot;
  const int row = 0;
  session.decode(std::move(token), std::span(&sot, 1), 0, std::span(&row, 1), logits);
  int best = 0;
  for (int i = 1; i < t.languageCount; ++i) {
    if (logits[static_cast<size_t>(t.languageBegin + i)] > logits[static_cast<size_t>(t.languageBegin + best)]) best = i;
  }
  return best;
}

WhisperWindowResult whisperDecodeWindow(std::stop_token token, WhisperSession& session, const WhisperModel& model,
                                        std::span<const int32_t> prompt, std::span<const int32_t> sotSequence,
                                        int64_t seek, int64_t seekEnd) {
  const auto& h = model.hyperParameters();
  const WhisperLogitSource source = [&](std::span<const int32_t> tokens, int position, std::span<const int> rows,
                                        std::vector<float>& logits) {
    session.decode(token, tokens, position, rows, logits);
  };
  return whisperDecodeWindow(token, source, model.tokens(), {h.nVocab, h.nTextCtx, session.audioContext()}, prompt,
                             sotSequence, seek, seekEnd);
}

WhisperWindowResult whisperDecodeWindow(std::stop_token token, const WhisperLogitSource& source,
                                        const WhisperSpecialTokens& t, const WhisperDecodingShape& shape,
                                        std::span<const int32_t> prompt, std::span<const int32_t> sotSequence,
                                        int64_t seek, int64_t seekEnd) {
  const int32_t textCtx = shape.nTextCtx;
  const int32_t vocab = shape.nVocab;
  const int32_t tb = t.timestampBegin;
  const int64_t ctx = shape.audioContext;

  std::vector<int32_t> inputs;
  if (!prompt.empty()) {
    const size_t keep = std::min(prompt.size(), static_cast<size_t>(textCtx / 2 - 1));
    inputs.push_back(t.startOfPrev);
    inputs.insert(inputs.end(), prompt.end() - static_cast<std::ptrdiff_t>(keep), prompt.end());
  }
  const int sotRow = static_cast<int>(inputs.size());
  inputs.insert(inputs.end(), sotSequence.begin(), sotSequence.end());
  const int lastRow = static_cast<int>(inputs.size()) - 1;

  std::vector<float> rows;
  const int wanted[2] = {sotRow, lastRow};
  source(inputs, 0, std::span(wanted, 2), rows);

  WhisperWindowResult result;
  {
    std::vector<float> raw(rows.begin(), rows.begin() + vocab);
    result.noSpeechProb = static_cast<float>(std::exp(logSoftmax(raw)[static_cast<size_t>(t.noSpeech)]));
  }
  std::vector<float> logits(rows.begin() + vocab, rows.end());

  const int64_t window = std::min<int64_t>(seekEnd - seek, 2 * ctx);
  int64_t seekDelta = 2 * ctx;
  size_t resultLength = 0;
  bool hasTimestamp = false;
  double sumLogprob = 0.0;
  const int maxTokens = std::min(textCtx / 2 - 4, textCtx - static_cast<int>(inputs.size()));
  const int one = 0;
  for (int i = 0; i < maxTokens; ++i) {
    throwIfCancelled(token);
    auto& lg = logits;
    auto suppress = [&](int32_t from, int32_t to) {  // [from, to)
      for (int32_t id = std::max(0, from); id < std::min(vocab, to); ++id) lg[static_cast<size_t>(id)] = kNegativeInfinity;
    };
    auto suppressOne = [&](int32_t id) { suppress(id, id + 1); };
    if (i == 0) {
      suppressOne(t.eot);
      suppressOne(t.space);
    }
    suppressOne(t.noTimestamps);
    for (int32_t id : {t.sot, t.noSpeech, t.translate, t.transcribe, t.startOfPrev, t.startOfLm}) suppressOne(id);
    suppress(t.languageBegin, t.languageBegin + t.languageCount);

    const auto& sampled = result.tokens;
    const bool lastWasTimestamp = !sampled.empty() && sampled.back() >= tb;
    const bool penultimateWasTimestamp = sampled.size() < 2 || sampled[sampled.size() - 2] >= tb;
    if (lastWasTimestamp) {
      if (penultimateWasTimestamp) {
        suppress(tb, vocab);
      } else {
        suppress(0, t.eot);
      }
    }
    if (i == 0) suppress(tb + kMaxInitialTimestamp + 1, vocab);
    for (auto it = sampled.rbegin(); it != sampled.rend(); ++it) {
      if (*it > tb) {
        suppress(tb, *it);  // timestamps never go back; repeating the last one is allowed
        break;
      }
    }

    auto logprobs = logSoftmax(lg);
    double timestampMass = -std::numeric_limits<double>::infinity();
    {
      double top = -std::numeric_limits<double>::infinity();
      for (int32_t id = tb; id < vocab; ++id) top = std::max(top, logprobs[static_cast<size_t>(id)]);
      if (std::isfinite(top)) {
        double total = 0.0;
        for (int32_t id = tb; id < vocab; ++id) total += std::exp(logprobs[static_cast<size_t>(id)] - top);
        timestampMass = top + std::log(total);
      }
    }
    double bestText = -std::numeric_limits<double>::infinity();
    for (int32_t id = 0; id < tb; ++id) bestText = std::max(bestText, logprobs[static_cast<size_t>(id)]);
    if (timestampMass > bestText) {
      suppress(0, tb);
      logprobs = logSoftmax(lg);
    }

    int32_t best = 0;
    for (int32_t id = 1; id < vocab; ++id) {
      if (logprobs[static_cast<size_t>(id)] > logprobs[static_cast<size_t>(best)]) best = id;
    }
    result.tokens.push_back(best);
    sumLogprob += logprobs[static_cast<size_t>(best)];
    if (best > tb) {
      seekDelta = 2 * static_cast<int64_t>(best - tb);
      resultLength = static_cast<size_t>(i) + 1;
      hasTimestamp = true;
    }
    if (best == t.eot) break;
    if (hasTimestamp && seek + seekDelta + 10 >= seekEnd) break;
    if (i + 1 < maxTokens) {
      source(std::span(&best, 1), static_cast<int>(inputs.size()) + i, std::span(&one, 1), logits);
    }
  }
  if (!hasTimestamp) {
    resultLength = result.tokens.size();
    seekDelta = window;
  }
  result.kept.assign(result.tokens.begin(), result.tokens.begin() + static_cast<std::ptrdiff_t>(resultLength));
  const auto& kept = result.kept;
  // A lone closing timestamp means no speech follows it inside this window.
  if (kept.size() >= 2 && kept.back() >= tb && kept[kept.size() - 2] < tb) seekDelta = window;
  result.seekDelta = seekDelta;
  result.avgLogprob = sumLogprob / static_cast<double>(std::max<size_t>(1, result.tokens.size()));
  return result;
}

}  // namespace murmurel
