#pragma once

// The application's shell on the desktop: the tray icon that follows the session, the
// tray window it opens (or, on a desktop without a tray, an ordinary small window shown
// at launch), the launch and quit sequence tied to Qt's event loop, SIGTERM, SIGINT and
// SIGHUP through the same quit, a second start raising the window (once the quit has
// begun, a second start no longer reaches it), and the restart. A tray that goes away
// while the application runs (its panel ended or restarted) leaves the window on screen
// instead of nothing; once a tray is there again, the icon goes back into it and the
// window becomes its popup again.
//
// Where the windows of the other parts plug in (all in the composition root):
// - the tray window's content: Options::trayContent, built anew whenever menuRebuildId
//   changes; without one a small stand-in shows the state and "Quit";
// - the setup window: the SetupWindowController handed to the delegate and to
//   ShellActions::setupWindow;
// - the recording indicator: the RecordingIndicatorPresenting handed to the delegate;
// - the settings window and the updater's "Check for Updates": ShellActions'
//   openSettings and checkForUpdates, set before start().

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/shell/shell_actions.h"
#include "ui/shell/tray_window.h"

class QSocketNotifier;
class QTimer;
class QWidget;

namespace murmurel {

class AppDelegate;
class AppState;
class ApplicationAssembly;
class Logger;
class SingleInstance;
class TerminationSignals;
class TrayIcon;

class MurmurelShell {
 public:
  using TrayContentFactory = std::function<std::unique_ptr<QWidget>(const ShellActions&)>;

  struct Options {
    ApplicationAssembly* assembly = nullptr;  // required
    AppDelegate* delegate = nullptr;          // required
    Logger* logger = nullptr;                 // required
    TrayContentFactory trayContent;           // empty: the stand-in
    SingleInstance* instance = nullptr;       // knocks raise the window
    TerminationSignals* terminationSignals = nullptr;  // SIGTERM, SIGINT and SIGHUP quit
    // Whether the desktop has a tray, for good; nullopt: ask Qt, and again every
    // kTrayWatchInterval while the application runs.
    std::optional<bool> trayAvailable;
  };

  static constexpr std::chrono::milliseconds kTrayWatchInterval{1000};

  // Needs the QApplication. Everything in `options` must outlive the shell.
  explicit MurmurelShell(Options options);
  ~MurmurelShell();
  MurmurelShell(const MurmurelShell&) = delete;
  MurmurelShell& operator=(const MurmurelShell&) = delete;

  // What the windows may ask; set openSettings and checkForUpdates before start().
  ShellActions& actions() { return actions_; }

  // Shows the tray icon (or the window) and runs the launch sequence.
  void start();

  // Where the restart goes once the event loop has ended and everything is down;
  // nullopt when no restart was asked for.
  const std::optional<std::filesystem::path>& restartTarget() const { return restartTarget_; }

  bool usesTray() const { return usesTray_; }
  // The desktop's tray came or went: the icon and the window follow.
  void setTrayAvailable(bool available);
  TrayIcon* trayIcon() const { return trayIcon_.get(); }
  TrayWindow& trayWindow() { return *trayWindow_; }

  // With the quit's first step: another start no longer finds this instance listening,
  // and waits for the process to end instead of being told that it runs. Once.
  void stopTakingKnocks();

  // The executable to start again: this process's own, under its current name.
  static std::optional<std::filesystem::path> currentExecutable(std::string* error);

 private:
  void sessionChanged();
  // Whether a termination signal came, whether or not the event loop has read it yet.
  bool signalTaken() const;
  // A quit asked for through ShellActions: logged with what asked, once.
  void quitAskedBy(QuitRequest request);
  // Every quit: the first step at once, then the end of the event loop once the target of
  // a paste still waiting for its restore has had the time to fetch the dictation.
  void quit();
  void endEventLoopOncePastesAreTaken();
  std::optional<std::string> restart();

  Options options_;
  AppState& session_;
  ShellActions actions_;
  bool usesTray_ = false;
  std::unique_ptr<TrayIcon> trayIcon_;
  std::unique_ptr<TrayWindow> trayWindow_;
  std::unique_ptr<QSocketNotifier> signalNotifier_;
  std::unique_ptr<QSocketNotifier> instanceNotifier_;
  std::unique_ptr<QTimer> trayWatch_;
  std::unique_ptr<QTimer> pasteWait_;
  std::function<void()> unsubscribe_;
  std::optional<std::filesystem::path> restartTarget_;
  bool quitting_ = false;
  bool quitAsked_ = false;
  // quit() has run: the event loop ends, at once or after the paste's target.
  bool endingEventLoop_ = false;
};

// The tray window's content until the status menu is built: the state in words and
// "Quit".
std::unique_ptr<QWidget> makeStandInTrayContent(ApplicationAssembly& assembly, const ShellActions& actions);

}  // namespace murmurel
