/*
 * Names the hotkeys from the stored settings the way HotkeyManager resolves them: each modifier
 * text becomes Ctrl, Alt, Ctrl+Alt or Super, and the chord joins its modifier name and key name
 * with "+".
 */
#include "session/hotkey_display_names.h"

#include <cstdint>
#include <optional>

#include "base/user_defaults.h"
#include "session/virtual_key_code.h"

namespace murmurel {

namespace {

// The settings the hotkey reads, with its fallbacks, as HotkeyManager resolves them.
std::uint16_t chordKeyCode(const UserDefaults& defaults) {
  const std::int64_t stored = defaults.value(settings::kHandsFreeKeyCode);
  // A negative, zero, over-16-bit, unnamed or modifier code all give Space, so 0x10049 is not cut
  // down to 0x49.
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
  return hotkeyModifierDisplayName(defaults.value(settings::kHotkeyModifier));
}

std::string handsFreeChordDisplayName(const UserDefaults& defaults) {
  const std::optional<std::string> stored = defaults.string(settings::kHandsFreeModifier.key);
  const std::string modifier =
      stored && !stored->empty() ? hotkeyModifierDisplayName(*stored) : holdKeyDisplayName(defaults);
  // An empty chord modifier follows the hold key, as an absent one does.
  return modifier + "+" + std::string(virtualKeyName(chordKeyCode(defaults)).value_or("Space"));
}

}  // namespace murmurel
