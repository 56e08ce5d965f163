#include "platform/linux/x11_synthetic_keyboard.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_key_symbols.h"

namespace murmurel {
namespace {

// The modifier keys the user holds down now (Shift, Control, Alt, Super, AltGr …; not
// Caps Lock, whose state is a lock rather than a key held).
std::vector<KeyCode> heldModifierKeys(Display* display) {
  std::vector<KeyCode> held;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return held;
  for (int modifier = 0; modifier < 8; ++modifier) {
    if (modifier == LockMapIndex) continue;
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
      if (keycode == 0 || (keys[keycode / 8] & (1 << (keycode % 8))) == 0) continue;
      if (std::find(held.begin(), held.end(), keycode) == held.end()) held.push_back(keycode);
    }
  }
  XFreeModifiermap(map);
  return held;
}

// Whether the user holds a key that is no modifier: the hands-free chord's Space, say,
// whose grab sends every key to its grabber, ours among them, until it is let go.
bool holdsAKeyOtherThanModifiers(Display* display) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  XModifierKeymap* map = XGetModifierMapping(display);
  for (int keycode = 8; keycode < 256; ++keycode) {
    if ((keys[keycode / 8] & (1 << (keycode % 8))) == 0) continue;
    bool modifier = false;
    for (int i = 0; map != nullptr && i < 8 * map->max_keypermod; ++i) {
      if (map->modifiermap[i] == keycode) modifier = true;
    }
    if (!modifier) {
      if (map != nullptr) XFreeModifiermap(map);
      return true;
    }
  }
  if (map != nullptr) XFreeModifiermap(map);
  return false;
}

// How long a paste waits for the user to let go of such a key.
constexpr auto kKeyLetGoPatience = std::chrono::milliseconds(750);

}  // namespace

X11SyntheticKeyboard::X11SyntheticKeyboard(const std::string& displayName)
    : connection_(X11Connection::open(displayName)) {
  if (!connection_) {
    throw SyntheticKeyboardException(SyntheticKeyboardError::displayUnavailable, "Cannot open the X display");
  }
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection_->display(), &eventBase, &errorBase, &major, &minor)) {
    throw SyntheticKeyboardException(SyntheticKeyboardError::xtestUnavailable,
                                     "The X display offers no XTest extension");
  }
  bracketAtom_ = XInternAtom(connection_->display(), kSyntheticKeysPropertyName, False);
}

X11SyntheticKeyboard::~X11SyntheticKeyboard() = default;

void X11SyntheticKeyboard::send(std::span<const SyntheticKeyEvent> events) {
  // A key still held under a grab (the chord that ended a hands-free dictation a moment
  // ago) would take our keys to its grabber: wait, a bounded moment, for it to be let go.
  // The lock is taken for each look only, never across the wait.
  const auto patience = std::chrono::steady_clock::now() + kKeyLetGoPatience;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (connection_->lost() || !holdsAKeyOtherThanModifiers(connection_->display())) break;
    }
    if (std::chrono::steady_clock::now() >= patience) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex_);
  Display* display = connection_->display();
  if (connection_->lost()) {
    throw SyntheticKeyboardException(SyntheticKeyboardError::connectionLost, "The X display went away");
  }
  std::vector<unsigned> keycodes;
  keycodes.reserve(events.size());
  for (const SyntheticKeyEvent& event : events) {
    const auto keysym = x11KeysymForVirtualKey(event.keyCode);
    const KeyCode keycode = keysym ? XKeysymToKeycode(display, *keysym) : 0;
    if (keycode == 0) {
      throw SyntheticKeyboardException(SyntheticKeyboardError::keyUnavailable,
                                       "No key for virtual key code " + std::to_string(event.keyCode));
    }
    keycodes.push_back(keycode);
  }
  const Window root = DefaultRootWindow(display);
  const long pid = ::getpid();
  XChangeProperty(display, root, bracketAtom_, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // Modifiers the user still holds (the hands-free chord's Alt when its dictation is
  // pasted before the chord is let go) would join our keys: Ctrl+V would arrive as
  // Ctrl+Alt+V. They are let go around our keys and pressed again after them, so the
  // server's state is the user's again when the user lets go.
  const std::vector<KeyCode> held = heldModifierKeys(display);
  for (KeyCode keycode : held) XTestFakeKeyEvent(display, keycode, False, CurrentTime);
  for (std::size_t i = 0; i < events.size(); ++i) {
    XTestFakeKeyEvent(display, keycodes[i], events[i].press ? True : False, CurrentTime);
  }
  for (KeyCode keycode : held) XTestFakeKeyEvent(display, keycode, True, CurrentTime);
  XDeleteProperty(display, root, bracketAtom_);
  if (!connection_->sync()) {
    throw SyntheticKeyboardException(SyntheticKeyboardError::connectionLost, "The X display went away");
  }
  connection_->takeError();
}

}  // namespace murmurel
