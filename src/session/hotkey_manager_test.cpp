/*
 * Checks HotkeyManager's decisions by calling handleEvent directly, with a fake tap, a manual
 * clock and a manual main executor in place of the platform. Every callback appends a short string
 * to signals_, and signals() first runs the executor's queue, so a test sees what was posted and
 * in what order. Settings live in a real UserDefaults file in a temporary directory and are
 * rewritten between events, showing they are read at each event. Log entries are looked up by
 * message and checked for their level and fields.
 */
#include "session/hotkey_manager.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "base/main_executor.h"
#include "base/user_defaults.h"
#include "diagnostics/test_support/test_environment.h"
#include "diagnostics/test_support/test_log.h"
#include "session/virtual_key_code.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

using Flags = HotkeyModifierFlags;
using Type = HotkeyEventType;
constexpr auto kSwallow = HotkeyEventDisposition::swallow;
constexpr auto kDeliver = HotkeyEventDisposition::deliver;

// Delivers no events itself; it only counts calls and reports the state set by startState or
// lose(), so start() and stop() can be checked without a display.
class FakeTap final : public HotkeyEventTap {
 public:
  HotkeyTapState start(HotkeyEventHandler& handler) override {
    ++starts;
    handler_ = &handler;
    state_ = startState;
    return state_;
  }
  void stop() override {
    ++stops;
    state_.status = HotkeyTapStatus::stopped;
  }
  bool reenable() override {
    ++reenables;
    return reenableSucceeds;
  }
  void updateHolds() override { ++holdUpdates; }
  // Runs `then` at once, as a tap that is not listening does; afterEventsSoFar then comes down to
  // one post on the executor.
  void afterEventsSoFar(std::function<void()> then) override { then(); }
  HotkeyTapState state() const override { return state_; }

  // Makes the next start() go through the restart path, since the manager skips tap_.start only
  // while the status is listening.
  void lose() { state_.status = HotkeyTapStatus::connectionLost; }

  // Listening, with synthetic keys available and no key refused: the state a successful start
  // reaches.
  HotkeyTapState startState{HotkeyTapStatus::listening, true, false, false, ""};
  bool reenableSucceeds = true;
  int starts = 0;
  int stops = 0;
  int reenables = 0;
  int holdUpdates = 0;

 private:
  HotkeyEventHandler* handler_ = nullptr;
  HotkeyTapState state_;
};

// What the callbacks were called with, in order: "down@<press time>", "up",
// "shortcut", "toggle", "cancel", "failure: <message>".
using Signals = std::vector<std::string>;

// Built with std::to_string on both sides, so expected and actual strings round the time the same
// way.
std::string pressedAt(double pressTime) { return "down@" + std::to_string(pressTime); }

// 2025-06-01T12:00:00.250Z
constexpr std::chrono::nanoseconds kNow = std::chrono::milliseconds(1'748'779'200'250);

class HotkeyManagerTest : public ::testing::Test {
 protected:
  // The members are declared so that dir_ exists before defaults_ opens its file in it, and
  // everything the manager borrows is built before manager_.
  HotkeyManagerTest()
      : defaults_(FileSystem::standard(), WallClock::instance(), dir_.path() / "defaults.json"),
        clock_(kNow),
        manager_(testing::testEnvironment(log_.logger(), defaults_, executor_, {.wall = &clock_}), {&tap_}) {
    // Each callback only records; none runs until signals() drains the executor.
    manager_.onHotkeyDown = [this](double time) {
      signals_.push_back(pressedAt(time));
      pressTimes_.push_back(time);
    };
    manager_.onHotkeyUp = [this] { signals_.push_back("up"); };
    manager_.onHotkeyShortcut = [this] { signals_.push_back("shortcut"); };
    manager_.onHandsFreeToggle = [this] { signals_.push_back("toggle"); };
    manager_.onCancelRecording = [this] { signals_.push_back("cancel"); };
    manager_.onTapFailure = [this](const std::string& message) { signals_.push_back("failure: " + message); };
  }

