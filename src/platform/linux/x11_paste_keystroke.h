#pragma once

#include <array>
#include <string_view>

#include "session/frontmost_application.h"
#include "session/keystroke_simulator.h"

namespace murmurel {

class X11SyntheticKeyboard;

// The shortcut the application pastes with, by its window's WM_CLASS (class or
// instance name, compared without case): terminal emulators take Ctrl+V as a control
// character. Those of the xterm kind paste the primary selection with Shift+Insert
// (xterm has no other paste key), the other terminals the clipboard with Ctrl+Shift+V,
// every other application the clipboard with Ctrl+V.
PasteShortcut pasteShortcutFor(const FrontmostApplication& application);

// The WM_CLASS names of the terminal emulators that paste the primary selection with
// Shift+Insert: xterm (also as uxterm), rxvt and rxvt-unicode, st.
inline constexpr std::array<std::string_view, 6> kPrimarySelectionTerminalWindowClasses{
    "xterm", "uxterm", "rxvt", "urxvt", "st", "st-256color"};

// The WM_CLASS names of the terminal emulators that paste the clipboard with Ctrl+Shift+V.
inline constexpr std::array<std::string_view, 24> kTerminalWindowClasses{
    "gnome-terminal",   "gnome-terminal-server", "org.gnome.console", "kgx",      "org.gnome.ptyxis", "ptyxis",
    "konsole",          "yakuake",               "xfce4-terminal",    "tilix",    "terminator",       "kitty",
    "alacritty",        "org.wezfurlong.wezterm", "wezterm",          "foot",     "lxterminal",       "mate-terminal",
    "qterminal",        "terminology",           "sakura",            "guake",    "tilda",            "deepin-terminal"};

// The paste typed through XTest into whichever window has the focus, with the shortcut
// of the application in front.
class X11PasteKeystroke final : public PasteKeystroke {
 public:
  // `frontmost` (nullptr: always Ctrl+V) must outlive it.
  explicit X11PasteKeystroke(X11SyntheticKeyboard& keyboard, FrontmostApplicationSource* frontmost = nullptr)
      : keyboard_(keyboard), frontmost_(frontmost) {}
  PasteShortcut shortcutForFrontApplication() override;
  bool sendPaste(PasteShortcut shortcut) override;

 private:
  X11SyntheticKeyboard& keyboard_;
  FrontmostApplicationSource* frontmost_;
};

}  // namespace murmurel
