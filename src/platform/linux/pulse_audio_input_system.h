#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/audio_input_system.h"

struct pa_context;
struct pa_threaded_mainloop;

namespace murmurel {

// Audio input through PulseAudio (and PipeWire's PulseAudio server): one connection
// driven by libpulse's threaded main loop, input devices are the server's sources (by
// index), an input stream is a record stream bound to one source that is never moved to
// another. Every call waits at most the operation time-out for the server, so a server
// that hangs or refuses the connection gives an error, never a hang. A dropped
// connection is made again by the next call.
//
// Statuses are libpulse's error codes (PA_ERR_*). Streams must be destroyed before the
// system that made them. No call may be made from a listener running on libpulse's
// own thread (listeners run on the queue they were registered with).
class PulseAudioInputSystem final : public AudioInputSystem {
 public:
  struct Options {
    std::string server;  // empty: libpulse's own choice (PULSE_SERVER, then the session's server)
    std::string applicationName = "Murmurel";
    std::chrono::milliseconds operationTimeout{5000};
  };

  explicit PulseAudioInputSystem(Options options);
  ~PulseAudioInputSystem() override;
  PulseAudioInputSystem(const PulseAudioInputSystem&) = delete;
  PulseAudioInputSystem& operator=(const PulseAudioInputSystem&) = delete;

  std::optional<AudioDeviceId> defaultInputDevice() override;
  // The same lookup, telling why it found nothing: the connection's error, or
  // PA_ERR_NOENTITY when the server has no default source. `isMonitor` tells whether
  // the source only replays a sink (no capture device behind it).
  AudioStatus findDefaultInputDevice(std::optional<AudioDeviceId>& device, bool* isMonitor = nullptr);
  std::optional<double> nominalSampleRate(AudioDeviceId device) override;
  std::optional<std::string> deviceName(AudioDeviceId device) override;
  AudioTransportType transportType(AudioDeviceId device) override;
  bool canCreateInputStreams() override;
  AudioResult<std::unique_ptr<AudioInputStream>> createInputStream() override;
  AudioResult<AudioListenerId> addDefaultInputListener(SerialQueue& queue, std::function<void()> onChange) override;
  AudioResult<AudioListenerId> addSampleRateListener(AudioDeviceId device, SerialQueue& queue,
                                                     std::function<void()> onChange) override;
  void removeListener(AudioListenerId id) override;

  // How a source is attached, from its "device.bus", "device.api" and "device.class"
  // properties (empty when absent).
  static AudioTransportType transportFromProperties(std::string_view bus, std::string_view api,
                                                    std::string_view deviceClass);

  class Connection;

 private:
  struct SourceFacts;
  std::optional<SourceFacts> sourceFacts(AudioDeviceId device);

  std::unique_ptr<Connection> connection_;
};

}  // namespace murmurel
