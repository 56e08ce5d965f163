#include "platform/linux/canberra_cue_sound_player.h"

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "diagnostics/test_support/test_log.h"
#include "platform/linux/test_support/null_sink_monitor.h"

namespace murmurel {
namespace {

using testing::PrivateSink;
using testing::SinkMonitor;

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
// returns, and stops what plays, on its own thread.
TEST_F(CueSoundPlaybackTest, OnAPoolThatTakesNoMoreWorkThePlayerStillStopsWhatPlaysAndGoes) {
  TaskPool pool;
  auto player = std::make_unique<CanberraCueSoundPlayer>(log_.logger(), pool);
  player->play(HandsFreeSound::glass);
  ASSERT_TRUE(monitor_->waitForSound(500)) << "nothing audible within 5 s";
  pool.shutdown();
  player.reset();
  EXPECT_TRUE(monitor_->waitForSilence(5, 500)) << "still playing after the player went";
}

}  // namespace
}  // namespace murmurel
