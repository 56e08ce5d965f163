#include "ui/shell/murmurel_shell.h"

#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <cstring>
#include <string_view>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "application/app_delegate.h"
#include "application/application_assembly.h"
#include "application/menu_rebuild_id.h"
#include "base/clock.h"
#include "diagnostics/logger.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/termination_signals.h"
#include "session/app_state.h"
#include "ui/shell/tray_icon.h"

namespace murmurel {

using Component = Logger::Component;

namespace {

// What the log says of a quit asked for through the shell's actions.
std::string_view quitRequestLine(QuitRequest request) {
  switch (request) {
    case QuitRequest::menu: return "Termination requested from the menu";
    case QuitRequest::setupWindow: return "Termination requested from the setup window";
    case QuitRequest::uninstall: return "Termination requested by the uninstall";
  }
  return "Termination requested";
}

}  // namespace

MurmurelShell::MurmurelShell(Options options)
    : options_(std::move(options)),
      session_(options_.assembly != nullptr ? options_.assembly->session()
                                            : throw std::invalid_argument("MurmurelShell needs the assembly")) {
  if (options_.delegate == nullptr || options_.logger == nullptr) {
    throw std::invalid_argument("MurmurelShell needs the delegate and the logger");
  }
  actions_.quit = [this](QuitRequest request) { quitAskedBy(request); };
  actions_.restart = [this] { return restart(); };

  usesTray_ = options_.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  TrayContentFactory content = options_.trayContent;
  if (!content) {
    content = [assembly = options_.assembly](const ShellActions& actions) {
      return makeStandInTrayContent(*assembly, actions);
    };
  }
  trayWindow_ = std::make_unique<TrayWindow>([this, content] { return content(actions_); }, usesTray_,
                                             [this] { actions_.quit(QuitRequest::menu); });
  // Made whether or not there is a tray now: one may come later.
  trayIcon_ = std::make_unique<TrayIcon>();
  trayIcon_->onActivated = [this] {
    if (trayWindow_->isVisible()) {
      trayWindow_->hide();
      return;
    }
    trayWindow_->present(trayIcon_->geometry());
  };

  // The application lives in the tray: closing a window does not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [this] {
    quitting_ = true;
    stopTakingKnocks();
    if (trayWatch_) trayWatch_->stop();
    if (unsubscribe_) std::exchange(unsubscribe_, nullptr)();
    options_.delegate->applicationWillTerminate();
  });

  if (options_.terminationSignals != nullptr) {
    signalNotifier_ = std::make_unique<QSocketNotifier>(options_.terminationSignals->readFd(), QSocketNotifier::Read);
    QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, [this] {
      // Before the signal is even logged: nothing the launch still does starts the worker
      // once the quit has been asked for.
      options_.delegate->beginTermination();
      stopTakingKnocks();
      while (const std::optional<int> number = options_.terminationSignals->takeSignal()) {
        options_.logger->info(Component::app, "Termination requested by signal", nlohmann::json{{"signal", *number}});
      }
      quit();
    });
  }
  if (options_.instance != nullptr) {
    instanceNotifier_ = std::make_unique<QSocketNotifier>(options_.instance->listenFd(), QSocketNotifier::Read);
    QObject::connect(instanceNotifier_.get(), &QSocketNotifier::activated, [this] {
      // Once a termination signal came, its quit is on its way even before the main
      // thread gets to it: a knock is then closed unanswered, and that start waits for
      // this process to end instead of being told that the window came up.
      options_.instance->answerKnocks([this] { return signalTaken(); }, [this] {
        options_.logger->info(Component::app, "Another start asked to show the running application");
        trayWindow_->present(usesTray_ ? trayIcon_->geometry() : QRect());
      });
      if (options_.instance->listenFd() < 0) stopTakingKnocks();
    });
  }
}

MurmurelShell::~MurmurelShell() {
  if (unsubscribe_) unsubscribe_();
}

void MurmurelShell::start() {
  unsubscribe_ = options_.assembly->observeSessionChanges([this] { sessionChanged(); });
  sessionChanged();
  if (usesTray_) {
    trayIcon_->show();
  } else {
    options_.logger->info(Component::app, "No system tray: showing the status window");
    trayWindow_->present();
  }
  if (!options_.trayAvailable) {
    // Qt tells of no tray that comes or goes; asking it is cheap (the X server's
    // selection owner, which Qt keeps track of).
    trayWatch_ = std::make_unique<QTimer>();
    trayWatch_->setInterval(kTrayWatchInterval);
    QObject::connect(trayWatch_.get(), &QTimer::timeout,
                     [this] { setTrayAvailable(QSystemTrayIcon::isSystemTrayAvailable()); });
    trayWatch_->start();
  }
  options_.delegate->applicationDidFinishLaunching();
}

void MurmurelShell::setTrayAvailable(bool available) {
  if (available == usesTray_ || quitting_) return;
  usesTray_ = available;
  if (!available) {
    options_.logger->log(Logger::Level::warn, Component::app, "System tray went away: showing the status window");
    trayIcon_->hide();
    trayWindow_->setAsPopup(false);
    trayWindow_->present();
    return;
  }
  options_.logger->info(Component::app, "System tray is back: the status window returns to it");
  trayWindow_->setAsPopup(true);
  trayIcon_->show();
}

