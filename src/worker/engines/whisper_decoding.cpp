/*
 * Decodes one encoded audio window into tokens under the timestamp rules. runPrompt feeds the
 * history and start sequence once, keeping the first logits and the no-speech probability. Every
 * Candidate starts from that run. CandidateRules::step filters the logits and picks one token, and
 * finish turns the sequence into kept tokens, a seek advance and a failure flag. decodeCandidates
 * drives the steps through a batch or by feeding each token back to the logit source after the
 * prompt. The fallback entry point retries at rising temperatures with sampled candidates until a
 * result passes needsFallback.
 */
#include "worker/engines/whisper_decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "base/cancellation.h"
#include "worker/engines/whisper_inference.h"
#include "worker/engines/whisper_kernels.h"
#include "worker/engines/whisper_model.h"

namespace murmurel {

namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
constexpr double kNegativeInfinityD = -std::numeric_limits<double>::infinity();
// The first timestamp may say at most 1.0 s.
constexpr int32_t kMaxInitialTimestamp = 50;
// Quality checks of a window's result.
constexpr size_t kEntropyTokens = 32;
// Thirty-two distinct tokens give ln 32 ≈ 3.47. A loop of period 7 over 32 tokens gives about 1.9,
// which falls below the threshold.
constexpr double kEntropyThreshold = 2.4;
// The history prompt is left out from this temperature on.
constexpr float kPromptTemperatureLimit = 0.5f;
// A sequence at the token cap whose timestamps advance less than this (mel frames) is
// stuck in a loop.
constexpr int64_t kMinCapProgress = 1500;

// log Σ e^v over the values, in double; −inf when every value is −inf.
double logSumExp(const float* values, int64_t count) {
  // Subtracting the maximum keeps exp from overflowing. An empty range or an all −inf range
  // returns −inf before log(0) could be taken.
  double top = kNegativeInfinityD;
  for (int64_t i = 0; i < count; ++i) top = std::max(top, static_cast<double>(values[i]));
  if (!std::isfinite(top)) return top;
  double total = 0.0;
  for (int64_t i = 0; i < count; ++i) total += std::exp(static_cast<double>(values[i]) - top);
  return top + std::log(total);
}

// The prompt's run through the network, shared by every candidate that uses it: the
// candidates only write cache positions after it.
struct PromptRun {
  // These are the tokens fed from position 0 on. Their count is the position at which candidate
  // tokens start.
  std::vector<int32_t> inputs;
  float noSpeechProb = 0.0f;
  // These are the n_vocab logits of the last input row, from which every candidate picks its first
  // token.
  std::vector<float> firstLogits;
};

PromptRun runPrompt(const WhisperLogitSource& source, const WhisperSpecialTokens& t,
                    const WhisperDecodingShape& shape, std::span<const int32_t> prompt,
                    std::span<const int32_t> sotSequence) {
  const int32_t vocab = shape.nVocab;
  PromptRun run;
  if (!prompt.empty()) {
    // With nTextCtx 64 and 40 prompt tokens, the 31 most recent are kept. Inputs become
    // startOfPrev, 31 tokens and a 3-token start sequence: 35 rows, with sotRow 32 and lastRow 34.
    const size_t keep = std::min(prompt.size(), static_cast<size_t>(shape.nTextCtx / 2 - 1));
    run.inputs.push_back(t.startOfPrev);
    run.inputs.insert(run.inputs.end(), prompt.end() - static_cast<std::ptrdiff_t>(keep), prompt.end());
  }
  const int sotRow = static_cast<int>(run.inputs.size());
  run.inputs.insert(run.inputs.end(), sotSequence.begin(), sotSequence.end());
  const int lastRow = static_cast<int>(run.inputs.size()) - 1;

  std::vector<float> rows;
  const int wanted[2] = {sotRow, lastRow};
  // Two rows are requested, so rows holds 2 × n_vocab values: the start row first, then the last
  // row.
  source(run.inputs, 0, std::span(wanted, 2), rows);
  // The no-speech token's logit is taken against the start row's normaliser. With two logits of 5
  // and the rest at −30, as in the tests, this comes to about 0.5.
  run.noSpeechProb = static_cast<float>(
      std::exp(static_cast<double>(rows[static_cast<size_t>(t.noSpeech)]) - whisperLogSumExp(rows.data(), vocab)));
  run.firstLogits.assign(rows.begin() + vocab, rows.end());
  return run;
}

// One candidate sequence from the prompt's logits on: greedy at temperature 0, sampled
// from the filtered distribution otherwise.
struct Candidate {
  WhisperWindowResult result;
  // These logits are overwritten after every fed token and tempered and suppressed in place by
  // step.
  std::vector<float> logits;  // for the next token
  // Scratch buffer for the sampled probabilities, reused on every step.
  std::vector<float> weights;
  // Advance in mel frames, two per timestamp step.
  int64_t seekDelta = 0;
  // Number of tokens up to and including the latest timestamp above timestampBegin. Only such a
  // timestamp sets it and hasTimestamp.
  size_t resultLength = 0;
  bool hasTimestamp = false;
  bool ended = false;  // end-of-text, or a timestamp at the end of the audio
  bool repeating = false;
  bool done = false;
  double sumLogprob = 0.0;
};

struct CandidateRules {
  const WhisperSpecialTokens& t;
  const WhisperDecodingShape& shape;
  const PromptRun& run;
  int64_t seek;
  int64_t seekEnd;
  float temperature;
  std::mt19937* random;

