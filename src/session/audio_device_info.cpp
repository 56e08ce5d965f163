/*
 * Turns the sound server's default input device into two strings, a transport label and a name,
 * for logs and metrics. A failed lookup yields "unknown" rather than an error.
 */
#include "session/audio_device_info.h"

namespace murmurel {

AudioDeviceInfo::Info AudioDeviceInfo::currentDefaultInput(AudioInputSystem& system) {
  std::optional<AudioDeviceId> device = system.defaultInputDevice();
  if (!device) return Info{"unknown", "unknown"};
  return Info{std::string(transportString(system.transportType(*device))),
              deviceName(system, *device).value_or("unknown")};
}

std::optional<std::string> AudioDeviceInfo::deviceName(AudioInputSystem& system, AudioDeviceId device) {
  return system.deviceName(device);
}

std::string_view AudioDeviceInfo::transportString(AudioTransportType transport) {
  switch (transport) {
    case AudioTransportType::unknown:
      return "unknown";
    case AudioTransportType::builtIn:
      return "builtin";
    case AudioTransportType::usb:
      return "usb";
    case AudioTransportType::bluetooth:
      return "bluetooth";
    case AudioTransportType::airPlay:
      return "airplay";
    case AudioTransportType::virtualDevice:
      return "virtual";
    case AudioTransportType::other:
      return "other";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an integer, and
  // reported as "other".
  return "other";
}

}  // namespace murmurel
