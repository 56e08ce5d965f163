// The names the windows give the hotkeys: Linux key names for what the stored settings
// make the hotkey listen to, including the settings the hotkey falls back from.

#include "session/hotkey_display_names.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/user_defaults.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

TEST(HotkeyDisplayNames, TheStoredSettingsAreNamedAsTheKeysTheHotkeyListensTo) {
  struct Case {
    std::optional<std::string> hold;       // none: not stored
    std::optional<std::string> chord;      // none: not stored
    std::optional<std::int64_t> chordKey;  // none: not stored
    std::string holdName;
    std::string chordName;
  };
  const std::vector<Case> cases = {
      // What first-launch detection stores for other keyboards, and for Apple ones.
      {"control", "control+option", 49, "Ctrl", "Ctrl+Alt+Space"},
      {"fn", "fn", 49, "Super", "Super+Space"},
      // Nothing stored: the hotkey's own defaults.
      {std::nullopt, std::nullopt, std::nullopt, "Super", "Super+Space"},
      // An absent or empty chord modifier follows the hold key.
      {"option", std::nullopt, std::nullopt, "Alt", "Alt+Space"},
      {"control", "", 0, "Ctrl", "Ctrl+Space"},
      {"control+option", "option", std::nullopt, "Ctrl+Alt", "Alt+Space"},
      // Values the hotkey does not take fall back to "fn", and are named as it uses them.
      {"shift", "Control", std::nullopt, "Super", "Super+Space"},
      {"Fn", "command", std::nullopt, "Super", "Super+Space"},
      // Another chord key by its name; a modifier or an unknown code gives Space.
      {"control", "control+option", 0x0F, "Ctrl", "Ctrl+Alt+R"},
      {"control", "control+option", 59, "Ctrl", "Ctrl+Alt+Space"},
      {"control", "control+option", 52, "Ctrl", "Ctrl+Alt+Space"},
      {"control", "control+option", -1, "Ctrl", "Ctrl+Alt+Space"},
      {"control", "control+option", 0x10049, "Ctrl", "Ctrl+Alt+Space"},
  };
  testing::TempDir dir;
  UserDefaults defaults(FileSystem::standard(), WallClock::instance(), dir.path() / "defaults.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold.value_or("(none)") + " / " + c.chord.value_or("(none)") + " / " +
                 std::to_string(c.chordKey.value_or(-100)));
    for (const char* key : {"hotkeyModifier", "handsFreeModifier", "handsFreeKeyCode"}) defaults.remove(key);
    if (c.hold) defaults.set("hotkeyModifier", *c.hold);
    if (c.chord) defaults.set("handsFreeModifier", *c.chord);
    if (c.chordKey) defaults.set("handsFreeKeyCode", *c.chordKey);
    EXPECT_EQ(holdKeyDisplayName(defaults), c.holdName);
    EXPECT_EQ(handsFreeChordDisplayName(defaults), c.chordName);
  }
}

}  // namespace
}  // namespace murmurel
