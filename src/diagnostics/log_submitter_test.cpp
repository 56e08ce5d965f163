/*
 * Runs LogSubmitter against a scripted HTTP client, a fake network monitor and a manual main
 * executor, with real files in a temporary folder. The fixture builds the submitter lazily, so a
 * test can first swap its options or pre-seed the queue file. settle() waits for the submitter's
 * serial queue and then runs the executor on the test thread, which is where every completion
 * lands. queueOffline() gathers once per written line, so the upload for entry i holds the lines
 * for entries 0 through i; several tests rely on this to tell uploads apart.
 */
#include "diagnostics/log_submitter.h"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "base/iso8601.h"
#include "base/main_executor.h"
#include "base/task_pool.h"
#include "diagnostics/crash_report_collector.h"
#include "diagnostics/http_post_client.h"
#include "diagnostics/network_path_monitor.h"
#include "diagnostics/test_support/fake_network_path_monitor.h"
#include "diagnostics/test_support/report_time.h"
#include "diagnostics/test_support/test_log.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using testing::kNow;
constexpr const char* kUrl = "https://logs.test/api/logs";

// Answers each POST with what the test scripted, and records every request. A held
// client parks each request until the test releases it.
class FakeHttpClient final : public HttpPostClient {
 public:
  using Reply = std::function<Response(const Request&)>;

  // Records the request and wakes waitForRequests before checking the hold. While held it parks
  // until release(); if the submitter's stop token fires first, the wait returns false and the
  // post throws CancellationError, which the submitter turns into its cancelled answer.
  Response post(std::stop_token stop, const Request& request) override {
    Reply reply;
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(request);
      changed_.notify_all();
      // std::condition_variable_any is used because it has the wait overload that takes a
      // stop_token; std::condition_variable does not.
      if (!changed_.wait(lock, stop, [&] { return !held_; })) throw CancellationError{};
      reply = reply_;
    }
    // The script runs outside the lock, so a reply that throws HttpTransportError reaches the
    // submitter without leaving the mutex held. With no script, every post gets 200 with an empty
    // body.
    return reply ? reply(request) : Response{200, "", false};
  }

  // Passing nullptr restores the default 200 answer, as the flush test does before its retry.
  void reply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // This can only return once post has pushed the count-th request, which means the submitter is
  // inside its upload.
  void waitForRequests(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return requests_.size() >= count; });
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Each body is parsed again so that tests compare JSON values rather than key order or spacing.
  std::vector<json> bodies() const {
    std::vector<json> result;
    for (const auto& request : requests()) result.push_back(json::parse(request.body));
    return result;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Request> requests_;
  Reply reply_;
  bool held_ = false;
};

// This mirrors the completion's two arguments; operator== and the operator<< below let gtest
// compare and print whole answer lists.
struct Answer {
  bool success;
  std::optional<std::string> message;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << "(" << answer.success << ", " << answer.message.value_or("none") << ")";
}

class LogSubmitterTest : public ::testing::Test {
 protected:
  // The manual clock starts at kNow, and every fixture log line is stamped with kNow, so the
  // gathered lines fall at the submitter's present time.
  LogSubmitterTest() : clock_(kNow.time_since_epoch()) {
    fs::create_directories(logFolder());
    writeLogLine("Application launched");
  }

  // The submitter goes first, while the executor and answers_ still exist, because its destructor
  // answers any queued request through them.
  ~LogSubmitterTest() override { submitter_.reset(); }

  fs::path logFolder() const { return dir_.path() / "logs"; }
  fs::path supportFolder() const { return dir_.path() / "support"; }
  fs::path queueFile() const { return supportFolder() / "pending_logs.json"; }

  // `extra` is pasted raw before the closing brace, so it must begin with a comma, as in
  // ",\"sid\":\"AB12CD34\"".
  void writeLogLine(const std::string& message, const std::string& extra = "") {
    std::ofstream(logFolder() / "app.log", std::ios::app)
        << "{\"ts\":\"" << formatIso8601Milliseconds(kNow) << "\",\"lvl\":\"info\",\"cmp\":\"app\",\"msg\":\""
        << message << "\"" << extra << "}\n";
  }