  // The cap is 220 for nTextCtx 448 with a 3-token start sequence, and 16 for nTextCtx 40. The
  // second bound keeps prompt plus candidate tokens inside the text context.
  int maxTokens() const {
    return std::min(shape.nTextCtx / 2 - 4, shape.nTextCtx - static_cast<int>(run.inputs.size()));
  }

  Candidate start() const {
    Candidate c;
    c.result.noSpeechProb = run.noSpeechProb;
    c.result.temperature = temperature;
    c.logits = run.firstLogits;
    // Until a timestamp is sampled, the advance is the whole encoded window at two mel frames per
    // position.
    c.seekDelta = 2 * static_cast<int64_t>(shape.audioContext);
    return c;
  }

  // Filters the logits, samples token i and decides whether the candidate goes on.
  void step(Candidate& c, int i) const {
    const int32_t vocab = shape.nVocab;
    const int32_t tb = t.timestampBegin;
    auto& lg = c.logits;
    // Tempering happens before suppression, so sumLogprob below scores the tempered distribution.
    if (temperature > 0.0f) {
      for (float& v : lg) v /= temperature;
    }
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

    const auto& sampled = c.result.tokens;
    const bool lastWasTimestamp = !sampled.empty() && sampled.back() >= tb;
    // With fewer than two tokens, the penultimate counts as a timestamp, so a lone opening
    // timestamp must be followed by text.
    const bool penultimateWasTimestamp = sampled.size() < 2 || sampled[sampled.size() - 2] >= tb;
    // After two timestamps, text must follow. After text and then a timestamp, only ids from
    // end-of-text upward stay open: another timestamp or the end.
    if (lastWasTimestamp) {
      if (penultimateWasTimestamp) {
        suppress(tb, vocab);
      } else {
        suppress(0, t.eot);
      }
    }
    // On the first step the cap is tb + 50, an advance of at most 100 frames.
    if (i == 0) suppress(tb + kMaxInitialTimestamp + 1, vocab);
    // The floor comes from the latest token strictly above tb. Ids from tb up to it are removed,
    // so equal timestamps stay possible.
    for (auto it = sampled.rbegin(); it != sampled.rend(); ++it) {
      if (*it > tb) {
        suppress(tb, *it);  // timestamps never go back; repeating the last one is allowed
        break;
      }
    }

    // The timestamps' combined probability against the best text token's: both are
    // shifted by the same normaliser, so the raw values compare as well.
    const double timestampMass = logSumExp(lg.data() + tb, vocab - tb);
    double bestText = kNegativeInfinityD;
    for (int32_t id = 0; id < tb; ++id) bestText = std::max(bestText, static_cast<double>(lg[static_cast<size_t>(id)]));
    // When the timestamps win, every id below tb is removed, so a timestamp is forced. In the
    // tests, forty timestamps at 2.0 sum to about 5.7 and beat a text logit of 4.
    if (timestampMass > bestText) suppress(0, tb);
    // The normaliser is computed after all suppression, so sampling and the log-probability both
    // use the final distribution.
    const double normaliser = whisperLogSumExp(lg.data(), vocab);

    int32_t chosen = 0;
    if (temperature > 0.0f) {
      // Inverse transform sampling over the probabilities.
      c.weights.assign(lg.begin(), lg.end());
      whisperExpShifted(c.weights.data(), vocab, static_cast<float>(normaliser));
      // A uniform draw in [0, 1) minus each allowed weight in id order. The first id that drives
      // it below zero is chosen; a 3:1 pair yields the first id with probability 0.75.
      double target = std::uniform_real_distribution<double>(0.0, 1.0)(*random);
      chosen = -1;
      int32_t lastPossible = 0;
      for (int32_t id = 0; id < vocab; ++id) {
        if (lg[static_cast<size_t>(id)] == kNegativeInfinity) continue;
        lastPossible = id;
        target -= c.weights[static_cast<size_t>(id)];
        if (target < 0.0) {
          chosen = id;
          break;
        }
      }
      if (chosen < 0) chosen = lastPossible;  // rounding left a sliver at the top
    } else {
      // Strict comparison sends ties to the lowest id. Starting at id 0 is harmless even if it was
      // suppressed, since any finite logit beats −inf.
      for (int32_t id = 1; id < vocab; ++id) {
        if (lg[static_cast<size_t>(id)] > lg[static_cast<size_t>(chosen)]) chosen = id;
      }
    }
    c.result.tokens.push_back(chosen);
    c.sumLogprob += static_cast<double>(lg[static_cast<size_t>(chosen)]) - normaliser;
    if (chosen > tb) {
      // Timestamp tb + 100 gives an advance of 200 frames.
      c.seekDelta = 2 * static_cast<int64_t>(chosen - tb);
      c.resultLength = static_cast<size_t>(i) + 1;
      c.hasTimestamp = true;
    }
    // A timestamp within 10 frames of seekEnd also ends the sequence. With seekEnd 100, tb + 45
    // gives 0 + 90 + 10 ≥ 100.
    if (chosen == t.eot || (c.hasTimestamp && seek + c.seekDelta + 10 >= seekEnd)) {
      c.ended = true;
      c.done = true;
    } else if (c.result.tokens.size() > kEntropyTokens && whisperTailEntropy(c.result.tokens) < kEntropyThreshold) {
      // A loop is cut as soon as it shows, not at the token cap.
      c.repeating = true;
      c.done = true;
    } else if (i + 1 >= maxTokens()) {
      c.done = true;
    }
  }

