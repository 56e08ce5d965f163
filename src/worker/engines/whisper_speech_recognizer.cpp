/*
 * Adapts WhisperSpeechEngine to the SpeechRecognizer interface. Engine failures become
 * NativeRuntimeException(whisperUnavailable), and a cancelled load returns quietly. The builder
 * returns a closure that, for a configuration naming a speech model, wraps a recognizer for that
 * model in a VadGatedSpeechEngine.
 */
#include "worker/engines/whisper_speech_recognizer.h"

#include "base/cancellation.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "worker/engines/whisper_model_file.h"

namespace murmurel {

WhisperSpeechRecognizer::WhisperSpeechRecognizer(std::filesystem::path modelPath, WhisperEngineOptions options)
    : engine_(std::move(modelPath), options) {}

bool WhisperSpeechRecognizer::isLoaded() const { return engine_.isLoaded(); }

// Only CancellationError and WhisperModelException are caught here; any other exception reaches
// the caller unchanged.
void WhisperSpeechRecognizer::load(std::stop_token stop) {
  try {
    engine_.load(std::move(stop));
  } catch (const CancellationError&) {
    // Stopped: not loaded, which the caller reads from isLoaded().
  } catch (const WhisperModelException&) {
    throw NativeRuntimeException(NativeRuntimeError::whisperUnavailable);
  }
}

// Only the engine's notLoaded error is remapped, so a CancellationError from transcribe passes
// through. The engine's tokens and processingMs are not carried into the result.
SpeechRecognition WhisperSpeechRecognizer::recognize(std::stop_token stop, std::span<const float> samples16k,
                                                     const std::vector<std::string>& customWords) {
  WhisperTranscription transcription;
  try {
    transcription = engine_.transcribe(std::move(stop), samples16k, customWords);
  } catch (const WhisperEngineException&) {
    throw NativeRuntimeException(NativeRuntimeError::whisperUnavailable);
  }
  return SpeechRecognition{std::move(transcription.text), std::move(transcription.language),
                           transcription.noSpeechProb};
}

void WhisperSpeechRecognizer::unload() noexcept { engine_.unload(); }

// The closure holds the clock by reference. Each recognizer it builds uses default engine options,
// hence one thread per core.
StandardWorkerEngineFactory::SpeechEngineBuilder whisperSpeechEngineBuilder(const Clock& monotonicClock) {
  return
      [&monotonicClock](const WorkerEngineConfiguration& configuration) -> std::shared_ptr<WorkerWhisperTranscribing> {
        const auto& models = configuration.models;
        if (models.speechModelPath.empty()) return nullptr;
        return std::make_shared<VadGatedSpeechEngine>(models.vadModelPath,
                                                      std::make_shared<WhisperSpeechRecognizer>(models.speechModelPath),
                                                      VadSegmentParameters{}, monotonicClock);
      };
}

}  // namespace murmurel