  // The fixed metadata and URL let the tests compare request bodies and addresses exactly.
  LogSubmitter::Options options() {
    LogSubmitter::Options options;
    options.services = {http_, monitor_, executor_};
    options.apiURL = kUrl;
    options.appSupportFolder = supportFolder();
    options.gathering = {logFolder()};
    options.metadata = [] { return LogMetadata{"1.2.0", "TestOS 1"}; };
    return options;
  }

  // Tests that assign submitter_ themselves keep their own instance, because this only builds one
  // when none exists.
  LogSubmitter& submitter() {
    if (!submitter_) {
      submitter_ = std::make_unique<LogSubmitter>(log_.logger(), FileSystem::standard(), TaskPool::shared(),
                                                  collector_, clock_, options());
    }
    return *submitter_;
  }

  // record() captures this; the fixture appends answers only when executor_ runs, which happens on
  // the test thread, so answers_ needs no lock.
  LogSubmitter::Completion record() {
    return [this](bool success, std::optional<std::string> message) {
      answers_.push_back({success, std::move(message)});
    };
  }

  // Everything asked so far has run, and its answers reached the main executor.
  std::vector<Answer> settle() {
    // Waiting for the queue comes first because the answers are posted to the executor only as
    // queued work finishes; running the executor earlier could miss them.
    submitter().waitUntilIdle();
    executor_->runPending();
    return answers_;
  }

  // A separate store reads the file, so the test sees what is on disk. A missing or unreadable
  // file counts as an empty queue.
  std::vector<LogPayload> queued() const {
    return PendingLogStore(FileSystem::standard(), WallClock::instance(),
                           queueFile()).load().value_or(std::vector<LogPayload>{});
  }

  // The monitor reports to the submitter, which is built first if need be.
  void reportPath(bool satisfied) {
    submitter();
    monitor_->report(satisfied);
  }

  // The line is written and settled before each submission, so upload i contains entries 0 through
  // i, and no later line leaks into it.
  void queueOffline(int count) {
    reportPath(false);
    for (int i = 0; i < count; ++i) {
      writeLogLine("entry " + std::to_string(i));
      submitter().submitLogs(true, record());
      // Gathered before the next line is written.
      settle();
    }
  }

  testing::TempDir dir_;
  testing::TestLog log_;
  ManualClock clock_;
  CrashReportCollector collector_{log_.logger(), {{}, "", CrashReportCollector::kMaxSummaryCharacters}};
  std::shared_ptr<FakeHttpClient> http_ = std::make_shared<FakeHttpClient>();
  std::shared_ptr<testing::FakeNetworkPathMonitor> monitor_ = std::make_shared<testing::FakeNetworkPathMonitor>();
  std::shared_ptr<ManualMainExecutor> executor_ = std::make_shared<ManualMainExecutor>();
  std::vector<Answer> answers_;
  // As the last member, this is destroyed before every other member, after the body's explicit
  // reset.
  std::unique_ptr<LogSubmitter> submitter_;
};

