#pragma once

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "worker/engines/whisper_inference.h"

namespace murmurel {

class WhisperModel;
class WhisperThreadPool;
class WhisperTokenizer;

enum class WhisperEngineError {
  notLoaded,
};

std::string_view whisperEngineErrorName(WhisperEngineError error);

class WhisperEngineException : public std::runtime_error {
 public:
  explicit WhisperEngineException(WhisperEngineError error);
  WhisperEngineError error() const { return error_; }

 private:
  WhisperEngineError error_;
};

struct WhisperEngineOptions {
  int threads = 0;  // 0: one per processor core
  WhisperComputeOptions compute;
};

struct WhisperTranscription {
  std::string text;             // trimmed, valid UTF-8
  std::string language;         // language code, "unknown" when nothing was decoded
  float noSpeechProb = 1.0f;    // the lowest of the windows' values: 1 when no window ran
  int64_t processingMs = 0;
  std::vector<int32_t> tokens;  // the kept tokens of every window, timestamps included
};

// Speech recognition with a Whisper-format model on the CPU.
//
// load() maps and checks the model file; transcribe() runs the whole pipeline on 16 kHz
// mono samples. Loads may overlap or repeat: the first finished one is kept. A
// transcription keeps the model it started with alive, so unload() never waits for it
// and never pulls the model from under it. isLoaded() never blocks.
class WhisperSpeechEngine {
 public:
  explicit WhisperSpeechEngine(std::filesystem::path modelPath, WhisperEngineOptions options = {});
  ~WhisperSpeechEngine();
  WhisperSpeechEngine(const WhisperSpeechEngine&) = delete;
  WhisperSpeechEngine& operator=(const WhisperSpeechEngine&) = delete;

  bool isLoaded() const;
  // Throws WhisperModelException for a file that is not a usable model, and
  // CancellationError when stopped; the engine then stays unloaded.
  void load(std::stop_token token);
  // Throws WhisperEngineException(notLoaded) without a model and CancellationError when
  // stopped. Samples that are not finite count as silence.
  WhisperTranscription transcribe(std::stop_token token, std::span<const float> samples16k,
                                  const std::vector<std::string>& customWords);
  void unload();

 private:
  struct Loaded;

  const std::filesystem::path modelPath_;
  const WhisperEngineOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Loaded> loaded_;
  // Mirrors loaded_ != nullptr so that isLoaded() never waits for the lock.
  std::atomic<bool> isLoaded_{false};
};

// The custom words as one prompt text: trimmed, empty ones dropped, joined by ", ".
std::string whisperPromptText(const std::vector<std::string>& customWords);

}  // namespace murmurel
