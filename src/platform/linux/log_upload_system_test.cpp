// Uploads through libcurl to a real HTTPS server on 127.0.0.1 whose certificate comes
// from a certificate authority made for the run, which the client is told to trust.

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "base/iso8601.h"
#include "base/main_executor.h"
#include "base/paths.h"
#include "base/task_pool.h"
#include "base/user_defaults.h"
#include "diagnostics/crash_diagnostics_service.h"
#include "diagnostics/crash_report_collector.h"
#include "diagnostics/log_submitter.h"
#include "diagnostics/test_support/fake_network_path_monitor.h"
#include "diagnostics/test_support/report_time.h"
#include "diagnostics/test_support/test_environment.h"
#include "diagnostics/test_support/test_log.h"
#include "platform/linux/curl_http_post_client.h"
#include "platform/linux/fd_reactor.h"
#include "platform/linux/linux_diagnostics.h"
#include "platform/linux/test_support/https_test_server.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Reply = testing::HttpsTestServer::Reply;

using testing::kNow;

// What one submitLogs callback reported.
struct Answer {
  bool success;
  std::optional<std::string> message;
};

class LogUploadSystemTest : public ::testing::Test {
 protected:
  // The server is certified by the run's own authority and answers 200 "{}" until a test sets
  // another handler. The clock starts at kNow. The log folder holds one JSON line for session
  // AB12CD34.
  LogUploadSystemTest()
      : authority_("Murmurel Test CA"),
        server_(authority_.issue("IP:127.0.0.1,DNS:localhost"), [](const auto&) { return Reply::respond(200, "{}"); }),
        clock_(kNow.time_since_epoch()) {
    // Written before any client exists, since every client built by options trusts this file.
    authority_.writeCertificate(caFile());
    fs::create_directories(dir_.path() / "logs");
    std::ofstream(dir_.path() / "logs" / "app.log")
        << "{\"ts\":\"2026-03-01T14:05:00.250Z\",\"lvl\":\"info\",\"cmp\":\"app\",\"msg\":\"Recording started\","
           "\"sid\":\"AB12CD34\"}\n";
  }

  fs::path caFile() const { return dir_.path() / "ca.pem"; }

  // Each call makes a new curl client that trusts caFile. All calls share the fixture's fake
  // monitor and manual executor, so tests control both network state and when answers are
  // delivered.
  LogSubmitter::Options options(const std::string& url) {
    LogSubmitter::Options options;
    options.services = {std::make_shared<CurlHttpPostClient>(CurlHttpPostClient::Options{caFile()}), monitor_,
                        executor_};
    options.apiURL = url;
    options.appSupportFolder = dir_.path() / "support";
    options.gathering = {dir_.path() / "logs"};
    options.metadata = [] { return LogMetadata{"1.2.0", "TestOS 1"}; };
    return options;
  }

  // Submits all logs through a fresh submitter and waits for its one answer.
  Answer submitLogs(LogSubmitter::Options options) {
    LogSubmitter submitter(log_.logger(), FileSystem::standard(), TaskPool::shared(),
                           collector_, clock_, std::move(options));
    std::vector<Answer> answers;
    submitter.submitLogs(true, [&](bool success, std::optional<std::string> message) {
      answers.push_back({success, std::move(message)});
    });
    // waitUntilIdle lets the upload finish, but the answer only reaches answers once runPending
    // runs the executor's queued work.
    submitter.waitUntilIdle();
    executor_->runPending();
    EXPECT_EQ(answers.size(), 1u);
    // If no answer came, the EXPECT above fails and a sentinel is returned instead of reading out
    // of range.
    return answers.empty() ? Answer{false, "no answer"} : answers[0];
  }

  Answer submitLogs() { return submitLogs(options(server_.url("/api/logs"))); }

  testing::TempDir dir_;
  testing::TestCertificateAuthority authority_;
  testing::HttpsTestServer server_;
  testing::TestLog log_;
  ManualClock clock_;
  // The collector is built with no report sources.
  CrashReportCollector collector_{log_.logger(), {{}, "", CrashReportCollector::kMaxSummaryCharacters}};
  std::shared_ptr<testing::FakeNetworkPathMonitor> monitor_ = std::make_shared<testing::FakeNetworkPathMonitor>();
  std::shared_ptr<ManualMainExecutor> executor_ = std::make_shared<ManualMainExecutor>();
};

