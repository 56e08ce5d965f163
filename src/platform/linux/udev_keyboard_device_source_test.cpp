/*
 * Checks keyboardDeviceFromUdevProperties against fixed property sets modeled on real machines. It
 * then passes the same sets through KeyboardDetector::detect via an in-memory
 * KeyboardDeviceSource, and finally runs UdevKeyboardDeviceSource against the host's own udev. The
 * first two tests need no udev. The last depends on the machine: it fails when udev cannot list
 * input devices and skips when there is no keyboard.
 */
#include "platform/linux/udev_keyboard_device_source.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/test_support/test_log.h"

namespace murmurel {
namespace {

using Properties = std::map<std::string, std::string>;

// Property sets as udev reports them for input devices (inputN).
const Properties kMacBookSpiKeyboard{{"ID_INPUT", "1"},
                                     {"ID_INPUT_KEY", "1"},
                                     {"ID_INPUT_KEYBOARD", "1"},
                                     {"ID_PATH", "platform-spi-0:0"},
                                     {"PRODUCT", "1c/5ac/27a/1"}};
// ID_INTEGRATION "internal" is checked first, so it wins over the usb in ID_PATH, which on its own
// would make this keyboard external.
const Properties kMacBookUsbKeyboardMarkedInternal{{"ID_INPUT_KEYBOARD", "1"},
                                                  {"ID_BUS", "usb"},
                                                  {"ID_VENDOR_ID", "05ac"},
                                                  {"ID_INTEGRATION", "internal"},
                                                  {"ID_PATH", "pci-0000:00:14.0-usb-0:12:1.0"},
                                                  {"PRODUCT", "3/5ac/262/111"}};
// With no ID_INTEGRATION, the usb in ID_PATH makes it external, and the vendor comes from
// ID_VENDOR_ID "05ac".
const Properties kMagicKeyboardUsb{{"ID_INPUT_KEYBOARD", "1"},
                                   {"ID_BUS", "usb"},
                                   {"ID_VENDOR_ID", "05ac"},
                                   {"ID_PATH", "pci-0000:00:14.0-usb-0:2:1.0"},
                                   {"PRODUCT", "3/5ac/267/111"}};
// Only PRODUCT is present, so the vendor 0x4C comes from field 1 and external comes from bus 5.
const Properties kMagicKeyboardBluetooth{{"ID_INPUT_KEYBOARD", "1"}, {"PRODUCT", "5/4c/267/1"}};
const Properties kAppleBluetoothByVendor{{"ID_INPUT_KEYBOARD", "1"}, {"PRODUCT", "5/5ac/255/50"}};
// The path has neither usb nor bluetooth, so the keyboard is built in. The vendor 0x0001 comes
// from PRODUCT.
const Properties kLaptopI8042{{"ID_INPUT_KEYBOARD", "1"},
                              {"ID_PATH", "platform-i8042-serio-0"},
                              {"PRODUCT", "11/1/1/ab83"}};
const Properties kLogitechUsb{{"ID_INPUT_KEYBOARD", "1"},
                              {"ID_VENDOR_ID", "046d"},
                              {"ID_PATH", "pci-0000:00:14.0-usb-0:3:1.0"},
                              {"PRODUCT", "3/46d/c31c/110"}};
// With no ID_INPUT_KEYBOARD, the mapping rejects this device entirely.
const Properties kPowerButton{{"ID_INPUT", "1"}, {"ID_INPUT_KEY", "1"}, {"PRODUCT", "19/0/1/0"}};

TEST(UdevKeyboardProperties, VendorAndPlaceComeFromUdevsOwnWordsThenThePathThenTheBus) {
  struct Case {
    const char* name;
    Properties properties;
    std::optional<KeyboardDevice> device;
  };
  // In the garbage case, "zz" gives no vendor without a fallback to PRODUCT, and the bus field "x"
  // leaves built-in unknown. In the overlong case, the nine-digit vendor fails but bus 3 still
  // yields external.
  const Case cases[] = {
      {"MacBook keyboard on SPI", kMacBookSpiKeyboard, KeyboardDevice{0x05AC, true}},
      {"MacBook keyboard on an internal USB port", kMacBookUsbKeyboardMarkedInternal, KeyboardDevice{0x05AC, true}},
      {"Magic Keyboard by cable", kMagicKeyboardUsb, KeyboardDevice{0x05AC, false}},
      // Over Bluetooth the kernel reports Apple's Bluetooth vendor id, not its USB one.
      {"Magic Keyboard over Bluetooth", kMagicKeyboardBluetooth, KeyboardDevice{0x004C, false}},
      {"Apple keyboard over Bluetooth with the USB id", kAppleBluetoothByVendor, KeyboardDevice{0x05AC, false}},
      {"laptop keyboard", kLaptopI8042, KeyboardDevice{0x0001, true}},
      {"Logitech keyboard", kLogitechUsb, KeyboardDevice{0x046D, false}},
      {"power button", kPowerButton, std::nullopt},
      {"keyboard with garbage ids", {{"ID_INPUT_KEYBOARD", "1"}, {"ID_VENDOR_ID", "zz"}, {"PRODUCT", "x/y"}},
       KeyboardDevice{std::nullopt, std::nullopt}},
      {"keyboard with an overlong id", {{"ID_INPUT_KEYBOARD", "1"}, {"PRODUCT", "3/123456789/1/1"}},
       KeyboardDevice{std::nullopt, false}},
      {"keyboard with nothing else", {{"ID_INPUT_KEYBOARD", "1"}}, KeyboardDevice{}},
      {"ID_INPUT_KEYBOARD not 1", {{"ID_INPUT_KEYBOARD", "0"}, {"ID_VENDOR_ID", "05ac"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Any failure is labeled with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyboardDeviceFromUdevProperties(c.properties), c.device);
  }
}

TEST(UdevKeyboardProperties, FixtureMachinesLeadToTheKeyboardKinds) {
  using Type = KeyboardDetector::KeyboardType;
  // Applies the same property mapping as the udev source but to in-memory maps, so detect sees
  // exactly the fixture devices in their listed order.
  struct FixtureSource final : KeyboardDeviceSource {
    std::vector<Properties> devices;
    std::optional<std::vector<KeyboardDevice>> keyboards() override {
      std::vector<KeyboardDevice> found;
      for (const auto& properties : devices) {
        if (auto device = keyboardDeviceFromUdevProperties(properties)) found.push_back(*device);
      }
      return found;
    }
  };
  struct Case {
    const char* name;
    std::vector<Properties> devices;
    Type type;
  };
  // Some machines list the keyboard that is not built in first, and some include the power button,
  // which the mapping drops before detect sees it.
  const Case cases[] = {
      {"MacBook", {kPowerButton, kMacBookSpiKeyboard}, Type::appleBuiltIn},
      {"MacBook with a Logitech keyboard", {kLogitechUsb, kMacBookUsbKeyboardMarkedInternal}, Type::appleBuiltIn},
      {"desktop with a Magic Keyboard", {kPowerButton, kMagicKeyboardUsb}, Type::appleExternal},
      {"laptop with a Logitech keyboard", {kLaptopI8042, kLogitechUsb}, Type::thirdParty},
      {"no keyboard", {kPowerButton}, Type::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureSource source;
    source.devices = c.devices;
    // Gives detect a logger whose entries the test can read back.
    testing::TestLog log;
    EXPECT_EQ(KeyboardDetector::detect(source, log.logger()), c.type);
  }
}

TEST(UdevKeyboardDeviceSource, ReadsThisMachinesKeyboards) {
  UdevKeyboardDeviceSource source;
  const auto keyboards = source.keyboards();
  ASSERT_TRUE(keyboards.has_value()) << "udev could not list input devices";
  if (keyboards->empty()) GTEST_SKIP() << "udev knows no keyboard on this machine";
  testing::TestLog log;
  // detect calls keyboards() again on the same source, so the count comparison below assumes no
  // device was added or removed between the two listings.
  const auto type = KeyboardDetector::detect(source, log.logger());
  EXPECT_NE(type, KeyboardDetector::KeyboardType::none);
  // Reads the structured deviceCount field of the single completion entry.
  const auto complete = log.entries("Keyboard detection complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["deviceCount"], keyboards->size());
}

}  // namespace
}  // namespace murmurel
