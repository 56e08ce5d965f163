#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session/audio_input_system.h"

namespace murmurel {

// Describes input devices for logs and for the recording's metrics.
struct AudioDeviceInfo {
  struct Info {
    std::string transport;
    std::string name;

    friend bool operator==(const Info&, const Info&) = default;
  };

  // The default input device, or "unknown" twice when there is none.
  static Info currentDefaultInput(AudioInputSystem& system);
  static std::optional<std::string> deviceName(AudioInputSystem& system, AudioDeviceId device);
  static std::string_view transportString(AudioTransportType transport);
};

}  // namespace murmurel
