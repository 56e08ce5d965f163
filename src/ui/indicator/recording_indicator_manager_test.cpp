/*
 * Exercises RecordingIndicatorPanelManager against a fake session whose fields the tests set
 * directly, and manual timers whose clock each test advances, so thresholds, fades and ticks land
 * at exact times. Tests change the session's state through setState, which then calls
 * sessionChanged. Only the test of the capsule leaving runs a real Qt event loop, because the
 * window's own fade is a Qt animation rather than a manual timer.
 */
#include "ui/indicator/recording_indicator_manager.h"

#include <QApplication>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ui/indicator/recording_indicator_panel.h"
#include "ui/indicator/recording_indicator_session.h"
#include "ui/test_support/manual_main_thread_timers.h"
#include "ui/test_support/qt_main_executor.h"
#include "ui/test_support/qt_test_application.h"

namespace murmurel {
namespace {

using std::chrono::milliseconds;

class FakeIndicatorSession final : public RecordingIndicatorSession {
 public:
  DictationState state() const override { return dictationState; }
  bool isHandsFreeActive() const override { return handsFree; }
  PowerMode currentPowerMode() const override { return powerMode; }
  bool hasShownHandsFreeTip() const override { return tipShownThisRun; }
  void setHasShownHandsFreeTip(bool shown) override { tipShownThisRun = shown; }
  std::int64_t handsFreeUsageCount() const override { return usageCount; }
  std::string handsFreeChordName() const override { return chord; }
  std::optional<double> capturedSeconds() const override { return captured; }
  void cancelFromIndicator() override { ++cancels; }

  DictationState dictationState;
  bool handsFree = false;
  PowerMode powerMode = PowerMode::defaultMode;
  bool tipShownThisRun = false;
  std::int64_t usageCount = 0;
  std::string chord = "Ctrl+Alt+Space";
  // Starts at 0.0 rather than empty, so the duration check has a value to compare.
  std::optional<double> captured = 0.0;
  int cancels = 0;
};

class RecordingIndicatorManagerTest : public ::testing::Test {
 protected:
  // The manager makes no widget when it is built; its panel is made on the first show, after this
  // has made the application.
  void SetUp() override { testing::ensureOffscreenQtApplication(); }

  void setState(DictationState state) {
    session.dictationState = std::move(state);
    manager.sessionChanged();
  }
  void startRecording() { setState(DictationState::recording()); }
  RecordingIndicatorPanel& panel() { return *manager.panel(); }
  double tip() { return panel().currentHandsFreeTipOpacity(); }
  double warning() { return panel().currentWarningOpacity(); }
  // Lets the duration check run once more with `seconds` captured.
  void captureUntil(double seconds) {
    session.captured = seconds;
    // One 500 ms interval is exactly one more duration check; it can also land an elapsed tick on
    // a whole second.
    timers.advance(RecordingIndicatorPanelManager::kDurationCheckInterval);
  }