  // The signals posted since the last call, after running them on the "main thread".
  Signals signals() {
    // Drains the queue first, then empties signals_ so the next call reports only newer signals.
    executor_.runPending();
    return std::exchange(signals_, {});
  }

  // A flagsChanged event carries no key, so its key code is 0.
  HotkeyEventDisposition flags(std::uint64_t held) { return manager_.handleEvent({Type::flagsChanged, 0, held}); }
  HotkeyEventDisposition down(std::uint16_t key, std::uint64_t held = 0) {
    return manager_.handleEvent({Type::keyDown, key, held});
  }
  HotkeyEventDisposition up(std::uint16_t key, std::uint64_t held = 0) {
    return manager_.handleEvent({Type::keyUp, key, held});
  }
  // A key the tap does not hold, seen going down.
  HotkeyEventDisposition seen(std::uint16_t key, std::uint64_t held) {
    return manager_.handleEvent({Type::observedKeyDown, key, held});
  }

  // The same formula handleFlagsChanged applies to the clock, so while the clock stands still this
  // equals the press time of any down signal.
  double pressTime() const { return absoluteTime(WallClock::toTimePoint(clock_.now())); }

  testing::TempDir dir_;
  UserDefaults defaults_;
  testing::TestLog log_;
  ManualClock clock_;
  ManualMainExecutor executor_;
  FakeTap tap_;
  HotkeyManager manager_;
  Signals signals_;
  std::vector<double> pressTimes_;
};

// 0xC0000 is control's 0x40000 plus option's 0x80000; any other text, including different case,
// order or spacing, gives nullopt.
TEST(HotkeyModifierMask, MapsTheFourSettingTextsExactlyAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> mask;
  };
  const Case cases[] = {
      {"fn", 0x800000},     {"option", 0x80000}, {"control", 0x40000}, {"control+option", 0xC0000},
      {"", std::nullopt},   {"Fn", std::nullopt}, {"shift", std::nullopt}, {"option+control", std::nullopt},
      {" fn", std::nullopt}, {"command", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hotkeyModifierMask(c.text), c.mask) << '"' << c.text << '"';
}

// Reads both masks once per case and compares the warnings they logged, in order.
TEST_F(HotkeyManagerTest, SettingsResolveToMasksWithAWarningForEachInvalidText) {
  struct Case {
    std::optional<std::string> hotkey;
    std::optional<std::string> handsFree;
    std::uint64_t hotkeyMask;
    std::uint64_t handsFreeMask;
    std::vector<std::string> warnings;  // in order: the hotkey's mask, then the chord's
  };
  const std::string badHotkey = "Invalid hotkeyModifier, falling back to Fn";
  const std::string badHandsFree = "Invalid handsFreeModifier, falling back to Fn";
  // "shift" gives two hotkey warnings: an absent or empty hands-free setting makes
  // resolveHandsFreeMask call resolveHotkeyMask with the same Warn, so the bad hotkey text is
  // reported again.
  const Case cases[] = {
      {std::nullopt, std::nullopt, Flags::fn, Flags::fn, {}},
      {"option", std::nullopt, Flags::option, Flags::option, {}},
      {"control", "control+option", Flags::control, Flags::control | Flags::option, {}},
      {"fn", "control", Flags::fn, Flags::control, {}},
      // A stored empty hands-free setting means "same as the hotkey", as an absent one does.
      {"control", "", Flags::control, Flags::control, {}},
      {"control+option", "", Flags::control | Flags::option, Flags::control | Flags::option, {}},
      {"shift", "", Flags::fn, Flags::fn, {badHotkey, badHotkey}},
      {"shift", std::nullopt, Flags::fn, Flags::fn, {badHotkey, badHotkey}},
      {"control", "shift", Flags::control, Flags::fn, {badHandsFree}},
      {"", "Option", Flags::fn, Flags::fn, {badHotkey, badHandsFree}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hotkey.value_or("(absent)") + " / " + c.handsFree.value_or("(absent)"));
    defaults_.remove("hotkeyModifier");
    defaults_.remove("handsFreeModifier");
    if (c.hotkey) defaults_.set("hotkeyModifier", *c.hotkey);
    if (c.handsFree) defaults_.set("handsFreeModifier", *c.handsFree);
    // Counts entries already logged so that only this case's warnings are compared.
    const std::size_t before = log_.entries().size();
    EXPECT_EQ(manager_.currentModifierMask(), c.hotkeyMask);
    EXPECT_EQ(manager_.handsFreeModifierMask(), c.handsFreeMask);
    const auto entries = log_.entries();
    std::vector<std::string> warnings;
    for (std::size_t i = before; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i]["lvl"], "warn");
      EXPECT_EQ(entries[i]["cmp"], "hotkey");
      warnings.push_back(entries[i]["msg"]);
    }
    EXPECT_EQ(warnings, c.warnings);
    // The holds are read without warnings: only the decisions report.
    EXPECT_EQ(manager_.chordBinding().modifierMask, c.handsFreeMask);
    EXPECT_EQ(log_.entries().size(), entries.size());
  }
}