  WhisperWindowResult finish(Candidate& c) const {
    const int32_t tb = t.timestampBegin;
    const int64_t ctx = shape.audioContext;
    // With seekEnd 900 and an audio context of 1500, the window is 900 frames rather than 3000.
    const int64_t window = std::min<int64_t>(seekEnd - seek, 2 * ctx);
    WhisperWindowResult& result = c.result;
    const bool atAudioEnd = seek + 2 * ctx >= seekEnd;
    // A candidate stopped by the token cap counts as stuck if it has no timestamp, or if its
    // timestamps advanced fewer than 1500 frames.
    const bool stuckAtCap = !c.ended && !c.repeating && (!c.hasTimestamp || c.seekDelta < kMinCapProgress);
    result.failed = c.repeating || stuckAtCap || (!c.hasTimestamp && !atAudioEnd);
    int64_t seekDelta = c.seekDelta;
    size_t resultLength = c.resultLength;
    // Without a timestamp, every token is kept, end-of-text included, and the whole window is
    // skipped.
    if (!c.hasTimestamp) {
      resultLength = result.tokens.size();
      seekDelta = window;
    }
    result.kept.assign(result.tokens.begin(), result.tokens.begin() + static_cast<std::ptrdiff_t>(resultLength));
    const auto& kept = result.kept;
    // A lone closing timestamp means no speech follows it inside this window.
    if (kept.size() >= 2 && kept.back() >= tb && kept[kept.size() - 2] < tb) seekDelta = window;
    result.seekDelta = seekDelta;
    // Every sampled token counts, including end-of-text and those after the last kept timestamp.
    // The max guards an empty sequence.
    result.avgLogprob = c.sumLogprob / static_cast<double>(std::max<size_t>(1, result.tokens.size()));
    // The candidate's result is moved out, so each candidate is finished exactly once.
    return std::move(result);
  }
};

// `count` candidates, side by side in one batch where the network offers one, one after
// the other otherwise.
std::vector<WhisperWindowResult> decodeCandidates(std::stop_token& token, const WhisperLogitSource& source,
                                                  const WhisperCandidateBatch* batch, const CandidateRules& rules,
                                                  int count) {
  // The position of the first sampled token, just after the prompt rows.
  const int first = static_cast<int>(rules.run.inputs.size());
  // Row index for single-token calls: the only row fed.
  const int one = 0;
  std::vector<Candidate> candidates;
  for (int k = 0; k < count; ++k) candidates.push_back(rules.start());
  if (batch != nullptr && count > 1) {
    // Called once per batch, before any step, so sequences 1 … count − 1 share the prompt's cached
    // positions.
    batch->branch(count, first);
    std::vector<int32_t> fed(static_cast<size_t>(count));
    std::vector<float> logits;
    const auto vocab = static_cast<size_t>(rules.shape.nVocab);
    // The loop ends early once no candidate remains active. For five candidates that all loop,
    // this is after 32 batch steps.
    for (int i = 0; i < rules.maxTokens(); ++i) {
      throwIfCancelled(token);
      bool active = false;
      for (auto& c : candidates) {
        if (c.done) continue;
        rules.step(c, i);
        active = active || !c.done;
      }
      if (!active) break;
      // Finished candidates run along on their last token; their logits are not read.
      for (int k = 0; k < count; ++k) fed[static_cast<size_t>(k)] = candidates[static_cast<size_t>(k)].result.tokens.back();
      // The token sampled at step i is fed at position first + i.
      batch->step(fed, first + i, logits);
      for (int k = 0; k < count; ++k) {
        auto& c = candidates[static_cast<size_t>(k)];
        // Finished candidates keep their old logits, since step is never called on them again.
        if (!c.done) c.logits.assign(logits.begin() + static_cast<std::ptrdiff_t>(k * vocab),
                                     logits.begin() + static_cast<std::ptrdiff_t>((k + 1) * vocab));
      }
    }
  } else {
    // Each candidate feeds its own tokens from position first on, after the same prompt run.
    for (auto& c : candidates) {
      for (int i = 0; i < rules.maxTokens(); ++i) {
        throwIfCancelled(token);
        rules.step(c, i);
        if (c.done) break;
        // A token is fed only if decoding goes on, so the final token is never run. A 33-token
        // loop feeds 32.
        source(std::span(&c.result.tokens.back(), 1), first + i, std::span(&one, 1), c.logits);
      }
    }
  }
  std::vector<WhisperWindowResult> results;
  for (auto& c : candidates) results.push_back(rules.finish(c));
  return results;
}

WhisperWindowResult decodeCandidate(std::stop_token& token, const WhisperLogitSource& source,
                                    const WhisperSpecialTokens& t, const WhisperDecodingShape& shape,
                                    const PromptRun& run, int64_t seek, int64_t seekEnd, float temperature,
                                    std::mt19937* random) {
  const CandidateRules rules{t, shape, run, seek, seekEnd, temperature, random};
  return std::move(decodeCandidates(token, source, nullptr, rules, 1).front());
}

bool needsFallback(const WhisperWindowResult& r) {
  // Example: an average of −1.39 with no-speech probability below 0.6 is retried. The same average
  // with no-speech near 1 is accepted as silence.
  return r.failed || (r.avgLogprob < kWhisperLogprobThreshold && r.noSpeechProb < kWhisperNoSpeechThreshold);
}

// Keeps what came before the repeating tail; the window then advances by its whole length.
void cutRepetition(WhisperWindowResult& r, const WhisperSpecialTokens& t, int64_t seek, int64_t seekEnd, int64_t ctx) {
  // Everything but the last 32 tokens is kept. From 33 tokens, one is kept; at 32 or fewer, none.
  const size_t keep = r.tokens.size() > kEntropyTokens ? r.tokens.size() - kEntropyTokens : 0;
  r.kept.clear();
  for (size_t i = 0; i < keep; ++i) {
    if (r.tokens[i] != t.eot) r.kept.push_back(r.tokens[i]);
  }
  // The advance is the same whole window that finish uses.
  r.seekDelta = std::min<int64_t>(seekEnd - seek, 2 * ctx);
  r.repetitionCut = true;
}

}  // namespace

