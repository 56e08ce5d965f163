// The permissions page over the real permission manager (fake probes) and a fake of the
// local models' state; its automatic advance runs on a timer the test fires.

#include "ui/onboarding/permissions_page.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/onboarding/model_progress_row.h"
#include "ui/onboarding/permission_rows.h"
#include "ui/onboarding/test_support/onboarding_fakes.h"
#include "ui/test_support/qt_widgets_application.h"

namespace murmurel {
namespace {

// Each test builds pages over one shared rig; the counters record how often the matching Actions
// callbacks run.
class PermissionsPageTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Skips rather than fails when another Qt application already owns the process.
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
  }

  // The Actions fields are in declaration order: onNext, onTroubleshoot, showModelPage,
  // openSettings, restartApp, and then activate and holdKeyName left null. restartApp returns
  // rig.restartError, so leaving it empty means the quit went through.
  std::unique_ptr<PermissionsPage> makePage() {
    return std::make_unique<PermissionsPage>(
        rig.permissions, rig.models, rig.timer,
        PermissionsPage::Actions{[this] { ++next; }, [this] { ++troubleshoot; }, [this] { ++modelPage; },
                                 [this](std::string_view pane) { rig.openedPanes.emplace_back(pane); },
                                 [this] {
                                   ++rig.restarts;
                                   return rig.restartError;
                                 },
                                 nullptr, nullptr});
  }

  // A polling tick: the timer fires and its tick runs on the main thread.
  void pollTick() {
    // Waits for the polling thread to sleep on the fake clock and advances by one poll interval to
    // wake it. Then it spins until that tick has queued its work on the main thread and runs that
    // work.
    rig.clock.waitForSleepers(1);
    rig.clock.advance(PermissionManager::kPollInterval);
    while (rig.main.pendingCount() == 0) std::this_thread::yield();
    rig.main.runPending();
  }

  testing::OnboardingRig rig;
  int next = 0;
  int troubleshoot = 0;
  int modelPage = 0;
};

// Each case sets the checker's answers, shows a fresh page, and compares which controls each row
// shows, by accessible name in column order.
TEST_F(PermissionsPageTest, EachRowOffersWhatFitsItsState) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string name;
    std::function<void(testing::FakePermissionChecker&)> set;
    Names microphone;
    Names accessibility;
    bool restartNotice;
  };
  const std::vector<Case> cases = {
      {"nothing answered yet",
       [](auto& c) {
         // An "other" microphone answer expects Grant alone, while the fresh checker's
         // Accessibility answer expects Grant with Open Settings.
         c.microphone = {MicrophoneAuthorizationStatus::other, "no server"};
       },
       {"Grant"}, {"Grant", "Open Settings"}, false},
      {"microphone refused", [](auto& c) { c.denyMicrophone(); }, {"Open Settings"}, {"Grant", "Open Settings"}, false},
      {"both granted", [](auto& c) { c.grantAll(); }, {"Granted"}, {"Granted"}, false},
      {"key listener fails",
       [](auto& c) {
         c.grantAll();
         c.tapWorks = false;
       },
       {"Granted"}, {"Restart needed"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checker is reset so that no answer carries over from the previous case.
    rig.checker = {};
    c.set(rig.checker);
    // A new page per case means its one-time show setup runs against this case's answers.
    auto page = makePage();
    page->show();
    const auto shown = [&](PermissionRow& row) {
      Names names;
      for (QWidget* control : {static_cast<QWidget*>(row.grantButton()), static_cast<QWidget*>(row.openSettingsButton()),
                               row.grantedBadge(), row.restartBadge()}) {
        // isVisibleTo(&row) judges each control relative to its own row, independent of the
        // window.
        if (control->isVisibleTo(&row)) names.push_back(control->accessibleName().toStdString());
      }
      return names;
    };
    EXPECT_EQ(shown(*page->microphoneRow()), c.microphone);
    EXPECT_EQ(shown(*page->accessibilityRow()), c.accessibility);
    // The restart notice and the restart button must appear and disappear together.
    EXPECT_EQ(page->restartNotice()->isVisibleTo(page.get()), c.restartNotice);
    EXPECT_EQ(page->restartButton()->isVisibleTo(page.get()), c.restartNotice);
    // Only "granted" for both counts: a failing listener leaves the continuation empty.
    EXPECT_FALSE(page->attentionArea()->isVisibleTo(page.get()) && c.restartNotice);
    // What "Grant" does for Accessibility is said while it is missing.
    EXPECT_EQ(page->accessibilityRow()->grantNote()->isVisibleTo(page.get()),
              (c.accessibility == Names{"Grant", "Open Settings"}));
  }
}

TEST_F(PermissionsPageTest, TheButtonsAskForThePermissionsAndOpenTheirPanels) {
  auto page = makePage();
  page->show();
  page->accessibilityRow()->grantButton()->click();
  // Grant also restarts polling, as the isPolling check confirms.
  EXPECT_EQ(rig.checker.promptCount, 1);  // accessibility support asked to turn on
  EXPECT_TRUE(rig.permissions.isPolling());
  page->accessibilityRow()->openSettingsButton()->click();

  rig.checker.denyMicrophone();
  page->microphoneRow()->grantButton()->click();  // Linux asks nobody: the answer is the sound server's
  EXPECT_EQ(rig.permissions.microphoneState(), MicrophonePermissionState::denied);
  page->microphoneRow()->openSettingsButton()->click();
  // The panes are recorded in click order: Accessibility first, then the microphone.
  EXPECT_EQ(rig.openedPanes, (std::vector<std::string>{"Privacy_Accessibility", "Privacy_Microphone"}));

  rig.checker.grantAll();
  rig.checker.tapWorks = false;
  // The tick delivers the failing event tap, which makes the restart button visible.
  pollTick();
  page->restartButton()->click();
  EXPECT_EQ(rig.restarts, 1);
  // restartError is still empty here, so the restart counts as under way and no alert is created.
  EXPECT_EQ(page->findChild<QMessageBox*>(), nullptr) << "the quit is under way: nothing to say";
  // The restart cannot start: the page says so and stays.
  rig.restartError = "the executable is gone";
  page->restartButton()->click();
  auto* alert = page->findChild<QMessageBox*>();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text().toStdString(), "Restart Failed");
  EXPECT_EQ(alert->informativeText().toStdString(), "Please manually quit and reopen the app.");
  // Closing the alert deletes it, because the page set WA_DeleteOnClose.
  alert->close();
  testing::visibleButton(*page, QStringLiteral("Having trouble?"))->click();
  EXPECT_EQ(troubleshoot, 1);
}

