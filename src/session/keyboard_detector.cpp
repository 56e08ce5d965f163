/*
 * Classifies the attached keyboards by vendor and placement into a single best kind, and logs the
 * flags it found. It also maps that kind to the first-launch hotkey settings. A source that cannot
 * list devices yields none without a completion log entry.
 */
#include "session/keyboard_detector.h"

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"
#include "session/virtual_key_code.h"

namespace murmurel {

KeyboardDetector::KeyboardType KeyboardDetector::detect(KeyboardDeviceSource& source, Logger& logger) {
  const std::optional<std::vector<KeyboardDevice>> devices = source.keyboards();
  if (!devices) {
    logger.info(Logger::Component::hotkey, "No HID keyboards found");
    return KeyboardType::none;
  }
  bool appleBuiltIn = false;
  bool appleExternal = false;
  bool thirdParty = false;
  for (const KeyboardDevice& device : *devices) {
    // A missing vendor id compares unequal to the Apple id, so the device counts as third party.
    const bool apple = device.vendorId == kAppleVendorId;
    if (!apple) {
      thirdParty = true;
    } else if (device.builtIn == true) {
      appleBuiltIn = true;
    } else {
      appleExternal = true;
    }
  }
  logger.info(Logger::Component::hotkey, "Keyboard detection complete",
              nlohmann::json{{"appleBuiltIn", appleBuiltIn},
                             {"appleExternal", appleExternal},
                             {"thirdParty", thirdParty},
                             {"deviceCount", devices->size()}});
  // The order sets the precedence: built-in Apple wins even when third-party keyboards are also
  // attached.
  if (appleBuiltIn) return KeyboardType::appleBuiltIn;
  if (appleExternal) return KeyboardType::appleExternal;
  if (thirdParty) return KeyboardType::thirdParty;
  return KeyboardType::none;
}

// The kind none is not Apple, so it gets the Control defaults.
KeyboardDetector::HotkeyDefaults KeyboardDetector::hotkeyDefaults(KeyboardType type) {
  if (isApple(type)) return {"fn", "fn", kVirtualKeySpace};
  return {"control", "control+option", kVirtualKeySpace};
}

}  // namespace murmurel
