/*
 * Checks the cue-sound table: the order of the cases and the round trip through their raw values,
 * the theme event and shown name of sample cases, exact-match parsing, and that the free play()
 * passes every case but none to the player. A recording player stands in for the platform one, so
 * the test can count what reached it and whether any alert beep was asked for.
 */
#include "session/hands_free_sound.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace murmurel {
namespace {

// Records instead of playing, so a test can see which sounds play() forwarded and how often
// playAlert ran.
class RecordingPlayer final : public CueSoundPlayer {
 public:
  void play(HandsFreeSound sound) override { played.push_back(sound); }
  void playAlert() override { ++alerts; }
  std::vector<HandsFreeSound> played;
  int alerts = 0;
};

TEST(HandsFreeSound, ListsTheFifteenCasesInOrderWithNoneLast) {
  std::vector<std::string> names;
  for (HandsFreeSound sound : allHandsFreeSounds()) names.emplace_back(rawValue(sound));
  EXPECT_EQ(names, (std::vector<std::string>{"Glass", "Pop", "Ping", "Purr", "Hero", "Tink", "Submarine", "Basso",
                                             "Blow", "Bottle", "Frog", "Funk", "Morse", "Sosumi", "None"}));
  for (HandsFreeSound sound : allHandsFreeSounds()) {
    // handsFreeSoundFromRawValue must invert rawValue for every case, none included.
    EXPECT_EQ(handsFreeSoundFromRawValue(rawValue(sound)), sound) << rawValue(sound);
  }
}

TEST(HandsFreeSound, EachStoredNameShowsAsTheThemeEventItPlays) {
  struct Case {
    HandsFreeSound sound;
    std::optional<std::string_view> event;
    std::string_view shown;
  };
  const Case cases[] = {
      {HandsFreeSound::glass, "complete", "Complete"},
      {HandsFreeSound::pop, "message", "Message"},
      {HandsFreeSound::basso, "dialog-error", "Error"},
      {HandsFreeSound::submarine, "phone-outgoing-calling", "Outgoing Call"},
      {HandsFreeSound::none, std::nullopt, "None"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(soundThemeEvent(c.sound), c.event) << rawValue(c.sound);
    EXPECT_EQ(displayName(c.sound), c.shown) << rawValue(c.sound);
  }
  // No two entries of the picker read alike, and none reads as another platform's name.
  std::set<std::string_view> shown;
  for (HandsFreeSound sound : allHandsFreeSounds()) {
    shown.insert(displayName(sound));
    if (sound != HandsFreeSound::none) {
      EXPECT_NE(displayName(sound), rawValue(sound));
    }
  }
  // A set keeps one copy of equal strings, so its size matches the case count only when no two
  // shown names coincide.
  EXPECT_EQ(shown.size(), allHandsFreeSounds().size());
}

TEST(HandsFreeSound, RawValueMustMatchExactly) {
  // Lower case, upper case, a leading or trailing space, empty text, lower-case none and an
  // unknown name all fail: only an exact raw value is accepted.
  for (const char* text : {"glass", "GLASS", " Glass", "Glass ", "", "none", "Beep"}) {
    EXPECT_EQ(handsFreeSoundFromRawValue(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(HandsFreeSound, NonePlaysNothingAndEveryOtherSoundGoesToThePlayer) {
  RecordingPlayer player;
  for (HandsFreeSound sound : allHandsFreeSounds()) play(sound, player);
  // Fourteen of the fifteen cases reach the player; none is the one held back.
  ASSERT_EQ(player.played.size(), 14u);
  for (HandsFreeSound sound : player.played) EXPECT_NE(sound, HandsFreeSound::none);
  EXPECT_EQ(player.alerts, 0);
}

}  // namespace
}  // namespace murmurel
