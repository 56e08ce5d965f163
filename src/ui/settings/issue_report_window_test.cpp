/*
 * Tests the report window controller offscreen, with a fake source and an upload that only records
 * its calls. Each test plays the submitter's answer itself by calling the recorded `done`, and
 * moves the close timer by hand through `ManualMainThreadTimers`. Controls are found by their
 * accessible name. After a window closes, `settle` flushes its deferred deletion. The tests cover
 * the empty state, a success and its delayed close, a failure and retry, at most one window, a
 * build without an endpoint, and Cancel.
 */
#include "ui/settings/issue_report_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/test_support/manual_main_thread_timers.h"
#include "ui/test_support/qt_test_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

using std::chrono::milliseconds;

// Tests set the three fields directly and call `changed` to play a dictation ending while the
// window is open.
class FakeReportSource final : public IssueReportSource {
 public:
  std::optional<std::string> lastDictationSessionId() const override { return sessionId; }
  std::string lastRawText() const override { return raw; }
  std::string lastTranscription() const override { return final; }
  std::function<void()> observe(std::function<void()> changed) override {
    observers.push_back(std::move(changed));
    // The slot's index is captured so that the returned function clears this exact entry; entries
    // are only ever nulled, never erased, so the indexes of later observers do not shift.
    const std::size_t index = observers.size() - 1;
    // The returned function captures `this`, so it must not run after the source is destroyed.
    return [this, index] { observers[index] = nullptr; };
  }
  void changed() {
    // Unsubscribed slots hold nullptr and are skipped.
    for (auto& observer : observers) {
      if (observer) observer();
    }
  }

  std::optional<std::string> sessionId;
  std::string raw;
  std::string final;
  std::vector<std::function<void()>> observers;
};

// One recorded upload call: its arguments, and the `done` callback that a test later calls to
// deliver the answer.
struct Upload {
  std::string sessionId;
  std::string raw;
  std::string final;
  bool consent;
  std::function<void(bool, std::optional<std::string>)> done;
};

// Returns the first descendant (searched recursively) that casts to `T` and has exactly `name` as
// its accessible name, or nullptr if none does.
template <typename T = QWidget>
T* named(QWidget& root, const QString& name) {
  for (QWidget* child : root.findChildren<QWidget*>()) {
    T* control = qobject_cast<T*>(child);
    if (control != nullptr && control->accessibleName() == name) return control;
  }
  return nullptr;
}

class IssueReportWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureOffscreenQtApplication(); }

  IssueReportView& view() { return *controller.view(); }
  // Both helpers require an open window: they dereference `controller.window()` and the control
  // found, with no check for nullptr.
  QPushButton& send() { return *named<QPushButton>(*controller.window(), "Send Report"); }
  QCheckBox& consent() { return *named<QCheckBox>(*controller.window(), "I consent to sending this data"); }
  // Empty when the view has no result yet, so that case and a result with empty text read the
  // same.
  std::string bannerText() { return view().result() ? view().result()->second : std::string(); }
  void open() {
    controller.show();
    QApplication::processEvents();
  }
  // Lets the window's deferred deletion run.
  void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }

  FakeReportSource source;
  std::vector<Upload> uploads;
  testing::ManualMainThreadTimers timer;
  // Declared after `source`, `uploads` and `timer`, so it is built after them and destroyed before
  // them; its upload lambda writes into `uploads`.
  IssueReportWindowController controller{
      source,
      [this](std::string sid, std::string raw, std::string final, bool consent,
             std::function<void(bool, std::optional<std::string>)> done) {
        uploads.push_back({std::move(sid), std::move(raw), std::move(final), consent, std::move(done)});
      },
      timer};
};

