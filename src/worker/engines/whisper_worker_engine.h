#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "worker/engines/whisper_speech_engine.h"
#include "worker/worker_engines.h"

namespace murmurel {

// The worker runtime's speech engine: our Whisper engine behind the runtime's
// interface. It decodes the request's samples, brings them to 16 kHz, passes the
// custom words as the prompt and fills the response from the engine's work and the grant.
class WhisperWorkerEngine final : public WorkerWhisperTranscribing {
 public:
  explicit WhisperWorkerEngine(std::filesystem::path modelPath, WhisperEngineOptions options = {});

  bool isLoaded() const override;
  // Throws WhisperModelException for a file that is not a usable model.
  void load(std::stop_token stop) override;
  // Throws NativeRuntimeException(whisperUnavailable) without a model and
  // NativeRuntimeException(invalidSamplePayload) for a payload of partial samples or a
  // sample rate outside 1 kHz … 384 kHz.
  NativeTranscriptionResponse transcribe(std::stop_token stop, const NativeTranscriptionRequest& request,
                                         const ASRSchedulerToken& grant) override;
  void unload() noexcept override;

 private:
  WhisperSpeechEngine engine_;
};

// The speech engine for a worker configuration: a WhisperWorkerEngine over the speech
// model path, or null when the configuration names none. Never throws; does not load.
std::shared_ptr<WorkerWhisperTranscribing> makeWhisperWorkerEngine(const WorkerEngineConfiguration& configuration);

// Linear-interpolation resampling to 16 kHz (the samples unchanged at 16 kHz).
std::vector<float> whisperResampleTo16k(std::span<const float> samples, int64_t sampleRate);

}  // namespace murmurel
