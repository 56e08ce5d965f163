#pragma once

#include "session/keystroke_simulator.h"

namespace murmurel {

class X11SyntheticKeyboard;

// Ctrl+V typed through XTest into whichever window has the focus.
class X11PasteKeystroke final : public PasteKeystroke {
 public:
  explicit X11PasteKeystroke(X11SyntheticKeyboard& keyboard) : keyboard_(keyboard) {}
  bool sendPaste() override;

 private:
  X11SyntheticKeyboard& keyboard_;
};

}  // namespace murmurel
