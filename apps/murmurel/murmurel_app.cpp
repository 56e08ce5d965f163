// The composition root: every production part of the application is made here, or in
// the application assembly this file makes, and nowhere else. Read it top to bottom.

#include "murmurel_app.h"

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_delegate.h"
#include "application/application_assembly.h"
#include "application/clean_exit_mark.h"
#include "application/desktop_updater.h"
#include "application/setup_window_controller.h"
#include "application/uninstall/app_cleanup_manager.h"
#include "base/build_info.h"
#include "base/build_tree.h"
#include "base/clock.h"
#include "base/task_pool.h"
#include "base/timer_queue.h"
#include "diagnostics/environment.h"
#include "diagnostics/log_submitter.h"
#include "diagnostics/logger.h"
#include "dictation/dictation_service.h"
#include "platform/linux/canberra_cue_sound_player.h"
#include "platform/linux/journald_system_log_sink.h"
#include "platform/linux/linux_diagnostics.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/system_settings_helper.h"
#include "platform/linux/termination_signals.h"
#include "platform/linux/x11_window_hints.h"
#include "platform/linux/xdg_autostart_login_item.h"
#include "ui/indicator/recording_indicator_manager.h"
#include "ui/indicator/recording_indicator_session.h"
#include "ui/onboarding/app_state_model_setup.h"
#include "ui/onboarding/main_thread_timer.h"
#include "ui/onboarding/onboarding_window_controller.h"
#include "ui/settings/issue_report_wiring.h"
#include "ui/settings/settings_window.h"
#include "ui/shell/desktop_opener.h"
#include "ui/shell/murmurel_shell.h"
#include "ui/shell/qt_clipboard.h"
#include "ui/shell/qt_main_executor.h"
#include "ui/shell/update_check_window.h"
#include "ui/status_menu/status_menu.h"
#include "ui/status_menu/status_menu_wiring.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: murmurel [--help] [--version]\n"
    "\n"
    "Murmurel is a dictation application for the desktop: hold the hotkey, speak, let go,\n"
    "and the text is pasted where you type. It runs in the system tray (or, on a desktop\n"
    "without one, in a small window); only one instance runs per user, and starting it\n"
    "again shows the running one.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

bool hasDisplay(const murmurel::EnvironmentVariables& variables) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    if (!murmurel::variableValue(variables, name).value_or("").empty()) return true;
  }
  return false;
}

// How long the end of the run waits for work still running on the pool once
// everything that started it is down. Work that is over in time leaves the process free
// to return into exit(); anything still running then keeps the statics exit() would
// destroy under it, and the process ends without them.
constexpr std::chrono::seconds kSurvivingWorkWait{2};

// How long a second start waits for the running instance's answer to its knock. The
// instance answers from its event loop within milliseconds; one whose main thread is
// busier than this (still building its windows) runs all the same, and the start says
// only that.
constexpr std::chrono::seconds kKnockAnswerWait{2};

// How long a start waits for an instance that holds the lock without answering to
// answer or end: one still starting answers once its windows are up; a quit takes at most
// the worker's 5 s, the clipboard manager's 5 s (Qt's limit), kSurvivingWorkWait and the
// run record's writes (1.7 s seen on a slow disk): some 14 s. Twice that leaves room for
// a loaded machine and a slower disk, and an instance stuck in its quit is still
// reported within half a minute.
constexpr std::chrono::seconds kInstanceQuitWait{30};

// "30 s", or "1500 ms" for a bound that is no whole number of seconds.
std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// What the exit handler needs while the event loop runs.
struct RunningApplication {
  murmurel::MurmurelShell* shell;
  murmurel::AppDelegate* delegate;
  murmurel::CleanExitMark* cleanExit;
  murmurel::Logger* logger;
};
std::atomic<RunningApplication*> gRunning{nullptr};

// Qt's X11 plugin ends the process with exit() from inside the event loop when the
// display goes away: the quit path still runs, bounded as ever, and the run is marked.
void quitOnExitFromEventLoop() {
  RunningApplication* running = gRunning.exchange(nullptr);
  if (running == nullptr) return;
  const char* display = std::getenv("DISPLAY");
  running->logger->log(murmurel::Logger::Level::warn, murmurel::Logger::Component::app, "Display connection lost",
                       nlohmann::json{{"display", display != nullptr ? display : ""}});
  running->shell->stopTakingKnocks();
  running->delegate->applicationWillTerminate();
  running->cleanExit->markIfQuit();
  running->logger->flush();
  // The rest of exit() would destroy statics under threads that still run; the run is
  // marked and the log written, so the process ends here, with exit()'s failure status.
  std::_Exit(EXIT_FAILURE);
}

