// "Send All Logs (24h)" through the real log submitter and libcurl to an HTTPS server on
// 127.0.0.1, whose certificate comes from an authority made for the run.

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file_system.h"
#include "diagnostics/crash_report_collector.h"
#include "diagnostics/log_submitter.h"
#include "diagnostics/test_support/fake_network_path_monitor.h"
#include "diagnostics/test_support/report_time.h"
#include "diagnostics/test_support/test_log.h"
#include "platform/linux/curl_http_post_client.h"
#include "platform/linux/test_support/https_test_server.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "ui/settings/diagnostics_settings_view.h"
#include "ui/test_support/accessible_controls.h"
#include "ui/test_support/qt_main_executor.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Reply = testing::HttpsTestServer::Reply;

// Connects a real LogSubmitter, whose libcurl client trusts the authority made for this run, to
// the diagnostics view. The network monitor and the Qt main executor are test doubles that the
// tests drive directly.
class DiagnosticsSettingsUploadSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
    // The certificate must be on disk before the curl client below is created with its path.
    authority_.writeCertificate(temp_.path() / "ca.pem");
    fs::create_directories(logFolder());
    // A line of the last day (the submitter's clock stands at kNow).
    testing::writeFile(logFolder() / "app.log",
                       "{\"ts\":\"2026-03-01T14:05:00.250Z\",\"lvl\":\"info\",\"cmp\":\"app\",\"msg\":\"Recording "
                       "started\",\"sid\":\"AB12CD34\"}\n");
    LogSubmitter::Options options;
    options.services = {std::make_shared<CurlHttpPostClient>(CurlHttpPostClient::Options{temp_.path() / "ca.pem"}),
                        monitor_, executor_};
    // A non-empty endpoint makes uploadsConfigured true, so "Send All Logs (24h)" is enabled and
    // opens the sheet.
    options.apiURL = server_.url("/api/logs");
    options.appSupportFolder = temp_.path() / "support";
    options.gathering = {logFolder()};
    options.metadata = [] { return LogMetadata{"1.2.0", "TestOS 1"}; };
    submitter_ = std::make_unique<LogSubmitter>(log_.logger(), FileSystem::standard(), collector_, clock_, options);

    DiagnosticsSettingsServices services;
    // Both flags are true, so the status rows read "Ready".
    services.serviceFlags = [] { return DiagnosticsServiceFlags{true, true}; };
    services.logSubmitter = submitter_.get();
    services.fileSystem = &FileSystem::standard();
    services.supportLogFolder = logFolder();
    // These tests never open files, so openPath does nothing.
    services.openPath = [](const fs::path&) {};
    view_ = std::make_unique<DiagnosticsSettingsView>(services);
    view_->resize(500, 450);
    view_->show();
  }

  void TearDown() override {
    // The view goes first; then the submitter's outstanding work is waited out before the
    // submitter is destroyed, since it holds the fixture's logger, collector and clock.
    view_.reset();
    if (submitter_) submitter_->waitUntilIdle();
    submitter_.reset();
  }

  fs::path logFolder() const { return temp_.path() / "logs"; }

  // Opens the sheet, ticks the box when asked to, presses "Send Logs" and waits for the
  // result alert; its text, or "<no alert>".
  std::string send(bool tick) {
    testing::findControl<QPushButton>(*view_, "Send All Logs (24h)")->click();
    auto* sheet = testing::findControl<SendLogsConsentView>(*view_, "Send Diagnostic Logs");
    if (sheet == nullptr) return "<no sheet>";
    if (tick) testing::findControl<QCheckBox>(*sheet, "I consent to sending this data")->click();
    testing::findControl<QPushButton>(*sheet, "Send Logs")->click();
    // Without the tick, "Send Logs" stays disabled and the click does nothing, so the only thing
    // left to check is that no alert text was recorded.
    if (!tick) return view_->alertMessage() ? "<an alert without consent>" : "<no alert>";
    // The sending state has to show before any answer arrives: a disabled button titled
    // "Sending...".
    EXPECT_TRUE(view_->isSubmittingLogs());
    EXPECT_NE(testing::findControl<QPushButton>(*view_, "Sending..."), nullptr);
    EXPECT_FALSE(testing::findControl<QPushButton>(*view_, "Sending...")->isEnabled());
    // Runs the executor's queued work until the submitter's callback has cleared isSubmittingLogs;
    // "<no answer>" when runUntil gives up first.
    const bool answered = executor_->runUntil([&] { return !view_->isSubmittingLogs(); });
    if (!answered) return "<no answer>";
    auto* alert = testing::findControl<QMessageBox>(*view_, "Logs");
    if (alert == nullptr || !alert->isVisible()) return "<no alert>";
    const std::string text = alert->text().toStdString();
    testing::findControl<QPushButton>(*alert, "OK")->click();
    return text;
  }

  testing::TempDir temp_;
  testing::TestCertificateAuthority authority_{"Murmurel Test CA"};
  testing::HttpsTestServer server_{authority_.issue("IP:127.0.0.1,DNS:localhost"),
                                   [](const auto&) { return Reply::respond(200, "{}"); }};
  testing::TestLog log_;
  // The clock stands at kNow, so the line written in SetUp falls within the last day.
  ManualClock clock_{testing::kNow.time_since_epoch()};
  CrashReportCollector collector_{log_.logger(), {{}, "", CrashReportCollector::kMaxSummaryCharacters}};
  // Shared with the submitter's services, while the tests drive them directly.
  std::shared_ptr<testing::FakeNetworkPathMonitor> monitor_ = std::make_shared<testing::FakeNetworkPathMonitor>();
  std::shared_ptr<testing::QtMainExecutor> executor_ = std::make_shared<testing::QtMainExecutor>();
  std::unique_ptr<LogSubmitter> submitter_;
  std::unique_ptr<DiagnosticsSettingsView> view_;
};

