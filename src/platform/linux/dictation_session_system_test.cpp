// One dictation along the whole road, with real parts wherever they run here: the
// hotkey held and let go through XTest on a private X server, speech fed into a
// PulseAudio pipe source of the test's own server, the session recording it, and the
// worker process with its deterministic engines transcribing and polishing it. Only
// the delivery of the text is a recording fake.

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/main_executor.h"
#include "platform/linux/test_support/dictation_road_rig.h"
#include "platform/linux/test_support/waitable_main_executor.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "session/app_state.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using testing::WaitableMainExecutor;

constexpr auto kSessionPatience = 30s;  // only ever reached when the test fails

// What the delivery would have pasted.
struct RecordingDelivery {
  std::vector<ProcessingResult> delivered;
  void apply(const ProcessingResult& result) { delivered.push_back(result); }
};

std::string peakText(const std::vector<float>& samples) {
  float peak = 0;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", peak);
  return text;
}

class DictationSessionSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.display().empty()) GTEST_SKIP() << x_.failure();
    if (auto reason = testing::DictationRoadRig::unavailableReason()) GTEST_SKIP() << *reason;
    rig_ = std::make_unique<testing::DictationRoadRig>(x_.display(), main_);
    ASSERT_TRUE(rig_->start([this](const ProcessingResult& result, std::function<void()> done) {
      delivery_.apply(result);
      done();
    }));
  }

  testing::PrivateXServer x_;
  WaitableMainExecutor main_{kSessionPatience};
  RecordingDelivery delivery_;
  std::unique_ptr<testing::DictationRoadRig> rig_;  // goes first: the session before its delivery
};

TEST_F(DictationSessionSystemTest, HoldingTheHotkeyRecordsSpeechAndReleasingItDeliversThePolishedText) {
  ASSERT_TRUE(rig_->app().isServiceReady());
  rig_->typist().press(XK_Super_L);
  rig_->typist().sync();
  ASSERT_TRUE(main_.runUntil([&] { return rig_->app().state() == DictationState::recording(); })) << rig_->logText();
  EXPECT_TRUE(rig_->hotkeys().recordingActive());

  testing::PulseTestServer::feed(rig_->source(), rig_->speech());
  const auto fed = static_cast<std::int64_t>(rig_->speech().size());
  ASSERT_TRUE(main_.runUntil([&] { return rig_->capture().recordedSampleCount() >= fed; }))
      << rig_->capture().recordedSampleCount() << " of " << fed;

  rig_->typist().release(XK_Super_L);
  rig_->typist().sync();
  ASSERT_TRUE(main_.runUntil(
      [&] { return !delivery_.delivered.empty() && rig_->app().state() == DictationState::idle(); }))
      << describe(rig_->app().state()) << "\n" << rig_->logText();

  const std::string heard =
      "heard " + std::to_string(rig_->speech().size()) + " samples peaking at " + peakText(rig_->speech());
  ASSERT_EQ(delivery_.delivered.size(), 1u);
  EXPECT_EQ(delivery_.delivered[0].rawText, heard);
  EXPECT_EQ(delivery_.delivered[0].text, "H" + heard.substr(1) + ".");
  EXPECT_FALSE(delivery_.delivered[0].noSpeechDetected);
  EXPECT_FALSE(rig_->hotkeys().recordingActive());
  EXPECT_TRUE(rig_->lifecycle().waitUntilAllLeasesReleased());
  EXPECT_EQ(rig_->lifecycle().leasesGranted(), 1);
  EXPECT_EQ(rig_->lifecycle().releases(), 1);
  EXPECT_EQ(rig_->log().count("Transcription failed"), 0u);
}

}  // namespace
}  // namespace murmurel
