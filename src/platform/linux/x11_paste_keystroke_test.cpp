/*
 * Checks pasteShortcutFor against a table of WM_CLASS pairs. The table shows that matching ignores
 * case and that either name alone is enough. It also shows that only whole names match and that
 * absent or empty names fall through to Ctrl+V.
 */
#include "platform/linux/x11_paste_keystroke.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace murmurel {
namespace {

TEST(PasteShortcutTable, EachApplicationGetsTheKeysItPastesWithByItsWindowClass) {
  struct Case {
    std::optional<std::string> instance;
    std::optional<std::string> className;
    PasteShortcut shortcut;
  };
  // Each entry is instance, class, then the expected shortcut. Mixed-case classes such as "XTerm"
  // and "URxvt" match only because names are lowercased first. "stellarium" and "xterm-settings"
  // begin like listed names, yet they get Ctrl+V, because a prefix is not a match.
  const std::vector<Case> cases = {
      // The xterm kind pastes the primary selection with Shift+Insert.
      {"xterm", "XTerm", PasteShortcut::shiftInsert},
      {"xterm", "UXTerm", PasteShortcut::shiftInsert},
      {"urxvt", "URxvt", PasteShortcut::shiftInsert},
      {"st-256color", "st-256color", PasteShortcut::shiftInsert},
      // The other terminals paste the clipboard with Ctrl+Shift+V.
      {"gnome-terminal-server", "Gnome-terminal", PasteShortcut::controlShiftV},
      {"konsole", "konsole", PasteShortcut::controlShiftV},
      {"lxterminal", "Lxterminal", PasteShortcut::controlShiftV},
      {"Alacritty", "Alacritty", PasteShortcut::controlShiftV},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", PasteShortcut::controlShiftV},
      {std::nullopt, "Tilix", PasteShortcut::controlShiftV},      // the class alone names it
      {"terminator", std::nullopt, PasteShortcut::controlShiftV},  // the instance alone names it
      // Everything else with Ctrl+V.
      {"Navigator", "firefox", PasteShortcut::controlV},
      {"gedit", "Gedit", PasteShortcut::controlV},
      {"murmurel_text_field_app", "murmurel_text_field_app", PasteShortcut::controlV},
      {"gnome-terminal-preferences", "Gnome-terminal-preferences", PasteShortcut::controlV},  // whole names only
      {"xterm-settings", "Xterm-settings", PasteShortcut::controlV},
      {"stellarium", "Stellarium", PasteShortcut::controlV},
      {std::nullopt, std::nullopt, PasteShortcut::controlV},
      {"", "", PasteShortcut::controlV},
  };
  for (const Case& c : cases) {
    FrontmostApplication application;
    application.instanceName = c.instance;
    application.className = c.className;
    // An absent name prints as "-", so a failing case with no name can be told apart from one with
    // an empty name.
    EXPECT_EQ(pasteShortcutFor(application), c.shortcut)
        << c.instance.value_or("-") << " " << c.className.value_or("-");
  }
}

}  // namespace
}  // namespace murmurel
