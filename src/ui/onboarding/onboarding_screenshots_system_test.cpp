// The setup window on the test desktop's display (scripts/with-desktop): each page in the
// states it shows, photographed from the screen into the build folder's screenshots,
// each picture checked to show something and the page's title found in the window's
// accessibility tree.

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/onboarding/onboarding_window_controller.h"
#include "ui/onboarding/test_support/onboarding_fakes.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

class OnboardingScreenshotsSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the display of scripts/with-desktop";
    if (!testing::ensureWidgetsApplication("xcb")) GTEST_SKIP() << "another Qt application runs in this process";
  }

  // Shows the window at `page` after `prepare`, photographs it from the screen and checks
  // the picture and the title.
  // `settle`: the page's appear check finishes first (otherwise the page shows it running).
  void photograph(const std::string& name, OnboardingPage page, const QString& title,
                  const std::function<void()>& prepare, bool settle = true) {
    SCOPED_TRACE(name);
    prepare();
    controller.show(page);
    if (settle) rig.models.finishChecks();
    QWidget* window = controller.window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(testing::runEventsUntil([&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); }));
    // Let the page lay itself out and paint, then a few frames more for the server.
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
    const QImage shot = window->screen()->grabWindow(window->winId()).toImage();
    ASSERT_FALSE(shot.isNull());
    EXPECT_GE(shot.width(), OnboardingWindowController::kWidth);
    EXPECT_GE(shot.height(), OnboardingWindowController::kHeight);
    EXPECT_FALSE(testing::saveScreenshot(shot, "setup-" + name).isEmpty());
    // A blank or one-colour picture has a colour or two; a page has text, symbols, a card.
    EXPECT_GT(testing::distinctColours(shot), 12) << "the window looks blank";
    EXPECT_FALSE(testing::accessibleNamed(*window, title).empty())
        << title.toStdString() << " is not in the window's accessibility tree";
  }

  testing::OnboardingRig rig;
  OnboardingWindowController controller{rig.dependencies()};
};

TEST_F(OnboardingScreenshotsSystemTest, EachPageInEachOfItsStates) {
  using Phase = ModelDownloadPhase;
  photograph("permissions-missing", OnboardingPage::permissions, QStringLiteral("Setup"), [&] {
    // What first-launch detection stores for a keyboard of another maker.
    rig.defaults.set("hotkeyModifier", "control");
    rig.defaults.set("handsFreeModifier", "control+option");
    rig.checker.denyMicrophone();
    rig.models.state = LocalModelLifecycleState::checking;
  });
  EXPECT_NE(testing::visibleButton(*controller.window(), QStringLiteral("Grant")), nullptr);

  photograph("permissions-restart-needed", OnboardingPage::permissions, QStringLiteral("Setup"), [&] {
    rig.checker.grantAll();
    rig.checker.tapWorks = false;
    rig.models.ready();
  });
  EXPECT_NE(testing::visibleButton(*controller.window(), QStringLiteral("Restart App")), nullptr);

  photograph("permissions-granted", OnboardingPage::permissions, QStringLiteral("Setup"), [&] {
    rig.checker.grantAll();
    rig.models.ready();
  });
  EXPECT_NE(testing::visibleButton(*controller.window(), QStringLiteral("Next")), nullptr);

  photograph("permissions-polish-failed", OnboardingPage::permissions, QStringLiteral("Setup"), [&] {
    rig.checker.grantAll();
    rig.models.publish([](testing::FakeModelSetup& m) {
      m.state = LocalModelLifecycleState::needsRepair;
      m.speech = Phase::complete();
      m.llm = Phase::failed("The polish model failed its check");
    });
  });
  EXPECT_NE(testing::visibleButton(*controller.window(), QStringLiteral("Retry")), nullptr);

  photograph("model-install", OnboardingPage::modelDownload, QStringLiteral("Install Local Models"), [&] {
    rig.models.publish([](testing::FakeModelSetup& m) {
      m.state = LocalModelLifecycleState::needsInstall;
      m.action = LocalModelLifecycleActionKind::install;
      m.speech = m.llm = Phase::notStarted();
      m.progress = std::nullopt;
    });
  });

  photograph("model-installing-40", OnboardingPage::modelDownload, QStringLiteral("Install Local Models"), [&] {
    rig.models.publish([](testing::FakeModelSetup& m) {
      m.state = LocalModelLifecycleState::repairing;
      m.action = LocalModelLifecycleActionKind::resume;
      m.speech = Phase::downloading({640'000'000, 1'600'000'000, 12'500'000.0});
      m.llm = Phase::downloading({640'000'000, 1'600'000'000, 12'500'000.0});
      m.progress = ModelDownloadProgress{1'280'000'000, 3'200'000'000, 25'000'000.0};
    });
  }, /*settle=*/false);
  EXPECT_FALSE(testing::accessibleNamed(*controller.window(), QStringLiteral("40%")).empty());

  photograph("model-blocked", OnboardingPage::modelDownload, QStringLiteral("Install Local Models"), [&] {
    rig.models.publish([](testing::FakeModelSetup& m) {
      m.state = LocalModelLifecycleState::blocked;
      m.action = LocalModelLifecycleActionKind::recoverStorage;
      m.speech = Phase::failed("The model storage cannot be read");
      m.llm = Phase::notStarted();
      m.progress = std::nullopt;
    });
  });

  photograph("model-ready", OnboardingPage::modelDownload, QStringLiteral("Install Local Models"),
             [&] { rig.models.ready(); });
  EXPECT_NE(testing::visibleButton(*controller.window(), QStringLiteral("Continue")), nullptr);

  photograph("tutorial-control", OnboardingPage::hotkeyTutorial, QStringLiteral("How It Works"), [] {});
  rig.defaults.remove("handsFreeModifier");
  photograph("tutorial", OnboardingPage::hotkeyTutorial, QStringLiteral("How It Works"),
             [&] { rig.defaults.set("hotkeyModifier", "fn"); });
  photograph("tutorial-option", OnboardingPage::hotkeyTutorial, QStringLiteral("How It Works"),
             [&] { rig.defaults.set("hotkeyModifier", "option"); });
}

}  // namespace
}  // namespace murmurel
