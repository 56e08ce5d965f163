#pragma once

// What the application's windows may ask of the shell. The composition root fills it;
// a window takes it by reference and calls what it offers. An empty function means the
// part behind it is not there (yet): a window leaves its control out then.

#include <functional>
#include <optional>
#include <string>

#include "application/setup_window_controller.h"

namespace murmurel {

// What asked for a quit, which the log says.
enum class QuitRequest {
  menu,         // the tray window's "Quit", or Ctrl+Q there
  setupWindow,  // a page of the setup window that quits
  uninstall,    // the uninstall, once its script runs
};

struct ShellActions {
  // Ends the application through its quit path (the bounded clean-up included). The
  // first request is logged with what asked; a later one changes nothing.
  std::function<void(QuitRequest)> quit;
  // Quits as quit() does and starts the application again once this instance is gone.
  // Returns why it cannot, without quitting (the error is logged as "Failed to restart
  // app"); nullopt when the quit is under way.
  std::function<std::optional<std::string>()> restart;
  // Opens the settings window, or raises it.
  std::function<void()> openSettings;
  // Checks for a newer version at once, showing the result.
  std::function<void()> checkForUpdates;
  // The setup window, for the menus' "Fix Setup" and "Open Model Repair...".
  SetupWindowController* setupWindow = nullptr;
};

}  // namespace murmurel
