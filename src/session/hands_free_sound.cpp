#include "session/hands_free_sound.h"

#include <array>
#include <utility>

#include "base/user_defaults.h"

namespace murmurel {

namespace {

constexpr std::array<std::pair<HandsFreeSound, std::string_view>, 15> kSounds{{
    {HandsFreeSound::glass, "Glass"},
    {HandsFreeSound::pop, "Pop"},
    {HandsFreeSound::ping, "Ping"},
    {HandsFreeSound::purr, "Purr"},
    {HandsFreeSound::hero, "Hero"},
    {HandsFreeSound::tink, "Tink"},
    {HandsFreeSound::submarine, "Submarine"},
    {HandsFreeSound::basso, "Basso"},
    {HandsFreeSound::blow, "Blow"},
    {HandsFreeSound::bottle, "Bottle"},
    {HandsFreeSound::frog, "Frog"},
    {HandsFreeSound::funk, "Funk"},
    {HandsFreeSound::morse, "Morse"},
    {HandsFreeSound::sosumi, "Sosumi"},
    {HandsFreeSound::none, "None"},
}};

constexpr std::array<HandsFreeSound, kSounds.size()> allCases() {
  std::array<HandsFreeSound, kSounds.size()> cases{};
  for (std::size_t i = 0; i < kSounds.size(); ++i) cases[i] = kSounds[i].first;
  return cases;
}

constexpr auto kAllCases = allCases();

}  // namespace

std::span<const HandsFreeSound> allHandsFreeSounds() { return kAllCases; }

std::string_view rawValue(HandsFreeSound sound) {
  for (const auto& [candidate, name] : kSounds) {
    if (candidate == sound) return name;
  }
  return "None";
}

HandsFreeSound storedSound(const UserDefaults& defaults, const settings::TextSetting& setting) {
  if (const auto stored = defaults.string(setting.key)) {
    if (const auto sound = handsFreeSoundFromRawValue(*stored)) return *sound;
  }
  return handsFreeSoundFromRawValue(setting.fallback).value_or(HandsFreeSound::none);
}

std::optional<HandsFreeSound> handsFreeSoundFromRawValue(std::string_view text) {
  for (const auto& [sound, name] : kSounds) {
    if (name == text) return sound;
  }
  return std::nullopt;
}

void play(HandsFreeSound sound, CueSoundPlayer& player) {
  if (sound == HandsFreeSound::none) return;
  player.play(sound);
}

}  // namespace murmurel
