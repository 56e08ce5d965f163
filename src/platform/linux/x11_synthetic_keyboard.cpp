#include "platform/linux/x11_synthetic_keyboard.h"

#include <unistd.h>

#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_key_symbols.h"

namespace murmurel {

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
  for (std::size_t i = 0; i < events.size(); ++i) {
    XTestFakeKeyEvent(display, keycodes[i], events[i].press ? True : False, CurrentTime);
  }
  XDeleteProperty(display, root, bracketAtom_);
  if (!connection_->sync()) {
    throw SyntheticKeyboardException(SyntheticKeyboardError::connectionLost, "The X display went away");
  }
  connection_->takeError();
}

}  // namespace murmurel
