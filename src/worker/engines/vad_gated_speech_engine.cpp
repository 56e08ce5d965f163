/*
 * Puts a voice-activity model in front of a speech recogniser and answers transcription requests
 * with it. load reads the model once, stores the first one under the mutex and sets the atomic
 * flag, then loads the recogniser unless a stop was requested. transcribe takes a snapshot of the
 * model, checks that both parts are loaded and the rate is 16 kHz, cuts the audio to its speech,
 * and either answers with the no-speech transcript or passes the cut audio to the recogniser.
 * unload drops the model and flag together under the lock and then unloads the recogniser.
 */
#include "worker/engines/vad_gated_speech_engine.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "native_runtime/protocol/native_runtime_error.h"
#include "worker/engines/silero_vad_model.h"
#include "worker/engines/speech_audio_gate.h"

namespace murmurel {

VadGatedSpeechEngine::VadGatedSpeechEngine(std::string vadModelPath, std::shared_ptr<SpeechRecognizer> recognizer,
                                           VadSegmentParameters parameters, const Clock& clock)
    : vadModelPath_(std::move(vadModelPath)),
      recognizer_(std::move(recognizer)),
      parameters_(parameters),
      clock_(clock) {
  // Rejecting a null recogniser here lets every other method dereference it without a check.
  if (!recognizer_) throw std::invalid_argument("VadGatedSpeechEngine needs a recogniser");
}

// The copy is taken under the lock; the caller's reference keeps the model alive even if unload
// resets the member straight after.
std::shared_ptr<const SileroVadModel> VadGatedSpeechEngine::vadModel() const {
  std::lock_guard lock(mutex_);
  return vadModel_;
}

bool VadGatedSpeechEngine::isLoaded() const { return vadLoaded_.load() && recognizer_->isLoaded(); }

void VadGatedSpeechEngine::load(std::stop_token stop) {
  if (!vadModel()) {
    // Read outside the lock; when two loads race, the first model stored is kept.
    std::shared_ptr<const SileroVadModel> model;
    try {
      model = std::make_shared<const SileroVadModel>(SileroVadModel::load(vadModelPath_));
    } catch (const SileroVadModelException&) {
      // Only model read errors become whisperUnavailable; any other exception passes through
      // unchanged.
      throw NativeRuntimeException(NativeRuntimeError::whisperUnavailable);
    }
    std::lock_guard lock(mutex_);
    if (!vadModel_) vadModel_ = std::move(model);
    // The flag is set even when another load stored its model first, since a model is stored
    // either way.
    vadLoaded_ = true;
  }
  // A stopped load may end early; the caller reads isLoaded() afterwards.
  if (stop.stop_requested()) return;
  // The recogniser is loaded only once the voice-activity model is in place, so a failing model
  // read never loads it.
  if (!recognizer_->isLoaded()) recognizer_->load(stop);
}

void VadGatedSpeechEngine::unload() noexcept {
  {
    std::lock_guard lock(mutex_);
    vadModel_.reset();
    vadLoaded_ = false;
  }
  // Unloading the recogniser outside the lock keeps a slow unload from blocking vadModel()
  // callers.
  recognizer_->unload();
}

NativeTranscriptionResponse VadGatedSpeechEngine::transcribe(std::stop_token stop,
                                                             const TranscriptionRequest& request,
                                                             const ASRSchedulerToken& grant) {
  // The clock is read before gating, so whisperMs includes detection as well as recognition.
  const Clock::Instant started = clock_.now();
  std::shared_ptr<const SileroVadModel> model = vadModel();
  // Checking the snapshot rather than the member keeps an unload during this call from changing
  // the answer.
  if (!model || !recognizer_->isLoaded()) {
    throw NativeRuntimeException(NativeRuntimeError::whisperUnavailable);
  }
  // Both models only know 16 kHz; other rates would need resampling nobody sends.
  if (request.sampleRate != SileroVadModel::kSampleRate) {
    throw NativeRuntimeException(NativeRuntimeError::invalidSamplePayload);
  }
  // A gate is built for each request from the snapshot model, so the model in use cannot change
  // mid-call.
  const GatedSpeechAudio speech = SpeechAudioGate(model, parameters_).gate(stop, request.samples);

  NativeTranscriptionResponse response;
  response.accepted = true;
  // Leading silence is set for both outcomes, the whole recording's length when there is no
  // speech.
  response.asr.leadingSilenceMs = speech.leadingSilenceMs;
  if (auto none = noSpeechTranscript(speech)) {
    response.text = none->text;
    response.language = none->language;
    response.noSpeechProb = none->noSpeechProb;
  } else {
    // The recogniser gets only the cut speech and the request's custom words.
    SpeechRecognition recognition = recognizer_->recognize(stop, speech.samples, request.promptContext.customWords);
    response.text = std::move(recognition.text);
    response.language = std::move(recognition.language);
    response.noSpeechProb = recognition.noSpeechProb;
  }
  response.asr.whisperMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started).count();
  // The scheduler grant's figures are copied through unchanged.
  response.asr.waitMs = grant.waitMs;
  response.asr.budgetMs = grant.budgetMs;
  response.asr.budgetExceeded = grant.budgetExceeded;
  return response;
}

}  // namespace murmurel
