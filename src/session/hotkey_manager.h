#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "session/hotkey_event_tap.h"

namespace murmurel {

class Clock;
struct Environment;
class Logger;
class MainExecutor;
class UserDefaults;

// The hands-free chord key whose key-down was swallowed and whose key-up is still to
// come.
struct HandsFreeChordEventFilter {
  std::optional<std::uint16_t> consumedKeyCode;
  bool operator==(const HandsFreeChordEventFilter&) const = default;
};

enum class CancelKeyEventAction { passThrough, suppress, cancelAndSuppress };

// An Escape key-down was swallowed and its key-up is still to come.
struct CancelKeyEventFilter {
  bool consumedEscape = false;

  // Escape that starts a cancel is swallowed with its repeats and its key-up; Escape
  // outside a recording passes, and so does the key-up of an Escape that was pressed
  // before the recording began.
  CancelKeyEventAction action(HotkeyEventType type, std::uint16_t keyCode, bool isRecording);
  bool operator==(const CancelKeyEventFilter&) const = default;
};

// The mask of a modifier setting: "fn", "option", "control" or "control+option",
// matched exactly; nullopt for any other text, the empty one included.
std::optional<std::uint64_t> hotkeyModifierMask(std::string_view settingText);

// Turns global key events into the signals of a dictation: the hold-to-talk modifier
// going down (with its press time) and up, another key going down while it is held (the
// hold is then part of a shortcut), the hands-free chord, and Escape during a
// recording. Decisions run on the tap's thread; every signal reaches its callback
// through the main executor, after the tap has its answer.
//
// Settings are read at every event that needs them, never cached: "hotkeyModifier"
// (absent: "fn"), "handsFreeModifier" (absent or empty: the hotkey modifier),
// "handsFreeKeyCode" (absent or 0: 49, Space).
class HotkeyManager final : public HotkeyEventHandler {
 public:
  struct Options {
    HotkeyEventTap* tap = nullptr;  // required
  };

  static constexpr std::uint64_t kFallbackModifierMask = HotkeyModifierFlags::fn;
  static constexpr std::string_view kStoppedWorkingMessage = "Hotkey stopped working — restart the app";

  // From `environment`: the main thread the decisions are posted to, the user defaults
  // the hotkey settings are read from, the logger and the wall clock. Everything must
  // outlive the manager.
  HotkeyManager(const Environment& environment, Options options);
  ~HotkeyManager() override;
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // true when listening. While listening a second call installs nothing more.
  bool start();
  void stop();
  // Whether start() succeeded since the last stop().
  bool isStarted() const;

  // Set once, before start(). Each runs on the main executor; an absent one is skipped.
  std::function<void(double pressTime)> onHotkeyDown;  // absolute time of the press
  std::function<void()> onHotkeyUp;
  // Once per hold, between its down and its up: a key other than the hold key's own
  // modifiers went down while it was held (Ctrl+C with Control as the hold key). The
  // chord's key with the chord's modifiers, and Escape while it cancels, are not such
  // keys. The key itself goes on to the application.
  std::function<void()> onHotkeyShortcut;
  std::function<void()> onHandsFreeToggle;
  std::function<void()> onCancelRecording;
  // The tap is gone for good; the text is for the user.
  std::function<void(std::string message)> onTapFailure;

  // Written by the session: true exactly while it records. Escape is held only then.
  void setRecordingActive(bool active);
  bool recordingActive() const;

  HotkeyTapState tapState() const;

  // Runs `then` on the main executor after every signal of a key event that happened
  // before this call, so that a key pressed just before a deadline is not taken as
  // coming after it. Any thread.
  void afterEventsSoFar(std::function<void()> then);

  // HotkeyEventHandler, public for tests.
  HotkeyEventDisposition handleEvent(const HotkeyEvent& event) override;
  HotkeyChordBinding chordBinding() override;
  // While recording: Escape alone and with the hold key's modifiers.
  std::optional<HotkeyCancelBinding> cancelBinding() override;
  void tapDisabled(std::string_view reason) override;

  // The inner steps of handleEvent, public for tests.
  void handleFlagsChanged(std::uint64_t flags);
  bool shouldSuppressCancelKey(HotkeyEventType type, std::uint16_t keyCode);
  std::uint64_t currentModifierMask();
  std::uint64_t handsFreeModifierMask();
  std::uint16_t handsFreeKeyCode();

  const HandsFreeChordEventFilter& handsFreeChordFilter() const { return chordFilter_; }
  const CancelKeyEventFilter& cancelKeyFilter() const { return cancelFilter_; }
  bool isModifierPressed() const { return isModifierPressed_; }

 private:
  enum class Warn { no, yes };
  std::uint64_t resolveHotkeyMask(Warn warn);
  std::uint64_t resolveHandsFreeMask(Warn warn);
  std::uint16_t resolveHandsFreeKeyCode(Warn warn);
  void post(const std::function<void()>& callback);
  void noteShortcutKey();
  bool isShortcutKey(const HotkeyEvent& event);

  HotkeyEventTap& tap_;
  MainExecutor& mainExecutor_;
  UserDefaults& defaults_;
  Logger& logger_;
  const Clock& wallClock_;

  // Serialises start() and stop(), and is held across them: the tap's own lock (its
  // start, stop and state) and the logger's nest inside it, and stopping the tap joins
  // the tap's thread under it. That thread runs the decisions, which never take it.
  mutable std::mutex lifecycleMutex_;
  bool started_ = false;

  // Touched only by the decisions, on the tap's thread (or after the tap stopped).
  bool isModifierPressed_ = false;
  bool holdIsShortcut_ = false;
  std::uint64_t heldFlags_ = 0;  // the flags of the last change
  HandsFreeChordEventFilter chordFilter_;
  CancelKeyEventFilter cancelFilter_;

  mutable std::mutex recordingMutex_;
  bool recordingActive_ = false;
};

}  // namespace murmurel