TEST_F(IssueReportWindowTest, WithoutADictationNothingIsSentAndTheBannerSaysWhy) {
  open();
  EXPECT_EQ(controller.window()->size(), QSize(450, 520));
  EXPECT_EQ(controller.window()->windowTitle(), "Report Issue");
  EXPECT_EQ(named<QLabel>(*controller.window(), "What Whisper heard:")->text(), "(empty)");
  EXPECT_EQ(named<QLabel>(*controller.window(), "Final output:")->text(), "(empty)");
  EXPECT_FALSE(send().isEnabled()) << "disabled until the box is ticked";
  for (QLabel* label : controller.window()->findChildren<QLabel*>()) {
    EXPECT_FALSE(label->text().contains(QStringLiteral("MURMUREL"))) << "the name is written Murmurel";
  }
  testing::saveScreenshot(testing::grabWidget(*controller.window()), "issue-report-empty");

  consent().setChecked(true);
  EXPECT_TRUE(send().isEnabled());
  send().click();
  // With no session id, the upload is never called, and the refusal shows at once as a failed
  // result.
  EXPECT_TRUE(uploads.empty());
  EXPECT_EQ(view().result(), (std::pair{false, std::string("No session ID available")}));
  EXPECT_FALSE(view().isSending());
  testing::saveScreenshot(testing::grabWidget(*controller.window()), "issue-report-no-session");
}

TEST_F(IssueReportWindowTest, ASuccessfulSendShowsTheGreenBannerAndClosesTheWindowLater) {
  source.sessionId = "AB12CD34";
  source.raw = "um send the report";
  source.final = "Send the report.";
  open();
  EXPECT_EQ(named<QLabel>(*controller.window(), "Final output:")->text(), "Send the report.");
  // The texts follow a dictation that ends while the window is open.
  source.final = "Send the report now.";
  // Calls the controller's observer, which reads the source again while the window stays open.
  source.changed();
  EXPECT_EQ(named<QLabel>(*controller.window(), "Final output:")->text(), "Send the report now.");

  consent().setChecked(true);
  send().click();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].sessionId, "AB12CD34");
  EXPECT_EQ(uploads[0].raw, "um send the report");
  // The raw text is unchanged, while the final text is the one current at the send, taken after
  // the change notification.
  EXPECT_EQ(uploads[0].final, "Send the report now.");
  EXPECT_TRUE(uploads[0].consent) << "the user's answer travels with the report";
  EXPECT_TRUE(view().isSending());
  EXPECT_FALSE(send().isEnabled());
  // The button is disabled, so `click` does nothing here; the count staying at 1 confirms that.
  send().click();
  EXPECT_EQ(uploads.size(), 1u) << "no second send while one runs";

  uploads[0].done(true, std::nullopt);
  EXPECT_EQ(view().result(), (std::pair{true, std::string("Report sent successfully")}));
  testing::saveScreenshot(testing::grabWidget(*controller.window()), "issue-report-sent");
  // The close fires at exactly 1500 ms after the success: at 1499 ms the window remains, and one
  // more millisecond closes it.
  timer.advance(milliseconds(1499));
  EXPECT_NE(controller.window(), nullptr);
  timer.advance(milliseconds(1));
  EXPECT_EQ(controller.window(), nullptr);
  settle();
}

TEST_F(IssueReportWindowTest, AFailureKeepsTheWindowOpenForAnotherTry) {
  source.sessionId = "AB12CD34";
  open();
  consent().setChecked(true);
  send().click();
  uploads.back().done(false, "Server returned 503: busy");
  EXPECT_EQ(view().result(), (std::pair{false, std::string("Server returned 503: busy")}));
  EXPECT_TRUE(send().isEnabled()) << "still ticked: the user may retry at once";
  testing::saveScreenshot(testing::grabWidget(*controller.window()), "issue-report-failed");
  send().click();
  // With no message, the banner falls back to the generic failure text rather than staying empty.
  uploads.back().done(false, std::nullopt);
  EXPECT_EQ(bannerText(), "Failed to send report");
  // A failure schedules no close; even 5000 ms later the window stays open.
  timer.advance(milliseconds(5000));
  EXPECT_NE(controller.window(), nullptr);
}

