#include "worker/engines/whisper_decoding.h"

#include <gtest/gtest.h>

#include <map>

#include "base/cancellation.h"
#include "worker/engines/whisper_model.h"

namespace murmurel {
namespace {

const WhisperSpecialTokens kTokens = WhisperSpecialTokens::forVocabulary(51866);
const int32_t kTb = kTokens.timestampBegin;
constexpr int32_t kVocab = 51866;

// Hands out scripted logits: step i gets the values of script[i] and −30 elsewhere
// (−30 leaves the 1501 timestamps' combined mass far below any scripted text value).
struct ScriptedNetwork {
  std::vector<std::map<int32_t, float>> script;
  std::map<int32_t, float> sotRow;
  std::vector<std::vector<int32_t>> fed;
  std::vector<int> positions;
  size_t step = 0;

  WhisperLogitSource source() {
    return [this](std::span<const int32_t> tokens, int position, std::span<const int> rows, std::vector<float>& logits) {
      fed.emplace_back(tokens.begin(), tokens.end());
      positions.push_back(position);
      logits.assign(rows.size() * kVocab, -30.0f);
      const size_t last = rows.size() - 1;
      if (rows.size() == 2) {
        for (auto [id, value] : sotRow) logits[static_cast<size_t>(id)] = value;
      }
      if (step < script.size()) {
        for (auto [id, value] : script[step]) logits[last * kVocab + static_cast<size_t>(id)] = value;
      }
      ++step;
    };
  }
};

WhisperWindowResult run(ScriptedNetwork& net, std::vector<int32_t> prompt = {}, int64_t seekEnd = 2000,
                        int textCtx = 448) {
  const std::vector<int32_t> sot{kTokens.sot, kTokens.languageBegin, kTokens.transcribe};
  return whisperDecodeWindow({}, net.source(), kTokens, {kVocab, textCtx, 1500}, prompt, sot, 0, seekEnd);
}

TEST(WhisperDecodingTest, AppliesTheLogitRulesStepByStep) {
  struct Case {
    const char* name;
    std::vector<std::map<int32_t, float>> script;
    std::vector<int32_t> expected;  // sampled tokens
  };
  const int32_t eot = kTokens.eot;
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
  net.sotRow = {{kTokens.noSpeech, 5.0f}, {400, 5.0f}};  // the rest at −30: probability ≈ 0.5
  net.script = {{{500, 9}}, {{kTokens.eot, 9}}};
  std::vector<int32_t> prompt;
  for (int32_t i = 0; i < 40; ++i) prompt.push_back(1000 + i);
  const auto result = run(net, prompt, 2000, 64);  // at most 31 prompt tokens fit
  ASSERT_GE(net.fed.size(), 2u);
  std::vector<int32_t> expected{kTokens.startOfPrev};
  expected.insert(expected.end(), prompt.end() - 31, prompt.end());
  expected.insert(expected.end(), {kTokens.sot, kTokens.languageBegin, kTokens.transcribe});
  EXPECT_EQ(net.fed[0], expected);
  EXPECT_EQ(net.positions[0], 0);
  EXPECT_EQ(net.fed[1], std::vector<int32_t>{500});
  EXPECT_EQ(net.positions[1], 35);
  EXPECT_NEAR(result.noSpeechProb, 0.5f, 1e-6);
}

TEST(WhisperDecodingTest, StopsAtTheTokenCapAndWhenCancelled) {
  ScriptedNetwork net;
  for (int i = 0; i < 300; ++i) net.script.push_back({{static_cast<int32_t>(500 + i % 7), 9}});
  EXPECT_EQ(run(net).tokens.size(), 220u);  // 448 / 2 − 4
  EXPECT_EQ(run(net, {}, 2000, 40).tokens.size(), 16u);

  std::stop_source stop;
  ScriptedNetwork cancelled;
  cancelled.script = net.script;
  const std::vector<int32_t> sot{kTokens.sot};
  auto source = cancelled.source();
  const WhisperLogitSource stopping = [&](auto tokens, int position, auto rows, auto& logits) {
    source(tokens, position, rows, logits);
    if (cancelled.step == 3) stop.request_stop();
  };
  EXPECT_THROW(whisperDecodeWindow(stop.get_token(), stopping, kTokens, {kVocab, 448, 1500}, {}, sot, 0, 2000),
               CancellationError);
  EXPECT_EQ(cancelled.step, 3u);
}

TEST(WhisperDecodingTest, AudioContextCoversTheAudioWithATail) {
  EXPECT_EQ(whisperAudioContext(498, 1500), 272);   // 5 s: 249 positions + 16, rounded up to 16
  EXPECT_EQ(whisperAudioContext(0, 1500), 16);
  EXPECT_EQ(whisperAudioContext(2999, 1500), 1500);
  EXPECT_EQ(whisperAudioContext(100000, 1500), 1500);
}

}  // namespace
}  // namespace murmurel