TEST_F(LogUploadSystemTest, BothKindsOfUploadArriveAsCompactJson) {
  {
    // The submitter is destroyed at the end of this block, before the server's requests are read.
    LogSubmitter submitter(log_.logger(), FileSystem::standard(), TaskPool::shared(), collector_, clock_,
                           options(server_.url("/api/logs")));
    submitter.submitLogs(true, nullptr);
    // Consent is false and "name" is detected, so both the raw and the formatted text appear as
    // the redaction marker in the body checked below.
    submitter.submitLastDictation("AB12CD34", "call bob", "Call Bob.", {"name"}, false, nullptr);
    submitter.waitUntilIdle();
  }
  const std::string line =
      "{\"ts\":\"2026-03-01T14:05:00.250Z\",\"lvl\":\"info\",\"cmp\":\"app\",\"msg\":\"Recording started\","
      "\"sid\":\"AB12CD34\"}";
  // The logs field is the file's header followed by its line, escaped as one JSON string; the
  // session upload carries only the line.
  const std::string logsText = json("=== app.log ===\n" + line).dump();
  const std::string sessionText = json(line).dump();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/logs");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
  }
  // Keys appear in alphabetical order and nothing is indented or spaced.
  EXPECT_EQ(requests[0].body, "{\"logs\":" + logsText +
                                  ",\"metadata\":{\"appVersion\":\"1.2.0\",\"osVersion\":\"TestOS 1\"},"
                                  "\"piiConsentGiven\":true}");
  EXPECT_EQ(requests[1].body, "{\"formattedText\":\"[REDACTED - PII detected, no consent]\",\"logs\":" + sessionText +
                                  ",\"metadata\":{\"appVersion\":\"1.2.0\",\"osVersion\":\"TestOS 1\"},"
                                  "\"piiConsentGiven\":false,\"piiDetected\":[\"name\"],"
                                  "\"rawText\":\"[REDACTED - PII detected, no consent]\",\"sessionId\":\"AB12CD34\"}");
}

// One server reply and the success flag and message it must produce.
struct ServerCase {
  const char* name;
  Reply reply;
  bool success;
  std::optional<std::string> message;
};

class LogUploadAnswerSystemTest : public LogUploadSystemTest, public ::testing::WithParamInterface<ServerCase> {};

// Whatever the reply, exactly one request is made and nothing is queued, so no pending file
// remains.
TEST_P(LogUploadAnswerSystemTest, EachAnswerOfTheServerHasItsText) {
  server_.setHandler([](const auto&) { return GetParam().reply; });
  const Answer answer = submitLogs();
  EXPECT_EQ(answer.success, GetParam().success);
  EXPECT_EQ(answer.message, GetParam().message);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_.path() / "support" / "pending_logs.json"));
}

// The 2xx statuses succeed with no message. Any other status gives "Server returned N", followed
// by ": " and the server's error text unless that text is only whitespace. The leading spaces of "
// quota exceeded" are kept. A body that is not JSON, or an endless one, adds nothing, and a reply
// that is not HTTP gives "Invalid response".
INSTANTIATE_TEST_SUITE_P(
    Cases, LogUploadAnswerSystemTest,
    ::testing::Values(
        ServerCase{"ok", Reply::respond(200, "{}"), true, std::nullopt},
        ServerCase{"created", Reply::respond(201, "{\"id\":7}"), true, std::nullopt},
        ServerCase{"accepted", Reply::respond(202), true, std::nullopt},
        ServerCase{"noContent", Reply::respond(204), true, std::nullopt},
        ServerCase{"badRequestWithError", Reply::respond(400, "{\"error\":\"logs missing\"}"), false,
                   "Server returned 400: logs missing"},
        ServerCase{"serverErrorWithBlankError", Reply::respond(500, "{\"error\":\" \\n \"}"), false,
                   "Server returned 500"},
        ServerCase{"serverErrorWithText", Reply::respond(500, "{\"error\":\"  quota exceeded\"}"), false,
                   "Server returned 500:   quota exceeded"},
        ServerCase{"notJson", Reply::respond(502, "<html>Bad Gateway</html>"), false, "Server returned 502"},
        ServerCase{"endlessAnswer", Reply::endless(503), false, "Server returned 503"},
        ServerCase{"notHttp", Reply::raw("SSH-2.0-OpenSSH_9.2\r\n\r\n"), false, "Invalid response"}),
    [](const auto& info) { return std::string(info.param.name); });

