// The setup window's controller and page flow, offscreen, over the fakes of the rig.

#include "ui/onboarding/onboarding_window_controller.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/onboarding/hotkey_tutorial_page.h"
#include "ui/onboarding/model_download_page.h"
#include "ui/onboarding/model_progress_row.h"
#include "ui/onboarding/permission_rows.h"
#include "ui/onboarding/permissions_page.h"
#include "ui/onboarding/test_support/onboarding_fakes.h"
#include "ui/test_support/qt_widgets_application.h"

namespace murmurel {
namespace {

// Each test builds a fresh rig of fakes and a controller on it. The controller is declared after
// the rig because its dependencies point into the rig, and members are destroyed in reverse order.
class OnboardingWindowTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The test is skipped, not failed, when another Qt application already runs in this process.
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
  }

  // Deferred deletions are flushed before the fixture's members are destroyed, so no window or
  // page outlives the rig it points into.
  void TearDown() override { settle(); }

  // Runs the deletions the window left for later.
  static void settle() {
    // deleteLater requests are delivered explicitly, because processEvents alone does not run them
    // outside an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }

  // Precondition: the controller shows a window; otherwise content() is null.
  OnboardingPage page() { return controller.content()->currentPage(); }
  QWidget& pageView() { return *controller.content()->pageView(); }
  void press(const char* name) {
    // The button is looked up by its visible title, within the current page only.
    QAbstractButton* button = testing::visibleButton(pageView(), QString::fromUtf8(name));
    ASSERT_NE(button, nullptr) << name << " is not on the page";
    // click runs the handler synchronously, so any page change it causes can be checked right
    // after it returns.
    button->click();
  }
  // The user closes the window with its close button.
  void closeWindow() {
    ASSERT_NE(controller.window(), nullptr);
    // This goes through the window's close event, the same path as the title-bar button, unlike
    // controller.dismiss.
    controller.window()->close();
  }

  testing::OnboardingRig rig;
  OnboardingWindowController controller{rig.dependencies()};
  // Counts the runs of whichever completion the test installs.
  int completions = 0;
};

TEST_F(OnboardingWindowTest, TheCompletionRunsOnceHoweverTheFlowEnds) {
  struct Case {
    std::string name;
    OnboardingPage page;
    std::function<void(OnboardingWindowTest&)> end;
  };
  // Each case opens a window and ends the flow one way, then checks that the completion ran once,
  // the window is gone and every model observer was removed.
  const std::vector<Case> cases = {
      {"closed on the permissions page", OnboardingPage::permissions, [](auto& t) { t.closeWindow(); }},
      {"closed on the model page", OnboardingPage::modelDownload, [](auto& t) { t.closeWindow(); }},
      {"closed on a refusal page", OnboardingPage::unsupported, [](auto& t) { t.closeWindow(); }},
      {"Get Started, then the close notification", OnboardingPage::hotkeyTutorial,
       [](auto& t) { t.press("Get Started"); }},
      {"Continue on the model page", OnboardingPage::modelDownload,
       [](auto& t) {
         t.rig.models.ready();
         t.press("Continue");
       }},
      {"dismissed twice", OnboardingPage::permissions,
       [](auto& t) {
         t.controller.dismiss();
         // The second dismiss finds no window and no completion, so the count stays at 1.
         t.controller.dismiss();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    completions = 0;
    // A new completion is set in each case, because running one leaves onComplete empty.
    controller.onComplete = [this] { ++completions; };
    controller.show(c.page);
    QPointer<QWidget> window = controller.window();
    c.end(*this);
    EXPECT_EQ(completions, 1);
    // The controller forgets the window at once, before the deferred deletion.
    EXPECT_EQ(controller.window(), nullptr);
    EXPECT_FALSE(static_cast<bool>(controller.onComplete));
    settle();
    EXPECT_TRUE(window.isNull()) << "the closed window is dropped";
    // Zero observers shows that each deleted page removed the subscription it made with observe.
    EXPECT_EQ(rig.models.observerCount(), 0u) << "its pages stopped listening";
  }
  // Closed with no completion pending: nothing more happens.
  controller.show(OnboardingPage::permissions);
  // The last case left no completion, so this close runs nothing and the count stays at 1.
  closeWindow();
  EXPECT_EQ(completions, 1);
}

// The completion that is current when the window closes is the one that runs. It may assign a new
// completion and reopen the window from inside itself.
TEST_F(OnboardingWindowTest, AReplacedCompletionNeverRunsAndACompletionMayOpenTheWindowAgain) {
  int first = 0;
  controller.onComplete = [&] { ++first; };
  controller.show(OnboardingPage::modelDownload);
  int second = 0;
  // The completion re-runs its checks and opens the window again at another page.
  controller.onComplete = [&] {
    ++second;
    controller.onComplete = [this] { ++completions; };
    controller.show(OnboardingPage::permissions);
  };
  // Closing runs the second completion, and its show builds a new window because window_ was
  // already cleared.
  closeWindow();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  ASSERT_NE(controller.window(), nullptr);
  EXPECT_TRUE(controller.window()->isVisible());
  EXPECT_EQ(page(), OnboardingPage::permissions);
  settle();
  // settle deletes only the old window; the new window is a separate object.
  ASSERT_NE(controller.window(), nullptr) << "the new window outlives the old one's deletion";
  closeWindow();
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(second, 1);
}

TEST_F(OnboardingWindowTest, ShowingAgainKeepsTheWindowAndItsCompletionAndReplacesThePage) {
  controller.onComplete = [this] { ++completions; };
  controller.show(OnboardingPage::permissions);
  QWidget* window = controller.window();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Setup"));
  EXPECT_EQ(window->size(), QSize(OnboardingWindowController::kWidth, OnboardingWindowController::kHeight));
  // The window is moved by an odd offset, so any recentring on the next show would be caught.
  window->move(window->pos() + QPoint(13, 7));
  const QPoint moved = window->pos();
  QPointer<QWidget> oldPage = &pageView();

  // Showing again reuses the same window object at the same position, with a new content view.
  controller.show(OnboardingPage::modelDownload);
  EXPECT_EQ(controller.window(), window);
  EXPECT_EQ(window->pos(), moved);
  EXPECT_EQ(page(), OnboardingPage::modelDownload);
  settle();
  EXPECT_TRUE(oldPage.isNull()) << "the previous page and its state are dropped";
  // The permissions page polls while it exists, and deleting it must end the polling.
  EXPECT_FALSE(rig.permissions.isPolling()) << "the dropped permissions page stopped polling";
  EXPECT_TRUE(static_cast<bool>(controller.onComplete));
  EXPECT_EQ(completions, 0);

  closeWindow();
  settle();
  // After a user close and settle, show builds a brand-new window, again titled "Setup".
  controller.show(OnboardingPage::hotkeyTutorial);
  EXPECT_NE(controller.window(), nullptr);
  EXPECT_EQ(controller.window()->windowTitle(), QStringLiteral("Setup"));
}

TEST_F(OnboardingWindowTest, TheFirstRunGoesFromPermissionsThroughTheTutorialWithSideTripsThatKeepTheCompletion) {
  controller.onComplete = [this] { ++completions; };
  controller.show(OnboardingPage::permissions);
  // "Having trouble?" and "Back" switch pages inside the same content view and never run the
  // completion.
  press("Having trouble?");
  EXPECT_EQ(page(), OnboardingPage::troubleshoot);
  press("Back");
  EXPECT_EQ(page(), OnboardingPage::permissions);

  // The "Text Polish" retry puts the model page into the same window.
  rig.models.publish([](testing::FakeModelSetup& m) { m.llm = ModelDownloadPhase::failed("Polish model missing"); });
  auto* permissions = dynamic_cast<PermissionsPage*>(&pageView());
  ASSERT_NE(permissions, nullptr);
  // The retry goes through the controller, so the model page arrives in a new content view in the
  // same window.
  permissions->polishRow()->retryButton()->click();
  EXPECT_EQ(page(), OnboardingPage::modelDownload);
  EXPECT_EQ(completions, 0);
  rig.models.ready();
  press("Continue");
  EXPECT_EQ(completions, 1);
}

// The stored modifier names are shown as desktop key names: control as Ctrl and option as Alt.
TEST_F(OnboardingWindowTest, ThePagesNameTheKeysTheSettingsHaveByTheirDesktopNames) {
  // What first-launch detection stores for a keyboard of another maker.
  rig.defaults.set("hotkeyModifier", "control");
  rig.defaults.set("handsFreeModifier", "control+option");
  rig.checker.grantAll();
  rig.models.ready();
  controller.show(OnboardingPage::permissions);
  auto* permissions = dynamic_cast<PermissionsPage*>(&pageView());
  ASSERT_NE(permissions, nullptr);
  EXPECT_EQ(permissions->accessibilityRow()->subtitle()->text().toStdString(), "Capture Ctrl hotkey and type text");

  press("Next");
  ASSERT_EQ(page(), OnboardingPage::hotkeyTutorial);
  auto* tutorial = dynamic_cast<HotkeyTutorialPage*>(&pageView());
  ASSERT_NE(tutorial, nullptr);
  EXPECT_EQ(tutorial->quickDictationText().toStdString(), "Hold Ctrl to record, release to transcribe");
  EXPECT_EQ(tutorial->longDictationText().toStdString(), "Press Ctrl+Alt+Space to start, press again to stop");
}

// With everything granted, the permissions page schedules an automatic advance on the timer;
// pressing Next first must cancel it.
TEST_F(OnboardingWindowTest, NextWithinTheDelayAdvancesOnceAndTheLeftPageNeverAdvancesAgain) {
  rig.checker.grantAll();
  rig.models.ready();
  controller.onComplete = [this] { ++completions; };
  controller.show(OnboardingPage::permissions);
  ASSERT_EQ(rig.timer.scheduledCount(), 1u);
  press("Next");
  EXPECT_EQ(page(), OnboardingPage::hotkeyTutorial);
  // fireAll returns how many scheduled callbacks ran; 0 means the page that was left cancelled its
  // own.
  EXPECT_EQ(rig.timer.fireAll(), 0) << "leaving the page cancelled its advance";
  settle();
  EXPECT_EQ(page(), OnboardingPage::hotkeyTutorial);
  EXPECT_EQ(completions, 0);

  // Without a press the page moves on by itself when the delay is over.
  controller.show(OnboardingPage::permissions);
  // The total of 2 includes the first page's cancelled advance as well as this page's.
  ASSERT_EQ(rig.timer.scheduledCount(), 2u);
  EXPECT_EQ(rig.timer.fireAll(), 1);
  EXPECT_EQ(page(), OnboardingPage::hotkeyTutorial);
}

TEST_F(OnboardingWindowTest, AnInstallGoesOnWhenTheWindowClosesAndReopeningShowsItsProgress) {
  rig.models.state = LocalModelLifecycleState::needsInstall;
  rig.models.action = LocalModelLifecycleActionKind::install;
  controller.onComplete = [this] { ++completions; };
  controller.show(OnboardingPage::modelDownload);
  rig.models.finishChecks();
  // The page hands the install to the model, whose fake keeps the action pending instead of
  // finishing it.
  press("Install Local Models");
  ASSERT_EQ(rig.models.pendingActions.size(), 1u);
  // Closing ends the flow but leaves the pending action running.
  closeWindow();
  settle();
  EXPECT_EQ(completions, 1);

  // The install reports progress while no window is there, then the user reopens it.
  rig.models.publish([](testing::FakeModelSetup& m) {
    m.state = LocalModelLifecycleState::repairing;
    m.action = LocalModelLifecycleActionKind::resume;
    // With 400 of 1000 bytes, the overall row reads 40% and the speech row's bar holds the raw
    // 400.
    m.progress = ModelDownloadProgress{400, 1000, std::nullopt};
    m.speech = ModelDownloadPhase::downloading({400, 1000, std::nullopt});
  });
  // The reopened page shows the published state at once, without starting another action.
  controller.show(OnboardingPage::modelDownload);
  auto* modelPage = dynamic_cast<ModelDownloadPage*>(&pageView());
  ASSERT_NE(modelPage, nullptr);
  EXPECT_EQ(modelPage->overallProgress()->percentLabel()->text(), QStringLiteral("40%"));
  EXPECT_EQ(modelPage->speechRow()->progressBar()->value(), 400);
  // The old page's action ends: nothing of it is left to touch.
  rig.models.finishActions();
  rig.models.finishChecks();
  // installAttempted stays false because this page never pressed install.
  EXPECT_FALSE(modelPage->installAttempted()) << "the finished action was the closed page's";
  // Still one action in total: reopening the page did not start another.
  EXPECT_EQ(rig.models.actionCount, 1);
}

TEST_F(OnboardingWindowTest, EveryControlOfEveryPageHasAnAccessibleName) {
  for (const OnboardingPage each :
       {OnboardingPage::permissions, OnboardingPage::hotkeyTutorial, OnboardingPage::modelDownload,
        OnboardingPage::unsupported, OnboardingPage::troubleshoot, OnboardingPage::insufficientRAM}) {
    SCOPED_TRACE(std::string(toString(each)));
    // Each show replaces the previous page in the same window.
    controller.show(each);
    QWidget& view = pageView();
    EXPECT_FALSE(view.accessibleName().isEmpty());
    // Buttons and progress bars are checked even when hidden; labels only when visible within the
    // page.
    for (QWidget* control : view.findChildren<QWidget*>()) {
      // Every button and bar, and every text on screen.
      if (qobject_cast<QAbstractButton*>(control) || qobject_cast<QProgressBar*>(control) ||
          (qobject_cast<QLabel*>(control) && control->isVisibleTo(&view))) {
        EXPECT_FALSE(control->accessibleName().isEmpty())
            << control->metaObject()->className() << " " << control->objectName().toStdString();
      }
    }
    // The page's own name must be found from the window down, in its accessibility tree.
    EXPECT_FALSE(testing::accessibleNamed(*controller.window(), view.accessibleName()).empty());
  }
}

}  // namespace
}  // namespace murmurel
