/*
 * Adapts WhisperSpeechEngine to the worker runtime. transcribe checks that a model is loaded and
 * that the sample rate is in range, then decodes the payload's samples and resamples them to 16
 * kHz by linear interpolation. It hands them to the engine with the custom words, then copies the
 * results and the scheduler grant's figures into the response. Load, unload and isLoaded pass
 * straight through, and the factory builds an unloaded engine from the configured speech path.
 */
#include "worker/engines/whisper_worker_engine.h"

#include <cmath>

#include "native_runtime/native_runtime_payload_codec.h"

namespace murmurel {

namespace {

constexpr int64_t kMinSampleRate = 1000;
constexpr int64_t kMaxSampleRate = 384000;

}  // namespace

std::vector<float> whisperResampleTo16k(std::span<const float> samples, int64_t sampleRate) {
  // At 16 kHz the samples are copied even when empty. The empty check comes next so that
  // samples.size() - 1 below cannot wrap.
  if (sampleRate == kWhisperSampleRate) return {samples.begin(), samples.end()};
  if (samples.empty()) return {};
  // step is input samples per output sample, and count is how many output positions fall on or
  // before the last input index. At 32 kHz with six samples: step 2, count floor(5 / 2) + 1 = 3,
  // positions 0, 2 and 4.
  const double step = static_cast<double>(sampleRate) / kWhisperSampleRate;
  const auto count = static_cast<size_t>(std::floor(static_cast<double>(samples.size() - 1) / step)) + 1;
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) {
    const double position = static_cast<double>(i) * step;
    const auto left = static_cast<size_t>(position);
    // At 8 kHz step is 0.5, so output 1 sits at position 0.5, halfway between samples 0 and 1. On
    // the last input sample right is clamped to it and fraction is 0.
    const size_t right = std::min(left + 1, samples.size() - 1);
    const auto fraction = static_cast<float>(position - static_cast<double>(left));
    out[i] = samples[left] + (samples[right] - samples[left]) * fraction;
  }
  return out;
}

WhisperWorkerEngine::WhisperWorkerEngine(std::filesystem::path modelPath, WhisperEngineOptions options)
    : engine_(std::move(modelPath), options) {}

bool WhisperWorkerEngine::isLoaded() const { return engine_.isLoaded(); }

void WhisperWorkerEngine::load(std::stop_token stop) { engine_.load(std::move(stop)); }

NativeTranscriptionResponse WhisperWorkerEngine::transcribe(std::stop_token stop,
                                                            const NativeTranscriptionRequest& request,
                                                            const ASRSchedulerToken& grant) {
  if (!engine_.isLoaded()) throw NativeRuntimeException(NativeRuntimeError::whisperUnavailable);
  // Checked before decoding. A rate of 0 would make step zero and divide by it in the resampler.
  if (request.sampleRate < kMinSampleRate || request.sampleRate > kMaxSampleRate) {
    throw NativeRuntimeException(NativeRuntimeError::invalidSamplePayload);
  }
  const std::vector<float> samples =
      whisperResampleTo16k(NativeRuntimePayloadCodec::decodeSamples(request.audioSampleData), request.sampleRate);

  WhisperTranscription transcription;
  try {
    // stop is passed on, so the engine's own work can observe cancellation.
    transcription = engine_.transcribe(std::move(stop), samples, request.promptContext.customWords);
  } catch (const WhisperEngineException&) {
    // Unloaded between the check above and the start of the work.
    throw NativeRuntimeException(NativeRuntimeError::whisperUnavailable);
  }

  NativeTranscriptionResponse response;
  response.accepted = true;
  response.text = std::move(transcription.text);
  response.language = std::move(transcription.language);
  response.noSpeechProb = transcription.noSpeechProb;
  response.whisperMs = transcription.processingMs;
  response.asrWaitMs = grant.waitMs;
  response.asrBudgetMs = grant.budgetMs;
  response.asrBudgetExceeded = grant.budgetExceeded;
  return response;
}

void WhisperWorkerEngine::unload() noexcept { engine_.unload(); }

std::shared_ptr<WorkerWhisperTranscribing> makeWhisperWorkerEngine(const WorkerEngineConfiguration& configuration) {
  const std::string& path = configuration.models.speechModelPath;
  if (path.empty()) return nullptr;
  // Uses default options and does not load; loading is left to the caller.
  return std::make_shared<WhisperWorkerEngine>(path);
}

}  // namespace murmurel
