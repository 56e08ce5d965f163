#include "platform/linux/x11_paste_keystroke.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace murmurel {
namespace {

TEST(TerminalEmulatorTable, TerminalsByTheirWindowClassTakeCtrlShiftV) {
  struct Case {
    std::optional<std::string> instance;
    std::optional<std::string> className;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {"gnome-terminal-server", "Gnome-terminal", true},
      {"konsole", "konsole", true},
      {"xfce4-terminal", "Xfce4-terminal", true},
      {"Alacritty", "Alacritty", true},
      {"kitty", "kitty", true},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", true},
      {std::nullopt, "Tilix", true},            // the class alone names it
      {"terminator", std::nullopt, true},        // the instance alone names it
      {"Navigator", "firefox", false},
      {"gedit", "Gedit", false},
      {"murmurel_text_field_app", "murmurel_text_field_app", false},
      {"gnome-terminal-preferences", "Gnome-terminal-preferences", false},  // whole names only
      {std::nullopt, std::nullopt, false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    FrontmostApplication application;
    application.instanceName = c.instance;
    application.className = c.className;
    EXPECT_EQ(isTerminalEmulator(application), c.terminal) << c.instance.value_or("-") << " " << c.className.value_or("-");
  }
}

}  // namespace
}  // namespace murmurel