TEST_F(HotkeyManagerTest, InvalidSettingTextIsLoggedWithTheText) {
  defaults_.set("hotkeyModifier", "shift");
  // One warning only: shift is not in the fallback mask fn, so the modifier counts as not pressed
  // and the shortcut check, which reads the chord mask, never runs.
  flags(Flags::shift);
  const auto warnings = log_.entries("Invalid hotkeyModifier, falling back to Fn");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["setting"], "shift");
}

// The warning tells a real fallback from a valid setting: 65536+49 ends as Space like 0 does, but
// only it logs.
TEST_F(HotkeyManagerTest, HandsFreeKeyCodeFallsBackToSpaceForZeroAbsentAndKeysThatDoNotExist) {
  struct Case {
    std::optional<std::int64_t> stored;
    std::uint16_t key;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, kVirtualKeySpace, false}, {0, kVirtualKeySpace, false}, {9, 9, false},
      {122, 122, false},                       {-1, kVirtualKeySpace, true}, {65536 + 49, kVirtualKeySpace, true},
      {63, kVirtualKeySpace, true},  // Fn itself is no key
      {kVirtualKeyControl, kVirtualKeySpace, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "(absent)");
    // Each case starts from the key code absent, so an earlier case cannot leak into it.
    defaults_.remove("handsFreeKeyCode");
    if (c.stored) defaults_.set("handsFreeKeyCode", *c.stored);
    const std::size_t before = log_.entries("Invalid handsFreeKeyCode, falling back to Space").size();
    EXPECT_EQ(manager_.handsFreeKeyCode(), c.key);
    const auto after = log_.entries("Invalid handsFreeKeyCode, falling back to Space");
    EXPECT_EQ(after.size() - before, c.warns ? 1u : 0u);
    if (c.warns) {
      // The raw stored number is logged, not the Space the code falls back to.
      EXPECT_EQ(after.back()["setting"], *c.stored);
    }
  }
}

// Each step feeds one flagsChanged event and compares the signals it posts.
TEST_F(HotkeyManagerTest, HoldToTalkSignalsOnEachChangeOfTheModifierWithAnyBitOfTheMaskCounting) {
  struct Step {
    std::uint64_t held;
    std::vector<std::string> signals;
  };
  struct Case {
    const char* setting;
    std::vector<Step> steps;
  };
  // Computed once, as the clock does not move during this test.
  const std::string pressed = pressedAt(pressTime());
  const Case cases[] = {
      // Another modifier joining the hold makes it a shortcut, once.
      {"fn", {{Flags::fn, {pressed}}, {Flags::fn | Flags::shift, {"shortcut"}}, {Flags::fn, {}}, {0, {"up"}}}},
      {"control",
       {{Flags::shift, {}}, {Flags::shift | Flags::control, {pressed}}, {Flags::shift, {"up"}}, {0, {}}}},
      {"option", {{Flags::option | Flags::capsLock, {pressed}}, {Flags::capsLock, {"up"}}}},
      // Either key alone is a press; the hold lasts until neither is held.
      {"control+option",
       {{Flags::control, {pressed}}, {Flags::control | Flags::option, {}}, {Flags::option, {}}, {0, {"up"}}}},
  };
  // The manager is not reset between cases; each case ends with nothing held, so the next begins
  // with the modifier released.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    defaults_.set("hotkeyModifier", c.setting);
    for (const Step& step : c.steps) {
      EXPECT_EQ(flags(step.held), kDeliver);
      EXPECT_EQ(signals(), step.signals) << "held " << std::hex << step.held;
    }
    // The last step of every case releases the hold, which a later case depends on.
    EXPECT_FALSE(manager_.isModifierPressed());
  }
}

