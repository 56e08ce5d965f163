#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murmurel {

// Modifier bits of a key event as the hotkey decisions see them. The values are those
// the modifier settings have always been mapped to, so a logged mask reads the same
// on every platform.
struct HotkeyModifierFlags {
  static constexpr std::uint64_t capsLock = 0x10000;
  static constexpr std::uint64_t shift = 0x20000;
  static constexpr std::uint64_t control = 0x40000;
  static constexpr std::uint64_t option = 0x80000;
  // The "fn" setting. Where the platform cannot see the Fn key, the tap reports the
  // key that stands in for it under this bit.
  static constexpr std::uint64_t fn = 0x800000;
};

// keyDown and keyUp: a key the tap holds (see HotkeyEventHandler). observedKeyDown: any
// other key going down while a modifier is held; it reaches the focused application
// whatever the handler answers.
enum class HotkeyEventType { keyDown, keyUp, flagsChanged, observedKeyDown };

struct HotkeyEvent {
  HotkeyEventType type = HotkeyEventType::flagsChanged;
  // Virtual key code (session/virtual_key_code.h), 0xFFFF for a key that has none;
  // key events only.
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;    // HotkeyModifierFlags held when the event happened
  bool operator==(const HotkeyEvent&) const = default;
};

enum class HotkeyEventDisposition { deliver, swallow };

// The key and modifiers the tap keeps for itself as the hands-free chord.
struct HotkeyChordBinding {
  std::uint16_t keyCode = 0;
  std::uint64_t modifierMask = 0;  // HotkeyModifierFlags, every one required
  bool operator==(const HotkeyChordBinding&) const = default;
};

// Escape as the tap holds it while a recording runs: alone (hands-free), and with any
// of these modifiers held (a hold recording, whose key is down when Escape is pressed).
struct HotkeyCancelBinding {
  std::uint64_t heldModifierMask = 0;  // HotkeyModifierFlags, any combination of them
  bool operator==(const HotkeyCancelBinding&) const = default;
};

enum class HotkeyTapStatus {
  stopped,
  listening,
  displayUnavailable,         // no display to connect to
  inputExtensionUnavailable,  // the display cannot report every key
  connectionLost,             // the display went away and could not be reached again
};

// What the session can show about the tap.
struct HotkeyTapState {
  HotkeyTapStatus status = HotkeyTapStatus::stopped;
  // The display accepts the synthetic keys our own paste sends.
  bool syntheticKeysAvailable = false;
  // Another application holds the key; it then does not act as a hotkey.
  bool chordKeyRefused = false;
  bool cancelKeyRefused = false;
  std::string detail;  // why, when not listening or a key is refused
  bool operator==(const HotkeyTapState&) const = default;
};

// The decisions a tap consults. Every call comes from the tap's own thread.
class HotkeyEventHandler {
 public:
  virtual ~HotkeyEventHandler() = default;
  // Key downs and ups of the keys the tap holds (the chord key, and Escape while
  // cancelBinding() asks for it), every change of the modifiers held, and, while any
  // modifier is held, the key-down of every other key (observedKeyDown, never kept).
  virtual HotkeyEventDisposition handleEvent(const HotkeyEvent& event) = 0;
  // What the tap should hold, asked whenever it brings its holds up to date.
  virtual HotkeyChordBinding chordBinding() = 0;
  // nullopt: Escape is left alone.
  virtual std::optional<HotkeyCancelBinding> cancelBinding() = 0;
  // The tap lost its source of events; `reason` says why.
  virtual void tapDisabled(std::string_view reason) = 0;
};

// A source of global key events that can keep chosen keys from the other
// applications. Implementations live with the platform code.
class HotkeyEventTap {
 public:
  virtual ~HotkeyEventTap() = default;
  // Starts delivering events to `handler` and returns the state reached (listening on
  // success). A started tap is stopped first.
  virtual HotkeyTapState start(HotkeyEventHandler& handler) = 0;
  // Stops; no handler call is running or will start once it returns.
  virtual void stop() = 0;
  // Called by the handler from inside tapDisabled: tries once to listen again.
  virtual bool reenable() = 0;
  // The answers of chordBinding() or cancelBinding() may have changed. Any thread.
  virtual void updateHolds() = 0;
  // Calls `then` once the handler has had every key event that happened before this
  // call: on the tap's thread, or at once on the caller's when not listening. Any
  // thread.
  virtual void afterEventsSoFar(std::function<void()> then) = 0;
  virtual HotkeyTapState state() const = 0;
};

}  // namespace murmurel