TEST_F(LogSubmitterTest, SubmitLogsPostsTheGatheredLogsAsJson) {
  submitter().submitLogs(true, record());
  EXPECT_EQ(settle(), (std::vector<Answer>{{true, std::nullopt}}));
  const auto requests = http_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, kUrl);
  EXPECT_EQ(requests[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(requests[0].timeout, std::chrono::milliseconds(30'000));
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body, (json{{"logs", "=== app.log ===\n{\"ts\":\"2026-03-01T14:05:09.000Z\",\"lvl\":\"info\",\"cmp\":\"app\","
                                 "\"msg\":\"Application launched\"}"},
                        {"metadata", {{"appVersion", "1.2.0"}, {"osVersion", "TestOS 1"}}},
                        {"piiConsentGiven", true}}));
}

// Before runPending nothing is recorded even though the queue is idle; runPending reports exactly
// one delivered answer.
TEST_F(LogSubmitterTest, TheAnswerIsDeliveredOnlyThroughTheMainExecutor) {
  submitter().submitLogs(false, record());
  submitter().waitUntilIdle();
  EXPECT_TRUE(answers_.empty());
  EXPECT_EQ(executor_->runPending(), 1u);
  EXPECT_EQ(answers_.size(), 1u);
}

struct ServerAnswer {
  const char* name;
  HttpPostClient::Response response;
  Answer expected;
};

class LogSubmitterAnswerTest : public LogSubmitterTest, public ::testing::WithParamInterface<ServerAnswer> {};

// GetParam is static, so the lambda needs no capture even though it runs on the submitter's
// thread.
TEST_P(LogSubmitterAnswerTest, EachServerAnswerHasItsText) {
  http_->reply([](const HttpPostClient::Request&) { return GetParam().response; });
  submitter().submitLogs(true, record());
  EXPECT_EQ(settle(), std::vector<Answer>{GetParam().expected});
  EXPECT_FALSE(fs::exists(queueFile()));  // a failure while online is never queued
}

// Any 2xx counts as success. Any other status gives "Server returned N", with ": " and the error
// text added only for a JSON object whose "error" is a non-blank string, kept unstripped (" disk
// full " gives a double space). A body flagged as over the size limit, non-JSON, a non-object or a
// non-text error drops the text, and status 0 gives "Invalid response".
INSTANTIATE_TEST_SUITE_P(
    Cases, LogSubmitterAnswerTest,
    ::testing::Values(
        ServerAnswer{"ok", {200, "", false}, {true, std::nullopt}},
        ServerAnswer{"created", {201, "{}", false}, {true, std::nullopt}},
        ServerAnswer{"noContent", {204, "", false}, {true, std::nullopt}},
        ServerAnswer{"redirect", {302, "", false}, {false, "Server returned 302"}},
        ServerAnswer{"blankError", {500, R"({"error":"  \n\t"})", false}, {false, "Server returned 500"}},
        ServerAnswer{"errorText", {500, R"({"error":" disk full "})", false}, {false, "Server returned 500:  disk full "}},
        ServerAnswer{"errorNotText", {400, R"({"error":{"code":1}})", false}, {false, "Server returned 400"}},
        ServerAnswer{"notJson", {413, "<html>too large</html>", false}, {false, "Server returned 413"}},
        ServerAnswer{"jsonNotObject", {429, R"(["slow down"])", false}, {false, "Server returned 429"}},
        ServerAnswer{"endlessBody", {503, R"({"error":"busy"})", true}, {false, "Server returned 503"}},
        ServerAnswer{"notHttp", {0, "", false}, {false, "Invalid response"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The transport error's text becomes the answer as it is. Because the machine counts as online,
// nothing is queued.
TEST_F(LogSubmitterTest, ATransportFailureIsAnsweredWithItsDescriptionAndNotQueued) {
  http_->reply([](const HttpPostClient::Request&) -> HttpPostClient::Response {
    throw HttpTransportError("Couldn't connect to server");
  });
  submitter().submitLogs(true, record());
  EXPECT_EQ(settle(), (std::vector<Answer>{{false, "Couldn't connect to server"}}));
  EXPECT_FALSE(fs::exists(queueFile()));
}

// With the folder gone there is nothing to gather, and each kind of request gets its own empty
// answer without touching the network.
TEST_F(LogSubmitterTest, NothingToSendIsAnsweredWithoutARequest) {
  fs::remove_all(logFolder());
  submitter().submitLogs(true, record());
  submitter().submitLastDictation("AB12CD34", "a", "b", {}, true, record());
  EXPECT_EQ(settle(), (std::vector<Answer>{{false, "No logs found"}, {false, "No logs found for session"}}));
  EXPECT_TRUE(http_->requests().empty());
}

// Redaction needs both detected types and no consent. The third call shows that consent keeps even
// empty texts while still listing piiDetected, and piiDetected is left out when no types were
// given.
TEST_F(LogSubmitterTest, ADictationReportCarriesItsTextsAndTheUsersAnswerAndRedactsOnlyWithoutConsent) {
  writeLogLine("Recording started", ",\"sid\":\"AB12CD34\"");
  submitter().submitLastDictation("AB12CD34", "heard text", "Final text.", {}, false, record());
  submitter().submitLastDictation("AB12CD34", "heard text", "Final text.", {"email", "phone"}, false, record());
  submitter().submitLastDictation("AB12CD34", "", "", {"email"}, true, record());
  submitter().submitLastDictation("AB12CD34", "heard text", "Final text.", {}, true, record());
  EXPECT_EQ(settle(), std::vector<Answer>(4, Answer{true, std::nullopt}));

  const std::string logs = "{\"ts\":\"2026-03-01T14:05:09.000Z\",\"lvl\":\"info\",\"cmp\":\"app\",\"msg\":"
                           "\"Recording started\",\"sid\":\"AB12CD34\"}";
  const json metadata = {{"appVersion", "1.2.0"}, {"osVersion", "TestOS 1"}};
  const auto bodies = http_->bodies();
  ASSERT_EQ(bodies.size(), 4u);
  // Without detected personal data the texts go as they are, with the user's answer.
  EXPECT_EQ(bodies[0], (json{{"logs", logs}, {"metadata", metadata}, {"sessionId", "AB12CD34"},
                             {"piiConsentGiven", false}, {"rawText", "heard text"},
                             {"formattedText", "Final text."}}));
  EXPECT_EQ(bodies[1], (json{{"logs", logs}, {"metadata", metadata}, {"sessionId", "AB12CD34"},
                             {"piiDetected", {"email", "phone"}}, {"piiConsentGiven", false},
                             {"rawText", "[REDACTED - PII detected, no consent]"},
                             {"formattedText", "[REDACTED - PII detected, no consent]"}}));
  EXPECT_EQ(bodies[2], (json{{"logs", logs}, {"metadata", metadata}, {"sessionId", "AB12CD34"},
                             {"piiDetected", {"email"}}, {"piiConsentGiven", true}, {"rawText", ""},
                             {"formattedText", ""}}));
  // The report window's upload: no detection, consent given.
  EXPECT_EQ(bodies[3], (json{{"logs", logs}, {"metadata", metadata}, {"sessionId", "AB12CD34"},
                             {"piiConsentGiven", true}, {"rawText", "heard text"},
                             {"formattedText", "Final text."}}));
}

// Offline saves are answered as successes, with the queued message chosen per request kind. The
// flush order is not asserted, so the sent bodies are compared as a set against the stored
// payloads.
TEST_F(LogSubmitterTest, OfflineUploadsAreQueuedAndSentWhenTheNetworkReturns) {
  writeLogLine("Recording started", ",\"sid\":\"AB12CD34\"");
  reportPath(false);
  submitter().submitLogs(true, record());
  submitter().submitLastDictation("AB12CD34", "a", "b", {}, true, record());
  EXPECT_EQ(settle(), (std::vector<Answer>{{true, "Logs queued. Will send when online."},
                                           {true, "Report queued. Will send when online."}}));
  EXPECT_TRUE(http_->requests().empty());
  const std::vector<LogPayload> waiting = queued();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[1].sessionId, "AB12CD34");

  reportPath(true);
  settle();
  const auto bodies = http_->bodies();
  ASSERT_EQ(bodies.size(), 2u);
  std::set<json> sent(bodies.begin(), bodies.end());
  EXPECT_EQ(sent, (std::set<json>{waiting[0].toJson(), waiting[1].toJson()}));
  EXPECT_FALSE(fs::exists(queueFile()));
  const auto sending = log_.entries("Sending 2 pending log report(s)");
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0].at("lvl"), "info");
}

// The seeded entry survives, because the submitter starts out online, so the direct upload is
// tried rather than queued, and the first path report does not trigger a flush.
TEST_F(LogSubmitterTest, TheFirstReportNeverFlushesAndBeforeItTheMachineCountsAsOnline) {
  LogPayload earlier;
  earlier.logs = "queued earlier";
  earlier.metadata = {"1.0", "os"};
  PendingLogStore(FileSystem::standard(), WallClock::instance(), queueFile()).append(earlier);
  http_->reply([](const HttpPostClient::Request&) -> HttpPostClient::Response { throw HttpTransportError("offline"); });
  submitter().submitLogs(true, record());
  EXPECT_EQ(settle(), (std::vector<Answer>{{false, "offline"}}));
  reportPath(true);
  settle();
  EXPECT_EQ(http_->requests().size(), 1u);  // only the direct submission
  EXPECT_EQ(queued().size(), 1u);
}

// Six saves against a cap of five: entry 0's upload is dropped. The oldest survivor contains
// "entry 1" but not "entry 2", which identifies it as upload 1.
TEST_F(LogSubmitterTest, ASixthQueuedUploadDropsTheOldest) {
  queueOffline(6);
  const auto waiting = queued();
  ASSERT_EQ(waiting.size(), 5u);
  EXPECT_NE(waiting.front().logs.find("entry 1"), std::string::npos);
  EXPECT_EQ(waiting.front().logs.find("entry 2"), std::string::npos);
  EXPECT_NE(waiting.back().logs.find("entry 5"), std::string::npos);
}

// Upload 0 lacks "entry 1" and upload 2 contains "entry 2", so both get 500 and only upload 1
// succeeds; the warning therefore counts 2 and the queue keeps uploads 0 and 2.
TEST_F(LogSubmitterTest, AFlushKeepsExactlyTheFailedUploadsInTheirOrder) {
  queueOffline(3);
  const auto waiting = queued();
  ASSERT_EQ(waiting.size(), 3u);
  // The first and the last fail.
  http_->reply([](const HttpPostClient::Request& request) -> HttpPostClient::Response {
    // Each upload holds the lines up to its own entry.
    if (request.body.find("entry 1") == std::string::npos || request.body.find("entry 2") != std::string::npos) {
      return {500, "", false};
    }
    return {200, "", false};
  });
  reportPath(true);
  settle();
  EXPECT_EQ(http_->requests().size(), 3u);
  EXPECT_EQ(queued(), (std::vector<LogPayload>{waiting[0], waiting[2]}));
  const auto warnings = log_.entries("Some log reports failed to send, will retry later");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("lvl"), "warn");
  EXPECT_EQ(warnings[0].at("count"), 2);

  http_->reply(nullptr);
  submitter().sendPendingLogs();
  settle();
  // The retry adds two requests, making five, and sends both survivors; the final call finds an
  // empty queue and sends nothing.
  EXPECT_EQ(http_->requests().size(), 5u);
  EXPECT_FALSE(fs::exists(queueFile()));
  submitter().sendPendingLogs();
  settle();
  EXPECT_EQ(http_->requests().size(), 5u);  // nothing left to send
}

// On the serial queue the parked flush runs first, then the second flush, then the offline report,
// then the save. The single request shows that the second flush found nothing left to send, and
// the new offline upload stays queued.
TEST_F(LogSubmitterTest, OverlappingFlushesSendEachUploadOnceAndKeepWhatIsSavedMeanwhile) {
  queueOffline(1);
  http_->hold();
  reportPath(true);  // starts a flush, which parks in its upload
  http_->waitForRequests(1);
  submitter().sendPendingLogs();
  reportPath(false);
  writeLogLine("saved during the flush");
  submitter().submitLogs(true, record());
  http_->release();
  settle();

  EXPECT_EQ(http_->requests().size(), 1u);
  const auto waiting = queued();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_NE(waiting[0].logs.find("saved during the flush"), std::string::npos);
}

// A flush does not overwrite content it cannot parse; the later offline save starts a fresh queue
// in its place.
TEST_F(LogSubmitterTest, AnUnreadableQueueIsLeftAloneByAFlushAndReplacedByTheNextSave) {
  fs::create_directories(supportFolder());
  std::ofstream(queueFile()) << "{\"broken\":";
  submitter().sendPendingLogs();
  settle();
  EXPECT_TRUE(http_->requests().empty());
  std::ifstream in(queueFile());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"broken\":");

  queueOffline(1);
  EXPECT_EQ(queued().size(), 1u);
}

// The line is twice the upload limit, so the stored payload has to be cut and is marked by the
// truncation header at its start.
TEST_F(LogSubmitterTest, QueuedLogsAreStoredCutToTheUploadLimit) {
  std::string big;
  while (big.size() < 2 * DiagnosticLogGathering::kUploadLimitBytes) big += "x";
  writeLogLine(big);
  queueOffline(1);
  const auto waiting = queued();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_LE(waiting[0].logs.size(), DiagnosticLogGathering::kUploadLimitBytes);
  EXPECT_TRUE(waiting[0].logs.starts_with("=== diagnostic_payload_truncated ===\n"));
}

TEST_F(LogSubmitterTest, AQueueThatCannotBeSavedIsNotReportedAsQueued) {
  fs::create_directories(dir_.path());
  // A regular file where the support folder should be makes the save fail, so the answer is a
  // failure carrying the error's description.
  std::ofstream(supportFolder()) << "a file where the folder should be";
  reportPath(false);
  submitter().submitLogs(true, record());
  const auto answers = settle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].success);
  EXPECT_TRUE(answers[0].message->starts_with("Failed to queue logs: ")) << *answers[0].message;
}

