#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murmurel {

class Logger;

// What the keyboard detection reads of one attached keyboard.
struct KeyboardDevice {
  std::optional<std::int64_t> vendorId;  // USB vendor id; absent when unknown
  std::optional<bool> builtIn;           // part of the computer; absent when unknown
  bool operator==(const KeyboardDevice&) const = default;
};

// The keyboards attached now. Implemented by the platform.
class KeyboardDeviceSource {
 public:
  virtual ~KeyboardDeviceSource() = default;
  // nullopt when the devices cannot be listed at all.
  virtual std::optional<std::vector<KeyboardDevice>> keyboards() = 0;
};

// Looks once at the attached keyboards, so that the first launch can choose default
// hotkeys that the keyboard has: Fn for Apple keyboards, Control for the others.
struct KeyboardDetector {
  // In this order; the first two are Apple keyboards.
  enum class KeyboardType { appleBuiltIn, appleExternal, thirdParty, none };

  static constexpr std::int64_t kAppleVendorId = 0x05AC;

  // The best kind found: an Apple built-in keyboard over an Apple external one over any
  // other. Logs what it saw; never fails.
  static KeyboardType detect(KeyboardDeviceSource& source, Logger& logger);

  static bool isApple(KeyboardType type) {
    return type == KeyboardType::appleBuiltIn || type == KeyboardType::appleExternal;
  }

  // The hotkey settings a first launch stores for the kind of keyboard found.
  struct HotkeyDefaults {
    std::string hotkeyModifier;
    std::string handsFreeModifier;
    std::int64_t handsFreeKeyCode = 0;
    bool operator==(const HotkeyDefaults&) const = default;
  };
  static HotkeyDefaults hotkeyDefaults(KeyboardType type);
};

}  // namespace murmurel
