#include "platform/linux/canberra_cue_sound_player.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "diagnostics/test_support/test_log.h"
#include "platform/linux/test_support/null_sink_monitor.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

using testing::PrivateSink;
using testing::SinkMonitor;

// A 440 Hz tone of `seconds`, as a 16-bit mono 16 kHz WAV file.
std::string toneWav(int seconds) {
  constexpr std::uint32_t kRate = 16000;
  const std::uint32_t dataBytes = kRate * 2 * static_cast<std::uint32_t>(seconds);
  std::string bytes;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](std::uint16_t v) {
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>(v >> 8));
  };
  bytes += "RIFF";
  u32(36 + dataBytes);
  bytes += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  bytes += "data";
  u32(dataBytes);
  for (std::uint32_t i = 0; i < dataBytes / 2; ++i) {
    const double t = static_cast<double>(i) / kRate;
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(10000 * std::sin(2 * std::numbers::pi * 440 * t))));
  }
  return bytes;
}

// Sets an environment variable while it lives, and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A freedesktop sound theme of the test's own in which `event` is a tone of `seconds`,
// in the data folder the theme lookup searches first (XDG_DATA_HOME) while it lives.
class LongCueTheme {
 public:
  LongCueTheme(std::string_view event, int seconds) : dataHome_("XDG_DATA_HOME", root_.path().string()) {
    const std::filesystem::path theme = root_.path() / "sounds" / "freedesktop";
    testing::writeFile(theme / "index.theme",
                       "[Sound Theme]\nName=Murmurel Test\nDirectories=stereo\n\n[stereo]\nOutputProfile=stereo\n");
    testing::writeFile(theme / "stereo" / (std::string(event) + ".wav"), toneWav(seconds));
  }

 private:
  testing::TempDir root_;
  ScopedVariable dataHome_;
};

class CueSoundPlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no private desktop: run under scripts/with-desktop";
    sink_ = std::make_unique<PrivateSink>();
    ASSERT_TRUE(sink_->ok()) << "could not add a null sink to the sound server";
    ::setenv("PULSE_SINK", sink_->name().c_str(), 1);
    monitor_ = std::make_unique<SinkMonitor>(sink_->name());
    ASSERT_TRUE(monitor_->failure().empty()) << monitor_->failure();
    ASSERT_TRUE(monitor_->waitForSilence(5, 500));
  }
  void TearDown() override {
    monitor_.reset();
    sink_.reset();
    ::unsetenv("PULSE_SINK");
  }

  // libcanberra keeps what each lookup found in a database in XDG_CACHE_HOME, opened
  // once per process, and sees a change of the themes only 10 s after it last looked.
  // A cache folder whose parent is missing (it makes only the last folder) leaves it
  // without one: every cue is looked up in the themes as they are now.
  testing::TempDir cacheParent_;
  ScopedVariable noLookupCache_{"XDG_CACHE_HOME", (cacheParent_.path() / "absent" / "cache").string()};
  std::unique_ptr<PrivateSink> sink_;
  std::unique_ptr<SinkMonitor> monitor_;
  testing::TestLog log_;
};

// One test, so the sink's first (slow) start is paid once: a fresh null sink hands its
// monitor the first audio only after its idle latency; later audio comes at once.
TEST_F(CueSoundPlaybackTest, NonePlaysNothingAndEveryOtherSoundAndTheAlertPlayAudibly) {
  {
    CanberraCueSoundPlayer player(log_.logger(), TaskPool::shared());
    play(HandsFreeSound::none, player);
    EXPECT_TRUE(monitor_->waitForSilence(30, 30)) << "None made a sound";
  }
  std::set<std::string_view> events;
  for (HandsFreeSound sound : allHandsFreeSounds()) {
    if (sound == HandsFreeSound::none) continue;
    SCOPED_TRACE(std::string(rawValue(sound)));
    const auto id = CanberraCueSoundPlayer::eventId(sound);
    ASSERT_TRUE(id.has_value());
    events.insert(*id);
    {
      CanberraCueSoundPlayer player(log_.logger(), TaskPool::shared());
      play(sound, player);
      EXPECT_TRUE(monitor_->waitForSound(500)) << "nothing audible within 5 s of " << *id;
    }  // the player stops what it still plays
    ASSERT_TRUE(monitor_->waitForSilence(5, 500));
  }
  EXPECT_EQ(events.size(), 14u) << "two cues share a sound";
  {
    CanberraCueSoundPlayer player(log_.logger(), TaskPool::shared());
    player.playAlert();
    EXPECT_TRUE(monitor_->waitForSound(500)) << "the alert beep";
  }
  EXPECT_TRUE(log_.entries("Cue sounds unavailable").empty());
}

// At the end of the process the pool may take no more work: the destructor still
// returns, and stops what plays, on its own thread. The cue lasts a minute, far beyond
// the wait for silence, so that only the stop silences it.
TEST_F(CueSoundPlaybackTest, OnAPoolThatTakesNoMoreWorkThePlayerStillStopsWhatPlaysAndGoes) {
  const auto event = CanberraCueSoundPlayer::eventId(HandsFreeSound::glass);
  ASSERT_TRUE(event.has_value());
  LongCueTheme theme(*event, 60);
  TaskPool pool;
  auto player = std::make_unique<CanberraCueSoundPlayer>(log_.logger(), pool);
  player->play(HandsFreeSound::glass);
  ASSERT_TRUE(monitor_->waitForSound(500)) << "nothing audible within 5 s";
  // Longer than the system theme's own sound for the event: the test's tone plays.
  ASSERT_FALSE(monitor_->waitForSilence(5, 200)) << "the cue ended on its own: not the test's theme";
  pool.shutdown();
  player.reset();
  EXPECT_TRUE(monitor_->waitForSilence(5, 500)) << "still playing after the player went";
}

}  // namespace
}  // namespace murmurel