// The press time comes from the clock when the decision is made: the clock moves three seconds
// before the callback runs, yet the time stays kNow.
TEST_F(HotkeyManagerTest, SignalsWaitForTheMainExecutorAndCarryTheTimeOfTheDecision) {
  defaults_.set("hotkeyModifier", "control");
  flags(Flags::control);
  EXPECT_TRUE(signals_.empty()) << "a callback ran inside the tap's decision";
  // Exactly one post waits: the down signal, queued but not yet run.
  EXPECT_EQ(executor_.pendingCount(), 1u);
  clock_.advance(std::chrono::seconds(3));  // the event's own time does not matter
  EXPECT_EQ(signals().size(), 1u);
  ASSERT_EQ(pressTimes_.size(), 1u);
  EXPECT_DOUBLE_EQ(pressTimes_[0], absoluteTime(WallClock::toTimePoint(kNow)));
}

// With the setting "control", Option alone is no press; once the setting reads "option", the next
// event is a press. Shift joining at the same event gives no shortcut, since the changed state
// posts only the down.
TEST_F(HotkeyManagerTest, ChangingTheSettingTakesEffectAtTheNextEvent) {
  defaults_.set("hotkeyModifier", "control");
  flags(Flags::option);
  EXPECT_TRUE(signals().empty());
  defaults_.set("hotkeyModifier", "option");
  flags(Flags::option | Flags::shift);
  EXPECT_EQ(signals().size(), 1u);
  flags(0);
  EXPECT_EQ(signals(), Signals{"up"});
}