double whisperTailEntropy(std::span<const int32_t> tokens) {
  // An empty span returns 0 before dividing by zero.
  const size_t count = std::min(tokens.size(), kEntropyTokens);
  if (count == 0) return 0.0;
  std::map<int32_t, int> frequencies;
  for (size_t i = tokens.size() - count; i < tokens.size(); ++i) ++frequencies[tokens[i]];
  double entropy = 0.0;
  for (const auto& [id, n] : frequencies) {
    const double p = static_cast<double>(n) / static_cast<double>(count);
    entropy -= p * std::log(p);
  }
  return entropy;
}

int whisperAudioContext(int64_t frames, int nAudioCtx) {
  // Negative frame counts clamp to 0. Example: 498 frames give 249 positions, and (249 + 31) / 16
  // × 16 = 272. 0 frames give 16, and 2999 frames give 1520, capped at 1500.
  const int64_t positions = (std::max<int64_t>(frames, 0) + 1) / 2;
  const int64_t rounded = (positions + 16 + 15) / 16 * 16;
  return static_cast<int>(std::min<int64_t>(nAudioCtx, rounded));
}

int whisperDetectLanguage(std::stop_token token, WhisperSession& session, const WhisperModel& model) {
  const auto& t = model.tokens();
  std::vector<float> logits;
  const int32_t sot = t.sot;
  const int row = 0;
  // Only the start-of-transcript token is fed, at position 0, and its single row of logits is
  // read.
  session.decode(std::move(token), std::span(&sot, 1), 0, std::span(&row, 1), logits);
  int best = 0;
  // The argmax over the language range; ties go to the lowest index.
  for (int i = 1; i < t.languageCount; ++i) {
    if (logits[static_cast<size_t>(t.languageBegin + i)] > logits[static_cast<size_t>(t.languageBegin + best)]) best = i;
  }
  return best;
}

