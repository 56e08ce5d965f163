/*
 * Loads a Whisper-format model together with its tokenizer and a thread pool as one shared bundle,
 * then turns 16 kHz samples into text one window at a time. load() builds the bundle without
 * holding the lock and publishes it under mutex_. unload() takes it out under the lock.
 * transcribe() copies the pointer under the lock and works only on that copy, so each call keeps
 * its bundle alive until it returns. A transcription computes one log-mel spectrogram, then
 * repeats a loop: encode the window at seek, detect the language once, decode with fallback, keep
 * the tokens, and advance seek.
 */
#include "worker/engines/whisper_speech_engine.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "base/cancellation.h"
#include "base/unicode.h"
#include "worker/engines/whisper_decoding.h"
#include "worker/engines/whisper_mel.h"
#include "worker/engines/whisper_model.h"
#include "worker/engines/whisper_thread_pool.h"
#include "worker/engines/whisper_tokenizer.h"

namespace murmurel {

namespace {

// Nothing shorter than 100 ms (ten mel frames) is transcribed.
constexpr int64_t kMinFrames = 10;
// Seeds a generator that transcribe() builds afresh on each call, so every call starts from the
// same random sequence.
constexpr std::mt19937::result_type kSamplingSeed = 20240601;

// Strips only ASCII space, tab, newline and carriage return, so other whitespace stays. The result
// views the argument's characters and must not outlive that string.
std::string_view trim(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// hardware_concurrency() may report 0 when the count is unknown; the max turns that into one
// thread.
int coreCount() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace

// The model, tokenizer and pool live and die together. A transcription holding a copy of the
// shared pointer keeps all three, the pool's threads included, until it finishes.
struct WhisperSpeechEngine::Loaded {
  std::shared_ptr<const WhisperModel> model;
  std::unique_ptr<WhisperTokenizer> tokenizer;
  std::unique_ptr<WhisperThreadPool> pool;
};

// With a single enumerator, "unknown" is reached only by a value cast in from outside the enum.
std::string_view whisperEngineErrorName(WhisperEngineError error) {
  switch (error) {
    case WhisperEngineError::notLoaded: return "notLoaded";
  }
  return "unknown";
}

WhisperEngineException::WhisperEngineException(WhisperEngineError error)
    : std::runtime_error("Whisper engine: " + std::string(whisperEngineErrorName(error))), error_(error) {}

// For example {" a ", "  ", "b"} gives "a, b": the whitespace-only word trims to empty and is
// skipped, and a separator is written only before the second and later words.
std::string whisperPromptText(const std::vector<std::string>& customWords) {
  std::string text;
  for (const auto& word : customWords) {
    const auto trimmed = trim(word);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += ", ";
    text += trimmed;
  }
  return text;
}

WhisperSpeechEngine::WhisperSpeechEngine(std::filesystem::path modelPath, WhisperEngineOptions options)
    : modelPath_(std::move(modelPath)), options_(options) {}

WhisperSpeechEngine::~WhisperSpeechEngine() = default;

bool WhisperSpeechEngine::isLoaded() const { return isLoaded_.load(); }

// Two early checks: a load that starts when a model is already present returns at once. The stop
// check after the pool is built means a stop during model loading still throws, and the finished
// bundle is discarded, so the engine stays unloaded.
void WhisperSpeechEngine::load(std::stop_token token) {
  if (isLoaded()) return;
  throwIfCancelled(token);
  auto loaded = std::make_shared<Loaded>();
  loaded->model = WhisperModel::load(token, modelPath_);
  const auto& model = *loaded->model;
  loaded->tokenizer = std::make_unique<WhisperTokenizer>(model.vocabulary(), model.tokens().eot);
  // Any value of 0 or below means one thread per core.
  const int threads = options_.threads > 0 ? options_.threads : coreCount();
  loaded->pool = std::make_unique<WhisperThreadPool>(threads);
  throwIfCancelled(token);
  std::lock_guard lock(mutex_);
  // When another load published first, its bundle stays, and this one is destroyed as `loaded`
  // leaves scope.
  if (loaded_ == nullptr) loaded_ = std::move(loaded);
  isLoaded_ = true;
}

void WhisperSpeechEngine::unload() {
  std::shared_ptr<const Loaded> released;
  {
    std::lock_guard lock(mutex_);
    released = std::move(loaded_);
    loaded_ = nullptr;
    isLoaded_ = false;
  }
  // The model is freed here, outside the lock, unless a transcription still holds it.
}

WhisperTranscription WhisperSpeechEngine::transcribe(std::stop_token token, std::span<const float> samples16k,
                                                     const std::vector<std::string>& customWords) {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<const Loaded> loaded;
  {
    std::lock_guard lock(mutex_);
    // Copying the shared pointer, not borrowing it, is what lets unload() run meanwhile without
    // freeing the model under this call.
    loaded = loaded_;
  }
  if (loaded == nullptr) throw WhisperEngineException(WhisperEngineError::notLoaded);
  throwIfCancelled(token);
  const WhisperModel& model = *loaded->model;
  const auto& h = model.hyperParameters();
  const auto& t = model.tokens();
  WhisperThreadPool& pool = *loaded->pool;

  const WhisperMelSpectrogram mel = whisperLogMel(samples16k, model.melFilters(), h.nMels, pool);
  // Only frames that hold audio bound the loop, so padding in the spectrogram is never decoded.
  const int64_t seekEnd = mel.framesWithAudio;

  WhisperTranscription result;
  std::vector<int32_t> history;
  const std::string prompt = whisperPromptText(customWords);
  // The prompt's tokens seed the history that later windows extend and trim.
  if (!prompt.empty()) history = loaded->tokenizer->encode(" " + prompt);

  std::string bytes;
  int language = -1;
  WhisperSession session(model, pool, options_.compute);
  // A fixed seed: the same audio gives the same text, also when the temperature
  // fallback samples.
  std::mt19937 random(kSamplingSeed);
  int64_t seek = 0;
  // A window starts only while more than kMinFrames frames remain. With 9 or 10 frames of audio, 0
  // + 10 < 10 fails, so nothing runs: the text stays empty, the language is unknown and
  // noSpeechProb keeps its 1.
  while (seek + kMinFrames < seekEnd) {
    throwIfCancelled(token);
    const int ctx = whisperAudioContext(seekEnd - seek, h.nAudioCtx);
    session.encode(token, mel, seek, ctx);
    // The language is detected on the first window only and reused afterwards. A model that is not
    // multilingual always gets 0.
    if (language < 0) language = t.multilingual ? whisperDetectLanguage(token, session, model) : 0;
    std::vector<int32_t> sot{t.sot};
    if (t.multilingual) {
      sot.push_back(t.languageBegin + language);
      sot.push_back(t.transcribe);
    }
    const WhisperWindowResult window =
        whisperDecodeWindowWithFallback(token, session, model, history, sot, seek, seekEnd, random);
    // The result starts at 1.0, so each window can only lower it.
    result.noSpeechProb = std::min(result.noSpeechProb, window.noSpeechProb);
    // A window is discarded only when both tests hold. Its tokens then reach neither the text nor
    // the history, yet seek still advances past it.
    const bool silent = window.noSpeechProb > kWhisperNoSpeechThreshold && window.avgLogprob < kWhisperLogprobThreshold;
    if (!silent) {
      // Ids below eot are text and add their vocabulary bytes; ids past the vocabulary add
      // nothing. Timestamps at or above timestampBegin enter history and tokens but add no bytes.
      // Ids from eot up to timestampBegin are dropped entirely.
      for (int32_t id : window.kept) {
        if (id < t.eot) bytes += id < static_cast<int32_t>(model.vocabulary().size()) ? model.vocabulary()[static_cast<size_t>(id)] : "";
        if (id < t.eot || id >= t.timestampBegin) {
          history.push_back(id);
          result.tokens.push_back(id);
        }
      }
    }
    // Only the most recent half context of history is ever used as a prompt.
    const auto keep = static_cast<size_t>(h.nTextCtx / 2 - 1);
    // Keeps the newest `keep` tokens. With nTextCtx 32, keep is 15, so a history of 20 loses its
    // first 5.
    if (history.size() > keep) history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(keep));
    // Advancing by at least one frame ends the loop even when a window reports no progress.
    seek += std::max<int64_t>(1, window.seekDelta);
  }

  // One character's bytes may come from several tokens, so the joined bytes are repaired into
  // valid UTF-8 only once, at the end. trim's view is copied within the same expression, while the
  // repaired temporary still exists.
  result.text = std::string(trim(repairUtf8(bytes)));
  result.language = language < 0 ? "unknown" : whisperLanguageCodes()[static_cast<size_t>(language)];
  result.processingMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return result;
}

}  // namespace murmurel
