/*
 * Drives the X11 hotkey tap end to end against a private X server. An XTest typist presses real
 * keys, a focused window records what reaches the application, and a HotkeyManager built on the
 * tap turns the tap's decisions into signals that the fixture collects as short strings. Each test
 * types, then calls settle(), which syncs the typist, waits until the tap has handled every event,
 * and runs the work the manager posted, so the signals and the window's keys can be compared
 * exactly. A ManualClock fixes press times, log entries are checked by message, and a few tests
 * start servers of their own to cover displays that cannot be opened or lack extensions.
 */
#include "platform/linux/x11_hotkey_event_tap.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "base/main_executor.h"
#include "base/user_defaults.h"
#include "diagnostics/test_support/test_environment.h"
#include "diagnostics/test_support/test_log.h"
#include "platform/linux/test_support/minimal_x_server.h"
#include "platform/linux/test_support/waitable_main_executor.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "platform/linux/x11_synthetic_keyboard.h"
#include "session/hotkey_manager.h"
#include "session/virtual_key_code.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

using testing::FocusedWindow;
using testing::WaitableMainExecutor;
using Key = FocusedWindow::Key;
using Keys = std::vector<Key>;

// Serves both as the executor's wait bound and as the bound for swallowed-event waits, so a hung
// tap fails a test after this long instead of blocking the run.
constexpr std::chrono::seconds kTapPatience{20};  // only ever reached when a test fails

// Builds the entries FocusedWindow::takeKeys() returns, so expected sequences read as presses and
// releases in the order the application receives them.
Key press(unsigned long keysym) { return {true, keysym}; }
Key release(unsigned long keysym) { return {false, keysym}; }

// 2025-06-01T12:00:00Z
constexpr std::chrono::nanoseconds kTapNow = std::chrono::seconds(1'748'779'200);

// Members are destroyed in reverse order of declaration: the manager and tap go first, then the
// window and typist, and the server last, after every connection to it is gone.
class X11HotkeyTapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When no private X server could be started, the test is skipped rather than failed, with the
    // server's reason attached, and the rest of SetUp never runs.
    if (server_.display().empty()) GTEST_SKIP() << server_.failure();
    typist_ = std::make_unique<testing::XTestTypist>(server_.display());
    // Repeats only where a test asks for them: a slow run must not see any elsewhere.
    typist_->setAutoRepeat(60'000, 1'000);
    focus_ = std::make_unique<FocusedWindow>(server_.display());
    // The tap connects to the same display the typist types on; naming it in Options keeps the tap
    // off $DISPLAY.
    tap_ = std::make_unique<X11HotkeyEventTap>(log_.logger(), X11HotkeyEventTap::Options{server_.display()});
    // The manager reads its settings from defaults_, posts its signals through executor_ and takes
    // wall times from clock_. Signals therefore appear only when the test runs the executor, and
    // press times come from the manual clock.
    manager_ = std::make_unique<HotkeyManager>(
        testing::testEnvironment(log_.logger(), defaults_, executor_, {.wall = &clock_}),
        HotkeyManager::Options{tap_.get()});
    // Each callback records a short tag; the hold's start also keeps its press time, so a test can
    // compare it with now().
    manager_->onHotkeyDown = [this](double pressTime) {
      signals_.push_back("down");
      pressTimes_.push_back(pressTime);
    };
    manager_->onHotkeyUp = [this] { signals_.push_back("up"); };
    manager_->onHotkeyShortcut = [this] { signals_.push_back("shortcut"); };
    manager_->onHandsFreeToggle = [this] { signals_.push_back("toggle"); };
    manager_->onCancelRecording = [this] { signals_.push_back("cancel"); };
    // A failure is recorded together with its message, so a test can match the exact text the
    // manager reports.
    manager_->onTapFailure = [this](const std::string& message) { signals_.push_back("failure: " + message); };
  }

  void TearDown() override {
    // manager_ is null when SetUp skipped before creating it; otherwise listening stops here,
    // before the tap and the server are destroyed.
    if (manager_) manager_->stop();
  }

  // Lets the tap handle everything typed so far, then runs the signals it posted.
  std::vector<std::string> settle() {
    // The order matters. The sync makes the server hold every typed key, waitUntilCurrent then
    // waits until the tap has handled them, and only after that are the posted signals run.
    // Leaving out a step lets the signals of late keys leak into the next settle.
    typist_->sync();
    tap_->waitUntilCurrent();
    executor_.runPending();
    // Taking the list empties it, so each settle returns only the signals that came since the
    // previous one.
    return std::exchange(signals_, {});
  }

  // Converts the manual clock's wall time into the absolute-time double that onHotkeyDown
  // receives.
  double now() const { return absoluteTime(WallClock::toTimePoint(clock_.now())); }

  // Compared before and after a stretch of typing to show that the typing wrote nothing to the
  // log.
  std::size_t logCount() { return log_.entries().size(); }

  testing::PrivateXServer server_;
  testing::TempDir dir_;
  // Settings are written to a file under the test's own temporary directory.
  UserDefaults defaults_{FileSystem::standard(), WallClock::instance(), dir_.path() / "defaults.json"};
  testing::TestLog log_;
  ManualClock clock_{kTapNow};
  WaitableMainExecutor executor_{kTapPatience};
  std::unique_ptr<testing::XTestTypist> typist_;
  std::unique_ptr<FocusedWindow> focus_;
  std::unique_ptr<X11HotkeyEventTap> tap_;
  std::unique_ptr<HotkeyManager> manager_;
  std::vector<std::string> signals_;
  std::vector<double> pressTimes_;
};

