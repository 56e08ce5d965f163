// The report window over a real log submitter, uploading through libcurl to an HTTPS
// server on 127.0.0.1 with a certificate made for the run; and its keys, typed on the
// test desktop (scripts/with-desktop) as a user types them.

#include <X11/keysym.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPushButton>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/main_executor.h"
#include "diagnostics/crash_report_collector.h"
#include "diagnostics/log_submitter.h"
#include "diagnostics/test_support/fake_network_path_monitor.h"
#include "diagnostics/test_support/test_log.h"
#include "platform/linux/curl_http_post_client.h"
#include "platform/linux/test_support/https_test_server.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "testing/temp_home.h"
#include "ui/settings/issue_report_window.h"
#include "ui/settings/issue_report_wiring.h"
#include "ui/test_support/manual_main_thread_timers.h"
#include "ui/test_support/qt_test_application.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Reply = testing::HttpsTestServer::Reply;

class DictationSource final : public IssueReportSource {
 public:
  std::optional<std::string> lastDictationSessionId() const override { return "AB12CD34"; }
  std::string lastRawText() const override { return "um call bob"; }
  std::string lastTranscription() const override { return "Call Bob."; }
  std::function<void()> observe(std::function<void()>) override { return [] {}; }
};

class IssueReportUploadSystemTest : public ::testing::Test {
 protected:
  IssueReportUploadSystemTest()
      : authority_("Murmurel Test CA"),
        server_(authority_.issue("IP:127.0.0.1,DNS:localhost"), [this](const auto&) {
          return failing_ ? Reply::respond(503, R"({"error":"busy"})") : Reply::respond(200, "{}");
        }) {
    authority_.writeCertificate(dir_.path() / "ca.pem");
    fs::create_directories(dir_.path() / "logs");
    std::ofstream(dir_.path() / "logs" / "app.log")
        << "{\"ts\":\"2026-03-01T14:05:00.250Z\",\"lvl\":\"info\",\"cmp\":\"app\",\"msg\":\"Recording started\","
           "\"sid\":\"AB12CD34\"}\n";
    LogSubmitter::Options options;
    options.services = {std::make_shared<CurlHttpPostClient>(CurlHttpPostClient::Options{dir_.path() / "ca.pem"}),
                        monitor_, main_};
    options.apiURL = server_.url("/api/logs");
    options.appSupportFolder = dir_.path() / "support";
    options.gathering = {dir_.path() / "logs"};
    options.metadata = [] { return LogMetadata{"1.2.0", "TestOS 1"}; };
    submitter_ = std::make_unique<LogSubmitter>(log_.logger(), FileSystem::standard(), TaskPool::shared(), collector_, clock_,
                                                std::move(options));
    controller_ = std::make_unique<IssueReportWindowController>(source_, logSubmitterUpload(*submitter_), timer_);
  }

  void SetUp() override { testing::ensureOffscreenQtApplication(); }

  // Ticks, sends and waits for the submitter's answer.
  std::optional<std::pair<bool, std::string>> send() {
    controller_->show();
    IssueReportView& view = *controller_->view();
    view.findChild<QCheckBox*>()->setChecked(true);
    view.sendReport();
    EXPECT_TRUE(view.isSending());
    submitter_->waitUntilIdle();
    main_->runPending();
    EXPECT_FALSE(view.isSending());
    return view.result();
  }

  testing::TempDir dir_;
  testing::TestCertificateAuthority authority_;
  std::atomic<bool> failing_{false};
  testing::HttpsTestServer server_;
  testing::TestLog log_;
  ManualClock clock_;
  CrashReportCollector collector_{log_.logger(), {{}, "", CrashReportCollector::kMaxSummaryCharacters}};
  std::shared_ptr<testing::FakeNetworkPathMonitor> monitor_ = std::make_shared<testing::FakeNetworkPathMonitor>();
  std::shared_ptr<ManualMainExecutor> main_ = std::make_shared<ManualMainExecutor>();
  DictationSource source_;
  testing::ManualMainThreadTimers timer_;
  std::unique_ptr<LogSubmitter> submitter_;
  std::unique_ptr<IssueReportWindowController> controller_;
};

TEST_F(IssueReportUploadSystemTest, TheServersAnswerShowsInTheBanner) {
  failing_ = true;
  EXPECT_EQ(send(), (std::pair{false, std::string("Server returned 503: busy")}));
  testing::saveScreenshot(testing::grabWidget(*controller_->window()), "issue-report-server-busy");
  EXPECT_NE(controller_->window(), nullptr);

  failing_ = false;
  EXPECT_EQ(send(), (std::pair{true, std::string("Report sent successfully")}));
  testing::saveScreenshot(testing::grabWidget(*controller_->window()), "issue-report-server-accepted");
  timer_.advance(IssueReportWindowController::kCloseAfterSuccess);
  EXPECT_EQ(controller_->window(), nullptr);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto body = nlohmann::json::parse(requests.back().body);
  EXPECT_EQ(body.at("sessionId"), "AB12CD34");
  EXPECT_EQ(body.at("rawText"), "um call bob");
  EXPECT_EQ(body.at("formattedText"), "Call Bob.");
  EXPECT_EQ(body.at("piiConsentGiven"), true);
  EXPECT_FALSE(body.contains("piiDetected"));
}

