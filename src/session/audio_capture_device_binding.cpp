// Following the default input device and the bound device's sample rate.

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"
#include "session/audio_capture.h"
#include "session/audio_device_info.h"

namespace murmurel {

void AudioCapture::installDeviceListeners() {
  if (defaultDeviceListener_) {
    system_.removeListener(defaultDeviceListener_->id);
    defaultDeviceListener_.reset();
  }
  const std::uint64_t token = nextListenerToken_++;
  const AudioResult<AudioListenerId> listener = system_.addDefaultInputListener(
      configQueue_, [this, token] { handleDeviceChange("default_input_changed", token, false); });
  if (!listener.ok()) {
    logger_.log(Logger::Level::warn, Logger::Component::audio, "Failed to observe default input device",
                {{"status", listener.status()}});
  } else {
    defaultDeviceListener_ = Listener{listener.value(), token};
  }
  installRateListener();
}

void AudioCapture::installRateListener() {
  if (!boundDeviceID_) return;
  removeRateListener();
  const std::uint64_t token = nextListenerToken_++;
  AudioResult<AudioListenerId> listener = system_.addSampleRateListener(
      *boundDeviceID_, configQueue_, [this, token] { handleDeviceChange("device_sample_rate_changed", token, true); });
  if (!listener.ok()) {
    logger_.log(Logger::Level::warn, Logger::Component::audio, "Failed to observe device sample rate",
                {{"status", listener.status()}, {"device_id", *boundDeviceID_}});
  } else {
    deviceRateListener_ = Listener{listener.value(), token};
  }
}

void AudioCapture::removeRateListener() {
  if (!deviceRateListener_) return;
  system_.removeListener(deviceRateListener_->id);
  deviceRateListener_.reset();
}

void AudioCapture::removeDeviceListeners() {
  removeRateListener();
  if (defaultDeviceListener_) {
    system_.removeListener(defaultDeviceListener_->id);
    defaultDeviceListener_.reset();
  }
}

void AudioCapture::handleDeviceChange(const std::string& reason, std::uint64_t token, bool fromRateListener) {
  // A notification posted just before its listener was removed (by teardown or a
  // rebind) speaks for a binding that is gone.
  const std::optional<Listener>& listener = fromRateListener ? deviceRateListener_ : defaultDeviceListener_;
  if (!listener || listener->token != token) return;

  if (const std::optional<AudioDeviceId> device = system_.defaultInputDevice()) {
    const double rate = nominalRateOf(*device);
    if (boundDeviceID_ == device && deviceSampleRate() == rate) {
      logger_.debug(Logger::Component::audio, "Device change ignored, binding unchanged", {{"reason", reason}});
      return;
    }
  }
  rebindWhenIdle(reason);
}

void AudioCapture::rebindWhenIdle(const std::string& reason) {
  if (!beginBinding(true)) {
    pendingRebind_ = true;
    logger_.info(Logger::Component::audio, "Input device changed during recording, rebind deferred",
                 {{"reason", reason}});
    return;
  }
  rebindLocked(reason);
  endBinding();
}

void AudioCapture::rebindLocked(const std::string& reason) {
  // Whatever was pending is covered by this rebind, so the end of the recording does
  // not rebind a second time.
  pendingRebind_ = false;
  logger_.info(Logger::Component::audio, "Rebinding capture to new input device",
               {{"reason", reason},
                {"previous_device_id", boundDeviceID_ ? static_cast<std::int64_t>(*boundDeviceID_) : -1},
                {"previous_sample_rate", deviceSampleRate()}});
  removeRateListener();
  if (stream_ != nullptr) {
    timedStop(AudioStreamStopReason::teardown, std::nullopt);
    disposeStream();
  }
  // Without a unit nothing is bound: a device that comes back under the same id must
  // not look unchanged.
  boundDeviceID_.reset();
  std::optional<std::string> failure;
  try {
    prepareInputStream();
  } catch (const AudioCaptureException& error) {
    failure = error.error().caseDescription();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    logger_.log(Logger::Level::error, Logger::Component::audio, "Rebind failed, capture unavailable",
                {{"reason", reason}, {"error", *failure}});
    isPrepared_.store(false, std::memory_order_release);
    return;
  }
  installRateListener();
  // Also makes the capture usable again after an earlier rebind had failed.
  isPrepared_.store(true, std::memory_order_release);
  const AudioDeviceInfo::Info device = AudioDeviceInfo::currentDefaultInput(system_);
  logger_.info(Logger::Component::audio, "Capture rebound",
               {{"device_name", device.name}, {"device_transport", device.transport}, {"sample_rate", deviceSampleRate()}});
}

void AudioCapture::applyPendingRebind() {
  configQueue_.post([this] {
    if (!pendingRebind_) return;
    // A recording that started before this ran keeps its buffer; the rebind waits for
    // the end of that one instead.
    if (!beginBinding(true)) return;
    rebindLocked("deferred_after_recording");
    endBinding();
  });
}

}  // namespace murmurel
