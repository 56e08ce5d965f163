#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session/hotkey_event_tap.h"

namespace murmurel {

class Logger;

// The hotkey tap on X11, on a connection and thread of its own.
//
// It observes every key through XInput 2.2 raw events on the root window, which reach
// it whatever other client holds the keyboard, and follows the modifiers from them; a
// key that goes down while a modifier is held is reported as seen, and goes on to the
// focused window untouched. It never grabs the keyboard as a whole: only the hands-free
// chord (its key with the chord's modifiers) and, while a recording runs, Escape (alone
// and with the hold key's modifiers) are held through passive grabs, each also with
// Caps Lock and Num Lock on; every other combination of those keys stays the window
// manager's or the application's. A held key reaches the decisions with the keyboard
// frozen for a moment, and goes on to the focused window (replayed) unless the
// decisions swallow it; a swallowed key-down keeps its repeats and key-up.
//
// "fn" is the Super key here: X servers do not see Fn on most keyboards.
//
// Keys sent through X11SyntheticKeyboard (our own paste) never count: they come from
// an XTEST device inside a bracket the tap sees in the same order as the keys. Keys
// other XTest clients send (remote desktops, tests) count like typed ones.
class X11HotkeyEventTap final : public HotkeyEventTap {
 public:
  struct Options {
    std::string displayName;  // empty: $DISPLAY
  };

  // Logs to `logger`, which must outlive it.
  X11HotkeyEventTap(Logger& logger, Options options);
  ~X11HotkeyEventTap() override;
  X11HotkeyEventTap(const X11HotkeyEventTap&) = delete;
  X11HotkeyEventTap& operator=(const X11HotkeyEventTap&) = delete;

  HotkeyTapState start(HotkeyEventHandler& handler) override;
  void stop() override;
  bool reenable() override;
  void updateHolds() override;
  void afterEventsSoFar(std::function<void()> then) override;
  HotkeyTapState state() const override;

  // Returns once the tap has handled every event the display had sent when it was
  // called, and its holds match the handler's answers; at once when not listening.
  void waitUntilCurrent();

  // Key events the decisions swallowed since start, and a bounded wait for a count.
  std::uint64_t swallowedEventCount() const;
  bool waitForSwallowedEvents(std::uint64_t count, std::chrono::milliseconds timeout);

 private:
  class Listener;

  void run(std::stop_token token, HotkeyEventHandler* handler);
  void setState(const HotkeyTapState& state);
  // Absent arguments keep their value; an empty detail clears it once nothing is refused.
  void setRefusals(std::optional<bool> chord, std::optional<bool> cancel, const std::string& detail);
  void countSwallowed();
  void wake();
  // The afterEventsSoFar() callbacks whose ticket is served (all: every one); under mutex_.
  std::vector<std::function<void()>> takeServedCallbacks(bool all);

  Options options_;
  Logger& logger_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  HotkeyTapState state_;
  bool starting_ = false;
  std::uint64_t syncRequested_ = 0;
  std::uint64_t syncServed_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> afterSync_;  // by ticket
  std::uint64_t swallowed_ = 0;
  bool holdsChanged_ = false;
  int wakeFd_ = -1;
  std::jthread thread_;

  // Only on the tap's thread.
  std::thread::id tapThread_;
  std::unique_ptr<Listener> listener_;
  HotkeyEventHandler* handler_ = nullptr;
  std::optional<std::uint64_t> lostFlags_;  // the flags a lost connection last reported
};

}  // namespace murmurel
