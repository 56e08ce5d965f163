#pragma once

#include <filesystem>
#include <memory>

#include "worker/engines/vad_gated_speech_engine.h"
#include "worker/engines/whisper_speech_engine.h"
#include "worker/standard_worker_engine_factory.h"

namespace murmurel {

// Our Whisper engine as the recogniser behind the voice-activity gate.
class WhisperSpeechRecognizer final : public SpeechRecognizer {
 public:
  explicit WhisperSpeechRecognizer(std::filesystem::path modelPath, WhisperEngineOptions options = {});

  bool isLoaded() const override;
  // A file that is not a usable Whisper model throws
  // NativeRuntimeException(whisperUnavailable). Returns without loading when `stop` is
  // requested; the caller reads isLoaded().
  void load(std::stop_token stop) override;
  // Throws NativeRuntimeException(whisperUnavailable) without a model, and
  // CancellationError when `stop` is requested.
  SpeechRecognition recognize(std::stop_token stop, std::span<const float> samples16k,
                              const std::vector<std::string>& customWords) override;
  void unload() noexcept override;

 private:
  WhisperSpeechEngine engine_;
};

// What the worker's entry point registers with StandardWorkerEngineFactory as its speech
// engine: the voice-activity gate over the configuration's voice-activity model, with
// our Whisper engine on the speech model path behind it. Builds nothing when the
// configuration names no speech model. The gate times itself on `monotonicClock`, which
// must outlive the engines.
StandardWorkerEngineFactory::SpeechEngineBuilder whisperSpeechEngineBuilder(const Clock& monotonicClock);

}  // namespace murmurel