// This program's file; empty when the system does not say.
std::filesystem::path runningExecutable() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self;
}

// The worker is installed beside the application.
std::filesystem::path installedWorkerExecutable() {
  const std::filesystem::path self = runningExecutable();
  if (self.empty()) return "murmurel-worker";
  return self.parent_path() / "murmurel-worker";
}

// What a start without a display is told. Only a program of a checkout's build folder
// is pointed to that checkout's private test desktop: an installed one has no scripts.
std::string noDisplayMessage(const std::filesystem::path& executable) {
  std::string message =
      "murmurel: there is no display to show the application on (DISPLAY is not set).\n"
      "Start it from a desktop session.\n";
  if (const std::optional<murmurel::BuildTree> tree = murmurel::buildTreeOf(executable)) {
    const std::filesystem::path script = tree->sourceFolder / "scripts" / "with-desktop";
    std::error_code error;
    if (std::filesystem::is_regular_file(script, error)) {
      message += "To try this build on a private desktop of its own:\n  " + script.string() + " " +
                 executable.string() + "\n";
    }
  }
  return message;
}

}  // namespace

namespace murmurel {

namespace {

// Everything of the run on the Qt application: the application's side, the windows and
// the shell, built, run through the event loop and taken down again. Returns the event
// loop's status; `restartTarget` is where a restart asked for goes.
int runApplication(const MurmurelBuild& build, const Environment& environment, QtMainExecutor& mainExecutor,
                   LinuxRunRecord& runRecord, CleanExitMark& cleanExit, SingleInstance& instance,
                   TerminationSignals& terminationSignals, std::optional<std::filesystem::path>& restartTarget) {
  // ---- The application's side, free of Qt. ----
  QtClipboard clipboard;
  QtClipboard primarySelection(QtClipboard::Selection::primary);
  ApplicationAssembly::Parts parts;
  parts.clipboard = &clipboard;
  parts.primarySelection = &primarySelection;
  parts.worker.executable =
      build.workerExecutable.empty() ? installedWorkerExecutable() : build.workerExecutable;
  if (build.modelCatalog) parts.modelCatalog = *build.modelCatalog;
  if (build.modelDownloads) parts.modelDownloads = *build.modelDownloads;
  parts.runRecord = &runRecord;
  // A signal's quit holds for the runtime from the moment the signal is taken, before
  // the main thread gets to the quit's first step: no worker is started meanwhile.
  parts.quitSignalled = [&terminationSignals] { return terminationSignals.signalTaken(); };
  ApplicationAssembly assembly(environment, std::move(parts));

  // ---- The windows. ----
  // What their "Open …" buttons go through: the desktop's applications and settings
  // panels, and a word to the user when nothing opens what they asked for.
  DesktopOpener::Options openers;
  // The desktop's settings panels are found by their desktop files, in the data folders.
  openers.settings.dataFolders = environment.paths.dataFolders;
  DesktopOpener desktop(environment.logger, assembly.reactor(), mainExecutor, std::move(openers));
  // A build without a log endpoint offers no upload, and says so where one would be.
  const std::optional<std::string> logUploadUnavailable =
      assembly.diagnostics().submitter().uploadsConfigured()
          ? std::nullopt
          : std::optional<std::string>(std::string(LogSubmitter::kNotConfiguredMessage) + ".");
  // The settings window, opened (or raised) by the menu's "Settings". Launch at login
  // is an entry in the desktop's autostart folder that starts this program.
  XdgAutostartLoginItem loginItem(environment.fileSystem,
                                  {.autostartFolder = environment.paths.autostartFolder, .executable = {}});
  SettingsServices settingsServices;
  settingsServices.logger = &environment.logger;
  settingsServices.userDefaults = &environment.userDefaults;
  settingsServices.vocabulary = &assembly.vocabularyStore();
  settingsServices.sounds = &assembly.cueSounds();
  settingsServices.loginItem = &loginItem;
  settingsServices.appState = &assembly.session();
  settingsServices.observeAppState = [&assembly](std::function<void()> changed) {
    return assembly.observeSessionChanges(std::move(changed));
  };
  settingsServices.openKeyboardSettings = [&desktop] { desktop.openSettings(SystemSettingsOpener::kKeyboardPane); };
  settingsServices.openShortcutSettings = [&desktop] { desktop.openSettings(SystemSettingsOpener::kKeyboardPane); };
  settingsServices.history = &assembly.history();
  settingsServices.clipboard = &clipboard;
  settingsServices.wallClock = &environment.wallClock;
  settingsServices.openAccessibilitySettings = [&desktop] {
    desktop.openSettings(SystemSettingsOpener::kAccessibilityPane);
  };
  settingsServices.serviceFlags = [&assembly] {
    return DiagnosticsServiceFlags{assembly.dictation().whisperLoaded(), assembly.dictation().llmAvailable()};
  };
  settingsServices.logSubmitter = &assembly.diagnostics().submitter();
  settingsServices.fileSystem = &environment.fileSystem;
  settingsServices.supportLogFolder = environment.paths.supportLogFolder;
  settingsServices.openPath = [&desktop](const std::filesystem::path& path) { desktop.openPath(path); };
  SettingsWindowController settingsWindow(settingsServices);

  // The setup window, over the models' state the lifecycle publishes into the session
  // and the permissions; its automatic step waits on the continuous clock.
  AppStateModelSetup modelSetup(assembly.session(), mainExecutor, environment.taskPool,
                                AppStateModelSetup::dictationServiceWork(assembly.dictation()));
  struct Subscription {
    std::function<void()> end;
    ~Subscription() { end(); }
  } const modelSetupUpdates{assembly.observeSessionChanges([&] { modelSetup.appStateChanged(); })};
  TimerQueue setupTimers(environment.taskPool, environment.continuousClock, "com.murmurel.setup-window");
  TimerQueueMainThreadTimer setupTimer(setupTimers, mainExecutor);
  ShellActions* shellActions = nullptr;  // the shell's, once it is made below
  IssueReportWindowController* issueReportWindow = nullptr;  // made with the tray window below
  OnboardingDependencies setup;
  setup.permissions = &assembly.permissions();
  setup.models = &modelSetup;
  setup.timer = &setupTimer;
  setup.defaults = &environment.userDefaults;
  setup.openSettings = [&desktop](std::string_view pane) { desktop.openSettings(pane); };
  setup.restartApp = [&]() -> std::optional<std::string> {
    if (shellActions == nullptr || !shellActions->restart) return "the shell is not running";
    return shellActions->restart();
  };
  setup.quitApp = [&] {
    if (shellActions != nullptr && shellActions->quit) shellActions->quit(QuitRequest::setupWindow);
  };
  setup.showStorageLocation = [&] {
    const std::filesystem::path folder = environment.paths.appSupportFolder;
    if (!folder.empty()) desktop.openPath(folder);
  };
  // The troubleshooting page's "Send Logs": the issue report, as the tray window's.
  setup.openIssueReport = [&] {
    if (issueReportWindow != nullptr) issueReportWindow->show();
  };
  setup.logUploadUnavailable = logUploadUnavailable;
  // "Check for Updates": the shell's, as the menu's.
  setup.checkForUpdates = [&] {
    if (shellActions != nullptr && shellActions->checkForUpdates) shellActions->checkForUpdates();
  };
  // The insufficient-memory page's uninstall, which quits once its script runs.
  AppCleanupManager cleanup(environment.fileSystem, AppCleanupLocations::of(environment.paths, environment.variables),
                            environment.logger, [&] {
    if (shellActions != nullptr && shellActions->quit) shellActions->quit(QuitRequest::uninstall);
  });
  setup.cleanup = &cleanup;
  std::unique_ptr<SetupWindowController> setupWindow =
      build.makeSetupWindow ? build.makeSetupWindow(assembly, environment.logger)
                            : std::make_unique<OnboardingWindowController>(std::move(setup));
  ApplicationAssembly::ShellParts shellParts;
  shellParts.setupWindow = setupWindow.get();
  shellParts.cleanExit = &cleanExit;
  // The recording indicator: the floating capsule, kept on every desktop through the
  // X server's own hints. Its fades and tips, and the issue report's close after a
  // send, wait on the monotonic clock.
  AppStateRecordingIndicatorSession indicatorSession(assembly.session(), assembly.capture(),
                                                     environment.userDefaults);
  const std::unique_ptr<X11WindowHints> windowHints = X11WindowHints::open({});
  TimerQueue windowTimers(environment.taskPool, environment.monotonicClock, "com.murmurel.window-timers");
  TimerQueueMainThreadTimer windowTimer(windowTimers, mainExecutor);
  RecordingIndicatorPanelManager indicator(indicatorSession, windowTimer, windowHints.get());
  shellParts.indicator = &indicator;
  // The updater ("Check for Updates"), made at launch as the sequence says, or at the
  // first check when a start-up gate stopped the launch before; it checks only when
  // asked, and every check answers in a window of its own.
  std::unique_ptr<DesktopUpdater> updater;
  auto theUpdater = [&updater, &environment, &assembly]() -> UpdaterManager& {
    if (!updater) updater = std::make_unique<DesktopUpdater>(environment.logger, environment.taskPool, assembly.reactor());
    return updater->manager();
  };
  shellParts.startUpdater = [theUpdater] { theUpdater(); };
  UpdateCheckWindow updateCheck(theUpdater, mainExecutor);
  const std::unique_ptr<AppDelegate> delegate = assembly.makeAppDelegate(std::move(shellParts));

  MurmurelShell::Options shellOptions;
  shellOptions.assembly = &assembly;
  shellOptions.delegate = delegate.get();
  shellOptions.logger = &environment.logger;
  // The tray window's content: the status menu, with the issue report it opens.
  AssemblyIssueReportSource issueReportSource(assembly);
  IssueReportWindowController issueReport(issueReportSource, logSubmitterUpload(assembly.diagnostics().submitter()),
                                          windowTimer, logUploadUnavailable);
  issueReportWindow = &issueReport;
  AssemblyStatusMenuSource statusMenuSource(assembly, mainExecutor);
  shellOptions.trayContent = [&](const ShellActions& actions) -> std::unique_ptr<QWidget> {
    return std::make_unique<StatusMenu>(statusMenuSource, assembly.permissions(),
                                        makeStatusMenuActions(actions, assembly.session(),
                                                              [&issueReport] { issueReport.show(); }));
  };
  shellOptions.instance = &instance;
  shellOptions.terminationSignals = &terminationSignals;
  shellOptions.trayAvailable = build.trayAvailable;
  MurmurelShell shell(std::move(shellOptions));
  shellActions = &shell.actions();
  shell.actions().setupWindow = setupWindow.get();
  shell.actions().openSettings = [&settingsWindow] { settingsWindow.show(); };
  shell.actions().checkForUpdates = [&updateCheck] { updateCheck.checkForUpdates(); };

  shell.start();
  if (build.onShellStarted) build.onShellStarted(shell.actions());
  RunningApplication running{&shell, delegate.get(), &cleanExit, &environment.logger};
  static const bool exitHandlerInstalled = std::atexit(quitOnExitFromEventLoop) == 0;
  if (exitHandlerInstalled) gRunning.store(&running);
  const int status = QApplication::exec();
  gRunning.store(nullptr);
  restartTarget = shell.restartTarget();
  return status;
}

}  // namespace

int runMurmurel(int argc, char** argv, const MurmurelBuild& build) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("Murmurel %s (build %s)\n", std::string(build_info::versionText()).c_str(),
                  std::string(build_info::buildNumber()).c_str());
      return 0;
    }
    if (argument.starts_with("--")) {
      std::fprintf(stderr, "murmurel: unknown option %s\n\n%s", argv[i], kUsage.data());
      return 2;
    }
  }

  // The process's variables, read once here: everything below is handed them.
  EnvironmentVariables variables = processEnvironmentVariables();
  if (!hasDisplay(variables)) {
    std::fputs(noDisplayMessage(runningExecutable()).c_str(), stderr);
    return 1;
  }

  // SIGTERM, SIGINT and SIGHUP (a closed terminal, a logout) end the event loop through
  // the ordinary quit. Taken before any thread is made, so that every thread has them
  // blocked and none is interrupted by one; and before anything of this run is
  // recorded, so that a signal that comes while the application is still being built
  // waits for the event loop: the run then starts and ends cleanly. Only a signal before
  // this point ends the process, with no run recorded. One that was ignored when the
  // process started (nohup, a script's background job) stays ignored.
  TerminationSignals terminationSignals;

  // ---- One instance per user: a second start shows the first one and ends; a start
  // while the first is quitting waits for it to end, and then runs; one while the first
  // is still starting waits for it to answer. ----
  const std::filesystem::path instanceFolder = SingleInstance::defaultFolder(variables);
  const std::chrono::milliseconds quitWait = build.instanceQuitWait.value_or(kInstanceQuitWait);
  SingleInstance::Waits waits;
  waits.answer = kKnockAnswerWait;
  waits.quit = quitWait;
  // Whether the lock's holder is starting or quitting, only what it does next tells.
  waits.waiting = [] { std::fputs("Murmurel is starting or quitting; this start waits for it.\n", stderr); };
  // A termination signal meanwhile ends the wait, and with it this start.
  waits.stopFd = terminationSignals.readFd();
  SingleInstance::Start found;
  try {
    found = SingleInstance::acquireOrKnock(instanceFolder, waits);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "murmurel: cannot make sure that only one instance runs: %s\n", error.what());
    return 1;
  }
  switch (found.outcome) {
    case SingleInstance::Outcome::acquired: break;
    case SingleInstance::Outcome::raised:
      std::fputs("Murmurel is already running; its window was brought to the front.\n", stderr);
      return 0;
    case SingleInstance::Outcome::running: std::fputs("Murmurel is already running.\n", stderr); return 0;
    case SingleInstance::Outcome::stillStartingOrQuitting:
      std::fprintf(stderr,
                   "murmurel: Murmurel is starting or quitting and has neither answered nor ended within "
                   "%s; start it again later.\n",
                   durationText(quitWait).c_str());
      return 1;
    case SingleInstance::Outcome::stopped: {
      // Nothing of a run was recorded: the start ends with the status a shell gives a
      // process that the signal ended.
      const std::optional<int> signal = terminationSignals.takeSignal();
      return 128 + signal.value_or(SIGTERM);
    }
  }
  std::unique_ptr<SingleInstance> instance = std::move(found.instance);

  std::optional<std::filesystem::path> restartTarget;
  int status = 0;
  bool workSurvived = false;
  {
    // ---- What everything runs on: the main thread, the files, the clocks, the log. ----
    // Made before the Qt application and kept after it, as is the run's record: the run
    // is marked clean only once the Qt application, and everything on it, is gone.
    // Work posted to the main thread once its event loop has ended is dropped.
    QtMainExecutor mainExecutor;
    StandardEnvironment standardEnvironment(mainExecutor, std::make_shared<JournaldSystemLogSink>(),
                                            std::move(variables));
    const Environment& environment = standardEnvironment.environment();
    LinuxRunRecord runRecord(environment);
    CleanExitMark cleanExit(runRecord.heartbeat(), environment.logger);
    {
      QApplication application(argc, argv);
      QApplication::setApplicationName("Murmurel");
      QApplication::setApplicationVersion(QString::fromUtf8(
          build_info::versionText().data(), static_cast<qsizetype>(build_info::versionText().size())));
      QApplication::setDesktopFileName("murmurel");
      // Where the desktop's own icon theme lacks a tray icon, the one installed with
      // every GNOME-style desktop has it.
      QIcon::setFallbackThemeName("Adwaita");
      QApplication::setWindowIcon(QIcon::fromTheme("murmurel"));
      status = runApplication(build, environment, mainExecutor, runRecord, cleanExit, *instance, terminationSignals,
                              restartTarget);
    }
    // The shell, the windows, the assembly and the Qt application are down, and each has
    // waited for the work it started. Whatever still runs on the pool gets a bounded time
    // to end.
    const Clock& clock = environment.monotonicClock;
    if (!environment.taskPool.waitUntilIdle(clock, clock.now() + kSurvivingWorkWait)) {
      workSurvived = true;
      environment.logger.log(Logger::Level::warn, Logger::Component::app, "Work still running at exit",
                             nlohmann::json{{"waited_ms", std::chrono::milliseconds(kSurvivingWorkWait).count()}});
    }
    // The run's last record: a crash anywhere before this line leaves it unclean.
    cleanExit.markIfQuit();
  }
  // Everything is down and the run marked clean: the next instance may start.
  instance.reset();

  if (restartTarget) {
    // Blocked across the exec, a termination signal sent meanwhile waits for the new
    // image to read it instead of ending it before it could record anything; one that
    // came during the quit ends the run instead of starting it again.
    if (!terminationSignals.takeSignal()) {
      std::vector<char*> arguments(argv, argv + argc);
      arguments.push_back(nullptr);
      ::execv(restartTarget->c_str(), arguments.data());
      std::fprintf(stderr, "murmurel: could not start again (%s): %s\n", restartTarget->c_str(), std::strerror(errno));
      return 1;
    }
  }
  if (workSurvived) {
    // The log is written, the run marked and the Qt application gone (the clipboard
    // handed over): only exit()'s static destructors are left, and work still runs
    // that may reach them. The process ends without them, as the display-lost path does.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace murmurel
