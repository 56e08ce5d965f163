// The troubleshooting and refusal pages of the setup window, and the settings window's
// Permissions, History, Diagnostics and About tabs, on the test desktop's display
// (scripts/with-desktop): photographed from the screen into the build folder's
// screenshots, each picture checked to show something and the page's title found in the
// window's accessibility tree.

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/user_defaults.h"
#include "diagnostics/test_support/test_log.h"
#include "session/clipboard.h"
#include "session/history_manager.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "ui/onboarding/onboarding_window_controller.h"
#include "ui/onboarding/test_support/onboarding_fakes.h"
#include "ui/settings/settings_window.h"
#include "ui/settings/test_support/settings_fixture.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

// Holds nothing and reports every write as successful, so the settings window can be built without
// touching the desktop's clipboard.
class NoClipboard final : public Clipboard {
 public:
  ClipboardContents contents() override { return {}; }
  bool setContents(const ClipboardContents&) override { return true; }
  bool setText(const std::string&, const ClipboardContents&) override { return true; }
  std::optional<std::string> plainText() override { return std::nullopt; }
};

class SupportPagesScreenshotsSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without an X display there is no screen to photograph, so the test is skipped instead of
    // failing.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the display of scripts/with-desktop";
    // Asks for the "xcb" platform. If a Qt application of another kind already exists in this
    // process, the test is skipped.
    if (!testing::ensureWidgetsApplication("xcb")) GTEST_SKIP() << "another Qt application runs in this process";
  }

  // Photographs `window` from the screen as "<name>.png" and checks the picture and that
  // `title` is in its accessibility tree.
  static void photograph(QWidget& window, const std::string& name, const QString& title) {
    SCOPED_TRACE(name);
    // Waits until the native window exists and is exposed; grabbing earlier would capture nothing.
    ASSERT_TRUE(testing::runEventsUntil([&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); }));
    // Ten rounds of event processing, up to 20 ms each, give layout and painting time to finish
    // before the capture.
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
    // grabWindow reads the pixels from the screen by window id, so the picture shows what is
    // actually displayed.
    const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
    ASSERT_FALSE(shot.isNull());
    EXPECT_FALSE(testing::saveScreenshot(shot, name).isEmpty());
    // A picture with 12 or fewer distinct colours is taken to be blank.
    EXPECT_GT(testing::distinctColours(shot), 12) << "the window looks blank";
    EXPECT_FALSE(testing::accessibleNamed(window, title).empty())
        << title.toStdString() << " is not in the window's accessibility tree";
  }
};

TEST_F(SupportPagesScreenshotsSystemTest, TheTroubleshootingAndRefusalPages) {
  testing::OnboardingRig rig;
  OnboardingDependencies dependencies = rig.dependencies();
  // With 8 GiB reported, the memory page says "8GB".
  dependencies.installedMemoryGiB = [] { return std::int64_t{8}; };
  OnboardingWindowController controller(dependencies);
  // All permissions are granted but tapping is made to fail, matching the case the troubleshooting
  // page's title describes.
  rig.checker.grantAll();
  rig.checker.tapWorks = false;
  rig.permissions.checkAccessibilityPermission();
  controller.show(OnboardingPage::troubleshoot);
  photograph(*controller.window(), "desktop-setup-troubleshoot", QStringLiteral("Permission granted but not working"));
  controller.show(OnboardingPage::unsupported);
  photograph(*controller.window(), "desktop-setup-unsupported", QStringLiteral("64-bit Processor Required"));
  controller.show(OnboardingPage::insufficientRAM);
  photograph(*controller.window(), "desktop-setup-insufficient-memory", QStringLiteral("16GB RAM Required"));
}

TEST_F(SupportPagesScreenshotsSystemTest, TheSettingsTabsOfThisWindow) {
  // The history, defaults and vocabulary files all live under this temporary home.
  testing::TempHome home;
  testing::TestLog log;
  HistoryManager history(FileSystem::standard(), WallClock::instance(), log.logger(),
                         HistoryManager::Options{home.path() / "support"});
  // Two entries give the History tab rows to show.
  ASSERT_TRUE(history.addEntry("Send the report to Anna by Friday.", "send the report to anna by friday", std::nullopt,
                               true));
  ASSERT_TRUE(history.addEntry("Lunch at noon?", std::nullopt, std::nullopt, false));
  NoClipboard clipboard;
  UserDefaults defaults(FileSystem::standard(), WallClock::instance(), home.path() / "defaults.json");
  ConfigManager vocabulary(FileSystem::standard(), WallClock::instance(), log.logger(),
                           ConfigManager::Options{home.path() / "support"});
  testing::RecordingCueSoundPlayer sounds;
  testing::FakeLoginItem loginItem;
  SettingsServices services;
  services.logger = &log.logger();
  services.userDefaults = &defaults;
  services.vocabulary = &vocabulary;
  services.sounds = &sounds;
  services.loginItem = &loginItem;
  services.history = &history;
  services.clipboard = &clipboard;
  services.wallClock = &WallClock::instance();
  services.historyLocaleId = "en_US";
  // Both diagnostics flags are set to true for the Diagnostics tab.
  services.serviceFlags = [] { return DiagnosticsServiceFlags{true, true}; };
  services.fileSystem = &FileSystem::standard();
  services.supportLogFolder = home.path() / "logs";
  // Opening a path does nothing, so the test never launches another program.
  services.openPath = [](const std::filesystem::path&) {};
  SettingsWindow window(services);
  window.show();
  // Each tab is made current before it is photographed; the tab's name is both the file name's
  // suffix and the accessible name that must be found.
  for (const char* tab : {"Permissions", "History", "Diagnostics", "About"}) {
    window.tabs().setCurrentWidget(window.page(tab));
    photograph(window, std::string("desktop-settings-") + tab, QString::fromUtf8(tab));
  }
}

}  // namespace
}  // namespace murmurel