// A folder at the queue's name once made every offline request fail until someone
// removed it. It is moved aside, with what it holds, and uploads work again.
TEST_F(LogSubmitterTest, AFolderAtTheQueuesNameIsMovedAsideAndTheQueueWorks) {
  // The folder at the queue's path is renamed with a ".corrupt-" suffix, contents included, and
  // the later flush then empties the new queue.
  fs::create_directories(queueFile() / "inside");
  queueOffline(1);
  ASSERT_EQ(settle(), (std::vector<Answer>{{true, "Logs queued. Will send when online."}}));
  EXPECT_EQ(queued().size(), 1u);
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(supportFolder())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("pending_logs.json.corrupt-")) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(fs::is_directory(supportFolder() / kept[0] / "inside"));

  reportPath(true);
  settle();
  EXPECT_EQ(http_->requests().size(), 1u);
  EXPECT_FALSE(fs::exists(queueFile()));
}

TEST_F(LogSubmitterTest, WithoutASupportFolderEveryRequestIsRefused) {
  LogSubmitter::Options noFolder = options();
  noFolder.appSupportFolder.reset();
  submitter_ = std::make_unique<LogSubmitter>(log_.logger(), FileSystem::standard(), TaskPool::shared(),
                                              collector_, clock_, noFolder);
  submitter().submitLogs(true, record());
  submitter().submitLastDictation("AB12CD34", "a", "b", {}, true, record());
  submitter().sendPendingLogs();
  // sendPendingLogs takes no completion, which is why only the two submissions produce answers.
  EXPECT_EQ(settle(), std::vector<Answer>(2, Answer{false, "Data folder not found: the user has no home folder"}));
  EXPECT_TRUE(http_->requests().empty());
}

