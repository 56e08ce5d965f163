#pragma once

// What the windows' "Open …" buttons go through: files and folders open in the
// desktop's applications, settings panes in the desktop's settings (or Murmurel's help
// page on the permissions). When nothing on the desktop opens them, the user is told
// what could not be opened, where it is and why, in a small window, and the log says so;
// a button never fails without a word.

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/linux/system_settings_helper.h"
#include "platform/linux/xdg_url_opener.h"

class QMessageBox;

namespace murmurel {

class FdReactor;
class Logger;
class MainExecutor;

// What a failed open tells the user.
struct OpenFailureNotice {
  QString text;         // what could not be opened
  QString informative;  // where it is, and why
};
OpenFailureNotice pathOpenFailureNotice(const std::filesystem::path& path, const std::string& reason);
OpenFailureNotice settingsOpenFailureNotice(std::string_view pane, const std::filesystem::path& helpPage,
                                            const std::string& reason);

class DesktopOpener {
 public:
  struct Options {
    XdgUrlOpener::Options urlOpener;
    SystemSettingsOpener::Options settings;
  };

  // All three must outlive the opener; the programs it starts are watched on `reactor`,
  // and failures come back through `main`.
  DesktopOpener(Logger& logger, FdReactor& reactor, MainExecutor& main, Options options = {});
  ~DesktopOpener();  // a failure reported later is dropped
  DesktopOpener(const DesktopOpener&) = delete;
  DesktopOpener& operator=(const DesktopOpener&) = delete;

  // A file or folder, in the application the desktop opens it with.
  void openPath(const std::filesystem::path& path);
  // A settings pane of SystemSettingsOpener.
  void openSettings(std::string_view pane);

  // The window that tells of the last failure; null before the first.
  QMessageBox* notice() const;
  // Blocks until every program started has ended and been collected, or been left to
  // run on its own because the reactor went (tests).
  void waitUntilProgramsCollected() const;

 private:
  struct State;
  // Logs the failure and shows its notice on the main thread, while the opener lives.
  static void reportFailure(const std::weak_ptr<State>& state, const nlohmann::json& data, OpenFailureNotice notice);
  static void showNotice(State& state, const OpenFailureNotice& notice);

  std::shared_ptr<State> state_;
  XdgUrlOpener urlOpener_;
  SystemSettingsOpener settings_;
};

}  // namespace murmurel
