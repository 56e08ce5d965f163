/*
 * Tests the window decoder against fake networks that produce logits without a model.
 * ScriptedNetwork answers by call order and records each call's tokens and position. TableNetwork
 * answers by the last token fed, so every candidate at every temperature meets the same choices,
 * and it counts prompt runs and single-token steps. The greedy tests check the logit rules, kept
 * tokens, seek advance, prompt placement, caps and cancellation. The fallback tests check retries,
 * batching and sampling. A final test checks whisperAudioContext.
 */
#include "worker/engines/whisper_decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "base/cancellation.h"
#include "worker/engines/whisper_model.h"

namespace murmurel {
namespace {

const WhisperSpecialTokens kTokens = WhisperSpecialTokens::forVocabulary(51866);
const int32_t kTb = kTokens.timestampBegin;
// Must equal the vocabulary size that kTokens was built for, since logits are indexed by the ids
// it gives.
constexpr int32_t kVocab = 51866;

// Hands out scripted logits: step i gets the values of script[i] and −30 elsewhere
// (−30 leaves the 1501 timestamps' combined mass far below any scripted text value).
struct ScriptedNetwork {
  std::vector<std::map<int32_t, float>> script;
  std::map<int32_t, float> sotRow;
  std::vector<std::vector<int32_t>> fed;
  std::vector<int> positions;
  // Counts every call, the prompt run included. script[k] therefore sets the logits from which the
  // k-th sampled token is chosen.
  size_t step = 0;