using Signals = std::vector<std::string>;

// This process's threads whose name is `name`.
int threadsNamed(const std::string& name) {
  // Reads the comm entry of each task under /proc/self/task; comm holds the thread's name, which
  // the kernel cuts to 15 characters.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Each case changes the setting while the manager runs and advances the clock by 1.5 s, so the
// press time must equal the new now(). A Shift tap during the hold turns it into a shortcut, and
// the release ends it.
TEST_F(X11HotkeyTapTest, EachModifierSettingHoldsToTalkWithThePressTimeAndReachesTheApplication) {
  struct Case {
    const char* setting;
    unsigned long key;
  };
  // Either side of Control and Alt counts; under control+option, either key of the pair starts the
  // hold. fn is the Super key here.
  const Case cases[] = {
      {"control", XK_Control_L}, {"control", XK_Control_R}, {"option", XK_Alt_L},
      {"control+option", XK_Control_L}, {"control+option", XK_Alt_R},
      {"fn", XK_Super_L},  // the stand-in for Fn
  };
  ASSERT_TRUE(manager_->start());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " " + testing::keysymName(c.key));
    defaults_.set("hotkeyModifier", c.setting);
    // Advancing the clock between cases gives each press its own time, so a timestamp left over
    // from an earlier case fails the comparison.
    clock_.advance(std::chrono::milliseconds(1500));
    typist_->press(c.key);
    EXPECT_EQ(settle(), Signals{"down"});
    ASSERT_EQ(pressTimes_.size(), 1u);
    EXPECT_DOUBLE_EQ(pressTimes_[0], now());
    pressTimes_.clear();
    typist_->tap(XK_Shift_L);  // another modifier while held makes it a shortcut
    EXPECT_EQ(settle(), Signals{"shortcut"});
    typist_->release(c.key);
    EXPECT_EQ(settle(), Signals{"up"});
    // The modifier is never kept from the application.
    EXPECT_EQ(focus_->takeKeys(), (Keys{press(c.key), press(XK_Shift_L), release(XK_Shift_L), release(c.key)}));
  }
}

// Letting go of one of the pair's two keys sends nothing; only the last key up ends the hold.
TEST_F(X11HotkeyTapTest, AnyKeyOfTheControlOptionPairHoldsUntilBothAreUp) {
  defaults_.set("hotkeyModifier", "control+option");
  ASSERT_TRUE(manager_->start());
  typist_->press(XK_Control_L);
  EXPECT_EQ(settle(), Signals{"down"});
  typist_->press(XK_Alt_L);
  EXPECT_EQ(settle(), Signals{});
  typist_->release(XK_Control_L);
  EXPECT_EQ(settle(), Signals{});
  typist_->release(XK_Alt_L);
  EXPECT_EQ(settle(), Signals{"up"});
}

