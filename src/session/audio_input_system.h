#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murmurel {

class SerialQueue;

// What audio capture needs of the sound server, in the order it uses it. The Linux
// implementation speaks to PulseAudio (which PipeWire also serves); tests use a fake.

// 0 is success; anything else is the sound server's own error code.
using AudioStatus = std::int32_t;
// The server's id of an input device. A device that goes and comes back gets a new id.
using AudioDeviceId = std::uint32_t;
using AudioListenerId = std::uint64_t;

// How an input device is attached to the machine.
enum class AudioTransportType { unknown, builtIn, usb, bluetooth, airPlay, virtualDevice, other };

// Receives recorded frames (32-bit float, mono, at the unit's rate). Called on the
// stream's thread, one call at a time, and never after the unit's stop() has returned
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

  // Whether input units can be made at all (the server is there to make them).
  virtual bool canCreateInputStreams() = 0;
  virtual AudioStatus createInputStream(std::unique_ptr<AudioInputStream>& unit) = 0;

  // Change notifications run `onChange` on `queue`. The default-input listener also
  // fires when the server goes away, since every device goes with it; the rate
  // listener also fires when its device goes. After removeListener returns no new run
  // is posted; one posted before may still run.
  virtual AudioStatus addDefaultInputListener(SerialQueue& queue, std::function<void()> onChange,
                                              AudioListenerId& id) = 0;
  virtual AudioStatus addSampleRateListener(AudioDeviceId device, SerialQueue& queue, std::function<void()> onChange,
                                            AudioListenerId& id) = 0;
  virtual void removeListener(AudioListenerId id) = 0;
};

}  // namespace murmurel
