#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace murmurel {

class SerialQueue;

// What audio capture needs of the sound server, in the order it uses it. The Linux
// implementation speaks to PulseAudio (which PipeWire also serves); tests use a fake.

// 0 is success; anything else is the sound server's own error code.
using AudioStatus = std::int32_t;
// The server's id of an input device. A device that goes and comes back gets a new id.
using AudioDeviceId = std::uint32_t;
using AudioListenerId = std::uint64_t;

// What a call to the sound server yields: its value, or the server's error code
// (never 0), in the way of a function that returns -errno or a result.
template <typename T>
class AudioResult {
 public:
  AudioResult(T value) : outcome_(std::move(value)) {}
  static AudioResult failure(AudioStatus status) { return AudioResult(Failure{status}); }

  bool ok() const { return std::holds_alternative<T>(outcome_); }
  // 0 when it succeeded.
  AudioStatus status() const { return ok() ? 0 : std::get<Failure>(outcome_).status; }
  // Only when ok().
  T& value() { return std::get<T>(outcome_); }
  const T& value() const { return std::get<T>(outcome_); }

 private:
  struct Failure {
    AudioStatus status;
  };
  explicit AudioResult(Failure failure) : outcome_(failure) {}

  std::variant<T, Failure> outcome_;
};

// How an input device is attached to the machine.
enum class AudioTransportType { unknown, builtIn, usb, bluetooth, airPlay, virtualDevice, other };

// Receives recorded frames (32-bit float, mono, at the stream's rate). Called on the
// stream's thread, one call at a time, and never after the stream's stop() has returned
// until the next start(): it must not block, allocate, lock or log.
class AudioInputReceiver {
 public:
  virtual ~AudioInputReceiver() = default;
  virtual void receiveFrames(const float* frames, std::size_t frameCount) noexcept = 0;
};

// One input stream bound to one device at one rate. Built stopped; destroying it
// disconnects it, and no frame is delivered once the destructor has returned.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;

  // Binds the device and asks for 32-bit float mono frames at `sampleRate`, delivered
  // in pieces of any size (the receiver slices them).
  virtual AudioStatus configure(AudioDeviceId device, double sampleRate) = 0;
  virtual AudioStatus setReceiver(AudioInputReceiver* receiver) = 0;
  // Connects to the device, still stopped.
  virtual AudioStatus initialize() = 0;
  // Drops whatever the device recorded before this call, then delivers from now on.
  virtual AudioStatus start() = 0;
  // Returns once every frame the server recorded before the stop has been handed to
  // the receiver; nothing more arrives until the next start().
  virtual AudioStatus stop() = 0;
};

class AudioInputSystem {
 public:
  virtual ~AudioInputSystem() = default;

  // nullopt when there is no input device or the server cannot be reached.
  virtual std::optional<AudioDeviceId> defaultInputDevice() = 0;
  virtual std::optional<double> nominalSampleRate(AudioDeviceId device) = 0;
  virtual std::optional<std::string> deviceName(AudioDeviceId device) = 0;
  // unknown when the device cannot be described.
  virtual AudioTransportType transportType(AudioDeviceId device) = 0;

  // Whether input streams can be made at all (the server is there to make them).
  virtual bool canCreateInputStreams() = 0;
  // A stream that is never null.
  virtual AudioResult<std::unique_ptr<AudioInputStream>> createInputStream() = 0;

  // Change notifications run `onChange` on `queue`. The default-input listener also
  // fires when the server goes away, since every device goes with it; the rate
  // listener also fires when its device goes. After removeListener returns no new run
  // is posted; one posted before may still run.
  virtual AudioResult<AudioListenerId> addDefaultInputListener(SerialQueue& queue,
                                                               std::function<void()> onChange) = 0;
  virtual AudioResult<AudioListenerId> addSampleRateListener(AudioDeviceId device, SerialQueue& queue,
                                                             std::function<void()> onChange) = 0;
  virtual void removeListener(AudioListenerId id) = 0;
};

}  // namespace murmurel