// Settings are read as keys arrive, not at start: Alt alone does nothing under the first settings,
// then under the second it starts a hold and Alt+Space toggles.
TEST_F(X11HotkeyTapTest, ChangedSettingsTakeEffectAtTheNextKey) {
  defaults_.set("hotkeyModifier", "control");
  defaults_.set("handsFreeModifier", "control+option");
  ASSERT_TRUE(manager_->start());
  typist_->tap(XK_Alt_L);
  EXPECT_EQ(settle(), Signals{});

  defaults_.set("hotkeyModifier", "option");
  defaults_.set("handsFreeModifier", "option");
  typist_->press(XK_Alt_L);
  EXPECT_EQ(settle(), Signals{"down"});
  typist_->tap(XK_space);  // Alt+Space is the chord now
  typist_->release(XK_Alt_L);
  EXPECT_EQ(settle(), (Signals{"toggle", "up"}));
  // Clears the recorded keys, so the next comparison sees only the keys typed after it.
  focus_->takeKeys();

  // The old chord is the application's again.
  typist_->press(XK_Control_L);
  typist_->press(XK_Alt_L);
  typist_->tap(XK_space);
  typist_->release(XK_Alt_L);
  typist_->release(XK_Control_L);
  // With Control also down, Space is not under the chord's exact modifiers, so no toggle comes and
  // every key reaches the application.
  EXPECT_EQ(settle(), (Signals{"down", "up"}));
  EXPECT_EQ(focus_->takeKeys(), (Keys{press(XK_Control_L), press(XK_Alt_L), press(XK_space), release(XK_space),
                                      release(XK_Alt_L), release(XK_Control_L)}));
}

// Fast auto-repeat makes Space repeat while held. Waiting for four swallowed events shows that the
// key-down and its repeats were all kept from the application, yet only one toggle and one log
// entry result.
TEST_F(X11HotkeyTapTest, ChordIsSwallowedWithItsRepeatsAndTogglesOnce) {
  defaults_.set("hotkeyModifier", "control");
  defaults_.set("handsFreeModifier", "control+option");
  ASSERT_TRUE(manager_->start());
  typist_->setAutoRepeat(30, 10);

  typist_->press(XK_Control_L);
  typist_->press(XK_Alt_L);
  typist_->press(XK_space);
  // Flushes the presses to the server, so Space goes down and starts repeating before the wait.
  typist_->sync();
  // The first key-down and at least three repeats.
  ASSERT_TRUE(tap_->waitForSwallowedEvents(4, kTapPatience));
  typist_->release(XK_space);
  typist_->release(XK_Alt_L);
  typist_->release(XK_Control_L);
  EXPECT_EQ(settle(), (Signals{"down", "toggle", "up"}));
  EXPECT_EQ(focus_->takeKeys(),
            (Keys{press(XK_Control_L), press(XK_Alt_L), release(XK_Alt_L), release(XK_Control_L)}))
      << "the application saw the chord";
  EXPECT_EQ(log_.entries("Hands-free chord detected").size(), 1u);

  // Space alone, or with only part of the chord's modifiers, is typing.
  typist_->setAutoRepeat(60'000, 1'000);
  typist_->tap(XK_space);
  typist_->press(XK_Alt_L);
  typist_->tap(XK_space);
  typist_->release(XK_Alt_L);
  EXPECT_EQ(settle(), Signals{});
  EXPECT_EQ(focus_->takeKeys(), (Keys{press(XK_space), release(XK_space), press(XK_Alt_L), press(XK_space),
                                      release(XK_space), release(XK_Alt_L)}));
}

// With no hands-free setting, Super+Space toggles. Caps Lock adds its lock to the key state, and
// the grabs are also made with Caps Lock on, so the toggle still comes; the second Caps tap turns
// the lock off again.
TEST_F(X11HotkeyTapTest, ChordWorksWithCapsLockOn) {
  defaults_.set("hotkeyModifier", "fn");
  ASSERT_TRUE(manager_->start());
  typist_->tap(XK_Caps_Lock);
  typist_->press(XK_Super_L);
  typist_->tap(XK_space);
  typist_->release(XK_Super_L);
  typist_->tap(XK_Caps_Lock);
  EXPECT_EQ(settle(), (Signals{"down", "toggle", "up"}));
}

// Escape is held only after setRecordingActive(true). Waiting with waitUntilCurrent, which returns
// once the holds match the handler's answers, keeps the following press from reaching the
// application before the grab exists.
TEST_F(X11HotkeyTapTest, EscapeIsSwallowedOnlyWhileRecording) {
  ASSERT_TRUE(manager_->start());
  typist_->tap(XK_Escape);
  EXPECT_EQ(settle(), Signals{});
  EXPECT_EQ(focus_->takeKeys(), (Keys{press(XK_Escape), release(XK_Escape)}));

  manager_->setRecordingActive(true);
  tap_->waitUntilCurrent();
  typist_->setAutoRepeat(30, 10);
  typist_->press(XK_Escape);
  typist_->sync();
  ASSERT_TRUE(tap_->waitForSwallowedEvents(4, kTapPatience));
  typist_->release(XK_Escape);
  EXPECT_EQ(settle(), Signals{"cancel"});
  EXPECT_EQ(focus_->takeKeys(), Keys{});
  // One log entry for the whole press: the repeats and the key-up are swallowed without entries of
  // their own.
  const auto consumed = log_.entries("Cancel key consumed");
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_EQ(consumed[0]["keyCode"], "53");

  // Once the recording ends and the holds are current, Escape is the application's again.
  manager_->setRecordingActive(false);
  tap_->waitUntilCurrent();
  typist_->setAutoRepeat(60'000, 1'000);
  typist_->tap(XK_Escape);
  EXPECT_EQ(settle(), Signals{});
  EXPECT_EQ(focus_->takeKeys(), (Keys{press(XK_Escape), release(XK_Escape)}));
}

