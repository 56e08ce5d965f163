/*
 * Chooses and types the paste shortcut for the focused application. pasteShortcutFor lowercases
 * the WM_CLASS class and instance names and looks for them in the terminal lists, checking the
 * primary-selection terminals first. X11PasteKeystroke asks its source for the front application
 * and falls back to Ctrl+V when there is no source or no answer. It then sends the shortcut's
 * presses and releases through the synthetic keyboard.
 */
#include "platform/linux/x11_paste_keystroke.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11_synthetic_keyboard.h"
#include "session/virtual_key_code.h"

namespace murmurel {
namespace {

template <std::size_t N>
bool windowClassIn(const std::optional<std::string>& name, const std::array<std::string_view, N>& names) {
  // An absent, empty or over-256-character name matches nothing, and the cap bounds the copy made
  // for lowercasing.
  if (!name || name->empty() || name->size() > 256) return false;
  std::string lower = *name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Only whole names match: "Gnome-terminal" lowers to "gnome-terminal" and is found, but
  // "gnome-terminal-preferences" is not.
  return std::find(names.begin(), names.end(), lower) != names.end();
}

template <std::size_t N>
bool applicationIn(const FrontmostApplication& application, const std::array<std::string_view, N>& names) {
  return windowClassIn(application.className, names) || windowClassIn(application.instanceName, names);
}

}  // namespace

PasteShortcut pasteShortcutFor(const FrontmostApplication& application) {
  if (applicationIn(application, kPrimarySelectionTerminalWindowClasses)) return PasteShortcut::shiftInsert;
  if (applicationIn(application, kTerminalWindowClasses)) return PasteShortcut::controlShiftV;
  return PasteShortcut::controlV;
}

PasteShortcut X11PasteKeystroke::shortcutForFrontApplication() {
  if (frontmost_ == nullptr) return PasteShortcut::controlV;
  const std::optional<FrontmostApplication> front = frontmost_->frontmostApplication();
  return front ? pasteShortcutFor(*front) : PasteShortcut::controlV;
}

bool X11PasteKeystroke::sendPaste(PasteShortcut shortcut) {
  std::vector<SyntheticKeyEvent> keys;
  switch (shortcut) {
    case PasteShortcut::controlV:
      // Keys are released in reverse order, so the modifiers stay down for the whole V press.
      keys = {{kVirtualKeyControl, true}, {kVirtualKeyV, true}, {kVirtualKeyV, false}, {kVirtualKeyControl, false}};
      break;
    case PasteShortcut::controlShiftV:
      keys = {{kVirtualKeyControl, true}, {kVirtualKeyShift, true}, {kVirtualKeyV, true},
              {kVirtualKeyV, false},      {kVirtualKeyShift, false}, {kVirtualKeyControl, false}};
      break;
    case PasteShortcut::shiftInsert:
      keys = {{kVirtualKeyShift, true}, {kVirtualKeyInsert, true}, {kVirtualKeyInsert, false},
              {kVirtualKeyShift, false}};
      break;
  }
  try {
    keyboard_.send(keys);
    return true;
  } catch (const SyntheticKeyboardException&) {
    return false;
  }
}

}  // namespace murmurel
