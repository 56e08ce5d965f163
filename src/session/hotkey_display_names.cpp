#include "session/hotkey_display_names.h"

#include <cstdint>
#include <optional>

#include "base/user_defaults.h"
#include "session/virtual_key_code.h"

namespace murmurel {

namespace {

// The keys the hotkey reads, and its fallbacks, as HotkeyManager resolves them.
constexpr std::string_view kHoldKeySetting = "hotkeyModifier";
constexpr std::string_view kChordModifierSetting = "handsFreeModifier";
constexpr std::string_view kChordKeySetting = "handsFreeKeyCode";

std::uint16_t chordKeyCode(const UserDefaults& defaults) {
  const std::int64_t stored = defaults.integer(kChordKeySetting, 0);
  if (stored > 0 && stored <= 0xFFFF && virtualKeyName(static_cast<std::uint16_t>(stored)) &&
      !isModifierVirtualKey(static_cast<std::uint16_t>(stored))) {
    return static_cast<std::uint16_t>(stored);
  }
  return kVirtualKeySpace;
}

}  // namespace

std::string hotkeyModifierDisplayName(std::string_view settingValue) {
  if (settingValue == "option") return "Alt";
  if (settingValue == "control") return "Ctrl";
  if (settingValue == "control+option") return "Ctrl+Alt";
  return "Super";
}

std::string holdKeyDisplayName(const UserDefaults& defaults) {
  return hotkeyModifierDisplayName(defaults.string(kHoldKeySetting, "fn"));
}

std::string handsFreeChordDisplayName(const UserDefaults& defaults) {
  const std::optional<std::string> stored = defaults.string(kChordModifierSetting);
  const std::string modifier =
      stored && !stored->empty() ? hotkeyModifierDisplayName(*stored) : holdKeyDisplayName(defaults);
  return modifier + "+" + std::string(virtualKeyName(chordKeyCode(defaults)).value_or("Space"));
}

}  // namespace murmurel