// Escape went down before its grab existed, so its key-up belongs to the application: a recording
// that starts meanwhile neither cancels nor swallows that release.
TEST_F(X11HotkeyTapTest, EscapeHeldWhenTheRecordingStartsKeepsItsKeyUp) {
  ASSERT_TRUE(manager_->start());
  typist_->press(XK_Escape);
  settle();
  manager_->setRecordingActive(true);
  tap_->waitUntilCurrent();
  typist_->release(XK_Escape);
  EXPECT_EQ(settle(), Signals{});
  EXPECT_EQ(focus_->takeKeys(), (Keys{press(XK_Escape), release(XK_Escape)}));
}

// Neither shift nor command is a valid setting, and both fall back to the Super key: a Shift tap
// does nothing, while Super+Space holds and toggles.
TEST_F(X11HotkeyTapTest, InvalidSettingsWarnAndFallBackToTheFnStandIn) {
  defaults_.set("hotkeyModifier", "shift");
  defaults_.set("handsFreeModifier", "command");
  ASSERT_TRUE(manager_->start());
  typist_->tap(XK_Shift_L);
  EXPECT_EQ(settle(), Signals{});
  typist_->press(XK_Super_L);
  typist_->tap(XK_space);
  typist_->release(XK_Super_L);
  EXPECT_EQ(settle(), (Signals{"down", "toggle", "up"}));

  const auto hotkey = log_.entries("Invalid hotkeyModifier, falling back to Fn");
  ASSERT_FALSE(hotkey.empty());
  EXPECT_EQ(hotkey[0]["setting"], "shift");
  const auto handsFree = log_.entries("Invalid handsFreeModifier, falling back to Fn");
  ASSERT_FALSE(handsFree.empty());
  EXPECT_EQ(handsFree[0]["setting"], "command");
}

// X11SyntheticKeyboard brackets its keys, so this paste gives no signals although Control is the
// hold key, and the application still gets every key. The same keys from the typist, an ordinary
// XTest client, then start a hold and a shortcut.
TEST_F(X11HotkeyTapTest, OurOwnSyntheticControlVStartsNoDictation) {
  defaults_.set("hotkeyModifier", "control");
  ASSERT_TRUE(manager_->start());
  X11SyntheticKeyboard keyboard(server_.display());
  const SyntheticKeyEvent paste[] = {
      {kVirtualKeyControl, true}, {kVirtualKeyV, true}, {kVirtualKeyV, false}, {kVirtualKeyControl, false}};
  keyboard.send(paste);
  EXPECT_EQ(settle(), Signals{});
  EXPECT_EQ(focus_->takeKeys(), (Keys{press(XK_Control_L), press(XK_v), release(XK_v), release(XK_Control_L)}))
      << "the paste must still reach the application";

  // The same keys from another XTest client are the user's.
  typist_->press(XK_Control_L);
  typist_->tap(XK_v);
  typist_->release(XK_Control_L);
  EXPECT_EQ(settle(), (Signals{"down", "shortcut", "up"}));
}

// A paste sent while the user still holds a modifier (the hands-free chord's Alt, when the
// dictation is pasted before the chord is let go) arrives as sent: the held key is let go
// around our keys and pressed again after them, so it is still down for the user.
TEST_F(X11HotkeyTapTest, OurPasteWhileTheUserHoldsAModifierArrivesWithoutIt) {
  // No manager runs in this test; it checks only how the synthetic keyboard orders its keys around
  // a key the user holds.
  X11SyntheticKeyboard keyboard(server_.display());
  typist_->press(XK_Alt_L);
  typist_->sync();
  focus_->takeKeys();
  const SyntheticKeyEvent paste[] = {
      {kVirtualKeyControl, true}, {kVirtualKeyV, true}, {kVirtualKeyV, false}, {kVirtualKeyControl, false}};
  keyboard.send(paste);
  EXPECT_EQ(focus_->takeKeys(), (Keys{release(XK_Alt_L), press(XK_Control_L), press(XK_v), release(XK_v),
                                      release(XK_Control_L), press(XK_Alt_L)}));
  typist_->release(XK_Alt_L);
  typist_->sync();
  EXPECT_EQ(focus_->takeKeys(), (Keys{release(XK_Alt_L)}));
}

