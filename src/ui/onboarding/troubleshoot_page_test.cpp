/*
 * Tests troubleshootTips and TroubleshootPage against a real PermissionManager driven by a fake
 * checker, a manual clock and a main-thread queue that the test runs itself. The fixture builds
 * managers for a chosen executable path. poll advances the clock one poll interval per tick and
 * runs the posted tick on the test thread, so the page's observer runs in step with the test. The
 * cases cover tip order for each diagnosis, the severity colours, the "Work computer?" tip
 * arriving at the tenth poll and leaving, and the Back and Send Logs buttons with and without an
 * upload endpoint; two of them save screenshots.
 */
#include "ui/onboarding/troubleshoot_page.h"

#include <QLabel>
#include <QPushButton>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/main_executor.h"
#include "base/task_pool.h"
#include "base/timer_queue.h"
#include "diagnostics/test_support/test_log.h"
#include "session/permission_checker.h"
#include "ui/kit/design.h"
#include "ui/kit/symbol_icons.h"
#include "ui/test_support/accessible_controls.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

// The microphone is already authorized and accessibility is off; tests flip trust and tapWorks
// directly. The prompt flag is ignored.
class FakeChecker final : public PermissionCheckerProtocol {
 public:
  MicrophoneAuthorization microphone{MicrophoneAuthorizationStatus::authorized, ""};
  AccessibilityTrust trust{false, "accessibility is off"};
  bool tapWorks = true;
  MicrophoneAuthorization microphoneAuthorizationStatus() override { return microphone; }
  AccessibilityTrust accessibilityTrust(bool) override { return trust; }
  bool canCreateEventTap() override { return tapWorks; }
};

// The main thread: the polling timer posts its ticks here and the test runs them.
class PostedWork final : public MainExecutor {
 public:
  // The lock is needed because post is called by the timer queue's threads while the test thread
  // waits in runNext.
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    posted_.notify_all();
  }
  bool runNext() {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      // Waits up to ten seconds for a tick to be posted and returns false on a timeout, which poll
      // turns into a failed assertion instead of a hang.
      if (!posted_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty(); })) return false;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run outside the lock, so work that posts again does not block on the mutex.
    work();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
};

class TroubleshootPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The page needs a widgets application, so the test is skipped when one cannot be made here.
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
  }

  // The executable path is what decides the temporary-mount tip: "/usr/bin/murmurel" gives none, a
  // "/tmp/.mount_..." path gives it.
  std::unique_ptr<PermissionManager> manager(const char* executable) {
    return std::make_unique<PermissionManager>(log_.logger(),
                                               PermissionManager::Options{&checker_, &main_, &timers_, executable});
  }

  // Lets the polling timer fire `count` times, running each tick on this thread.
  void poll(int count) {
    for (int i = 0; i < count; ++i) {
      // Waits for the polling timer to be asleep on the clock before advancing it, so the advance
      // is not spent before the timer has scheduled its next tick.
      clock_.waitForSleepers(1);
      clock_.advance(PermissionManager::kPollInterval);
      ASSERT_TRUE(main_.runNext());
    }
  }

  static std::vector<std::string> titles(const TroubleshootPage& page) {
    std::vector<std::string> result;
    // Titles are read from accessible names, which each card sets to its tip's title.
    for (const TroubleshootItem* item : page.items()) result.push_back(item->accessibleName().toStdString());
    return result;
  }

  testing::TestLog log_;
  FakeChecker checker_;
  ManualClock clock_;
  PostedWork main_;
  TimerQueue timers_{TaskPool::shared(), clock_, "com.murmurel.test.troubleshoot-timer"};
};