void MurmurelShell::sessionChanged() {
  if (quitting_) return;
  const std::string before = trayIcon_->iconName();
  trayIcon_->update(session_.isServiceReady(), session_.state(), session_.localModelStatusMessage());
  if (trayIcon_->iconName() != before) {
    options_.logger->info(Component::app, "Tray icon changed", nlohmann::json{{"icon", trayIcon_->iconName()}});
  }
  trayWindow_->refresh(menuRebuildId(session_));
}

void MurmurelShell::quitAskedBy(QuitRequest request) {
  if (quitting_ || quitAsked_ || endingEventLoop_) return;
  quitAsked_ = true;
  // As for a signal: the runtime refuses starts before the request is even logged.
  options_.delegate->beginTermination();
  options_.logger->info(Component::app, quitRequestLine(request));
  quit();
}

void MurmurelShell::quit() {
  // Asked for again while the first waits for a paste's target: that wait stands.
  if (quitting_ || endingEventLoop_) return;
  endingEventLoop_ = true;
  // At once, not only once the event loop has ended (none of our windows refuses its
  // close, so the quit asked for is the quit that comes).
  options_.delegate->beginTermination();
  stopTakingKnocks();
  endEventLoopOncePastesAreTaken();
}

void MurmurelShell::endEventLoopOncePastesAreTaken() {
  // A target fetches the dictation only as it handles the paste's keys; until the
  // restore delay since those keys has run out, the event loop keeps turning so that our
  // clipboard and primary selection still answer it. Asked again when the wait ends
  // rather than taken for done: a paste may have begun during the wait.
  const std::optional<Clock::Duration> left = options_.assembly->pasteTimeLeftBeforeQuit();
  if (!left || *left <= Clock::Duration::zero()) {
    QCoreApplication::quit();
    return;
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*left);
  options_.logger->debug(Component::keystroke, "Quit waits for the paste's target to take the text",
                         nlohmann::json{{"wait_ms", wait.count()}});
  if (!pasteWait_) {
    pasteWait_ = std::make_unique<QTimer>();
    pasteWait_->setSingleShot(true);
    // A coarse timer may fire up to 5 % early, which would only mean a second, short wait.
    pasteWait_->setTimerType(Qt::PreciseTimer);
    QObject::connect(pasteWait_.get(), &QTimer::timeout, [this] { endEventLoopOncePastesAreTaken(); });
  }
  pasteWait_->start(wait);
}

bool MurmurelShell::signalTaken() const {
  return options_.terminationSignals != nullptr && options_.terminationSignals->signalTaken();
}

void MurmurelShell::stopTakingKnocks() {
  if (options_.instance == nullptr) return;
  // The notifier first: it must not watch the descriptor that closes. It may be the
  // one whose knock is being handled, so it goes once that is over.
  if (instanceNotifier_) {
    instanceNotifier_->setEnabled(false);
    instanceNotifier_.release()->deleteLater();
  }
  options_.instance->stopListening();
}

std::optional<std::string> MurmurelShell::restart() {
  std::string error;
  std::optional<std::filesystem::path> target = currentExecutable(&error);
  if (!target) {
    options_.logger->log(Logger::Level::error, Component::app, "Failed to restart app", error,
                         nlohmann::json::object());
    return error;
  }
  options_.logger->info(Component::app, "Restarting after the quit", nlohmann::json{{"executable", target->string()}});
  restartTarget_ = std::move(target);
  quit();
  return std::nullopt;
}

std::optional<std::filesystem::path> MurmurelShell::currentExecutable(std::string* error) {
  std::error_code code;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code) {
    if (error != nullptr) *error = "Cannot find the running executable: " + code.message();
    return std::nullopt;
  }
  // Replaced by an update while running: the new file at the same name is what starts.
  std::string text = path.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) path = text.substr(0, text.size() - kDeleted.size());
  if (::access(path.c_str(), X_OK) != 0) {
    if (error != nullptr) *error = "The executable " + path.string() + " cannot be started: " + std::strerror(errno);
    return std::nullopt;
  }
  return path;
}

namespace {

// The stand-in of the status menu: the state in words and "Quit".
class StandInTrayContent final : public QWidget {
 public:
  StandInTrayContent(ApplicationAssembly& assembly, const ShellActions& actions) : session_(assembly.session()) {
    setAccessibleName("Status");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    status_ = new QLabel(this);
    status_->setAccessibleName("Status");
    status_->setWordWrap(true);
    layout->addWidget(status_);
    auto* quit = new QPushButton("Quit", this);
    quit->setAccessibleName("Quit");
    layout->addWidget(quit);
    QObject::connect(quit, &QPushButton::clicked, [quitAction = actions.quit] {
      if (quitAction) quitAction(QuitRequest::menu);
    });
    unsubscribe_ = assembly.observeSessionChanges([this] { render(); });
    render();
  }
  ~StandInTrayContent() override { unsubscribe_(); }

 private:
  void render() {
    status_->setText(QString::fromStdString(
        trayToolTip(session_.isServiceReady(), session_.state(), session_.localModelStatusMessage())));
  }

  AppState& session_;
  QLabel* status_;
  std::function<void()> unsubscribe_;
};

}  // namespace

std::unique_ptr<QWidget> makeStandInTrayContent(ApplicationAssembly& assembly, const ShellActions& actions) {
  return std::make_unique<StandInTrayContent>(assembly, actions);
}

}  // namespace murmurel