// A paste sent while the user still holds a key that is no modifier (the chord's Space,
// whose grab would take our keys) waits for it to be let go.
TEST_F(X11HotkeyTapTest, OurPasteWaitsForAKeyTheUserStillHolds) {
  X11SyntheticKeyboard keyboard(server_.display());
  focus_->takeKeys();
  typist_->press(XK_space);
  typist_->sync();
  typist_->release(XK_space, 200);  // the server lets it go 200 ms from now
  typist_->flush();
  const SyntheticKeyEvent paste[] = {
      {kVirtualKeyControl, true}, {kVirtualKeyV, true}, {kVirtualKeyV, false}, {kVirtualKeyControl, false}};
  // send is called while Space is still down, and the expected order puts Space's release before
  // the whole paste.
  keyboard.send(paste);
  EXPECT_EQ(focus_->takeKeys(), (Keys{press(XK_space), release(XK_space), press(XK_Control_L), press(XK_v),
                                      release(XK_v), release(XK_Control_L)}));
}

// While a key of ours is held (the chord's Space, Escape during a recording) the server
// sends no raw events: the hold key let go before that key (keys released in the order
// they went down) must still count as let go, or the next hold is never seen.
TEST_F(X11HotkeyTapTest, TheHoldKeyLetGoWhileAKeyOfOursIsDownIsSeenAndTheNextHoldCounts) {
  defaults_.set("hotkeyModifier", "control");
  defaults_.set("handsFreeModifier", "control+option");
  ASSERT_TRUE(manager_->start());
  struct Case {
    const char* name;
    bool recording;
    std::vector<unsigned long> down;  // released in the same order
    Signals signals;
  };
  const Case cases[] = {
      {"the chord", false, {XK_Control_L, XK_Alt_L, XK_space}, {"down", "toggle", "up"}},
      {"Escape during a hold", true, {XK_Control_L, XK_Escape}, {"down", "cancel", "up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->setRecordingActive(c.recording);
    tap_->waitUntilCurrent();
    // Releasing in press order lets the hold key go first, while the last key pressed is still
    // down.
    for (unsigned long key : c.down) typist_->press(key);
    for (unsigned long key : c.down) typist_->release(key);
    EXPECT_EQ(settle(), c.signals);
    // Ends any recording, then checks that a fresh Control hold starts and ends normally, which it
    // does only if the earlier release was counted.
    manager_->setRecordingActive(false);
    tap_->waitUntilCurrent();
    typist_->press(XK_Control_L);
    EXPECT_EQ(settle(), Signals{"down"});
    typist_->release(XK_Control_L);
    EXPECT_EQ(settle(), Signals{"up"});
  }
}

// Every combination ends as exactly one shortcut, two keys or the chord's Alt followed by a key
// included. The application sees the keys as typed, with the releases in reverse order.
TEST_F(X11HotkeyTapTest, AKeyTypedWithTheHoldKeyMakesItAShortcutOnceAndReachesTheApplicationUnchanged) {
  defaults_.set("hotkeyModifier", "control");
  defaults_.set("handsFreeModifier", "control+option");
  ASSERT_TRUE(manager_->start());
  const std::vector<std::vector<unsigned long>> shortcuts = {
      {XK_a}, {XK_c}, {XK_v}, {XK_s}, {XK_Return}, {XK_a, XK_c},  // two keys, one shortcut
      {XK_Alt_L, XK_t},                                          // the chord's modifier, then a key
  };
  for (const auto& keys : shortcuts) {
    // The trace names the last key of each combination.
    SCOPED_TRACE(testing::describeKeys({press(keys.back())}));
    typist_->press(XK_Control_L);
    for (unsigned long key : keys) typist_->press(key);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) typist_->release(*key);
    typist_->release(XK_Control_L);
    EXPECT_EQ(settle(), (Signals{"down", "shortcut", "up"}));
    Keys typed{press(XK_Control_L)};
    for (unsigned long key : keys) typed.push_back(press(key));
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) typed.push_back(release(*key));
    typed.push_back(release(XK_Control_L));
    EXPECT_EQ(focus_->takeKeys(), typed);
  }
}

