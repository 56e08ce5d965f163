#pragma once

// How the hotkeys are named to the user: with the key names of a Linux desktop ("Ctrl",
// "Alt", "Super") and the chord written as one shortcut ("Ctrl+Alt+Space"), for what
// the stored settings make the hotkey listen to. The stored values never change.

#include <string>
#include <string_view>

namespace murmurel {

class UserDefaults;

// The key a modifier setting stands for: "fn" is Super (the desktop sees no Fn key),
// "option" Alt, "control" Ctrl, "control+option" Ctrl+Alt. Any other text makes the
// hotkey fall back to the "fn" setting, so it is named as Super.
std::string hotkeyModifierDisplayName(std::string_view settingValue);

// The hold-to-talk key the stored "hotkeyModifier" (absent: "fn") makes the hotkey
// listen to.
std::string holdKeyDisplayName(const UserDefaults& defaults);

// The hands-free chord: the modifier of "handsFreeModifier" (absent or empty: the
// hold-to-talk key's), then the key of "handsFreeKeyCode" (absent, 0 or no key that can
// be a chord's: Space), joined by "+".
std::string handsFreeChordDisplayName(const UserDefaults& defaults);

}  // namespace murmurel
