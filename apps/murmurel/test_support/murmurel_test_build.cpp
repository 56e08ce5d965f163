// Murmurel as the system tests start it: the application's own composition root with
// the parts a test must choose itself, read from the JSON file that
// MURMUREL_TEST_BUILD names (written by the test):
//   {"artifacts": [{"kind": "speech"|"vad"|"polish", "revision", "sourceURL",
//                   "byteCount", "sha256"}, ...],
//    "caFile": "<the test server's certificate authority>",
//    "resolve": ["host:port:127.0.0.1", ...]}
// The worker is the one with deterministic engines, and the setup window walks through
// its pages as a user would: on the model page it takes the models' action (install)
// and continues once they are ready; the permissions page it leaves at once. With
// MURMUREL_TEST_RESTART_MARKER naming a file that does not exist yet, the first run
// makes it and asks for a restart as soon as it runs ("Restart App").
// MURMUREL_TEST_TRAY=absent runs it as on a desktop without a tray, and
// MURMUREL_TEST_SETUP_WINDOW=application gives it the application's own setup window,
// which waits for the user as it does for a person. MURMUREL_TEST_PRESS_SETTINGS_BUTTON
// names a button of the settings window by its accessible name ("Open Logs Folder"):
// once the shell runs, the settings window opens and that button is pressed.
// MURMUREL_TEST_CRASH_IN_TEARDOWN=1 makes it crash (abort) while the Qt application
// object is destroyed, after the quit and after every window is gone.
// MURMUREL_TEST_INSTANCE_QUIT_WAIT_MS sets how long a start waits for an instance that
// is quitting to end (the application's own bound otherwise).
// This program is never installed.

#include <sys/resource.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QTabWidget>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "application/application_assembly.h"
#include "application/setup_window_controller.h"
#include "diagnostics/logger.h"
#include "murmurel_app.h"
#include "session/app_state.h"
#include "ui/shell/shell_actions.h"

namespace murmurel {
namespace {

class WalkingSetupWindow final : public SetupWindowController {
 public:
  WalkingSetupWindow(ApplicationAssembly& assembly, Logger& logger) : assembly_(assembly), logger_(logger) {}
  ~WalkingSetupWindow() override {
    if (unsubscribe_) unsubscribe_();
  }

 protected:
  void showPage(OnboardingPage page) override {
    logger_.info(Logger::Component::app, "Setup window page requested", nlohmann::json{{"page", toString(page)}});
    switch (page) {
      case OnboardingPage::modelDownload:
        if (!unsubscribe_) unsubscribe_ = assembly_.observeSessionChanges([this] { continueWhenReady(); });
        if (!actionTaken_) {
          actionTaken_ = true;
          assembly_.takeModelPrimaryAction();
        }
        continueWhenReady();
        return;
      case OnboardingPage::permissions:
      case OnboardingPage::hotkeyTutorial:
      case OnboardingPage::troubleshoot: later([this] { dismiss(); }); return;
      case OnboardingPage::unsupported:
      case OnboardingPage::insufficientRAM: return;
    }
  }
  void closeWindow() override {}

 private:
  void continueWhenReady() {
    if (shownPage() != OnboardingPage::modelDownload) return;
    if (!assembly_.session().localModelsAllowSetupContinuation()) return;
    later([this] {
      if (shownPage() == OnboardingPage::modelDownload) dismiss();
    });
  }
  template <typename F>
  static void later(F work) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
  }

  ApplicationAssembly& assembly_;
  Logger& logger_;
  bool actionTaken_ = false;
  std::function<void()> unsubscribe_;
};

// Crashes the process when the application object destroys it, as a fault in the last
// of the teardown would.
class CrashWhenDestroyed final : public QObject {
 public:
  using QObject::QObject;
  ~CrashWhenDestroyed() override {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::abort();
  }
};

bool environmentSays(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set != nullptr && value == set;
}

// Opens the settings window, brings the tab with the button called `name` to the front
// and presses the button.
void pressSettingsButton(const std::function<void()>& openSettings, const QString& name) {
  openSettings();
  for (QWidget* window : QApplication::topLevelWidgets()) {
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
      if (button->accessibleName() != name) continue;
      for (QTabWidget* tabs : window->findChildren<QTabWidget*>()) {
        for (int tab = 0; tab < tabs->count(); ++tab) {
          if (tabs->widget(tab)->isAncestorOf(button)) tabs->setCurrentIndex(tab);
        }
      }
      button->click();
      return;
    }
  }
  std::fprintf(stderr, "murmurel test build: no settings button called %s\n", name.toUtf8().constData());
}

MurmurelBuild testBuild() {
  MurmurelBuild build;
  build.workerExecutable = MURMUREL_DETERMINISTIC_WORKER;
  if (!environmentSays("MURMUREL_TEST_SETUP_WINDOW", "application")) {
    build.makeSetupWindow = [](ApplicationAssembly& assembly, Logger& logger) {
      return std::make_unique<WalkingSetupWindow>(assembly, logger);
    };
  }
  if (environmentSays("MURMUREL_TEST_TRAY", "absent")) build.trayAvailable = false;
  if (const char* wait = std::getenv("MURMUREL_TEST_INSTANCE_QUIT_WAIT_MS")) {
    build.instanceQuitWait = std::chrono::milliseconds(std::strtoll(wait, nullptr, 10));
  }
  build.onShellStarted = [](ShellActions& actions) {
    if (environmentSays("MURMUREL_TEST_CRASH_IN_TEARDOWN", "1")) new CrashWhenDestroyed(QCoreApplication::instance());
    if (const char* button = std::getenv("MURMUREL_TEST_PRESS_SETTINGS_BUTTON")) {
      auto press = [openSettings = actions.openSettings, name = QString::fromUtf8(button)] {
        pressSettingsButton(openSettings, name);
      };
      QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(press), Qt::QueuedConnection);
    }
    const char* marker = std::getenv("MURMUREL_TEST_RESTART_MARKER");
    if (marker == nullptr || std::filesystem::exists(marker)) return;
    std::ofstream(marker) << "restarted\n";
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [restart = actions.restart] { restart(); }, Qt::QueuedConnection);
  };
  const char* file = std::getenv("MURMUREL_TEST_BUILD");
  if (file == nullptr) return build;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json config = nlohmann::json::parse(text.str());
  std::vector<LocalModelPinnedArtifact> artifacts;
  for (const auto& entry : config.at("artifacts")) {
    LocalModelPinnedArtifact artifact;
    artifact.kind = *localModelArtifactKindFromKey(entry.at("kind").get<std::string>());
    artifact.revision = entry.at("revision");
    artifact.sourceURL = entry.at("sourceURL");
    artifact.byteCount = entry.at("byteCount");
    artifact.sha256 = entry.at("sha256");
    artifacts.push_back(std::move(artifact));
  }
  build.modelCatalog = LocalModelPinnedCatalog::make(std::move(artifacts));
  CurlModelFileDownloadProvider::Options downloads;
  downloads.caFile = config.at("caFile").get<std::string>();
  downloads.resolve = config.at("resolve").get<std::vector<std::string>>();
  downloads.useSystemResolver = false;
  build.modelDownloads = downloads;
  return build;
}

}  // namespace
}  // namespace murmurel

int main(int argc, char** argv) {
  try {
    return murmurel::runMurmurel(argc, argv, murmurel::testBuild());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "murmurel test build: %s\n", error.what());
    return 70;
  }
}
