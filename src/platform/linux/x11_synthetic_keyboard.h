#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

namespace murmurel {

class X11Connection;

// The root-window property that brackets our own synthetic keys. Set before the keys
// and deleted after them on the same connection, so every client sees the two changes
// around the keys in the order the server handled them.
inline constexpr const char* kSyntheticKeysPropertyName = "_MURMUREL_SYNTHETIC_KEYS";

enum class SyntheticKeyboardError { displayUnavailable, xtestUnavailable, keyUnavailable, connectionLost };

class SyntheticKeyboardException : public std::runtime_error {
 public:
  SyntheticKeyboardException(SyntheticKeyboardError error, const std::string& what)
      : std::runtime_error(what), error_(error) {}
  SyntheticKeyboardError error() const { return error_; }

 private:
  SyntheticKeyboardError error_;
};

struct SyntheticKeyEvent {
  std::uint16_t keyCode;  // virtual key code
  bool press;
};

// Sends key presses and releases as if typed (XTest), for our own paste. The hotkey tap
// of this process does not take them for the user's keys.
class X11SyntheticKeyboard {
 public:
  // Throws SyntheticKeyboardException: displayUnavailable, xtestUnavailable.
  explicit X11SyntheticKeyboard(const std::string& displayName = {});
  ~X11SyntheticKeyboard();
  X11SyntheticKeyboard(const X11SyntheticKeyboard&) = delete;
  X11SyntheticKeyboard& operator=(const X11SyntheticKeyboard&) = delete;

  // Returns once the server has handled every key. Throws SyntheticKeyboardException:
  // keyUnavailable (a key the keyboard map lacks; nothing was sent), connectionLost.
  // Safe from any thread.
  void send(std::span<const SyntheticKeyEvent> events);

 private:
  // Held across the X calls of one send, so that two sends never interleave their
  // keys; an X error handler that runs meanwhile takes the connections' registry lock
  // inside it.
  std::mutex mutex_;
  std::unique_ptr<X11Connection> connection_;
  unsigned long bracketAtom_ = 0;
};

}  // namespace murmurel