TEST_F(LogSubmitterTest, WithoutAnEndpointEveryUploadIsRefused) {
  EXPECT_TRUE(submitter().uploadsConfigured());
  LogSubmitter::Options noEndpoint = options();
  noEndpoint.apiURL.clear();
  submitter_ = std::make_unique<LogSubmitter>(log_.logger(), FileSystem::standard(), TaskPool::shared(),
                                              collector_, clock_, noEndpoint);
  // The explicit reassignment gives this submitter an empty apiURL, so uploadsConfigured turns
  // false and the upload is refused before any request.
  EXPECT_FALSE(submitter().uploadsConfigured()) << "the windows would offer an upload that cannot go";
  submitter().submitLogs(true, record());
  EXPECT_EQ(settle(), (std::vector<Answer>{{false, "Log upload is not configured in this build"}}));
  EXPECT_TRUE(http_->requests().empty());
}

// The reset fires the stop token while the request is parked, so post throws and the request is
// still answered, as "cancelled", once the executor runs.
TEST_F(LogSubmitterTest, DestroyingTheSubmitterCancelsItsMonitorAndAnswersWhatWasAsked) {
  http_->hold();
  submitter().submitLogs(true, record());
  http_->waitForRequests(1);
  submitter_.reset();
  EXPECT_TRUE(monitor_->cancelled());
  executor_->runPending();
  EXPECT_EQ(answers_, (std::vector<Answer>{{false, "cancelled"}}));
}

}  // namespace
}  // namespace murmurel