// With a 300 ms timeout, a silent server ends in a "timed out" message, and the failure is not
// queued.
TEST_F(LogUploadSystemTest, AServerThatNeverAnswersTimesOut) {
  server_.setHandler([](const auto&) { return Reply::silent(); });
  LogSubmitter::Options quick = options(server_.url("/api/logs"));
  quick.requestTimeout = std::chrono::milliseconds(300);
  const Answer answer = submitLogs(quick);
  EXPECT_FALSE(answer.success);
  EXPECT_NE(answer.message->find("timed out"), std::string::npos) << *answer.message;
  EXPECT_FALSE(fs::exists(dir_.path() / "support" / "pending_logs.json"));
}

// The impostor's certificate comes from an authority the client was not told to trust, so no
// request reaches it.
TEST_F(LogUploadSystemTest, AServerWithAnUntrustedCertificateIsRefused) {
  testing::TestCertificateAuthority stranger("Someone Else's CA");
  testing::HttpsTestServer impostor(stranger.issue("IP:127.0.0.1,DNS:localhost"),
                                    [](const auto&) { return Reply::respond(200); });
  const Answer answer = submitLogs(options(impostor.url("/api/logs")));
  EXPECT_FALSE(answer.success);
  EXPECT_NE(answer.message->find("SSL certificate problem"), std::string::npos) << *answer.message;
  EXPECT_TRUE(impostor.requests().empty());
}

TEST_F(LogUploadSystemTest, ACertificateForAnotherHostIsRefused) {
  testing::HttpsTestServer elsewhere(authority_.issue("DNS:logs.example.org"),
                                     [](const auto&) { return Reply::respond(200); });
  const Answer answer = submitLogs(options(elsewhere.url("/api/logs")));
  EXPECT_FALSE(answer.success);
  EXPECT_NE(answer.message->find("127.0.0.1"), std::string::npos) << *answer.message;
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The server is destroyed when the block ends, so nothing is expected to listen on its port any
// more.
TEST_F(LogUploadSystemTest, NoServerListeningIsATransportFailure) {
  int port;
  {
    testing::HttpsTestServer gone(authority_.issue("IP:127.0.0.1"), nullptr);
    port = gone.port();
  }
  const Answer answer = submitLogs(options("https://127.0.0.1:" + std::to_string(port) + "/api/logs"));
  EXPECT_FALSE(answer.success);
  EXPECT_NE(answer.message->find("connect"), std::string::npos) << *answer.message;
}

TEST_F(LogUploadSystemTest, QueuedUploadsReachTheServerWhenTheNetworkReturns) {
  LogSubmitter submitter(log_.logger(), FileSystem::standard(), TaskPool::shared(),
                         collector_, clock_, options(server_.url("/api/logs")));
  // With the network reported down, both submissions are queued rather than sent, and the second
  // answer says so.
  monitor_->report(false);
  std::vector<Answer> answers;
  for (int i = 0; i < 2; ++i) {
    submitter.submitLogs(true, [&](bool success, std::optional<std::string> message) {
      answers.push_back({success, std::move(message)});
    });
  }
  submitter.waitUntilIdle();
  executor_->runPending();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].message, "Logs queued. Will send when online.");
  EXPECT_TRUE(server_.requests().empty());

  // Reporting the network as up flushes the queue: two requests arrive and the pending file is
  // deleted.
  monitor_->report(true);
  submitter.waitUntilIdle();
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_FALSE(fs::exists(dir_.path() / "support" / "pending_logs.json"));
}