namespace {

WhisperLogitSource sessionSource(std::stop_token token, WhisperSession& session) {
  // The session is captured by reference, so the returned source must not outlive it. The stop
  // token is copied.
  return [&session, token](std::span<const int32_t> tokens, int position, std::span<const int> rows,
                           std::vector<float>& logits) { session.decode(token, tokens, position, rows, logits); };
}

WhisperDecodingShape sessionShape(const WhisperSession& session, const WhisperModel& model) {
  const auto& h = model.hyperParameters();
  return {h.nVocab, h.nTextCtx, session.audioContext()};
}

}  // namespace

WhisperWindowResult whisperDecodeWindow(std::stop_token token, WhisperSession& session, const WhisperModel& model,
                                        std::span<const int32_t> prompt, std::span<const int32_t> sotSequence,
                                        int64_t seek, int64_t seekEnd) {
  return whisperDecodeWindow(token, sessionSource(token, session), model.tokens(), sessionShape(session, model),
                             prompt, sotSequence, seek, seekEnd);
}

WhisperWindowResult whisperDecodeWindow(std::stop_token token, const WhisperLogitSource& source,
                                        const WhisperSpecialTokens& t, const WhisperDecodingShape& shape,
                                        std::span<const int32_t> prompt, std::span<const int32_t> sotSequence,
                                        int64_t seek, int64_t seekEnd) {
  const PromptRun run = runPrompt(source, t, shape, prompt, sotSequence);
  // Greedy decoding at temperature 0 needs no random generator.
  return decodeCandidate(token, source, t, shape, run, seek, seekEnd, 0.0f, nullptr);
}

