#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/setting_keys.h"

namespace murmurel {

class UserDefaults;

// The cue sounds the user can pick for the start and end of a hands-free recording and
// for a cancelled dictation. The settings store them by raw value.
enum class HandsFreeSound { glass, pop, ping, purr, hero, tink, submarine, basso, blow, bottle, frog, funk, morse, sosumi, none };

// Every case, in the order the settings offer them, none last.
std::span<const HandsFreeSound> allHandsFreeSounds();

// "Glass", "Pop", … "None": the identity the settings store.
std::string_view rawValue(HandsFreeSound sound);
// The event of the freedesktop sound theme each sound plays ("complete" for Glass);
// nullopt for none. The names the settings store come from another platform's sounds;
// on this desktop each stands for the theme event of a like character.
std::optional<std::string_view> soundThemeEvent(HandsFreeSound sound);
// What the settings show: the theme event in the words a desktop's sound settings use
// ("Complete" for Glass), "None" for none.
std::string_view displayName(HandsFreeSound sound);

// The case whose raw value is exactly `text` (case-sensitive), else nullopt.
std::optional<HandsFreeSound> handsFreeSoundFromRawValue(std::string_view text);

// The sound a cue-sound setting chose: the stored one, or the setting's default when
// none is stored or the stored text names no sound.
HandsFreeSound storedSound(const UserDefaults& defaults, const settings::TextSetting& setting);

// Plays sounds without waiting for them; one that cannot be found plays nothing and
// reports nothing. Implemented by the platform.
class CueSoundPlayer {
 public:
  virtual ~CueSoundPlayer() = default;
  // Never called with none.
  virtual void play(HandsFreeSound sound) = 0;
  // The desktop's alert beep.
  virtual void playAlert() = 0;
};

// none plays nothing; every other sound goes to the player and the call returns at once.
void play(HandsFreeSound sound, CueSoundPlayer& player);

}  // namespace murmurel