TEST_F(PermissionsPageTest, PollingFollowsTheUserWhileShownAndStopsWhenHidden) {
  auto page = makePage();
  page->show();
  EXPECT_TRUE(rig.permissions.isPolling());
  rig.checker.grantMicrophone();
  pollTick();
  // The granted microphone reaches the row through the poll tick alone, with no page call
  // involved.
  EXPECT_TRUE(page->microphoneRow()->grantedBadge()->isVisibleTo(page.get()));
  page->hide();
  EXPECT_FALSE(rig.permissions.isPolling());
}

TEST_F(PermissionsPageTest, TheContinuationAreaNeedsBothPermissionsAndUsableModels) {
  rig.checker.grantAll();
  // With needsRepair the models do not allow continuation, so the attention area shows instead of
  // "Ready!" and nothing is scheduled.
  rig.models.state = LocalModelLifecycleState::needsRepair;
  auto page = makePage();
  page->show();
  EXPECT_TRUE(page->attentionArea()->isVisibleTo(page.get()));
  EXPECT_FALSE(page->readyArea()->isVisibleTo(page.get()));
  EXPECT_EQ(rig.timer.scheduledCount(), 0u);
  // A change of the state alone shows "Ready!" but schedules nothing.
  rig.models.publish([](testing::FakeModelSetup& m) { m.state = LocalModelLifecycleState::degraded; });
  EXPECT_TRUE(page->readyArea()->isVisibleTo(page.get()));
  EXPECT_EQ(rig.timer.scheduledCount(), 0u);
  testing::visibleButton(*page, QStringLiteral("Next"))->click();
  EXPECT_EQ(next, 1);
}