TEST_F(DiagnosticsSettingsUploadSystemTest, NothingIsSentWithoutConsent) {
  EXPECT_EQ(send(false), "<no alert>");
  submitter_->waitUntilIdle();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(view_->isSubmittingLogs());
}

TEST_F(DiagnosticsSettingsUploadSystemTest, TheAlertSaysHowTheUploadEnded) {
  struct Case {
    const char* name;
    Reply reply;
    const char* alert;
  };
  // The alert shows the submitter's message. A 500 whose body names an error gives "Server
  // returned 500: storage full"; a 503 with no body gives just the status.
  const Case cases[] = {
      {"accepted", Reply::respond(200, "{}"), "Logs sent successfully. Thank you!"},
      {"server error naming its error", Reply::respond(500, "{\"error\":\"storage full\"}"),
       "Server returned 500: storage full"},
      {"server error without a body", Reply::respond(503), "Server returned 503"},
  };
  // The server keeps every request across cases, so the expected count grows by one per case.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setHandler([&](const auto&) { return c.reply; });
    EXPECT_EQ(send(true), c.alert);
    ASSERT_EQ(server_.requests().size(), ++sent);
    const auto request = server_.requests().back();
    EXPECT_EQ(request.target, "/api/logs");
    // The body carries the consent the view always passes (true) and the line taken from app.log.
    EXPECT_NE(request.body.find("\"piiConsentGiven\":true"), std::string::npos);
    EXPECT_NE(request.body.find("Recording started"), std::string::npos);
  }
  EXPECT_FALSE(testing::saveScreenshot(testing::grabWidget(*view_), "settings-diagnostics-after-send").isEmpty());
}

TEST_F(DiagnosticsSettingsUploadSystemTest, OfflineTheLogsWaitInTheQueue) {
  // Reporting offline and then waiting until idle lets the submitter take in the change before the
  // send.
  monitor_->report(false);
  submitter_->waitUntilIdle();
  EXPECT_EQ(send(true), "Logs queued. Will send when online.");
  EXPECT_TRUE(server_.requests().empty());
  // The queued upload is written under appSupportFolder, and nothing reaches the server.
  EXPECT_TRUE(fs::exists(temp_.path() / "support" / "pending_logs.json"));
}

TEST_F(DiagnosticsSettingsUploadSystemTest, WithoutRecentLinesThereIsNothingToSend) {
  // An emptied app.log leaves no line from the last day, so the submitter answers "No logs found"
  // and makes no request.
  testing::writeFile(logFolder() / "app.log", "");
  EXPECT_EQ(send(true), "No logs found");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace murmurel
