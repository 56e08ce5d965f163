#include "session/hands_free_sound.h"

#include <array>
#include <utility>

#include "base/user_defaults.h"

namespace murmurel {

namespace {

struct HandsFreeSoundNames {
  HandsFreeSound sound;
  std::string_view rawValue;
  std::string_view themeEvent;  // empty for none
  std::string_view displayName;
};

// Short theme sounds of a like character; each cue keeps a sound of its own.
constexpr std::array<HandsFreeSoundNames, 15> kHandsFreeSounds{{
    {HandsFreeSound::glass, "Glass", "complete", "Complete"},
    {HandsFreeSound::pop, "Pop", "message", "Message"},
    {HandsFreeSound::ping, "Ping", "network-connectivity-established", "Network Connected"},
    {HandsFreeSound::purr, "Purr", "power-plug", "Power Plugged In"},
    {HandsFreeSound::hero, "Hero", "service-login", "Login"},
    {HandsFreeSound::tink, "Tink", "dialog-information", "Information"},
    {HandsFreeSound::submarine, "Submarine", "phone-outgoing-calling", "Outgoing Call"},
    {HandsFreeSound::basso, "Basso", "dialog-error", "Error"},
    {HandsFreeSound::blow, "Blow", "window-attention", "Window Attention"},
    {HandsFreeSound::bottle, "Bottle", "message-new-instant", "New Instant Message"},
    {HandsFreeSound::frog, "Frog", "window-question", "Question"},
    {HandsFreeSound::funk, "Funk", "dialog-warning", "Warning"},
    {HandsFreeSound::morse, "Morse", "device-added", "Device Added"},
    {HandsFreeSound::sosumi, "Sosumi", "suspend-error", "Suspend Error"},
    {HandsFreeSound::none, "None", "", "None"},
}};

const HandsFreeSoundNames& handsFreeSoundNames(HandsFreeSound sound) {
  for (const HandsFreeSoundNames& names : kHandsFreeSounds) {
    if (names.sound == sound) return names;
  }
  return kHandsFreeSounds.back();
}

constexpr std::array<HandsFreeSound, kHandsFreeSounds.size()> allCases() {
  std::array<HandsFreeSound, kHandsFreeSounds.size()> cases{};
  for (std::size_t i = 0; i < kHandsFreeSounds.size(); ++i) cases[i] = kHandsFreeSounds[i].sound;
  return cases;
}

constexpr auto kAllCases = allCases();

}  // namespace

std::span<const HandsFreeSound> allHandsFreeSounds() { return kAllCases; }

std::string_view rawValue(HandsFreeSound sound) { return handsFreeSoundNames(sound).rawValue; }

std::optional<std::string_view> soundThemeEvent(HandsFreeSound sound) {
  const std::string_view event = handsFreeSoundNames(sound).themeEvent;
  if (event.empty()) return std::nullopt;
  return event;
}

std::string_view displayName(HandsFreeSound sound) { return handsFreeSoundNames(sound).displayName; }
HandsFreeSound storedSound(const UserDefaults& defaults, const settings::TextSetting& setting) {
  if (const auto stored = defaults.string(setting.key)) {
    if (const auto sound = handsFreeSoundFromRawValue(*stored)) return *sound;
  }
  return handsFreeSoundFromRawValue(setting.fallback).value_or(HandsFreeSound::none);
}

std::optional<HandsFreeSound> handsFreeSoundFromRawValue(std::string_view text) {
  for (const HandsFreeSoundNames& names : kHandsFreeSounds) {
    if (names.rawValue == text) return names.sound;
  }
  return std::nullopt;
}

void play(HandsFreeSound sound, CueSoundPlayer& player) {
  if (sound == HandsFreeSound::none) return;
  player.play(sound);
}

}  // namespace murmurel