TEST_F(IssueReportWindowTest, OneWindowAtMostAndANewOneStartsUnticked) {
  source.sessionId = "AB12CD34";
  open();
  QWidget* first = controller.window();
  consent().setChecked(true);
  open();
  EXPECT_EQ(controller.window(), first) << "brought forward, not opened twice";
  EXPECT_TRUE(consent().isChecked());

  // `close()` plays the title bar's close button, which takes the same path as the user closing
  // the window.
  first->close();  // the close button
  open();
  EXPECT_NE(controller.window(), nullptr);
  EXPECT_TRUE(controller.window()->isVisible());
  EXPECT_FALSE(consent().isChecked());
  EXPECT_FALSE(view().result().has_value());
}

TEST_F(IssueReportWindowTest, TheCloseAfterASuccessNeverClosesAWindowOpenedAgainMeanwhile) {
  source.sessionId = "AB12CD34";
  open();
  consent().setChecked(true);
  send().click();
  // The success schedules the close for 1500 ms from here.
  uploads.back().done(true, std::nullopt);
  // The user closes it and opens the report again within the 1.5 s.
  controller.window()->close();
  timer.advance(milliseconds(500));
  open();
  QWidget* second = controller.window();
  ASSERT_NE(second, nullptr);
  // Total elapsed is 2000 ms, past the first window's 1500 ms deadline; the pending close must not
  // touch the window opened at 500 ms.
  timer.advance(milliseconds(1500));
  EXPECT_EQ(controller.window(), second);
  EXPECT_TRUE(second->isVisible());
}

TEST_F(IssueReportWindowTest, ABuildWithoutALogEndpointSaysSoAtOnceAndOffersNoSend) {
  source.sessionId = "AB12CD34";
  source.raw = "um call bob";
  source.final = "Call Bob.";
  // The fourth argument is the unavailability message; when it is given, the window disables the
  // box and the button.
  IssueReportWindowController unavailable(
      source,
      [this](std::string sid, std::string raw, std::string final, bool consent,
             std::function<void(bool, std::optional<std::string>)> done) {
        uploads.push_back({std::move(sid), std::move(raw), std::move(final), consent, std::move(done)});
      },
      timer, "Log upload is not configured in this build.");
  unavailable.show();
  QApplication::processEvents();
  QWidget& window = *unavailable.window();
  EXPECT_EQ(named<QLabel>(window, "Report unavailable text")->text(), "Log upload is not configured in this build.");
  auto* box = named<QCheckBox>(window, "I consent to sending this data");
  auto* sendButton = named<QPushButton>(window, "Send Report");
  EXPECT_FALSE(box->isEnabled());
  EXPECT_FALSE(sendButton->isEnabled());
  testing::saveScreenshot(testing::grabWidget(window), "issue-report-no-endpoint");
  // Whatever reaches it, nothing goes.
  box->setChecked(true);
  EXPECT_FALSE(sendButton->isEnabled());
  // Calling the view directly bypasses the disabled button, yet no upload is recorded and no
  // result is set.
  unavailable.view()->sendReport();
  EXPECT_TRUE(uploads.empty());
  EXPECT_FALSE(unavailable.view()->result().has_value());
  named<QPushButton>(window, "Cancel")->click();
  EXPECT_EQ(unavailable.window(), nullptr);
  settle();

  // A build with an endpoint shows no such line.
  open();
  // The fixture's controller, built without a message, has no widget with this accessible name at
  // all.
  EXPECT_EQ(named<QWidget>(*controller.window(), "Report unavailable"), nullptr);
}

TEST_F(IssueReportWindowTest, CancelClosesTheWindow) {
  open();
  named<QPushButton>(*controller.window(), "Cancel")->click();
  EXPECT_EQ(controller.window(), nullptr);
  settle();
}

}  // namespace
}  // namespace murmurel