// Space is the chord key by default; the hold key is Control and the chord needs Control and
// Option together.
TEST_F(HotkeyManagerTest, ChordIsSwallowedWithItsRepeatsAndKeyUpAndTogglesOnce) {
  defaults_.set("hotkeyModifier", "control");
  defaults_.set("handsFreeModifier", "control+option");
  const std::uint64_t chord = Flags::control | Flags::option;

  EXPECT_EQ(down(kVirtualKeySpace), kDeliver) << "Space alone is typing";
  EXPECT_EQ(up(kVirtualKeySpace), kDeliver);
  // The chord needs every bit of 0xC0000, so Control alone falls through; Space is not Escape, so
  // it is delivered.
  EXPECT_EQ(down(kVirtualKeySpace, Flags::control), kDeliver) << "the chord needs every bit of its mask";
  EXPECT_EQ(up(kVirtualKeySpace, Flags::control), kDeliver);
  EXPECT_TRUE(signals().empty());

  // Control starts the hold; Option joining adds only a bit of the chord's own mask, so no
  // shortcut is posted.
  flags(Flags::control);
  flags(chord);
  // Extra modifiers such as Shift do not stop a match: only the mask bits are compared.
  EXPECT_EQ(down(kVirtualKeySpace, chord | Flags::shift), kSwallow);
  EXPECT_EQ(manager_.handsFreeChordFilter().consumedKeyCode, kVirtualKeySpace);
  EXPECT_EQ(down(kVirtualKeySpace, chord), kSwallow);
  // The repeat check comes before the flags check, so a repeat is swallowed even with nothing
  // held.
  EXPECT_EQ(down(kVirtualKeySpace, 0), kSwallow) << "a repeat stays swallowed whatever is held";
  EXPECT_EQ(up(kVirtualKeySpace, chord), kSwallow);
  EXPECT_EQ(manager_.handsFreeChordFilter(), HandsFreeChordEventFilter{});
  // The first key-up cleared the filter, so this one goes to the Escape check and is delivered.
  EXPECT_EQ(up(kVirtualKeySpace, chord), kDeliver) << "only the one key-up belongs to the chord";
  flags(0);

  // The chord's toggle lands inside the hold and does not end it.
  EXPECT_EQ(signals(), (Signals{pressedAt(pressTime()), "toggle", "up"})) << "the hold goes on through the chord";

  const auto detected = log_.entries("Hands-free chord detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0]["lvl"], "debug");
  EXPECT_EQ(detected[0]["keyCode"], "49");
  EXPECT_EQ(detected[0]["key"], "Space");
  // The mask is logged in hex without a prefix: 0xC0000 reads "c0000".
  EXPECT_EQ(detected[0]["modifier"], "c0000");
}

// No hands-free modifier is stored in this fixture, so the chord's mask is Option, taken from the
// hold setting.
TEST_F(HotkeyManagerTest, ChordFollowsTheHotkeyWhenItsOwnSettingIsAbsentAndUsesTheStoredKey) {
  defaults_.set("hotkeyModifier", "option");
  defaults_.set("handsFreeKeyCode", kVirtualKeyV);
  EXPECT_EQ(down(kVirtualKeySpace, Flags::option), kDeliver);
  // V with Fn does not match Option, so it passes.
  EXPECT_EQ(down(kVirtualKeyV, Flags::fn), kDeliver);
  EXPECT_EQ(down(kVirtualKeyV, Flags::option), kSwallow);
  // The key-up is swallowed by key code alone, whatever is held.
  EXPECT_EQ(up(kVirtualKeyV, 0), kSwallow);
  EXPECT_EQ(signals(), Signals{"toggle"});
  EXPECT_EQ(manager_.chordBinding(), (HotkeyChordBinding{kVirtualKeyV, Flags::option}));
}

// Ctrl+C with Control as the hold key: the hold is a shortcut, told once, and the key
// goes on. The chord and Escape keep their roles, and so do the hold's own modifiers.
TEST_F(HotkeyManagerTest, AnotherKeyDownWhileTheHoldKeyIsHeldMakesTheHoldAShortcut) {
  // Key codes used as ordinary keys that have no role in the hotkey.
  constexpr std::uint16_t kA = 0, kC = 8, kS = 1;
  const std::uint64_t ctrl = Flags::control;
  const std::uint64_t chord = Flags::control | Flags::option;
  const std::string pressed = pressedAt(pressTime());
  struct Step {
    std::function<HotkeyEventDisposition()> event;
    Signals signals;
  };
  struct Case {
    const char* name;
    const char* hotkey;
    bool recording;
    std::vector<Step> steps;
  };
  // Steps are deferred calls, so each case's table runs its events in order against the same
  // manager.
  auto flagsTo = [this](std::uint64_t held) { return [this, held] { return flags(held); }; };
  auto keySeen = [this](std::uint16_t key, std::uint64_t held) { return [this, key, held] { return seen(key, held); }; };
  const Case cases[] = {
      {"Ctrl+C, then Ctrl+S in the same hold", "control", false,
       {{flagsTo(ctrl), {pressed}}, {keySeen(kC, ctrl), {"shortcut"}}, {keySeen(kS, ctrl), {}}, {flagsTo(0), {"up"}}}},
      {"Ctrl+Shift", "control", false,
       {{flagsTo(ctrl), {pressed}}, {flagsTo(ctrl | Flags::shift), {"shortcut"}}, {flagsTo(0), {"up"}}}},
      {"a key without the hold key", "control", false,
       {{flagsTo(Flags::shift), {}}, {keySeen(kA, Flags::shift), {}}, {flagsTo(0), {}}}},
      {"a key before the hold key", "control", false,
       {{keySeen(kA, 0), {}}, {flagsTo(ctrl), {pressed}}, {flagsTo(0), {"up"}}}},
      {"the chord's modifier and key", "control", false,
       {{flagsTo(ctrl), {pressed}}, {flagsTo(chord), {}}, {keySeen(kVirtualKeySpace, chord), {}}, {flagsTo(0), {"up"}}}},
      {"Space without the whole chord", "control", false,
       {{flagsTo(ctrl), {pressed}}, {keySeen(kVirtualKeySpace, ctrl), {"shortcut"}}, {flagsTo(0), {"up"}}}},
      {"the other key of a two-key hold", "control+option", false,
       {{flagsTo(Flags::option), {pressed}}, {flagsTo(chord), {}}, {keySeen(kA, chord), {"shortcut"}}, {flagsTo(0), {"up"}}}},
      {"Escape while recording cancels", "control", true,
       {{flagsTo(ctrl), {pressed}}, {keySeen(kVirtualKeyEscape, ctrl), {}}, {flagsTo(0), {"up"}}}},
      {"Escape outside a recording", "control", false,
       {{flagsTo(ctrl), {pressed}}, {keySeen(kVirtualKeyEscape, ctrl), {"shortcut"}}, {flagsTo(0), {"up"}}}},
      {"the next hold starts clean", "fn", false,
       {{flagsTo(Flags::fn), {pressed}}, {flagsTo(0), {"up"}}}},
  };
  // Each case sets the hold key, the chord modifier and the recording flag itself, so none depends
  // on the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defaults_.set("hotkeyModifier", c.hotkey);
    defaults_.set("handsFreeModifier", "control+option");
    manager_.setRecordingActive(c.recording);
    for (const Step& step : c.steps) {
      // observedKeyDown and flagsChanged events are always delivered; only the signals differ.
      EXPECT_EQ(step.event(), kDeliver);
      EXPECT_EQ(signals(), step.signals);
    }
  }
  // All settings are valid, and observed keys never reach the chord or cancel branches, so nothing
  // is logged.
  EXPECT_TRUE(log_.entries().empty()) << "keys that pass through leave no trace";
}