TEST(TroubleshootTips, EachConditionAddsItsTipInTheFixedOrder) {
  using Diagnosis = PermissionManager::Diagnosis;
  struct Case {
    Diagnosis diagnosis;
    std::vector<std::string> titles;
  };
  const std::string mount = "Running from a temporary mount";
  const std::string list = "Accessibility still missing?";
  const std::string listener = "Permission granted but not working";
  const std::string work = "Work computer?";
  const std::string logs = "Still having issues?";
  // The three flags are, in order, the temporary mount, accessibility still off after ten polls,
  // and the key listener failing, as the expected titles show. The first case is the empty
  // diagnosis, the second the full one.
  const Case cases[] = {
      {{false, false, false}, {list, logs}},
      {{true, true, true}, {mount, list, listener, work, logs}},
      {{true, false, false}, {mount, list, logs}},
      {{false, true, false}, {list, work, logs}},
      {{false, false, true}, {list, listener, logs}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> titles;
    std::vector<bool> buttons;
    for (const TroubleshootTip& tip : troubleshootTips(c.diagnosis)) {
      titles.push_back(tip.title);
      buttons.push_back(tip.sendsLogs);
    }
    EXPECT_EQ(titles, c.titles);
    // Only the last tip has a button.
    std::vector<bool> expectedButtons(c.titles.size(), false);
    // Every case expects at least two titles, so back() always has an element to set.
    expectedButtons.back() = true;
    EXPECT_EQ(buttons, expectedButtons);
  }
}

TEST_F(TroubleshootPageTest, WithNothingWrongOnlyTheTwoStandingTipsAreListed) {
  // A plain install path, so no temporary-mount tip.
  auto permissions = manager("/usr/bin/murmurel");
  permissions->checkAccessibilityPermission();  // denied, but polled fewer than ten times
  TroubleshootPage page(*permissions, {}, {});
  EXPECT_EQ(titles(page), (std::vector<std::string>{"Accessibility still missing?", "Still having issues?"}));
}

TEST_F(TroubleshootPageTest, ATemporaryMountAndAFailingKeyListenerShowAsWarnings) {
  // From an AppImage's mount, with accessibility on but the key listener failing.
  auto permissions = manager("/tmp/.mount_MurmurXYZ/usr/bin/murmurel");
  checker_.trust = {true, ""};
  checker_.tapWorks = false;
  permissions->checkAccessibilityPermission();
  // Checked before the page is built, so the expected titles rest on the state the manager
  // actually reached.
  ASSERT_EQ(permissions->accessibilityState(), AccessibilityPermissionState::grantedButEventTapFailed);
  TroubleshootPage page(*permissions, {}, {});
  EXPECT_EQ(titles(page), (std::vector<std::string>{"Running from a temporary mount", "Accessibility still missing?",
                                                    "Permission granted but not working", "Still having issues?"}));
  const std::vector<TroubleshootItem*> items = page.items();
  EXPECT_EQ(items[0]->severity(), TroubleshootItem::Severity::warning);
  QColor warningTint = Design::Color::warning();
  // The expected tint is built the same way background() builds it: the warning colour at alpha
  // 0.1.
  warningTint.setAlphaF(0.1F);
  EXPECT_EQ(items[0]->background(), warningTint);
  EXPECT_EQ(testing::findControl<SymbolImageView>(*items[0], "Running from a temporary mount symbol")->color(),
            Design::Color::warning());
  EXPECT_EQ(items[1]->background(), StandardColor::controlBackground());
  EXPECT_EQ(testing::findControl<SymbolImageView>(*items[1], "Accessibility still missing? symbol")->color(),
            Design::Color::muted());
}

// The "Work computer?" tip waits for ten polls that found accessibility off, and goes
// as soon as it is turned on.
TEST_F(TroubleshootPageTest, TheWorkComputerTipComesAtTheTenthPollAndGoesWhenAccessibilityIsOn) {
  auto permissions = manager("/usr/bin/murmurel");
  checker_.trust = {false, "accessibility is off"};
  TroubleshootPage page(*permissions, {}, {});
  page.resize(420, 520);
  page.show();
  permissions->startPolling();
  // After nine polls that found accessibility off, the list still holds only the two standing
  // tips.
  poll(9);
  ASSERT_EQ(permissions->pollAttemptCount(), 9);
  EXPECT_EQ(titles(page).size(), 2u);
  poll(1);
  // The tenth poll makes the manager publish a change, and the page's observer inserts the tip
  // between the two standing ones.
  EXPECT_EQ(titles(page), (std::vector<std::string>{"Accessibility still missing?", "Work computer?", "Still having issues?"}));
  // Lets the event loop finish deferred deletions and layout before the page is grabbed.
  testing::processPostedEvents();
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(page), "setup-troubleshoot").isEmpty());

  checker_.trust = {true, ""};
  // One poll with accessibility on is enough for the tip to go.
  poll(1);
  EXPECT_EQ(titles(page), (std::vector<std::string>{"Accessibility still missing?", "Still having issues?"}));
  // Stops the polling timer before the page and the manager are destroyed.
  permissions->stopPolling();
}

TEST_F(TroubleshootPageTest, BackAndSendLogsOnlyCallTheirActions) {
  auto permissions = manager("/usr/bin/murmurel");
  int backs = 0;
  int reports = 0;
  TroubleshootPage page(*permissions, [&] { ++backs; }, [&] { ++reports; });
  auto* back = testing::findControl<QPushButton>(page, "Back");
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->text().isEmpty()) << "the back button is the symbol alone";
  back->click();
  testing::findControl<QPushButton>(page, "Send Logs")->click();
  // Clicked twice to show that each click opens the report once: two clicks, two reports.
  testing::findControl<QPushButton>(page, "Send Logs")->click();
  EXPECT_EQ(backs, 1);
  EXPECT_EQ(reports, 2);
  // Clicking neither button triggers another accessibility poll.
  EXPECT_EQ(permissions->pollAttemptCount(), 0) << "nothing is checked again";
  EXPECT_EQ(testing::findControl<QLabel>(page, "Send Logs unavailable"), nullptr);
}

TEST_F(TroubleshootPageTest, ABuildWithoutALogEndpointSaysSoBesideADisabledSendLogs) {
  auto permissions = manager("/usr/bin/murmurel");
  int reports = 0;
  TroubleshootPage page(*permissions, {}, [&] { ++reports; },
                        QStringLiteral("Log upload is not configured in this build."));
  auto* send = testing::findControl<QPushButton>(page, "Send Logs");
  ASSERT_NE(send, nullptr);
  EXPECT_FALSE(send->isEnabled());
  // A disabled button emits nothing, so the report callback is not reached.
  send->click();
  EXPECT_EQ(reports, 0) << "the issue report opened for an upload that cannot go";
  EXPECT_EQ(testing::labelText(page, "Send Logs unavailable"), "Log upload is not configured in this build.");
  page.resize(420, 520);
  page.show();
  testing::processPostedEvents();
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(page), "setup-troubleshoot-no-endpoint").isEmpty());
}

}  // namespace
}  // namespace murmurel