// What happened before the question is answered before it: the question a hold asks
// when its delay runs out.
TEST_F(X11HotkeyTapTest, AfterEventsSoFarComesAfterTheSignalsOfEveryKeyTypedBeforeIt) {
  defaults_.set("hotkeyModifier", "control");
  ASSERT_TRUE(manager_->start());
  // Twenty rounds give the reading thread chances to lag behind the server. afterEventsSoFar is
  // asked for right after the sync, possibly before the tap has read the keys, and its answer must
  // still come after their signals.
  for (int round = 0; round < 20; ++round) {
    typist_->press(XK_Control_L);
    typist_->tap(XK_s);
    typist_->sync();  // the server has the keys; the tap may not have read them yet
    bool answered = false;
    manager_->afterEventsSoFar([&] {
      signals_.push_back("current");
      answered = true;
    });
    // Runs posted work until the callback has run, for at most kTapPatience.
    ASSERT_TRUE(executor_.runUntil([&] { return answered; }));
    EXPECT_EQ(std::exchange(signals_, {}), (Signals{"down", "shortcut", "current"}));
    typist_->release(XK_Control_L);
    EXPECT_EQ(settle(), Signals{"up"});
  }
  // After stop, the callback needs no events first, so a single runPending runs it.
  manager_->stop();
  bool answered = false;
  manager_->afterEventsSoFar([&] { answered = true; });
  executor_.runPending();
  EXPECT_TRUE(answered) << "a stopped tap answers at once";
}

// The typist grabs Control+Alt+Space first, so the tap's grab of the chord is refused. start still
// succeeds, the state reports the refusal with a detail, and one log entry names the key. Space
// goes to the grabbing client, so holding Control only gives down and up.
TEST_F(X11HotkeyTapTest, ChordHeldByAnotherApplicationIsReportedAndHoldToTalkGoesOn) {
  defaults_.set("hotkeyModifier", "control");
  defaults_.set("handsFreeModifier", "control+option");
  typist_->grabKey(XK_space, testing::XTestTypist::kControlMask | testing::XTestTypist::kAltMask);
  ASSERT_TRUE(manager_->start());
  EXPECT_TRUE(manager_->tapState().chordKeyRefused);
  EXPECT_FALSE(manager_->tapState().detail.empty());
  const auto refused = log_.entries("Hands-free chord key is held by another application");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["key"], "Space");
  EXPECT_EQ(refused[0]["modifier"], "c0000");

  typist_->press(XK_Control_L);
  typist_->press(XK_Alt_L);
  typist_->tap(XK_space);
  typist_->release(XK_Alt_L);
  typist_->release(XK_Control_L);
  EXPECT_EQ(settle(), (Signals{"down", "up"}));
}

// Two taps on one display: the one started second is refused the chord and reports it, while the
// first keeps the chord and toggles.
TEST_F(X11HotkeyTapTest, ChordHeldByASecondListenerIsRefusedThere) {
  ASSERT_TRUE(manager_->start());
  ManualMainExecutor otherExecutor;
  X11HotkeyEventTap otherTap(log_.logger(), {server_.display()});
  HotkeyManager other(testing::testEnvironment(log_.logger(), defaults_, otherExecutor, {.wall = &clock_}),
                      {&otherTap});
  ASSERT_TRUE(other.start());
  EXPECT_TRUE(other.tapState().chordKeyRefused);
  EXPECT_FALSE(manager_->tapState().chordKeyRefused);

  typist_->press(XK_Super_L);
  typist_->tap(XK_space);
  typist_->release(XK_Super_L);
  EXPECT_EQ(settle(), (Signals{"down", "toggle", "up"}));
  // Lets the second tap finish with the keys typed above before its manager stops.
  otherTap.waitUntilCurrent();
  other.stop();
}

// Grabbing Escape with any modifier blocks the cancel grab. The refusal is known only once a
// recording asks for Escape, and ending the recording releases the holds and clears it.
TEST_F(X11HotkeyTapTest, EscapeHeldByAnotherApplicationIsReported) {
  defaults_.set("hotkeyModifier", "control");
  typist_->grabKey(XK_Escape, testing::XTestTypist::kAnyModifier);
  ASSERT_TRUE(manager_->start());
  EXPECT_FALSE(manager_->tapState().cancelKeyRefused);
  manager_->setRecordingActive(true);
  tap_->waitUntilCurrent();
  EXPECT_TRUE(manager_->tapState().cancelKeyRefused);
  const auto refused = log_.entries("Cancel key is held by another application");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["modifiers"], (nlohmann::json{"0", "40000"}));
  manager_->setRecordingActive(false);
  tap_->waitUntilCurrent();
  EXPECT_FALSE(manager_->tapState().cancelKeyRefused);
}

