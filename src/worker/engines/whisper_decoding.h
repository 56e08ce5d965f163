#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <stop_token>
#include <vector>

namespace murmurel {

class WhisperModel;
class WhisperSession;
struct WhisperSpecialTokens;

// Positions of the audio context for `frames` mel frames (10 ms each): half as many
// positions plus a tail of 16 (320 ms of the silence after the clip, so the model sees
// the speech end), rounded up to 16, at most n_audio_ctx.
int whisperAudioContext(int64_t frames, int nAudioCtx);

// The outcome of decoding one encoded window.
struct WhisperWindowResult {
  std::vector<int32_t> tokens;  // every sampled token, the end-of-text token included
  std::vector<int32_t> kept;    // the tokens the window keeps (text and timestamps)
  float noSpeechProb = 0.0f;
  double avgLogprob = 0.0;
  int64_t seekDelta = 0;        // mel frames to advance by
  // The sequence made no progress: it repeated itself (its last 32 tokens carry too
  // little entropy), ran into the token cap without a timestamp far enough on, or
  // ended without any timestamp before the end of the audio.
  bool failed = false;
  float temperature = 0.0f;     // the temperature of the accepted result
  // The accepted result still repeated itself (at the last temperature) and its
  // repeating tail was cut off.
  bool repetitionCut = false;
};

// The temperatures tried one after the other while a window's result fails its quality
// checks, and how many candidates are sampled at each temperature above zero.
inline constexpr float kWhisperFallbackTemperatures[] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
inline constexpr int kWhisperFallbackCandidates = 5;
// A window is silence when its no-speech probability is above the first and its average
// token log-probability below the second; a window below the second that does not
// look silent has failed and is decoded again at the next temperature.
inline constexpr float kWhisperNoSpeechThreshold = 0.6f;
inline constexpr double kWhisperLogprobThreshold = -1.0;

// Index of the most probable language (0 = "en") for the window encoded in `session`.
int whisperDetectLanguage(std::stop_token token, WhisperSession& session, const WhisperModel& model);

// Greedy decoding with the timestamp rules of the window that `session` encoded, which
// starts at mel frame `seek`; `seekEnd` is the last frame with audio. `prompt` is the
// history placed before the start-of-transcript sequence (the most recent tokens count).
// Throws CancellationError between decoder steps once stopped.
WhisperWindowResult whisperDecodeWindow(std::stop_token token, WhisperSession& session, const WhisperModel& model,
                                        std::span<const int32_t> prompt, std::span<const int32_t> sotSequence,
                                        int64_t seek, int64_t seekEnd);

// What the decoding rules need of the network: run `tokens` at positions starting at
// `position` and return the n_vocab logits of each listed row, one after the other.
using WhisperLogitSource = std::function<void(std::span<const int32_t> tokens, int position,
                                              std::span<const int> rows, std::vector<float>& logits)>;

struct WhisperDecodingShape {
  int32_t nVocab = 0;
  int32_t nTextCtx = 0;
  int32_t audioContext = 0;  // positions of the encoded window
};

WhisperWindowResult whisperDecodeWindow(std::stop_token token, const WhisperLogitSource& source,
                                        const WhisperSpecialTokens& specials, const WhisperDecodingShape& shape,
                                        std::span<const int32_t> prompt, std::span<const int32_t> sotSequence,
                                        int64_t seek, int64_t seekEnd);

// Candidate sequences decoded side by side after a shared prompt: branch(count, length)
// gives sequences 1 … count − 1 a copy of the prompt's `length` cached positions of
// sequence 0, and step(tokens, position, logits) runs one token of each sequence at
// `position` and returns n_vocab logits per sequence.
struct WhisperCandidateBatch {
  std::function<void(int count, int length)> branch;
  std::function<void(std::span<const int32_t> tokens, int position, std::vector<float>& logits)> step;
};

// Decoding with the temperature fallback: greedy first; while the result failed, or its
// average log-probability is below −1 and the window does not look silent (no-speech
// probability below 0.6), the next temperature is tried with several sampled
// candidates, the best of which counts. The history prompt is used only below
// temperature 0.5. The last temperature's result is taken whatever it is, with a
// repeating tail cut off. `random` drives the sampling. With `batch`, the candidates of a
// temperature run side by side: one pass over the weights per step for all of them.
WhisperWindowResult whisperDecodeWindowWithFallback(std::stop_token token, const WhisperLogitSource& source,
                                                    const WhisperSpecialTokens& specials,
                                                    const WhisperDecodingShape& shape, std::span<const int32_t> prompt,
                                                    std::span<const int32_t> sotSequence, int64_t seek,
                                                    int64_t seekEnd, std::mt19937& random,
                                                    const WhisperCandidateBatch* batch = nullptr);
WhisperWindowResult whisperDecodeWindowWithFallback(std::stop_token token, WhisperSession& session,
                                                    const WhisperModel& model, std::span<const int32_t> prompt,
                                                    std::span<const int32_t> sotSequence, int64_t seek,
                                                    int64_t seekEnd, std::mt19937& random);

// Natural-log entropy of the frequencies of the last (at most) 32 tokens.
double whisperTailEntropy(std::span<const int32_t> tokens);

}  // namespace murmurel
