#pragma once

// Every user setting kept in UserDefaults: the key it is stored under and what an absent
// (or unusable) value stands for. This is the one list: the services, the settings
// window and the setup window read and write settings through these names only, so a
// key is spelt once and its default agreed once.

#include <array>
#include <cstdint>
#include <string_view>

namespace murmurel::settings {

// A text setting and the text an absent value stands for.
struct TextSetting {
  std::string_view key;
  std::string_view fallback;
};

// A whole-number setting and the number an absent value stands for.
struct IntegerSetting {
  std::string_view key;
  std::int64_t fallback;
};

// A yes/no setting and the answer an absent value stands for.
struct FlagSetting {
  std::string_view key;
  bool fallback;
};

// A setting whose absent value is worked out from something else, as `fallback` says.
struct DerivedSetting {
  std::string_view key;
  std::string_view fallback;
};

// ---- The hotkey ----
// The hold-to-talk modifier: "fn" (Super), "option" (Alt), "control" (Ctrl) or
// "control+option"; any other text is taken for "fn".
inline constexpr TextSetting kHotkeyModifier{"hotkeyModifier", "fn"};
// The hands-free chord's modifier, in the same words; "" is stored for "the same as the
// hold-to-talk key".
inline constexpr DerivedSetting kHandsFreeModifier{"handsFreeModifier", "the hold-to-talk modifier"};
// The hands-free chord's key, a virtual key code; 0 stands for Space (49).
inline constexpr IntegerSetting kHandsFreeKeyCode{"handsFreeKeyCode", 0};
// Set once the keyboard was looked at and the hotkeys above chosen for it.
inline constexpr FlagSetting kHasDetectedKeyboard{"hasDetectedKeyboard", false};

// ---- Hands-free recording ----
// Minutes until a hands-free recording stops by itself.
inline constexpr IntegerSetting kHandsFreeAutoStopMinutes{"handsFreeAutoStopMinutes", 20};
// How many hands-free recordings were started.
inline constexpr IntegerSetting kHandsFreeUsageCount{"handsFreeUsageCount", 0};

// ---- Cue sounds, by name ("Glass", "Pop", … "None") ----
inline constexpr TextSetting kHandsFreeStartSound{"handsFreeStartSound", "Glass"};
inline constexpr TextSetting kHandsFreeEndSound{"handsFreeEndSound", "Pop"};
inline constexpr TextSetting kDictationCancelSound{"dictationCancelSound", "Basso"};

// ---- Text ----
// "simplified" or "traditional": the script of Chinese output. An absent or unknown
// value is replaced by the locale's and stored.
inline constexpr DerivedSetting kChineseVariant{"chineseVariant", "the locale's script"};

// Every setting above with its default, for the checks that hold the list to the code.
struct SettingEntry {
  enum class Kind { text, integer, flag, derived };
  std::string_view key;
  Kind kind;
  std::string_view text;  // text and derived settings
  std::int64_t number;    // integer settings; 1 or 0 for flags
};
constexpr SettingEntry entryOf(TextSetting s) { return {s.key, SettingEntry::Kind::text, s.fallback, 0}; }
constexpr SettingEntry entryOf(IntegerSetting s) { return {s.key, SettingEntry::Kind::integer, {}, s.fallback}; }
constexpr SettingEntry entryOf(FlagSetting s) { return {s.key, SettingEntry::Kind::flag, {}, s.fallback ? 1 : 0}; }
constexpr SettingEntry entryOf(DerivedSetting s) { return {s.key, SettingEntry::Kind::derived, s.fallback, 0}; }

inline constexpr auto kAll = std::to_array<SettingEntry>({
    entryOf(kHotkeyModifier),
    entryOf(kHandsFreeModifier),
    entryOf(kHandsFreeKeyCode),
    entryOf(kHasDetectedKeyboard),
    entryOf(kHandsFreeAutoStopMinutes),
    entryOf(kHandsFreeUsageCount),
    entryOf(kHandsFreeStartSound),
    entryOf(kHandsFreeEndSound),
    entryOf(kDictationCancelSound),
    entryOf(kChineseVariant),
});

}  // namespace murmurel::settings