// Starts each case from a fresh filter with the given consumed state and checks the action and the
// state left behind.
TEST(CancelKeyEventFilter, DecisionTable) {
  using Action = CancelKeyEventAction;
  struct Case {
    Type type;
    std::uint16_t key;
    bool consumedBefore;
    bool recording;
    Action action;
    bool consumedAfter;
  };
  const Case cases[] = {
      {Type::keyDown, kVirtualKeyEscape, false, true, Action::cancelAndSuppress, true},
      {Type::keyDown, kVirtualKeyEscape, false, false, Action::passThrough, false},
      {Type::keyDown, kVirtualKeyEscape, true, true, Action::suppress, true},
      {Type::keyDown, kVirtualKeyEscape, true, false, Action::suppress, true},
      {Type::keyUp, kVirtualKeyEscape, true, true, Action::suppress, false},
      {Type::keyUp, kVirtualKeyEscape, true, false, Action::suppress, false},
      {Type::keyUp, kVirtualKeyEscape, false, true, Action::passThrough, false},
      {Type::keyUp, kVirtualKeyEscape, false, false, Action::passThrough, false},
      {Type::flagsChanged, kVirtualKeyEscape, true, true, Action::passThrough, true},
      {Type::keyDown, kVirtualKeySpace, false, true, Action::passThrough, false},
      {Type::keyUp, kVirtualKeySpace, true, true, Action::passThrough, true},
  };
  for (const Case& c : cases) {
    // consumedBefore starts the filter half way through an Escape press.
    CancelKeyEventFilter filter{c.consumedBefore};
    EXPECT_EQ(filter.action(c.type, c.key, c.recording), c.action)
        << static_cast<int>(c.type) << " key " << c.key << " consumed " << c.consumedBefore << " recording "
        << c.recording;
    EXPECT_EQ(filter.consumedEscape, c.consumedAfter);
  }
}