// The automatic advance: once per page, 1.5 s after the page finds everything in place.
TEST_F(PermissionsPageTest, TheAutomaticAdvanceIsScheduledOncePerPageAndCancelledWhenHidden) {
  // Each case prepares state before the page appears, optionally changes it while shown, and
  // checks how many advances were scheduled.
  struct Case {
    std::string name;
    std::function<void(PermissionsPageTest&)> before;  // before the page appears
    std::function<void(PermissionsPageTest&)> after;   // while it is shown
    std::size_t scheduled;
  };
  const std::vector<Case> cases = {
      {"everything in place when it appears",
       [](auto& t) {
         t.rig.checker.grantAll();
         t.rig.models.ready();
       },
       nullptr, 1},
      {"the permissions arrive while shown",
       [](auto& t) { t.rig.models.ready(); },
       [](auto& t) {
         t.rig.checker.grantAll();
         t.pollTick();
       },
       1},
      {"the models become ready through a phase change",
       [](auto& t) {
         t.rig.checker.grantAll();
         t.rig.models.state = LocalModelLifecycleState::needsRepair;
       },
       [](auto& t) {
         t.rig.models.ready();
         // A later phase change finds the advance already stored.
         t.rig.models.publish([](auto& m) { m.llm = ModelDownloadPhase::loading(); });
         t.rig.models.publish([](auto& m) { m.llm = ModelDownloadPhase::complete(); });
       },
       1},
      {"models not usable", [](auto& t) { t.rig.checker.grantAll(); }, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.checker = {};
    // The model state is reset to checking so that only each case's own changes make the models
    // usable.
    rig.models.state = LocalModelLifecycleState::checking;
    next = 0;
    // A fresh timer per case starts its scheduled count at zero. The page lives on the stack, so
    // it is destroyed at the end of each iteration.
    testing::FakeMainThreadTimer timer;
    c.before(*this);
    PermissionsPage page(rig.permissions, rig.models, timer,
                         PermissionsPage::Actions{[this] { ++next; }, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr});
    page.show();
    if (c.after) c.after(*this);
    ASSERT_EQ(timer.scheduledCount(), c.scheduled);
    if (c.scheduled == 0) continue;
    // Each scheduled advance must use the page's 1.5 s delay, and onNext must not run until the
    // timer fires.
    EXPECT_EQ(timer.entry(0).delay, PermissionsPage::kAutoAdvanceDelay);
    EXPECT_EQ(next, 0);
    // Firing runs the single callback, which calls onNext exactly once.
    EXPECT_EQ(timer.fireAll(), 1);
    EXPECT_EQ(next, 1);
    // Hidden and shown again, the same page does not advance a second time.
    page.hide();
    page.show();
    EXPECT_EQ(timer.scheduledCount(), 1u);
  }
}

TEST_F(PermissionsPageTest, LeavingThePageCancelsThePendingAdvanceAndAHiddenPageSchedulesNothing) {
  rig.models.ready();
  auto page = makePage();
  page->show();
  rig.checker.grantAll();
  pollTick();
  ASSERT_EQ(rig.timer.scheduledCount(), 1u);
  // "Having trouble?" within the 1.5 s: the window hides the page.
  testing::visibleButton(*page, QStringLiteral("Having trouble?"))->click();
  page->hide();
  EXPECT_TRUE(rig.timer.entry(0).cancelled);
  // A cancelled entry does not fire, so onNext stays at zero.
  EXPECT_EQ(rig.timer.fireAll(), 0);
  EXPECT_EQ(next, 0);
  EXPECT_FALSE(rig.permissions.isPolling());

  // The lifecycle publishes while no page is shown: nothing is scheduled, nothing shown wrong.
  auto hidden = makePage();
  rig.models.publish([](testing::FakeModelSetup& m) { m.llm = ModelDownloadPhase::loading(); });
  rig.models.publish([](testing::FakeModelSetup& m) { m.llm = ModelDownloadPhase::complete(); });
  EXPECT_EQ(rig.timer.scheduledCount(), 1u);
  // The render still ran, so the hidden page's Text Polish row shows the latest phase.
  EXPECT_EQ(hidden->polishRow()->phase(), ModelDownloadPhase::complete());
}

TEST_F(PermissionsPageTest, OnlyTheTextPolishRowOffersARetryAndItOpensTheModelPage) {
  auto page = makePage();
  page->show();
  rig.models.publish([](testing::FakeModelSetup& m) {
    m.speech = ModelDownloadPhase::failed("Speech model missing");
    m.llm = ModelDownloadPhase::failed("Polish model missing");
  });
  // The speech row was built without a retry callback, so it has no retry button at all.
  EXPECT_EQ(page->speechRow()->retryButton(), nullptr);
  ASSERT_NE(page->polishRow()->retryButton(), nullptr);
  ASSERT_TRUE(page->polishRow()->retryButton()->isVisibleTo(page.get()));
  page->polishRow()->retryButton()->click();
  EXPECT_EQ(modelPage, 1);
  // Moving to loading hides the retry button again.
  rig.models.publish([](testing::FakeModelSetup& m) { m.llm = ModelDownloadPhase::loading(); });
  EXPECT_FALSE(page->polishRow()->retryButton()->isVisibleTo(page.get()));
}

}  // namespace
}  // namespace murmurel
