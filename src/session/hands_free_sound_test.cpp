#include "session/hands_free_sound.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace murmurel {
namespace {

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
    EXPECT_EQ(displayName(sound), rawValue(sound));
    EXPECT_EQ(handsFreeSoundFromRawValue(rawValue(sound)), sound) << rawValue(sound);
  }
}

TEST(HandsFreeSound, RawValueMustMatchExactly) {
  for (const char* text : {"glass", "GLASS", " Glass", "Glass ", "", "none", "Beep"}) {
    EXPECT_EQ(handsFreeSoundFromRawValue(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(HandsFreeSound, NonePlaysNothingAndEveryOtherSoundGoesToThePlayer) {
  RecordingPlayer player;
  for (HandsFreeSound sound : allHandsFreeSounds()) play(sound, player);
  ASSERT_EQ(player.played.size(), 14u);
  for (HandsFreeSound sound : player.played) EXPECT_NE(sound, HandsFreeSound::none);
  EXPECT_EQ(player.alerts, 0);
}

}  // namespace
}  // namespace murmurel