WhisperWindowResult whisperDecodeWindowWithFallback(std::stop_token token, WhisperSession& session,
                                                    const WhisperModel& model, std::span<const int32_t> prompt,
                                                    std::span<const int32_t> sotSequence, int64_t seek,
                                                    int64_t seekEnd, std::mt19937& random) {
  // Adapts the session's branch and multi-sequence decode to WhisperCandidateBatch. Only the
  // lambdas capture it.
  const WhisperCandidateBatch batch{
      [&session](int count, int length) { session.branch(count, length); },
      [&session, token](std::span<const int32_t> tokens, int position, std::vector<float>& logits) {
        session.decodeSequences(token, tokens, position, logits);
      }};
  return whisperDecodeWindowWithFallback(token, sessionSource(token, session), model.tokens(),
                                         sessionShape(session, model), prompt, sotSequence, seek, seekEnd, random,
                                         &batch);
}

WhisperWindowResult whisperDecodeWindowWithFallback(std::stop_token token, const WhisperLogitSource& source,
                                                    const WhisperSpecialTokens& t, const WhisperDecodingShape& shape,
                                                    std::span<const int32_t> prompt,
                                                    std::span<const int32_t> sotSequence, int64_t seek,
                                                    int64_t seekEnd, std::mt19937& random,
                                                    const WhisperCandidateBatch* batch) {
  // The prompt runs again only when the history is dropped; the candidates of every
  // temperature start from its logits.
  std::optional<PromptRun> withHistory;
  std::optional<PromptRun> withoutHistory;
  const size_t temperatures = std::size(kWhisperFallbackTemperatures);
  WhisperWindowResult best;
  for (size_t step = 0; step < temperatures; ++step) {
    const float temperature = kWhisperFallbackTemperatures[step];
    // Temperatures 0, 0.2 and 0.4 use the history; 0.6 and above run without it, as does any call
    // with an empty prompt.
    const bool useHistory = temperature < kPromptTemperatureLimit && !prompt.empty();
    auto& run = useHistory ? withHistory : withoutHistory;
    // Each prompt run is made at most once. With prompt {1000, 1001}, the run with history has 6
    // rows and the one without has 3.
    if (!run) run = runPrompt(source, t, shape, useHistory ? prompt : std::span<const int32_t>(), sotSequence);
    const int count = temperature > 0.0f ? kWhisperFallbackCandidates : 1;
    const CandidateRules rules{t, shape, *run, seek, seekEnd, temperature, &random};
    std::optional<WhisperWindowResult> chosen;
    for (auto& candidate : decodeCandidates(token, source, batch, rules, count)) {
      // A result that has not failed beats one that failed. Among equals, a higher average
      // log-probability wins; on ties, the earlier candidate stays.
      const bool better = !chosen || (chosen->failed && !candidate.failed) ||
                          (chosen->failed == candidate.failed && candidate.avgLogprob > chosen->avgLogprob);
      if (better) chosen = std::move(candidate);
    }
    // best is replaced at each temperature, so if every temperature needs fallback, the last one's
    // result stands.
    best = std::move(*chosen);
    if (!needsFallback(best)) return best;
  }
  // The last temperature's result stands; a loop in it is cut.
  const bool repeating = best.tokens.size() > kEntropyTokens && whisperTailEntropy(best.tokens) < kEntropyThreshold;
  if (repeating) cutRepetition(best, t, seek, seekEnd, shape.audioContext);
  return best;
}

}  // namespace murmurel
