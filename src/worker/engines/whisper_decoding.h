#pragma once

#include <cstdint>
#include <functional>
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

// The outcome of decoding one encoded window greedily.
struct WhisperWindowResult {
  std::vector<int32_t> tokens;  // every sampled token, the end-of-text token included
  std::vector<int32_t> kept;    // the tokens the window keeps (text and timestamps)
  float noSpeechProb = 0.0f;
  double avgLogprob = 0.0;
  int64_t seekDelta = 0;        // mel frames to advance by
};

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

}  // namespace murmurel