// Counts the key releases the application gets: a release comes after its press has
// been handled, so a test knows when a key it typed has had its effect.
class KeyReleaseCounter final : public QObject {
 public:
  int count(int key) const { return key == Qt::Key_Return ? returns : key == Qt::Key_Escape ? escapes : enters; }
  int returns = 0;
  int enters = 0;
  int escapes = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Each release reaches the window and then its widgets: count it at the window.
    if (event->type() == QEvent::KeyRelease && watched->isWindowType()) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (!key->isAutoRepeat()) {
        if (key->key() == Qt::Key_Return) ++returns;
        if (key->key() == Qt::Key_Enter) ++enters;
        if (key->key() == Qt::Key_Escape) ++escapes;
      }
    }
    return false;
  }
};

class IssueReportKeysSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs the private desktop of scripts/with-desktop";
    if (!testing::ensureWidgetsApplication("xcb")) GTEST_SKIP() << "the Qt application of this program is offscreen";
    typist_ = std::make_unique<testing::XTestTypist>(display);
    qApp->installEventFilter(&releases_);
  }
  void TearDown() override { qApp->removeEventFilter(&releases_); }

  // Types `keysym` on the desktop and waits until the application has handled it: its
  // release has arrived (which comes after the press), or `done` holds.
  bool type(unsigned long keysym, int key, const std::function<bool()>& done = {}) {
    const int before = releases_.count(key);
    typist_->tap(keysym);
    typist_->sync();
    return testing::runEventsUntil([&] { return releases_.count(key) > before || (done && done()); });
  }
  // Opens the window and waits until the window manager gave it the keyboard.
  QWidget* open() {
    controller_.show();
    QWidget* window = controller_.window();
    if (!testing::runEventsUntil([&] { return window->isActiveWindow(); })) return nullptr;
    return window;
  }

  DictationSource source_;
  testing::ManualMainThreadTimers timer_;
  std::vector<std::function<void(bool, std::optional<std::string>)>> uploads_;
  IssueReportWindowController controller_{
      source_,
      [this](std::string, std::string, std::string, bool, std::function<void(bool, std::optional<std::string>)> done) {
        uploads_.push_back(std::move(done));
      },
      timer_};
  KeyReleaseCounter releases_;
  std::unique_ptr<testing::XTestTypist> typist_;
};

TEST_F(IssueReportKeysSystemTest, ReturnSendsOnlyOnceTheBoxIsTickedAndEscapeAlwaysCancels) {
  QWidget* window = open();
  ASSERT_NE(window, nullptr) << "the report window never got the keyboard";
  auto* consent = window->findChild<QCheckBox*>();
  ASSERT_NE(consent, nullptr);

  // Unticked: Return and the keypad's Enter send nothing.
  ASSERT_TRUE(type(XK_Return, Qt::Key_Return));
  ASSERT_TRUE(type(XK_KP_Enter, Qt::Key_Enter));
  EXPECT_TRUE(uploads_.empty());
  EXPECT_EQ(controller_.window(), window);

  // Ticked: Return sends, once; while the send runs it does not send again.
  consent->setChecked(true);
  testing::saveScreenshot(testing::grabWidget(*window), "issue-report-desktop-ticked");
  ASSERT_TRUE(type(XK_Return, Qt::Key_Return, [&] { return !uploads_.empty(); }));
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_TRUE(controller_.view()->isSending());
  ASSERT_TRUE(type(XK_Return, Qt::Key_Return));
  EXPECT_EQ(uploads_.size(), 1u);

  // Escape closes the window, also while the send runs. (Its release goes to whichever
  // window has the keyboard next.)
  ASSERT_TRUE(type(XK_Escape, Qt::Key_Escape, [&] { return controller_.window() == nullptr; }));
  EXPECT_EQ(controller_.window(), nullptr);
  uploads_[0](true, std::nullopt);  // the answer of a closed window goes nowhere
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // A new window: unticked, and Escape closes it at once.
  QWidget* second = open();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->findChild<QCheckBox*>()->isChecked());
  ASSERT_TRUE(type(XK_Escape, Qt::Key_Escape, [&] { return controller_.window() == nullptr; }));
  EXPECT_EQ(controller_.window(), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace murmurel