// A quick timeout keeps the silent reply from stalling the flush.
TEST_F(LogUploadSystemTest, BadAnswersDuringAFlushLoseNothingFromTheQueue) {
  LogSubmitter::Options quick = options(server_.url("/api/logs"));
  quick.requestTimeout = std::chrono::milliseconds(300);
  LogSubmitter submitter(log_.logger(), FileSystem::standard(), TaskPool::shared(), collector_, clock_, quick);
  monitor_->report(false);
  for (int i = 0; i < 3; ++i) submitter.submitLogs(true, nullptr);
  submitter.waitUntilIdle();
  // Reads the queue file directly, to snapshot what was queued before the flush.
  const auto queued = PendingLogStore(FileSystem::standard(), WallClock::instance(),
                                      dir_.path() / "support" / "pending_logs.json").load();
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 3u);

  // One upload meets a server that never answers, one an endless answer, one an answer
  // that is not HTTP.
  std::atomic<int> count{0};
  server_.setHandler([&](const auto&) {
    // count++ gives each request its own reply, in the order the requests arrive.
    switch (count++) {
      case 0:
        return Reply::silent();
      case 1:
        return Reply::endless(503);
      default:
        return Reply::raw("garbage\r\n\r\n");
    }
  });
  monitor_->report(true);
  submitter.waitUntilIdle();
  EXPECT_EQ(server_.requests().size(), 3u);
  // After the three failures, the store on disk still equals the snapshot, and one log entry
  // reports all three.
  EXPECT_EQ(PendingLogStore(FileSystem::standard(), WallClock::instance(),
                            dir_.path() / "support" / "pending_logs.json").load(), queued);
  EXPECT_EQ(log_.entries("Some log reports failed to send, will retry later").at(0).at("count"), 3);
}

// The client refuses a plain http URL by throwing HttpTransportError.
TEST(CurlHttpPostClientSystemTest, OnlyHttpsIsSpoken) {
  CurlHttpPostClient client;
  HttpPostClient::Request request;
  request.url = "http://127.0.0.1:9/api/logs";
  EXPECT_THROW(client.post({}, request), HttpTransportError);
}

// The ten-minute timeout rules out a timeout as the cause. The stop is requested only after the
// server has received the request, and post must then throw CancellationError.
TEST(CurlHttpPostClientSystemTest, AStopEndsAnExchangeAtOnce) {
  testing::TempDir dir;
  testing::TestCertificateAuthority authority("Murmurel Test CA");
  authority.writeCertificate(dir.path() / "ca.pem");
  // Set by the handler when the request arrives; the stopper thread waits on it before stopping.
  std::promise<void> arrived;
  testing::HttpsTestServer server(authority.issue("IP:127.0.0.1"), [&](const auto&) {
    arrived.set_value();
    return Reply::silent();
  });
  CurlHttpPostClient client({dir.path() / "ca.pem"});
  HttpPostClient::Request request;
  request.url = server.url("/api/logs");
  request.timeout = std::chrono::minutes(10);
  std::stop_source stop;
  std::thread stopper([&] {
    arrived.get_future().wait();
    stop.request_stop();
  });
  EXPECT_THROW(client.post(stop.get_token(), request), CancellationError);
  stopper.join();
}

// What the application gets: the queue, the heartbeat and the crash reports in the
// environment's folders, and the answers on its main executor.
TEST(LinuxDiagnosticsSystemTest, TheDiagnosticsUseTheEnvironmentsFoldersAndMainExecutor) {
  // The expected paths below show AppPaths::fromEnvironment resolving under this home.
  testing::TempHome home;
  ManualMainExecutor main;
  testing::TestLog log;
  UserDefaults defaults(FileSystem::standard(), WallClock::instance(), home.path() / "defaults.json");
  FdReactor reactor;
  LinuxDiagnostics diagnostics(
      testing::testEnvironment(log.logger(), defaults, main, {}, FileSystem::standard(), AppPaths::fromEnvironment()),
      reactor);
  std::optional<std::string> message;
  diagnostics.submitter().submitLastDictation(
      "AB12CD34", "a", "b", {}, true, [&](bool, std::optional<std::string> text) { message = std::move(text); });
  diagnostics.submitter().waitUntilIdle();
  // Exactly one answer was queued on the main executor. The session has no logs, so its message
  // says so.
  EXPECT_EQ(main.runPending(), 1u);
  EXPECT_EQ(message, "No logs found for session");
  EXPECT_EQ(diagnostics.submitter().pendingLogsFile(), home.path() / ".local/share/MURMUREL/pending_logs.json");
  EXPECT_EQ(diagnostics.heartbeat().stateFile(), home.path() / ".local/share/MURMUREL/last_run.json");
}

}  // namespace
}  // namespace murmurel