TEST_F(HotkeyManagerTest, EscapeCancelsOnlyWhileRecordingAndIsSwallowedWithItsRepeatsAndKeyUp) {
  // Not recording: Escape is left for the application, down and up.
  EXPECT_EQ(down(kVirtualKeyEscape), kDeliver);
  EXPECT_EQ(up(kVirtualKeyEscape), kDeliver);

  manager_.setRecordingActive(true);
  // Fn being held makes no difference to Escape while recording.
  EXPECT_EQ(down(kVirtualKeyEscape, Flags::fn), kSwallow);
  // A repeat while consumed is swallowed without a second cancel.
  EXPECT_EQ(down(kVirtualKeyEscape, Flags::fn), kSwallow);
  manager_.setRecordingActive(false);  // the cancel ends the recording before the key-up
  // The filter remembers the swallowed key-down, so the key-up is swallowed even after recording
  // has ended.
  EXPECT_EQ(up(kVirtualKeyEscape), kSwallow);
  EXPECT_EQ(signals(), Signals{"cancel"});

  const auto consumed = log_.entries("Cancel key consumed");
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_EQ(consumed[0]["keyCode"], "53");
  EXPECT_EQ(consumed[0]["key"], "Escape");
}

// An Escape pressed before recording set no consumed state, so its key-up passes and nothing is
// cancelled.
TEST_F(HotkeyManagerTest, EscapePressedBeforeTheRecordingKeepsItsKeyUp) {
  EXPECT_EQ(down(kVirtualKeyEscape), kDeliver);
  manager_.setRecordingActive(true);
  EXPECT_EQ(up(kVirtualKeyEscape), kDeliver);
  EXPECT_TRUE(signals().empty());
}

TEST_F(HotkeyManagerTest, KeysThatPassThroughAreNeverLogged) {
  defaults_.set("hotkeyModifier", "control");
  const std::size_t before = log_.entries().size();
  // Escape is among them because no recording runs; Shift is not the hold key.
  for (std::uint16_t key : {std::uint16_t{0}, kVirtualKeyV, kVirtualKeySpace, kVirtualKeyEscape}) {
    EXPECT_EQ(down(key, Flags::shift), kDeliver);
    EXPECT_EQ(up(key, Flags::shift), kDeliver);
  }
  flags(Flags::shift);
  flags(0);
  EXPECT_EQ(log_.entries().size(), before);
}

// updateHolds runs only when the flag really changes: false to false and a repeated true add
// nothing.
TEST_F(HotkeyManagerTest, RecordingFlagAsksTheTapToUpdateItsHoldsOnlyWhenItChanges) {
  manager_.setRecordingActive(false);
  EXPECT_EQ(tap_.holdUpdates, 0);
  manager_.setRecordingActive(true);
  manager_.setRecordingActive(true);
  EXPECT_EQ(tap_.holdUpdates, 1);
  // Escape alone for hands-free, and with the hold key's modifiers for a hold.
  defaults_.set("hotkeyModifier", "control+option");
  // While recording, the cancel binding takes its modifiers from the hold setting, here 0xC0000.
  EXPECT_EQ(manager_.cancelBinding(), HotkeyCancelBinding{Flags::control | Flags::option});
  manager_.setRecordingActive(false);
  EXPECT_EQ(tap_.holdUpdates, 2);
  EXPECT_EQ(manager_.cancelBinding(), std::nullopt);
}

TEST_F(HotkeyManagerTest, StartTwiceInstallsOneListener) {
  EXPECT_TRUE(manager_.start());
  // The tap reports listening, so the second start returns true without starting it again or
  // logging.
  EXPECT_TRUE(manager_.start());
  EXPECT_EQ(tap_.starts, 1);
  EXPECT_EQ(log_.entries("Started listening for hotkey").size(), 1u);

  // A tap that lost its display is started again.
  tap_.lose();
  // With the status connectionLost, start() calls the tap again.
  EXPECT_TRUE(manager_.start());
  EXPECT_EQ(tap_.starts, 2);

  manager_.stop();
  EXPECT_EQ(tap_.stops, 1);
  // One stop reaches the tap once and logs once.
  EXPECT_EQ(log_.entries("Stopped").size(), 1u);
}

