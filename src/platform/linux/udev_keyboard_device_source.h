#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "session/keyboard_detector.h"

namespace murmurel {

// What the udev properties of one input device say about it as a keyboard, or nullopt
// when udev does not count it as one (ID_INPUT_KEYBOARD). The vendor comes from
// ID_VENDOR_ID, else from the kernel's PRODUCT (bus/vendor/product/version). Built-in
// is udev's own ID_INTEGRATION when present, else read from the device path (ID_PATH:
// USB and Bluetooth ports are external, the laptop's own buses internal), else from
// the bus in PRODUCT.
std::optional<KeyboardDevice> keyboardDeviceFromUdevProperties(const std::map<std::string, std::string>& properties);

// The keyboards udev knows, one entry per input device (not per event node).
class UdevKeyboardDeviceSource final : public KeyboardDeviceSource {
 public:
  std::optional<std::vector<KeyboardDevice>> keyboards() override;
};

}  // namespace murmurel