// A window manager's Escape binding (openbox has Alt+Escape) is not ours to take, and
// does not keep Escape from cancelling, alone or with the hold key down.
TEST_F(X11HotkeyTapTest, EscapeCancelsAloneAndWithTheHoldKeyAndLeavesOtherCombinationsToTheirOwners) {
  defaults_.set("hotkeyModifier", "control");
  // The other client holds only Alt+Escape, which leaves the combinations the tap needs free, so
  // no refusal is reported.
  typist_->grabKey(XK_Escape, testing::XTestTypist::kAltMask);
  ASSERT_TRUE(manager_->start());
  manager_->setRecordingActive(true);
  tap_->waitUntilCurrent();
  EXPECT_FALSE(manager_->tapState().cancelKeyRefused) << manager_->tapState().detail;
  EXPECT_TRUE(log_.entries("Cancel key is held by another application").empty());

  struct Case {
    std::vector<unsigned long> modifiers;
    Signals signals;
    bool applicationSeesEscape;
  };
  // Caps Lock on still cancels, because the grabs also carry that lock. Alt+Escape goes to the
  // other client, so it neither cancels nor reaches the focused window. Shift+Escape is no
  // combination the tap holds, so it passes through.
  const Case cases[] = {
      {{}, {"cancel"}, false},                           // hands-free
      {{XK_Control_L}, {"down", "cancel", "up"}, false},  // a hold
      {{XK_Caps_Lock}, {"cancel"}, false},
      {{XK_Alt_L}, {}, false},  // the other application's
      {{XK_Shift_L}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::describeKeys({press(c.modifiers.empty() ? XK_Escape : c.modifiers[0])}));
    // Caps Lock is a lock, not a held modifier: it is tapped on before Escape and tapped again to
    // turn it off, instead of being pressed and released around Escape.
    const bool capsLock = !c.modifiers.empty() && c.modifiers[0] == XK_Caps_Lock;
    if (capsLock) {
      typist_->tap(XK_Caps_Lock);
    } else {
      for (unsigned long key : c.modifiers) typist_->press(key);
    }
    typist_->tap(XK_Escape);
    if (capsLock) {
      typist_->tap(XK_Caps_Lock);
    } else {
      for (unsigned long key : c.modifiers) typist_->release(key);
    }
    EXPECT_EQ(settle(), c.signals);
    // Only Escape is compared, because the modifier keys reach the application in every case.
    Keys escape;
    for (const Key& key : focus_->takeKeys()) {
      if (key.keysym == XK_Escape) escape.push_back(key);
    }
    EXPECT_EQ(escape, c.applicationSeesEscape ? (Keys{press(XK_Escape), release(XK_Escape)}) : Keys{});
  }
  manager_->setRecordingActive(false);
  tap_->waitUntilCurrent();
}

// A second start while running adds nothing: there is one start entry in the log and one thread
// named hotkey-tap, and none after stop.
TEST_F(X11HotkeyTapTest, SecondStartInstallsNoSecondListener) {
  defaults_.set("hotkeyModifier", "control");
  ASSERT_TRUE(manager_->start());
  ASSERT_TRUE(manager_->start());
  typist_->tap(XK_Control_L);
  EXPECT_EQ(settle(), (Signals{"down", "up"}));
  EXPECT_EQ(log_.entries("Started listening for hotkey").size(), 1u);
  // One thread listens, and it says what it is.
  EXPECT_EQ(threadsNamed("hotkey-tap"), 1);
  manager_->stop();
  EXPECT_EQ(threadsNamed("hotkey-tap"), 0);
}

// Ordinary typing, Escape while no recording runs, and Space alone all leave the log as it was.
TEST_F(X11HotkeyTapTest, KeysThatPassThroughLeaveNoTraceInTheLog) {
  defaults_.set("hotkeyModifier", "control");
  ASSERT_TRUE(manager_->start());
  const std::size_t before = logCount();
  for (unsigned long key : {XK_p, XK_a, XK_s, XK_1, XK_Return, XK_Escape, XK_space}) typist_->tap(key);
  typist_->press(XK_Shift_L);
  typist_->tap(XK_w);
  typist_->release(XK_Shift_L);
  EXPECT_EQ(settle(), Signals{});
  EXPECT_EQ(logCount(), before);
}