  WhisperLogitSource source() {
    return [this](std::span<const int32_t> tokens, int position, std::span<const int> rows, std::vector<float>& logits) {
      fed.emplace_back(tokens.begin(), tokens.end());
      positions.push_back(position);
      logits.assign(rows.size() * kVocab, -30.0f);
      const size_t last = rows.size() - 1;
      // Only the prompt run asks for two rows, and sotRow goes into its first row.
      if (rows.size() == 2) {
        for (auto [id, value] : sotRow) logits[static_cast<size_t>(id)] = value;
      }
      if (step < script.size()) {
        // The scripted values go into the last row: row 1 of the prompt run, the only row
        // afterwards.
        for (auto [id, value] : script[step]) logits[last * kVocab + static_cast<size_t>(id)] = value;
      }
      ++step;
    };
  }
};

WhisperWindowResult run(ScriptedNetwork& net, std::vector<int32_t> prompt = {}, int64_t seekEnd = 2000,
                        int textCtx = 448) {
  const std::vector<int32_t> sot{kTokens.sot, kTokens.languageBegin, kTokens.transcribe};
  // The window starts at frame 0 with an audio context of 1500, so it spans min(seekEnd, 3000)
  // frames.
  return whisperDecodeWindow({}, net.source(), kTokens, {kVocab, textCtx, 1500}, prompt, sot, 0, seekEnd);
}

TEST(WhisperDecodingTest, AppliesTheLogitRulesStepByStep) {
  struct Case {
    const char* name;
    std::vector<std::map<int32_t, float>> script;
    std::vector<int32_t> expected;  // sampled tokens
  };
  const int32_t eot = kTokens.eot;
  // Example from "text, then a timestamp": at the fourth step, text below end-of-text and
  // timestamps below kTb + 20 are removed. kTb + 20 at 5 then beats end-of-text at 4. In
  // "timestamps never go back", kTb + 15 falls below the floor kTb + 20, so kTb + 25 is taken.
  const Case cases[] = {
      {"the first token is neither end-of-text nor a blank",
       {{{eot, 9}, {kTokens.space, 8}, {500, 5}}, {{eot, 9}}}, {500, eot}},
      {"special tokens are never sampled",
       {{{kTokens.noSpeech, 9}, {kTokens.languageBegin + 3, 9}, {kTokens.noTimestamps, 9}, {kTokens.startOfPrev, 9},
         {kTokens.translate, 9}, {kTokens.sot, 9}, {501, 1}},
        {{eot, 1}}},
       {501, eot}},
      {"the first timestamp says at most 1.0 s", {{{kTb + 51, 9}, {kTb + 50, 8}}, {{eot, 9}}}, {kTb + 50, eot}},
      {"text, then a timestamp: only a timestamp or the end may follow",
       {{{kTb + 10, 9}}, {{500, 9}}, {{kTb + 20, 9}}, {{600, 9}, {kTb + 20, 5}, {eot, 4}}, {{eot, 9}}},
       {kTb + 10, 500, kTb + 20, kTb + 20, eot}},
      {"two timestamps in a row: text follows",
       {{{kTb + 10, 9}}, {{500, 9}}, {{kTb + 20, 9}}, {{kTb + 20, 9}}, {{kTb + 30, 9}, {700, 3}}, {{eot, 9}}},
       {kTb + 10, 500, kTb + 20, kTb + 20, 700, eot}},
      {"timestamps never go back",
       {{{kTb + 10, 9}}, {{500, 9}}, {{kTb + 20, 9}}, {{kTb + 20, 9}}, {{600, 9}}, {{kTb + 15, 9}, {kTb + 25, 5}}, {{eot, 9}}},
       {kTb + 10, 500, kTb + 20, kTb + 20, 600, kTb + 25, eot}},
      {"timestamps win when their combined probability beats the best text",
       {{{500, 9}}, [] {
          std::map<int32_t, float> m{{700, 4.0f}};
          for (int32_t k = 100; k < 140; ++k) m[kTb + k] = 2.0f;  // logsumexp ≈ 5.7
          // Forty timestamps at 2.0 plus one at 2.5 outweigh text 700 at 4, so all text is removed
          // and the highest timestamp, kTb + 120, is chosen.
          m[kTb + 120] = 2.5f;
          return m;
        }(),
        {{eot, 9}}},
       {500, kTb + 120, eot}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNetwork net;
    net.script = c.script;
    EXPECT_EQ(run(net).tokens, c.expected);
  }
}

TEST(WhisperDecodingTest, KeepsTokensUpToTheLastTimestampAndAdvances) {
  struct Case {
    const char* name;
    std::vector<std::map<int32_t, float>> script;
    int64_t seekEnd;
    std::vector<int32_t> kept;
    int64_t seekDelta;
  };
  const int32_t eot = kTokens.eot;
  // Example: in the first case the last timestamp is the fourth token, so four tokens are kept and
  // the advance is 2 × 100. In the last case, kTb + 45 gives 90 + 10 ≥ 100, which ends the window,
  // and the lone closing timestamp then advances by the whole 100-frame window.
  const Case cases[] = {
      {"a closed segment: advance to the last timestamp",
       {{{kTb, 9}}, {{500, 9}}, {{kTb + 100, 9}}, {{kTb + 100, 9}}, {{600, 9}}, {{eot, 9}}}, 2000,
       {kTb, 500, kTb + 100, kTb + 100}, 200},
      {"a lone closing timestamp: advance by the whole window",
       {{{kTb, 9}}, {{500, 9}}, {{kTb + 100, 9}}, {{eot, 9}}}, 2000, {kTb, 500, kTb + 100}, 2000},
      {"no timestamp: keep all, advance by the whole window",
       {{{500, 9}}, {{600, 9}}, {{eot, 9}}}, 900, {500, 600, eot}, 900},
      {"a timestamp that reaches the end of the audio ends the window",
       {{{kTb, 9}}, {{500, 9}}, {{kTb + 45, 9}}, {{600, 9}}}, 100, {kTb, 500, kTb + 45}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNetwork net;
    net.script = c.script;
    const auto result = run(net, {}, c.seekEnd);
    EXPECT_EQ(result.kept, c.kept);
    EXPECT_EQ(result.seekDelta, c.seekDelta);
  }
}

TEST(WhisperDecodingTest, PlacesThePromptAndReadsNoSpeechFromTheStartRow) {
  ScriptedNetwork net;
  // The rest of the start row is at −30, so the two logits of 5 share nearly all the probability.
  net.sotRow = {{kTokens.noSpeech, 5.0f}, {400, 5.0f}};  // the rest at −30: probability ≈ 0.5
  net.script = {{{500, 9}}, {{kTokens.eot, 9}}};
  std::vector<int32_t> prompt;
  for (int32_t i = 0; i < 40; ++i) prompt.push_back(1000 + i);
  // With a text context of 64, the prompt keeps 64 / 2 − 1 = 31 tokens.
  const auto result = run(net, prompt, 2000, 64);  // at most 31 prompt tokens fit
  ASSERT_GE(net.fed.size(), 2u);
  std::vector<int32_t> expected{kTokens.startOfPrev};
  expected.insert(expected.end(), prompt.end() - 31, prompt.end());
  expected.insert(expected.end(), {kTokens.sot, kTokens.languageBegin, kTokens.transcribe});
  EXPECT_EQ(net.fed[0], expected);
  EXPECT_EQ(net.positions[0], 0);
  EXPECT_EQ(net.fed[1], std::vector<int32_t>{500});
  // The first sampled token sits after startOfPrev, 31 prompt tokens and 3 start tokens: 1 + 31 +
  // 3 = 35.
  EXPECT_EQ(net.positions[1], 35);
  EXPECT_NEAR(result.noSpeechProb, 0.5f, 1e-6);
}

TEST(WhisperDecodingTest, StopsAtTheTokenCapAndWhenCancelled) {
  ScriptedNetwork net;
  // Three hundred distinct tokens keep every 32-token tail at entropy ln 32, so only the cap can
  // stop them.
  for (int i = 0; i < 300; ++i) net.script.push_back({{static_cast<int32_t>(500 + i), 9}});
  const auto capped = run(net);
  EXPECT_EQ(capped.tokens.size(), 220u);  // 448 / 2 − 4
  EXPECT_TRUE(capped.failed) << "no timestamp at the token cap: no progress";
  // With a text context of 40, the cap is 40 / 2 − 4 = 16.
  EXPECT_EQ(run(net, {}, 2000, 40).tokens.size(), 16u);

  std::stop_source stop;
  ScriptedNetwork cancelled;
  cancelled.script = net.script;
  const std::vector<int32_t> sot{kTokens.sot};
  auto source = cancelled.source();
  const WhisperLogitSource stopping = [&](auto tokens, int position, auto rows, auto& logits) {
    source(tokens, position, rows, logits);
    // The stop comes during the third call (the prompt run and two fed tokens). The cancellation
    // check before the next step throws, so no fourth call is made.
    if (cancelled.step == 3) stop.request_stop();
  };
  EXPECT_THROW(whisperDecodeWindow(stop.get_token(), stopping, kTokens, {kVocab, 448, 1500}, {}, sot, 0, 2000),
               CancellationError);
  EXPECT_EQ(cancelled.step, 3u);
}

TEST(WhisperDecodingTest, AWindowThatRepeatsItselfStopsAfterThirtyThreeTokens) {
  ScriptedNetwork net;
  // A period-7 tail has entropy about 1.9, below 2.4, as soon as 33 tokens exist.
  for (int i = 0; i < 300; ++i) net.script.push_back({{static_cast<int32_t>(500 + i % 7), 9}});
  const auto result = run(net);
  EXPECT_EQ(result.tokens.size(), 33u);
  EXPECT_TRUE(result.failed);
}

TEST(WhisperDecodingTest, AWindowWithoutTimestampsFailsUnlessItReachesTheAudioEnd) {
  // From frame 0, the window reaches frame 3000: that covers audio ending at 2000 but not at 5000.
  for (const auto& [seekEnd, failed] : {std::pair<int64_t, bool>{2000, false}, {5000, true}}) {
    ScriptedNetwork net;
    net.script = {{{500, 9}}, {{kTokens.eot, 9}}};
    EXPECT_EQ(run(net, {}, seekEnd).failed, failed) << "audio ends at frame " << seekEnd;
  }
}

TEST(WhisperDecodingTest, TailEntropyCountsTheLastThirtyTwoTokens) {
  std::vector<int32_t> distinct;
  for (int32_t i = 0; i < 40; ++i) distinct.push_back(1000 + i);
  std::vector<int32_t> twoKinds;
  for (int32_t i = 0; i < 32; ++i) twoKinds.push_back(i % 2 == 0 ? 7 : 8);
  std::vector<int32_t> lateLoop(distinct.begin(), distinct.begin() + 8);
  lateLoop.insert(lateLoop.end(), 32, 9);
  EXPECT_DOUBLE_EQ(whisperTailEntropy({}), 0.0);
  EXPECT_NEAR(whisperTailEntropy(distinct), std::log(32.0), 1e-12);
  EXPECT_NEAR(whisperTailEntropy(twoKinds), std::log(2.0), 1e-12);
  // The last 32 tokens are all 9, so the eight distinct ones before them do not count.
  EXPECT_DOUBLE_EQ(whisperTailEntropy(lateLoop), 0.0);
}

// Logits chosen by the last token fed, so that every candidate of every temperature
// meets the same network; counts what the fallback asks of it.
struct TableNetwork {
  std::map<int32_t, std::map<int32_t, float>> next;
  std::map<int32_t, float> sotRow;
  std::vector<std::vector<int32_t>> promptRuns;
  int steps = 0;

  WhisperLogitSource source() {
    // Positions are ignored; only the last token fed chooses the logits.
    return [this](std::span<const int32_t> tokens, int, std::span<const int> rows, std::vector<float>& logits) {
      logits.assign(rows.size() * kVocab, -30.0f);
      // Prompt runs are the only two-row calls. Every other call is one fed token and counts as a
      // step.
      if (rows.size() == 2) {
        promptRuns.emplace_back(tokens.begin(), tokens.end());
        for (auto [id, value] : sotRow) logits[static_cast<size_t>(id)] = value;
      } else {
        ++steps;
      }
      const size_t last = rows.size() - 1;
      // For the prompt run the last token is transcribe, so next[transcribe] decides the first
      // sampled token.
      if (auto it = next.find(tokens.back()); it != next.end()) {
        for (auto [id, value] : it->second) logits[last * kVocab + static_cast<size_t>(id)] = value;
      }
    };
  }
};

WhisperWindowResult runWithFallback(TableNetwork& net, std::vector<int32_t> prompt = {}, int64_t seekEnd = 2000) {
  const std::vector<int32_t> sot{kTokens.sot, kTokens.languageBegin, kTokens.transcribe};
  std::mt19937 random(7);
  return whisperDecodeWindowWithFallback({}, net.source(), kTokens, {kVocab, 448, 1500}, prompt, sot, 0, seekEnd,
                                         random);
}

std::map<int32_t, float> evenly(int32_t first, int count) {
  std::map<int32_t, float> m;
  for (int32_t i = 0; i < count; ++i) m[first + i] = 0.0f;
  return m;
}

TEST(WhisperDecodingFallbackTest, AConfidentGreedyResultIsTakenAsItIs) {
  TableNetwork net;
  net.next = {{kTokens.transcribe, {{500, 9}}}, {500, {{kTokens.eot, 9}}}};
  const auto result = runWithFallback(net, {1000, 1001});
  EXPECT_EQ(result.tokens, (std::vector<int32_t>{500, kTokens.eot}));
  EXPECT_EQ(result.temperature, 0.0f);
  EXPECT_FALSE(result.failed);
  EXPECT_EQ(net.promptRuns.size(), 1u);
  // Token 500 is fed once; end-of-text ends the sequence without being fed.
  EXPECT_EQ(net.steps, 1);
}

TEST(WhisperDecodingFallbackTest, ALoopIsRetriedAtEveryTemperatureAndCutAtTheLast) {
  TableNetwork net;
  // Tokens 500 and 501 alternate, so the tail entropy is ln 2 and every candidate is flagged as
  // repeating at 33 tokens.
  net.next = {{kTokens.transcribe, {{500, 9}}}, {500, {{501, 9}}}, {501, {{500, 9}}}};
  const auto result = runWithFallback(net, {1000, 1001});
  EXPECT_EQ(result.temperature, 1.0f);
  EXPECT_TRUE(result.repetitionCut);
  EXPECT_EQ(result.kept, std::vector<int32_t>{500});  // what came before the repeating tail
  EXPECT_EQ(result.seekDelta, 2000);
  // Greedy, then five candidates at each of five temperatures, each cut after 33 tokens
  // rather than run to the cap of 220.
  EXPECT_EQ(net.steps, 26 * 32);
  // The history prompt goes from temperature 0.5 on: the prompt runs once with it and
  // once without, and every candidate starts from those runs.
  ASSERT_EQ(net.promptRuns.size(), 2u);
  EXPECT_EQ(net.promptRuns[0].front(), kTokens.startOfPrev);
  EXPECT_EQ(net.promptRuns[1], (std::vector<int32_t>{kTokens.sot, kTokens.languageBegin, kTokens.transcribe}));
}

// The same fallback with the candidates of each temperature side by side in a batch.
TEST(WhisperDecodingFallbackTest, BatchedCandidatesDecodeAsTheyWouldOneByOne) {
  TableNetwork net;
  net.next = {{kTokens.transcribe, {{500, 9}}}, {500, {{501, 9}}}, {501, {{500, 9}}}};
  const auto alone = runWithFallback(net, {1000, 1001});

  TableNetwork batched;
  batched.next = net.next;
  auto source = batched.source();
  std::vector<std::pair<int, int>> branches;
  int batchSteps = 0;
  const WhisperCandidateBatch batch{
      [&](int count, int length) { branches.emplace_back(count, length); },
      [&](std::span<const int32_t> tokens, int position, std::vector<float>& logits) {
        // Each batch step is emulated by one single-row source call per sequence, with the logits
        // concatenated in sequence order.
        ++batchSteps;
        logits.clear();
        const int zero = 0;
        for (int32_t token : tokens) {
          std::vector<float> one;
          source(std::span(&token, 1), position, std::span(&zero, 1), one);
          logits.insert(logits.end(), one.begin(), one.end());
        }
      }};
  const std::vector<int32_t> sot{kTokens.sot, kTokens.languageBegin, kTokens.transcribe};
  const std::vector<int32_t> prompt{1000, 1001};
  std::mt19937 random(7);
  const auto together = whisperDecodeWindowWithFallback({}, batched.source(), kTokens, {kVocab, 448, 1500}, prompt,
                                                        sot, 0, 2000, random, &batch);
  EXPECT_EQ(together.tokens, alone.tokens);
  EXPECT_EQ(together.kept, alone.kept);
  EXPECT_EQ(together.temperature, alone.temperature);
  EXPECT_EQ(together.repetitionCut, alone.repetitionCut);
  // Five temperatures above zero, each branching five candidates from its prompt (the
  // history goes from 0.5 on) and running them in 32 batched steps.
  EXPECT_EQ(branches, (std::vector<std::pair<int, int>>{{5, 6}, {5, 6}, {5, 3}, {5, 3}, {5, 3}}));
  EXPECT_EQ(batchSteps, 5 * 32);
}

TEST(WhisperDecodingFallbackTest, UnlikelyTokensAreRetriedUnlessTheWindowLooksSilent) {
  // Two steps among eight equal choices, then the end: an average log-probability of
  // −(2 ln 8)/3 ≈ −1.39 whatever is sampled.
  TableNetwork net;
  // The eight choices share nearly all the probability, at about 1/8 each, since everything else
  // is at −30.
  net.next = {{kTokens.transcribe, evenly(500, 8)}, {kTokens.eot, {}}};
  for (int32_t i = 0; i < 8; ++i) net.next[500 + i] = evenly(600, 8);
  for (int32_t i = 0; i < 8; ++i) net.next[600 + i] = {{kTokens.eot, 9}};

  const auto speech = runWithFallback(net);
  EXPECT_EQ(speech.temperature, 1.0f);
  EXPECT_FALSE(speech.repetitionCut);
  EXPECT_EQ(speech.tokens.size(), 3u);
  // Each of the 26 candidates feeds two tokens; the third, end-of-text, is not fed.
  EXPECT_EQ(net.steps, 26 * 2);

  net.sotRow = {{kTokens.noSpeech, 9}};  // no-speech probability ≈ 1
  net.steps = 0;
  const auto silence = runWithFallback(net);
  EXPECT_EQ(silence.temperature, 0.0f);
  EXPECT_GT(silence.noSpeechProb, 0.6f);
  EXPECT_LT(silence.avgLogprob, -1.0);
  // No-speech near 1 means the greedy result is accepted, so only its two steps run.
  EXPECT_EQ(net.steps, 2);
}

TEST(WhisperDecodingFallbackTest, CandidatesAreSampledFromTheTemperedDistribution) {
  // Two tokens with logits ln 3 and 0 come three to one at temperature 1. Without a
  // timestamp before the end of the audio every candidate fails, so each window runs
  // greedy and then five candidates at each temperature; the last five are at 1.0.
  TableNetwork net;
  // At temperature 1, e^(ln 3) : e^0 = 3 : 1. Greedy always takes 500.
  net.next = {{kTokens.transcribe, {{500, std::log(3.0f)}, {501, 0.0f}}},
              {500, {{kTokens.eot, 9}}},
              {501, {{kTokens.eot, 9}}}};
  std::vector<int32_t> firsts;
  auto source = net.source();
  const WhisperLogitSource watching = [&](auto tokens, int position, auto rows, auto& logits) {
    if (rows.size() == 1) firsts.push_back(tokens[0]);  // each candidate feeds its first token once
    source(tokens, position, rows, logits);
  };
  std::mt19937 random(11);
  const std::vector<int32_t> sot{kTokens.sot, kTokens.languageBegin, kTokens.transcribe};
  int atOne = 0;
  int ofThem500 = 0;
  constexpr int kWindows = 40;
  for (int i = 0; i < kWindows; ++i) {
    firsts.clear();
    const auto result =
        whisperDecodeWindowWithFallback({}, watching, kTokens, {kVocab, 448, 1500}, {}, sot, 0, 5000, random);
    EXPECT_EQ(result.temperature, 1.0f);
    ASSERT_EQ(firsts.size(), 26u);
    EXPECT_EQ(firsts[0], 500) << "greedy";
    // Entries 21 to 25 are the five candidates at temperature 1.0, after greedy and four
    // temperatures of five candidates each.
    for (size_t k = 21; k < 26; ++k) {
      ++atOne;
      if (firsts[k] == 500) ++ofThem500;
    }
  }
  EXPECT_NEAR(static_cast<double>(ofThem500) / atOne, 0.75, 0.1);  // 200 draws: ±3 standard deviations
}

TEST(WhisperDecodingTest, AudioContextCoversTheAudioWithATail) {
  EXPECT_EQ(whisperAudioContext(498, 1500), 272);   // 5 s: 249 positions + 16, rounded up to 16
  EXPECT_EQ(whisperAudioContext(0, 1500), 16);
  // 2999 frames give 1500 positions, rounded up with the tail to 1520 and capped at 1500.
  EXPECT_EQ(whisperAudioContext(2999, 1500), 1500);
  EXPECT_EQ(whisperAudioContext(100000, 1500), 1500);
}

}  // namespace
}  // namespace murmurel
