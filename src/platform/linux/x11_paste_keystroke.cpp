#include "platform/linux/x11_paste_keystroke.h"

#include <array>

#include "platform/linux/x11_synthetic_keyboard.h"
#include "session/virtual_key_code.h"

namespace murmurel {

bool X11PasteKeystroke::sendPaste() {
  const std::array<SyntheticKeyEvent, 4> keys = {{{kVirtualKeyControl, true},
                                                  {kVirtualKeyV, true},
                                                  {kVirtualKeyV, false},
                                                  {kVirtualKeyControl, false}}};
  try {
    keyboard_.send(keys);
    return true;
  } catch (const SyntheticKeyboardException&) {
    return false;
  }
}

}  // namespace murmurel
