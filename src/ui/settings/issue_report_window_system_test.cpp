// The report window over a real log submitter, uploading through libcurl to an HTTPS
// server on 127.0.0.1 with a certificate made for the run.

#include <QCheckBox>
#include <QPushButton>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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
#include "testing/temp_home.h"
#include "ui/settings/issue_report_window.h"
#include "ui/settings/issue_report_wiring.h"
#include "ui/test_support/manual_main_thread_timers.h"
#include "ui/test_support/qt_test_application.h"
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

}  // namespace
}  // namespace murmurel
