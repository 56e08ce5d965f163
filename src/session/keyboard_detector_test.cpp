/*
 * Drives KeyboardDetector through a fake device source, checking the chosen kind and the
 * completion log entry for each mix of keyboards. Also checks that an unlistable source returns
 * none, and the hotkey defaults for each kind.
 */
#include "session/keyboard_detector.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/test_support/test_log.h"

namespace murmurel {
namespace {

using KeyboardType = KeyboardDetector::KeyboardType;

// Returns the same stored list on every call, or nullopt when constructed with it.
class ListedKeyboards final : public KeyboardDeviceSource {
 public:
  explicit ListedKeyboards(std::optional<std::vector<KeyboardDevice>> devices) : devices_(std::move(devices)) {}
  std::optional<std::vector<KeyboardDevice>> keyboards() override { return devices_; }

 private:
  std::optional<std::vector<KeyboardDevice>> devices_;
};

// In these fixtures the first field is the vendor id and the second is the built-in flag.
const KeyboardDevice kMacBookKeyboard{0x05AC, true};
const KeyboardDevice kMagicKeyboard{0x05AC, false};
const KeyboardDevice kAppleUnknownPlace{0x05AC, std::nullopt};
const KeyboardDevice kLogitech{0x046D, false};
// A built-in keyboard from another vendor counts as third party, not built in.
const KeyboardDevice kBuiltInThirdParty{0x0001, true};
// Has no vendor id yet is marked built in, so it checks that the vendor decides first.
const KeyboardDevice kNoVendor{std::nullopt, true};

TEST(KeyboardDetector, ChoosesTheBestKindFoundAndLogsTheFlags) {
  struct Case {
    const char* name;
    std::vector<KeyboardDevice> devices;
    KeyboardType type;
    bool appleBuiltIn, appleExternal, thirdParty;
  };
  // The flags expected in the log record every class present, even when the returned kind reflects
  // only the highest one.
  const Case cases[] = {
      {"MacBook alone", {kMacBookKeyboard}, KeyboardType::appleBuiltIn, true, false, false},
      {"MacBook with a USB keyboard", {kLogitech, kMacBookKeyboard}, KeyboardType::appleBuiltIn, true, false, true},
      {"Magic Keyboard", {kMagicKeyboard}, KeyboardType::appleExternal, false, true, false},
      {"Apple keyboard of unknown place", {kAppleUnknownPlace}, KeyboardType::appleExternal, false, true, false},
      {"Magic Keyboard and a laptop's own", {kBuiltInThirdParty, kMagicKeyboard}, KeyboardType::appleExternal, false, true,
       true},
      {"third party only", {kLogitech, kLogitech}, KeyboardType::thirdParty, false, false, true},
      {"no vendor", {kNoVendor}, KeyboardType::thirdParty, false, false, true},
      {"no keyboard", {}, KeyboardType::none, false, false, false},
  };
  // A fresh log for each case keeps the exactly-one-entry check from counting entries from earlier
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestLog log;
    ListedKeyboards source(c.devices);
    EXPECT_EQ(KeyboardDetector::detect(source, log.logger()), c.type);
    const auto complete = log.entries("Keyboard detection complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["cmp"], "hotkey");
    EXPECT_EQ(complete[0]["lvl"], "info");
    EXPECT_EQ(complete[0]["appleBuiltIn"], c.appleBuiltIn);
    EXPECT_EQ(complete[0]["appleExternal"], c.appleExternal);
    EXPECT_EQ(complete[0]["thirdParty"], c.thirdParty);
    EXPECT_EQ(complete[0]["deviceCount"], c.devices.size());
  }
}

// Unlike an empty list, which logs completion with a device count of 0, nullopt logs only the
// not-found message.
TEST(KeyboardDetector, DevicesThatCannotBeListedMeanNone) {
  testing::TestLog log;
  ListedKeyboards source(std::nullopt);
  EXPECT_EQ(KeyboardDetector::detect(source, log.logger()), KeyboardType::none);
  EXPECT_EQ(log.entries("No HID keyboards found").size(), 1u);
  EXPECT_TRUE(log.entries("Keyboard detection complete").empty());
}

TEST(KeyboardDetector, AppleKeyboardsGetFnAndOthersControl) {
  using Defaults = KeyboardDetector::HotkeyDefaults;
  // The test spells the space key code kVirtualKeySpace as 49.
  const Defaults apple{"fn", "fn", 49};
  const Defaults other{"control", "control+option", 49};
  EXPECT_EQ(KeyboardDetector::hotkeyDefaults(KeyboardType::appleBuiltIn), apple);
  EXPECT_EQ(KeyboardDetector::hotkeyDefaults(KeyboardType::appleExternal), apple);
  EXPECT_EQ(KeyboardDetector::hotkeyDefaults(KeyboardType::thirdParty), other);
  EXPECT_EQ(KeyboardDetector::hotkeyDefaults(KeyboardType::none), other);
}

}  // namespace
}  // namespace murmurel