TEST_F(X11HotkeyTapTest, ServerThatGoesAwayIsReportedAndEndsTheHold) {
  defaults_.set("hotkeyModifier", "control");
  ASSERT_TRUE(manager_->start());
  typist_->press(XK_Control_L);
  EXPECT_EQ(settle(), Signals{"down"});
  // The typist's and window's connections close before the server stops, so only the tap's
  // connection is lost.
  typist_.reset();
  focus_.reset();

  server_.stop();
  // Two posted tasks are expected: the failure report and the end of the held Control.
  ASSERT_TRUE(executor_.waitForPending(2));
  executor_.runPending();
  EXPECT_EQ(std::exchange(signals_, {}), (Signals{"failure: Hotkey stopped working — restart the app", "up"}));
  EXPECT_EQ(manager_->tapState().status, HotkeyTapStatus::connectionLost);
  EXPECT_EQ(log_.entries("Event tap disabled by system: X connection lost").size(), 1u);
  EXPECT_EQ(log_.entries("Failed to re-enable event tap").size(), 1u);
  // Starting again is not tried here: the freed display number may already belong to
  // another test's server. A display that cannot be opened has a test of its own.
}

// A hotkey manager with its tap on a display of the test's own.
struct ManagerOnDisplay {
  // Members are constructed in declaration order, so the log exists before the tap's initializer
  // uses it, and the tap exists before the manager is given its address.
  explicit ManagerOnDisplay(const std::string& display) : tap(log.logger(), {display}) {}

  testing::TempDir dir;
  UserDefaults defaults{FileSystem::standard(), WallClock::instance(), dir.path() / "defaults.json"};
  testing::TestLog log;
  ManualMainExecutor executor;
  X11HotkeyEventTap tap;
  HotkeyManager manager{testing::testEnvironment(log.logger(), defaults, executor), {&tap}};
};

TEST(X11HotkeyTap, DisplayThatCannotBeOpenedIsReported) {
  // This display cannot be opened, so start returns false with displayUnavailable, and exactly one
  // creation failure is logged.
  ManagerOnDisplay on(":65000");
  EXPECT_FALSE(on.manager.start());
  EXPECT_EQ(on.manager.tapState().status, HotkeyTapStatus::displayUnavailable);
  EXPECT_EQ(on.log.entries("Failed to create event tap").size(), 1u);
}

TEST(X11HotkeyTap, DisplayWithoutAnInputExtensionThatSeesEveryKeyIsReported) {
  struct Case {
    std::optional<int> inputMinorVersion;
    const char* detail;
  };
  const Case cases[] = {
      {std::nullopt, "the X display has no XInput extension"},
      {0, "the X display offers XInput 2.0, 2.2 is needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // The minimal server offers either no XInput or only version 2.0. Both make start fail with
    // inputExtensionUnavailable, and the state's detail and the error entry in the log carry the
    // same text.
    testing::MinimalXServer server({c.inputMinorVersion});
    ASSERT_FALSE(server.display().empty()) << server.failure();
    ManagerOnDisplay on(server.display());
    EXPECT_FALSE(on.manager.start());
    EXPECT_EQ(on.manager.tapState().status, HotkeyTapStatus::inputExtensionUnavailable);
    EXPECT_EQ(on.manager.tapState().detail, c.detail);
    const auto failed = on.log.entries("Failed to create event tap");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["reason"], c.detail);
    EXPECT_EQ(failed[0]["lvl"], "error");
  }
}

TEST(X11HotkeyTap, DisplayWithoutXTestListensButCannotSendOurKeys) {
  // Without XTest the tap still listens, but it reports that synthetic keys are unavailable, and
  // building a synthetic keyboard throws the xtestUnavailable error.
  testing::PrivateXServer server({"-extension", "XTEST"});
  if (server.display().empty()) GTEST_SKIP() << server.failure();
  ManagerOnDisplay on(server.display());
  ASSERT_TRUE(on.manager.start());
  EXPECT_FALSE(on.manager.tapState().syntheticKeysAvailable);
  EXPECT_EQ(on.log.entries("X display offers no XTest extension").size(), 1u);
  try {
    X11SyntheticKeyboard keyboard(server.display());
    FAIL() << "a keyboard without XTest was made";
  } catch (const SyntheticKeyboardException& error) {
    EXPECT_EQ(error.error(), SyntheticKeyboardError::xtestUnavailable);
  }
  on.manager.stop();
}

}  // namespace
}  // namespace murmurel
