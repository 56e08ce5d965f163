/*
 * Records audio from the default input device into a preallocated float buffer sized for the
 * maximum duration, then hands back the recording resampled to the target rate, with timing
 * metrics. Binding work (prepare, teardown) runs on configQueue_, while the caller's operations
 * hold a UnitUse. A mutex and condition variable keep binding and uses apart: binding waits until
 * no use is held, and uses wait while binding is busy. The stream's thread writes through
 * liveBuffers_ and writeIndex without locks. prepare must succeed before startRecording, and
 * stopRecording or cancelRecording applies a pending rebind only after the stream has stopped.
 */
#include "session/audio_capture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/clock.h"
#include "base/huge_pages.h"
#include "base/one_shot.h"
#include "diagnostics/logger.h"
#include "dictation/session_metrics.h"
#include "session/audio_device_info.h"

namespace murmurel {

namespace {

constexpr auto kAudio = Logger::Component::audio;

// Maps a stop reason to its logged spelling; the return after the switch covers a value outside
// the enumerators, which is reported as teardown.
std::string_view spelling(AudioStreamStopReason reason) {
  switch (reason) {
    case AudioStreamStopReason::recordingStop:
      return "recording_stop";
    case AudioStreamStopReason::cancelRecording:
      return "cancel_recording";
    case AudioStreamStopReason::teardown:
      return "teardown";
  }
  return "teardown";
}

}  // namespace

// Optional fields appear only when set, so a teardown stop, which passes no wasRecording, omits
// was_recording; stop_succeeded is true only for status 0.
nlohmann::json AudioStreamStopResult::logData() const {
  nlohmann::json data{{"reason", spelling(reason)}, {"stop_latency_ms", stopLatencyMs}, {"stop_succeeded", status == 0}};
  if (wasRecording) data["was_recording"] = *wasRecording;
  if (sampleCount) data["sample_count"] = *sampleCount;
  return data;
}

// A use of the unit or the buffer by the caller's side, held for one operation.
class AudioCapture::UnitUse {
 public:
  // Construction blocks in beginUse while binding work runs, and destruction releases the use, so
  // a caller operation never overlaps a rebuild of the stream or buffer.
  explicit UnitUse(AudioCapture& capture) : capture_(capture) { capture_.beginUse(); }
  ~UnitUse() { capture_.endUse(); }
  UnitUse(const UnitUse&) = delete;
  UnitUse& operator=(const UnitUse&) = delete;