  FakeIndicatorSession session;
  testing::ManualMainThreadTimers timers;
  // Declared after session and timers, the manager is built after them and destroyed before them.
  // Null hints stand for no X server.
  RecordingIndicatorPanelManager manager{session, timers, nullptr};
};

TEST_F(RecordingIndicatorManagerTest, TheTipFadesInAfterTenSecondsStaysFiveAndFadesOutOncePerRun) {
  startRecording();
  captureUntil(9.9);
  EXPECT_EQ(tip(), 0);
  // At 10.0 the session flag is set at once, but the first fade step is 30 ms away, so the opacity
  // is still 0.
  captureUntil(10.0);
  EXPECT_TRUE(session.tipShownThisRun);
  EXPECT_EQ(tip(), 0);
  timers.advance(milliseconds(30));
  EXPECT_DOUBLE_EQ(tip(), 0.1);
  timers.advance(milliseconds(270));
  EXPECT_DOUBLE_EQ(tip(), 1.0) << "fully in after 0.3 s";
  EXPECT_EQ(panel().view().content().handsFreeTipMessage, "Tip: Press Ctrl+Alt+Space for hands-free mode")
      << "the tip names the chord the settings have";
  // At 5300 ms the fade-out has not begun; its first step is at 5330 ms.
  timers.advance(milliseconds(5000));
  EXPECT_DOUBLE_EQ(tip(), 1.0) << "held for 5 s";
  timers.advance(milliseconds(30));
  EXPECT_DOUBLE_EQ(tip(), 0.9);
  timers.advance(milliseconds(270));
  EXPECT_DOUBLE_EQ(tip(), 0.0) << "gone 5.6 s after it started";

  // Never again in this run, not even in a new recording.
  setState(DictationState::idle());
  // hide reset the manager's own tip flag, but the session's flag from the first recording still
  // blocks the tip. The 900 ms that follow would otherwise have reached full opacity.
  session.captured = 0;
  startRecording();
  captureUntil(30);
  timers.advance(milliseconds(400));
  EXPECT_EQ(tip(), 0);
}

TEST_F(RecordingIndicatorManagerTest, TheTipIsForHoldToTalkUsersWhoRarelyUseHandsFree) {
  struct Case {
    const char* name;
    std::function<void(FakeIndicatorSession&)> arrange;
  };
  for (const Case& c : std::vector<Case>{
           {"used hands-free three times", [](auto& s) { s.usageCount = 3; }},
           {"a hands-free recording", [](auto& s) { s.handsFree = true; }},
           {"already shown in this run", [](auto& s) { s.tipShownThisRun = true; }},
           {"no capture counter", [](auto& s) { s.captured = std::nullopt; }},
       }) {
    // Each case gets its own session, clock and manager, so no flag carries over. The captured
    // time is raised to 20 only after the state change, and the empty-counter case stays empty.
    FakeIndicatorSession fresh;
    c.arrange(fresh);
    testing::ManualMainThreadTimers clock;
    RecordingIndicatorPanelManager other(fresh, clock, nullptr);
    fresh.dictationState = DictationState::recording();
    other.sessionChanged();
    if (fresh.captured) fresh.captured = 20;
    // 1000 ms runs two duration checks, at 500 and 1000 ms.
    clock.advance(milliseconds(1000));
    EXPECT_FALSE(other.hasShownHandsFreeTip()) << c.name;
    EXPECT_EQ(other.panel()->currentHandsFreeTipOpacity(), 0) << c.name;
  }
  // Twice is still rare.
  session.usageCount = 2;
  startRecording();
  // kMaxHandsFreeUsesForTip is 2 and the check is <=, so two uses still get the tip.
  captureUntil(12);
  EXPECT_TRUE(manager.hasShownHandsFreeTip());
}

TEST_F(RecordingIndicatorManagerTest, TheWarningComesOncePerRecordingAtNineMinutes) {
  // Blocks the tip, so only the warning's opacity changes.
  session.tipShownThisRun = true;
  startRecording();
  captureUntil(539.9);
  EXPECT_FALSE(manager.hasShownWarning());
  captureUntil(540);
  EXPECT_TRUE(manager.hasShownWarning());
  timers.advance(milliseconds(300));
  EXPECT_DOUBLE_EQ(warning(), 1.0);
  // 300 + 5300 = 5600 ms after the check, the last fade-out step has run.
  timers.advance(milliseconds(5300));
  EXPECT_DOUBLE_EQ(warning(), 0.0);
  // The check runs again past nine minutes, but hasShownWarning_ holds the warning back.
  captureUntil(560);
  timers.advance(milliseconds(300));
  EXPECT_DOUBLE_EQ(warning(), 0.0) << "once per recording";

  // Hands-free recordings get it too; the next recording can show it again.
  setState(DictationState::idle());
  // hide cancelled the fades, and show resets the warning flag; unlike the tip, the warning
  // ignores hands-free mode.
  session.handsFree = true;
  session.captured = 0;
  startRecording();
  EXPECT_FALSE(manager.hasShownWarning());
  captureUntil(541);
  timers.advance(milliseconds(300));
  EXPECT_DOUBLE_EQ(warning(), 1.0);
}

TEST_F(RecordingIndicatorManagerTest, TheElapsedTimeFollowsCapturedAudioOncePerSecondWhileRecording) {
  session.handsFree = true;
  session.captured = 0.4;
  startRecording();
  // show writes the captured time at once rather than waiting for the first tick.
  EXPECT_EQ(panel().sessionState(), (RecordingIndicatorSessionState{true, 0.4}));
  session.captured = 1.7;
  // The elapsed tick fires at 1000 ms; the duration check at 500 ms does not touch the elapsed
  // time.
  timers.advance(milliseconds(999));
  EXPECT_DOUBLE_EQ(panel().sessionState().elapsedTime, 0.4);
  timers.advance(milliseconds(1));
  EXPECT_DOUBLE_EQ(panel().sessionState().elapsedTime, 1.7);
  session.captured = 75.2;
  timers.advance(milliseconds(1000));
  EXPECT_EQ(panel().view().content().elapsedTime, 75.2);

  // Without a counter the time stays at zero.
  session.captured = std::nullopt;
  // elapsedTime().value_or(0.0) turns the missing counter into 0.
  timers.advance(milliseconds(1000));
  EXPECT_DOUBLE_EQ(panel().sessionState().elapsedTime, 0);
}

TEST_F(RecordingIndicatorManagerTest, OutsideRecordingTimersStopClicksPassAndTheCapsuleLeaves) {
  // The panel's fades are Qt animations, not manual timers, so this test runs the event loop.
  testing::QtMainExecutor qt;
  startRecording();
  EXPECT_TRUE(panel().isVisible());
  EXPECT_FALSE(panel().ignoresMouseEvents());
  EXPECT_TRUE(panel().view().content().onCancel);
  EXPECT_EQ(timers.pendingCount(), 2u) << "the duration check and the elapsed time";

  setState(DictationState::processing());
  // show with a non-recording state calls stopTimers, which cancels both timers.
  EXPECT_EQ(timers.pendingCount(), 0u);
  EXPECT_TRUE(panel().ignoresMouseEvents());
  EXPECT_FALSE(panel().view().content().onCancel) << "no cancel button outside recording";
  EXPECT_EQ(panel().sessionState(), RecordingIndicatorSessionState{});
  EXPECT_TRUE(panel().isVisible());

  setState(DictationState::idle());
  EXPECT_TRUE(panel().ignoresMouseEvents());
  // hide only fades the panel and never sets its state, so the last state stays.
  EXPECT_EQ(panel().currentState(), DictationState::processing()) << "fades out showing its last state";
  EXPECT_TRUE(qt.runUntil([&] { return !panel().isVisible(); }));

  // Shown again while it fades out, it stays.
  startRecording();
  setState(DictationState::idle());
  // Shown again mid-fade, orderFrontAndFadeIn clears orderingOut_, so the end of the fade does not
  // hide the window, and the opacity climbs back to 1.
  startRecording();
  EXPECT_TRUE(qt.runUntil([&] { return panel().windowOpacity() == 1.0; }));
  EXPECT_TRUE(panel().isVisible());
}

TEST_F(RecordingIndicatorManagerTest, TheCancelButtonCancelsWithTheIndicatorAsTrigger) {
  startRecording();
  auto* button = panel().view().findChild<CancelRecordingButton*>();
  ASSERT_NE(button, nullptr);
  button->click();
  // The click only schedules a zero-delay timer; the session is reached when the manual clock runs
  // it.
  EXPECT_EQ(session.cancels, 0) << "not inside the click";
  timers.advance(milliseconds(0));
  EXPECT_EQ(session.cancels, 1);
}

TEST_F(RecordingIndicatorManagerTest, OnlyARealChangeOfTheStateShowsTheCapsuleAgain) {
  startRecording();
  session.captured = 3;
  timers.advance(milliseconds(1000));
  // The state equals the last one seen, so sessionChanged returns before show and the running
  // timers stay.
  manager.sessionChanged();  // another field changed
  EXPECT_DOUBLE_EQ(panel().sessionState().elapsedTime, 3) << "the recording was not restarted";
  // An error is a different state, so show runs with a non-recording state and the capsule lets
  // clicks through.
  setState(DictationState::error("Couldn't hear you — check your microphone"));
  EXPECT_EQ(panel().currentState().message, "Couldn't hear you — check your microphone");
  EXPECT_TRUE(panel().ignoresMouseEvents());
}

}  // namespace
}  // namespace murmurel
