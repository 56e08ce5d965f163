#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murmurel {

// The key numbering of the settings ("handsFreeKeyCode") and of every key event the
// hotkey decisions see: the US-layout virtual key codes the settings were first
// written with. A platform maps them to its own keys.
struct VirtualKey {
  std::uint16_t code;
  std::string_view name;  // what logs and settings show
};

inline constexpr std::uint16_t kVirtualKeyV = 9;
inline constexpr std::uint16_t kVirtualKeySpace = 49;
inline constexpr std::uint16_t kVirtualKeyEscape = 53;
inline constexpr std::uint16_t kVirtualKeyShift = 56;
inline constexpr std::uint16_t kVirtualKeyOption = 58;
inline constexpr std::uint16_t kVirtualKeyControl = 59;
// The key at Insert's place (Help on Apple's keyboards).
inline constexpr std::uint16_t kVirtualKeyInsert = 114;

// Every key this application knows, in code order.
std::span<const VirtualKey> virtualKeys();

// Shift, Option and Control: keys that act through the modifier flags of other keys.
bool isModifierVirtualKey(std::uint16_t code);

// The key's name, or nullopt for a code no key has.
std::optional<std::string_view> virtualKeyName(std::uint16_t code);

// How logs name a key: its name, or its code for a code no key has.
std::string virtualKeyLogName(std::uint16_t code);

// A modifier mask as logs show it: lower-case hexadecimal without a prefix.
std::string modifierMaskLogText(std::uint64_t mask);

}  // namespace murmurel
