#pragma once

#include <array>
#include <string_view>

#include "session/frontmost_application.h"
#include "session/keystroke_simulator.h"

namespace murmurel {

class X11SyntheticKeyboard;

// Whether the application is a terminal emulator, by its window's WM_CLASS (class or
// instance name, compared without case). Terminals take Ctrl+V as a control character
// and paste with Ctrl+Shift+V.
bool isTerminalEmulator(const FrontmostApplication& application);

// The WM_CLASS names of the terminal emulators that paste with Ctrl+Shift+V.
inline constexpr std::array<std::string_view, 24> kTerminalWindowClasses{
    "gnome-terminal",   "gnome-terminal-server", "org.gnome.console", "kgx",      "org.gnome.ptyxis", "ptyxis",
    "konsole",          "yakuake",               "xfce4-terminal",    "tilix",    "terminator",       "kitty",
    "alacritty",        "org.wezfurlong.wezterm", "wezterm",          "foot",     "lxterminal",       "mate-terminal",
    "qterminal",        "terminology",           "sakura",            "guake",    "tilda",            "deepin-terminal"};

// The paste typed through XTest into whichever window has the focus: Ctrl+Shift+V when
// a terminal emulator is in front, Ctrl+V everywhere else.
class X11PasteKeystroke final : public PasteKeystroke {
 public:
  // `frontmost` (nullptr: always Ctrl+V) must outlive it.
  explicit X11PasteKeystroke(X11SyntheticKeyboard& keyboard, FrontmostApplicationSource* frontmost = nullptr)
      : keyboard_(keyboard), frontmost_(frontmost) {}
  bool sendPaste() override;

 private:
  X11SyntheticKeyboard& keyboard_;
  FrontmostApplicationSource* frontmost_;
};

}  // namespace murmurel