TEST_F(HotkeyManagerTest, StartThatCannotListenReportsWhyAndReturnsFalse) {
  tap_.startState = {HotkeyTapStatus::inputExtensionUnavailable, false, false, false, "the display has no XInput 2.2"};
  // A start that does not reach listening leaves started_ false and logs the tap's detail as the
  // reason.
  EXPECT_FALSE(manager_.start());
  const auto failed = log_.entries("Failed to create event tap");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["lvl"], "error");
  EXPECT_EQ(failed[0]["reason"], "the display has no XInput 2.2");
  // The manager keeps no state of its own here; tapState reads the tap's.
  EXPECT_EQ(manager_.tapState().status, HotkeyTapStatus::inputExtensionUnavailable);
  EXPECT_TRUE(log_.entries("Started listening for hotkey").empty());
}

TEST_F(HotkeyManagerTest, StopClearsTheHoldAndBothFilters) {
  ASSERT_TRUE(manager_.start());
  manager_.setRecordingActive(true);
  // Fn is the hold key and, with no hands-free setting, the chord's mask too; Fn with Space is
  // then the chord, and Escape while recording is consumed, so both filters hold state before
  // stop().
  flags(Flags::fn);
  down(kVirtualKeySpace, Flags::fn);
  down(kVirtualKeyEscape, Flags::fn);
  manager_.stop();
  EXPECT_FALSE(manager_.isModifierPressed());
  EXPECT_EQ(manager_.handsFreeChordFilter(), HandsFreeChordEventFilter{});
  EXPECT_EQ(manager_.cancelKeyFilter(), CancelKeyEventFilter{});
}

// A re-enabled tap may never send the key-ups of keys pressed before, so both filters are cleared;
// the hold stays, as its release can still be seen.
TEST_F(HotkeyManagerTest, DisabledTapThatComesBackForgetsHalfConsumedKeysButNotTheHold) {
  manager_.setRecordingActive(true);
  flags(Flags::fn);
  down(kVirtualKeySpace, Flags::fn);
  down(kVirtualKeyEscape, Flags::fn);
  signals();

  manager_.tapDisabled("X connection lost");
  EXPECT_EQ(tap_.reenables, 1);
  EXPECT_TRUE(manager_.isModifierPressed());
  // The filters were cleared, so these key-ups pass and post nothing.
  EXPECT_EQ(up(kVirtualKeySpace, Flags::fn), kDeliver);
  EXPECT_EQ(up(kVirtualKeyEscape, Flags::fn), kDeliver);
  EXPECT_TRUE(signals().empty());

  const auto disabled = log_.entries("Event tap disabled by system: X connection lost");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0]["lvl"], "warn");
  EXPECT_EQ(log_.entries("Event tap re-enabled").size(), 1u);
}

// With no re-enable, the release of Fn cannot be seen, so the manager posts the up itself after
// the failure message.
TEST_F(HotkeyManagerTest, DisabledTapThatCannotComeBackTellsTheUserAndEndsTheHold) {
  tap_.reenableSucceeds = false;
  flags(Flags::fn);
  signals();
  manager_.tapDisabled("X connection lost");
  // Posts run in order: the failure message, then the forced up.
  EXPECT_EQ(signals(), (Signals{"failure: Hotkey stopped working — restart the app", "up"}));
  EXPECT_FALSE(manager_.isModifierPressed());
  const auto failed = log_.entries("Failed to re-enable event tap");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["lvl"], "error");
}

// A second manager with no callbacks set: post() skips empty functions and onHotkeyDown is checked
// before posting, so nothing is queued at all.
TEST_F(HotkeyManagerTest, AbsentCallbacksAreSkipped) {
  HotkeyManager bare(testing::testEnvironment(log_.logger(), defaults_, executor_, {.wall = &clock_}), {&tap_});
  bare.setRecordingActive(true);
  bare.handleEvent({Type::flagsChanged, 0, Flags::fn});
  bare.handleEvent({Type::observedKeyDown, kVirtualKeyV, Flags::fn});
  bare.handleEvent({Type::keyDown, kVirtualKeySpace, Flags::fn});
  bare.handleEvent({Type::keyDown, kVirtualKeyEscape, Flags::fn});
  bare.handleEvent({Type::flagsChanged, 0, 0});
  EXPECT_EQ(executor_.runPending(), 0u);
}

}  // namespace
}  // namespace murmurel