 private:
  AudioCapture& capture_;
};

AudioCapture::CaptureBuffers::CaptureBuffers(std::int64_t capacityInSamples)
    // Left uninitialised on purpose: the kernel maps the pages as the recording reaches them.
    : samples(new float[static_cast<std::size_t>(capacityInSamples)]), capacity(capacityInSamples) {
  // The advice covers capacity times four bytes; for example, 48000 Hz and 60 s give 2,880,000
  // samples, about 11.5 MB.
  adviseHugePages(samples.get(), static_cast<std::size_t>(capacity) * sizeof(float));
}

// system_ is a reference taken through options.system, so that pointer must be non-null and its
// target must outlive this object.
AudioCapture::AudioCapture(Logger& logger, const Clock& wallClock, TaskPool& pool, Options options)
    : system_(*options.system),
      logger_(logger),
      clock_(wallClock),
      maxDuration_(options.maxDuration),
      configQueue_(pool, "com.murmurel.audiocapture.config") {}

AudioCapture::~AudioCapture() {
  // On a pool that takes no more work the check and the teardown run here: the stream
  // is still stopped and its buffers freed.
  const bool bound = configQueue_.syncOrRunHere([this] {
    return stream_ != nullptr || buffers_ != nullptr || defaultDeviceListener_.has_value();
  });
  // Teardown runs only when something was bound, so destroying a capture that was never prepared
  // does no work and logs nothing.
  if (bound) teardown();
}

// The stream's thread also calls this to stamp the first sample, so it must stay cheap and free of
// locks.
double AudioCapture::now() const { return absoluteTime(WallClock::toTimePoint(clock_.now())); }

// --- Exclusion between the caller's operations and binding work.

void AudioCapture::beginUse() {
  std::unique_lock lock(stateMutex_);
  // Any number of uses may be held at once; they are counted in unitUses_ and only exclude
  // binding.
  stateChanged_.wait(lock, [this] { return !bindingBusy_; });
  ++unitUses_;
}

void AudioCapture::endUse() {
  {
    std::lock_guard lock(stateMutex_);
    --unitUses_;
  }
  // Waiters are notified after the lock is released so that they do not wake only to block on the
  // mutex.
  stateChanged_.notify_all();
}

bool AudioCapture::beginBinding(bool deferDuringRecording) {
  std::unique_lock lock(stateMutex_);
  // Waits until every use is released. With deferDuringRecording set, it returns false while
  // recording and leaves bindingBusy_ clear, so the caller must not call endBinding in that case.
  stateChanged_.wait(lock, [this] { return unitUses_ == 0; });
  if (deferDuringRecording && isRecording_.load(std::memory_order_acquire)) return false;
  bindingBusy_ = true;
  return true;
}

void AudioCapture::endBinding() {
  {
    std::lock_guard lock(stateMutex_);
    bindingBusy_ = false;
  }
  stateChanged_.notify_all();
}

// --- The stream's thread.

void AudioCapture::Receiver::receiveFrames(const float* frames, std::size_t frameCount) noexcept {
  owner_.audioInputCallback(frames, frameCount);
}

// Runs on the stream's thread. The acquire load pairs with the release in allocateBuffers, so a
// published buffer is fully built, and it returns at once after deallocateBuffers has published
// null.
void AudioCapture::audioInputCallback(const float* frames, std::size_t frameCount) noexcept {
  CaptureBuffers* buffers = liveBuffers_.load(std::memory_order_acquire);
  if (buffers == nullptr) return;

  std::int32_t unseen = 0;
  // Only the first callback after startRecording resets the flag wins the exchange and stamps the
  // time, which is stored as raw bits in the 64-bit atomic.
  if (buffers->firstSampleSeen.compare_exchange_strong(unseen, 1, std::memory_order_acq_rel)) {
    buffers->firstSampleTimeBits.store(std::bit_cast<std::uint64_t>(now()), std::memory_order_release);
  }

  // The server hands over pieces of any size; a large one is taken in slices so that
  // none of it is lost. Once the buffer is full the rest of the recording is dropped.
  std::size_t offset = 0;
  while (offset < frameCount) {
    const std::size_t slice = std::min<std::size_t>(frameCount - offset, kMaxRenderFrames);
    // During recording only this callback writes writeIndex, so a relaxed read of its own last
    // store is enough.
    const std::int64_t written = buffers->writeIndex.load(std::memory_order_relaxed);
    const std::int64_t room = buffers->capacity - written;
    // For example, with capacity 1000, written 990 and a slice of 512, room is 10 and 10 samples
    // are taken. The index reaches 1000 and the function returns, and every later callback finds
    // no room.
    if (room <= 0) return;
    const std::size_t taken = std::min<std::size_t>(slice, static_cast<std::size_t>(room));
    float* out = buffers->samples.get() + written;
    const float* in = frames + offset;
    // A non-finite sample is no sound; left in, it would poison the level check and
    // everything the recogniser computes from the recording.
    for (std::size_t i = 0; i < taken; ++i) out[i] = std::isfinite(in[i]) ? in[i] : 0.0f;
    // The release store publishes the copied floats before the new count, so a reader that
    // acquires the count sees complete samples.
    buffers->writeIndex.store(written + static_cast<std::int64_t>(taken), std::memory_order_release);
    if (taken < slice) return;
    offset += slice;
  }
}

// --- Preparing and tearing down.

void AudioCapture::prepare(std::stop_token token) {
  // The outcome crosses threads as a value and is thrown anew on the caller's side: an
  // exception object shared between the two threads would be freed by whichever lets
  // go of it last.
  using Outcome = std::variant<std::monostate, AudioCaptureError, std::string>;
  auto outcome = std::make_shared<OneShot<Outcome>>();
  configQueue_.post([this, outcome] {
    // When already prepared, the request resolves at once without rebuilding the stream.
    if (isPrepared()) {
      outcome->resolve(std::monostate{});
      return;
    }
    // With no deferral, this only waits for the caller's uses to end and always claims binding.
    beginBinding(false);
    std::optional<Outcome> failure;
    try {
      prepareInputStream();
      installDeviceListeners();
      isPrepared_.store(true, std::memory_order_release);
    } catch (const AudioCaptureException& error) {
      failure = error.error();
    } catch (const std::exception& error) {
      failure = std::string(error.what());
    }
    // Binding is released on success and failure alike, before the outcome is resolved, so the
    // caller's next operation cannot block on it.
    endBinding();
    if (failure) {
      outcome->resolve(*failure);
      return;
    }
    const AudioDeviceInfo::Info device = AudioDeviceInfo::currentDefaultInput(system_);
    logger_.info(kAudio, "AudioUnit pre-warmed and ready",
                 {{"device_transport", device.transport},
                  {"device_name", device.name},
                  {"device_sample_rate", deviceSampleRate()},
                  {"unit", "hal_input"}});
    outcome->resolve(std::monostate{});
  });
  const Outcome result = outcome->wait(std::move(token));
  // An AudioCaptureError is rethrown as an AudioCaptureException, any other failure as a
  // runtime_error carrying its message, and an empty outcome returns normally.
  if (const auto* error = std::get_if<AudioCaptureError>(&result)) throw AudioCaptureException(*error);
  if (const auto* message = std::get_if<std::string>(&result)) throw std::runtime_error(*message);
}

// Runs in a fixed order: find the device, read its rate, create the stream, configure it, set the
// receiver, allocate buffers, then initialise. Each failing step logs and throws with its status,
// and the rate and bound device are recorded only after every step succeeds.
void AudioCapture::prepareInputStream() {
  const std::optional<AudioDeviceId> device = system_.defaultInputDevice();
  if (!device) {
    logger_.log(Logger::Level::error, kAudio, "No default input device");
    throw AudioCaptureException(AudioCaptureError::componentNotFound());
  }
  const double rate = nominalRateOf(*device);
  logger_.debug(kAudio, "Building HAL input unit", {{"device_id", *device}, {"device_sample_rate", rate}});

  if (!system_.canCreateInputStreams()) {
    logger_.log(Logger::Level::error, kAudio, "HAL output component not found");
    throw AudioCaptureException(AudioCaptureError::componentNotFound());
  }
  AudioResult<std::unique_ptr<AudioInputStream>> created = system_.createInputStream();
  if (!created.ok()) {
    logger_.audioError("AudioUnit instance creation failed", created.status());
    throw AudioCaptureException(AudioCaptureError::instanceCreationFailed(created.status()));
  }
  // The previous stream goes first, so that nothing is delivered into the buffer that
  // is about to be replaced.
  disposeStream();
  stream_ = std::move(created.value());

  AudioStatus status = 0;
  if ((status = stream_->configure(*device, rate)) != 0) {
    logger_.audioError("Failed to set input stream format", status);
    throw AudioCaptureException(AudioCaptureError::setFormatFailed(status));
  }
  if ((status = stream_->setReceiver(&receiver_)) != 0) {
    logger_.audioError("Failed to set input callback", status);
    throw AudioCaptureException(AudioCaptureError::setCallbackFailed(status));
  }
  // Before the stream is connected: nothing can be delivered while the buffer changes.
  allocateBuffers(rate);
  if ((status = stream_->initialize()) != 0) {
    logger_.audioError("Failed to initialize AudioUnit", status);
    throw AudioCaptureException(AudioCaptureError::initializeFailed(status));
  }
  deviceSampleRate_.store(rate, std::memory_order_release);
  boundDeviceID_ = *device;
}

double AudioCapture::nominalRateOf(AudioDeviceId device) {
  const std::optional<double> rate = system_.nominalSampleRate(device);
  // A rate is used only if it is finite, positive and no more than kMaxDeviceSampleRate; a
  // reported 0 or NaN falls back to kFallbackSampleRate.
  if (rate && std::isfinite(*rate) && *rate > 0 && *rate <= kMaxDeviceSampleRate) return *rate;
  return kFallbackSampleRate;
}

void AudioCapture::allocateBuffers(double sampleRate) {
  deallocateBuffers();
  // The capacity is truncated; for example, 44100 Hz times 30.5 s gives 1,345,050 samples. A
  // negative result is clamped to 0, which makes the callback find no room, although the log shows
  // the unclamped value.
  const auto capacity = static_cast<std::int64_t>(sampleRate * maxDuration_);
  buffers_ = std::make_unique<CaptureBuffers>(std::max<std::int64_t>(capacity, 0));
  liveBuffers_.store(buffers_.get(), std::memory_order_release);
  logger_.debug(kAudio, "Capture buffers allocated",
                {{"sample_rate", sampleRate}, {"capacity_samples", capacity}, {"max_seconds", maxDuration_}});
}

void AudioCapture::deallocateBuffers() {
  // The published pointer is cleared before the memory is freed, so a later callback reads null
  // instead of a freed buffer.
  liveBuffers_.store(nullptr, std::memory_order_release);
  buffers_.reset();
}

void AudioCapture::disposeStream() { stream_.reset(); }

void AudioCapture::teardown() {
  // The quit and the destructor call it: it never throws for want of a pool.
  configQueue_.syncOrRunHere([this] {
    removeDeviceListeners();
    beginBinding(false);
    if (stream_ != nullptr) {
      // No wasRecording is passed, so the log for this stop leaves that field out.
      timedStop(AudioStreamStopReason::teardown, std::nullopt);
      disposeStream();
    }
    deallocateBuffers();
    boundDeviceID_.reset();
    // Every flag is cleared so that a later prepare rebuilds the stream from scratch instead of
    // returning early.
    pendingRebind_ = false;
    isPrepared_.store(false, std::memory_order_release);
    isRecording_.store(false, std::memory_order_release);
    endBinding();
  });
  logger_.info(kAudio, "AudioUnit torn down");
}

void AudioCapture::drainConfigurationQueue() {
  // Returns only after this empty task has run on the configuration queue.
  configQueue_.sync([] {});
}

// --- Recording.

void AudioCapture::startRecording(double pressTimestamp) {
  UnitUse use(*this);
  // Throws notPrepared if there is no stream; a second start while already recording does nothing.
  if (!isPrepared() || stream_ == nullptr) throw AudioCaptureException(AudioCaptureError::notPrepared());
  if (isRecording()) return;

  pressTimestamp_ = pressTimestamp;
  if (buffers_ != nullptr) {
    // The buffer is reset before the flag is set and the stream starts, so the callback begins at
    // index 0 and stamps a fresh first-sample time.
    buffers_->writeIndex.store(0, std::memory_order_release);
    buffers_->firstSampleSeen.store(0, std::memory_order_release);
    buffers_->firstSampleTimeBits.store(0, std::memory_order_release);
  }
  // The flag is set before start so that beginBinding(true) already defers while the stream is
  // starting; it is cleared again below if start fails.
  isRecording_.store(true, std::memory_order_release);

  startCallTimestamp_ = now();
  const AudioStatus status = stream_->start();
  startReturnTimestamp_ = now();
  if (status == 0) {
    logger_.info(kAudio, "Recording started",
                 {{"sampleRate", deviceSampleRate()},
                  {"ioctl_ms", roundedMilliseconds(startCallTimestamp_, startReturnTimestamp_)}});
    return;
  }
  isRecording_.store(false, std::memory_order_release);
  logger_.audioError("Failed to start AudioUnit", status);
  throw AudioCaptureException(AudioCaptureError::startFailed(status));
}

AudioCaptureResult AudioCapture::stopRecording() {
  AudioCaptureResult result = AudioCaptureError::notPrepared();
  {
    UnitUse use(*this);
    // When not recording, this returns notPrepared before the pending rebind is applied.
    if (!isRecording()) return AudioCaptureError::notPrepared();
    if (stream_ != nullptr) timedStop(AudioStreamStopReason::recordingStop, isRecording());
    isRecording_.store(false, std::memory_order_release);
    result = collectRecording();
  }
  // Only now that the samples are out may a rebind replace the buffer.
  applyPendingRebind();
  return result;
}

AudioCaptureResult AudioCapture::collectRecording() {
  // The checks run in order: no buffer, no samples, then too quiet. For example, samples 0.1 and
  // -0.1 give a sum of squares of 0.02, a mean of 0.01 and an RMS of 0.1.
  if (buffers_ == nullptr) return AudioCaptureError::notPrepared();
  // The unit has stopped, so the count no longer moves.
  const std::int64_t count = buffers_->writeIndex.load(std::memory_order_acquire);
  if (count <= 0) return AudioCaptureError::noAudioCaptured();

  std::vector<float> samples(buffers_->samples.get(), buffers_->samples.get() + count);

  float sumOfSquares = 0.0f;
  for (float sample : samples) sumOfSquares += sample * sample;
  const float rms = std::sqrt(sumOfSquares / static_cast<float>(count));
  if (rms < kSilenceThreshold) return AudioCaptureError::audioTooQuiet();

  const double rate = deviceSampleRate();
  // Resampling happens only when the device rate differs from the target by more than 1 Hz. The
  // result is then cut to the target rate times maxDuration_.
  if (std::fabs(rate - kTargetSampleRate) > 1.0) samples = resample(samples, rate, kTargetSampleRate);
  const auto maxSamples = static_cast<std::size_t>(kTargetSampleRate * maxDuration_);
  if (samples.size() > maxSamples) samples.resize(maxSamples);

  RecordingMetrics metrics;
  metrics.samples = std::move(samples);
  metrics.pressTimestamp = pressTimestamp_;
  metrics.startCallTimestamp = startCallTimestamp_;
  metrics.startReturnTimestamp = startReturnTimestamp_;
  // The stamp is read only if the callback set the flag; otherwise the metrics keep their default
  // and a warning is logged.
  if (buffers_->firstSampleSeen.load(std::memory_order_acquire) == 1) {
    metrics.firstSampleTimestamp =
        std::bit_cast<double>(buffers_->firstSampleTimeBits.load(std::memory_order_acquire));
  } else {
    logger_.log(Logger::Level::warn, kAudio, "First-sample timestamp never captured");
  }
  const AudioDeviceInfo::Info device = AudioDeviceInfo::currentDefaultInput(system_);
  metrics.deviceTransport = device.transport;
  metrics.deviceName = device.name;
  return metrics;
}

void AudioCapture::cancelRecording() {
  {
    UnitUse use(*this);
    // Cancelling stops the stream even when not recording, and discards the samples without
    // collecting them.
    if (stream_ != nullptr) timedStop(AudioStreamStopReason::cancelRecording, isRecording());
    isRecording_.store(false, std::memory_order_release);
  }
  applyPendingRebind();
}

AudioStreamStopResult AudioCapture::timedStop(AudioStreamStopReason reason, std::optional<bool> wasRecording) {
  AudioStreamStopResult result;
  result.reason = reason;
  result.wasRecording = wasRecording;
  // The count is read before the stop, so it shows what had been written when the stop began.
  if (buffers_ != nullptr) result.sampleCount = buffers_->writeIndex.load(std::memory_order_acquire);
  const double t0 = now();
  result.status = stream_->stop();
  // The latency is clamped at 0 in case the wall clock steps backwards during the stop.
  result.stopLatencyMs = std::max<std::int64_t>(0, roundedMilliseconds(t0, now()));
  if (result.status != 0) {
    logger_.audioError("AudioUnit stop failed", result.status, result.logData());
  } else {
    logger_.debug(kAudio, "AudioUnit stop completed", result.logData());
  }
  return result;
}

std::int64_t AudioCapture::recordedSampleCount() {
  UnitUse use(*this);
  // A use is held so binding cannot free the buffer during the read; the count may still grow
  // while recording.
  return buffers_ != nullptr ? buffers_->writeIndex.load(std::memory_order_acquire) : 0;
}

std::vector<float> AudioCapture::copyRecordedSamples() {
  UnitUse use(*this);
  if (buffers_ == nullptr) return {};
  const std::int64_t count = buffers_->writeIndex.load(std::memory_order_acquire);
  // The count is acquired first, so every copied sample has already been published by the
  // callback.
  return std::vector<float>(buffers_->samples.get(), buffers_->samples.get() + count);
}

// Uses linear interpolation: the output length is the input length times to/from, truncated, and
// output i reads input position i divided by ratio. For example, 2 samples upsampled by a ratio of
// 2 give 4 outputs at positions 0, 0.5, 1 and 1.5: s0, the mean of s0 and s1, then s1 twice,
// because the last sample has no neighbour.
std::vector<float> AudioCapture::resample(std::span<const float> samples, double from, double to) {
  const double ratio = to / from;
  const double outputCount = static_cast<double>(samples.size()) * ratio;
  // Also refuses a zero or non-finite rate.
  if (!std::isfinite(outputCount) || outputCount < 1.0) return {};
  std::vector<float> output(static_cast<std::size_t>(outputCount), 0.0f);
  const std::size_t inputCount = samples.size();
  for (std::size_t i = 0; i < output.size(); ++i) {
    const double position = static_cast<double>(i) / ratio;
    const auto j = static_cast<std::size_t>(position);
    const auto fraction = static_cast<float>(position - static_cast<double>(j));
    if (j + 1 < inputCount) {
      output[i] = samples[j] * (1.0f - fraction) + samples[j + 1] * fraction;
    } else if (j < inputCount) {
      output[i] = samples[j];
    }
  }
  return output;
}

}  // namespace murmurel
