#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "worker/engines/vad_segments.h"
#include "worker/worker_engines.h"

namespace murmurel {

class SileroVadModel;

struct SpeechRecognition {
  std::string text;
  std::string language;
  float noSpeechProb = 0.0f;
};

// The recogniser behind the voice-activity gate: it only ever sees speech.
// Same loading rules as the engine interface: isLoaded() cheap and never blocking,
// from any thread; a second load() tolerated; unload() never throws.
class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool isLoaded() const = 0;
  virtual void load(std::stop_token stop) = 0;
  virtual SpeechRecognition recognize(std::stop_token stop, std::span<const float> samples16k,
                                      const std::vector<std::string>& customWords) = 0;
  virtual void unload() noexcept = 0;
};

// The speech engine: voice-activity detection first, then recognition of the speech
// segments alone. A recording without speech is answered at once (empty text,
// language "unknown", no-speech probability 1) without waking the recogniser;
// otherwise the recogniser gets the segments joined by short gaps, never the long
// silences between them. `leadingSilenceMs` is the start of the first segment, or
// the whole recording when there is none; `whisperMs` covers detection and recognition.
class VadGatedSpeechEngine final : public WorkerWhisperTranscribing {
 public:
  VadGatedSpeechEngine(std::string vadModelPath, std::shared_ptr<SpeechRecognizer> recognizer,
                       VadSegmentParameters parameters, const Clock& clock);

  bool isLoaded() const override;
  // A voice-activity model that cannot be read throws
  // NativeRuntimeException(whisperUnavailable); recogniser errors pass through.
  void load(std::stop_token stop) override;
  // Throws NativeRuntimeException: whisperUnavailable when not loaded,
  // invalidSamplePayload for audio that is not whole 16 kHz samples.
  NativeTranscriptionResponse transcribe(std::stop_token stop, const TranscriptionRequest& request,
                                         const ASRSchedulerToken& grant) override;
  void unload() noexcept override;

 private:
  std::shared_ptr<const SileroVadModel> vadModel() const;

  const std::string vadModelPath_;
  const std::shared_ptr<SpeechRecognizer> recognizer_;
  const VadSegmentParameters parameters_;
  const Clock& clock_;

  mutable std::mutex mutex_;
  // Shared with transcriptions in flight, so an unload never pulls it from under them.
  std::shared_ptr<const SileroVadModel> vadModel_;
  // Mirrors vadModel_ != nullptr for isLoaded(), which must never wait for the lock.
  std::atomic<bool> vadLoaded_{false};
};

}  // namespace murmurel
