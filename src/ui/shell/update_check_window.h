#pragma once

// "Check for Updates" answered where the user sees it. Every press opens (or raises) one
// small window that says "Checking for updates…" at once and then what the check found:
// a newer release (its page opened in the browser, and its address), that this version
// is the newest, that this build has no update feed, or why the check failed. The
// updater is made on the first press when nothing made it before (a launch stopped by a
// start-up gate never does).

#include <QString>

#include <functional>
#include <memory>

#include "application/updates/updater_manager.h"

class QMessageBox;

namespace murmurel {

class MainExecutor;

struct UpdateCheckAnswer {
  QString text;         // the headline
  QString informative;  // the detail
  bool isProblem = false;
};
UpdateCheckAnswer updateCheckAnswer(const UpdaterManager::CheckResult& result);

class UpdateCheckWindow {
 public:
  static constexpr char kChecking[] = "Checking for updates\u2026";
  static constexpr char kCheckingDetail[] = "Murmurel is asking its update feed for the newest version.";

  // `updater` answers the application's updater, making it when there is none yet;
  // `main` brings the answer to the main thread. Both must outlive the window.
  UpdateCheckWindow(std::function<UpdaterManager&()> updater, MainExecutor& main);
  ~UpdateCheckWindow();  // an answer that comes later is dropped
  UpdateCheckWindow(const UpdateCheckWindow&) = delete;
  UpdateCheckWindow& operator=(const UpdateCheckWindow&) = delete;

  // The press: shows the window saying that a check runs, and starts (or joins) one.
  void checkForUpdates();

  // The window; null before the first press.
  QMessageBox* window() const;

 private:
  struct State;
  std::function<UpdaterManager&()> updater_;
  std::shared_ptr<State> state_;
};

}  // namespace murmurel
