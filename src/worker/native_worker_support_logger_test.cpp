/*
 * Tests NativeWorkerLogValue's conversions and equality, and NativeWorkerSupportLogger writing
 * JSON lines to a real file under a temporary home. A ManualClock fixes the timestamp. Each test
 * reads the file right after logging, relying on the logger's writes being synchronous. The
 * failure tests cover a path that cannot be created, a pool shut down mid-run and a FIFO at the
 * log's name, and each requires every logging call to return normally.
 */
#include "worker/native_worker_support_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// 2026-12-14T05:49:01.987654321Z
constexpr Clock::Instant kNow = std::chrono::seconds(1797227341) + std::chrono::nanoseconds(987'654'321);

using testing::readLines;

TEST(NativeWorkerLogValueTest, EqualOnlyForTheSameCaseAndPayload) {
  EXPECT_EQ(NativeWorkerLogValue(true), NativeWorkerLogValue(true));
  EXPECT_EQ(NativeWorkerLogValue(7), NativeWorkerLogValue(std::int64_t{7}));
  EXPECT_EQ(NativeWorkerLogValue("cpu"), NativeWorkerLogValue(std::string("cpu")));
  EXPECT_NE(NativeWorkerLogValue(true), NativeWorkerLogValue(false));
  // Variant equality compares the alternative first, so integer 1 and boolean true differ.
  EXPECT_NE(NativeWorkerLogValue(1), NativeWorkerLogValue(true));
  EXPECT_NE(NativeWorkerLogValue(1), NativeWorkerLogValue("1"));
  // A string literal must not turn into a boolean.
  EXPECT_TRUE(std::holds_alternative<std::string>(NativeWorkerLogValue("gpu").value()));
  // 2^63 exceeds INT64_MAX by one, so it is clamped to INT64_MAX instead of wrapping to a negative
  // value.
  EXPECT_EQ(NativeWorkerLogValue(std::uint64_t{1} << 63), NativeWorkerLogValue(INT64_MAX));
  EXPECT_EQ(NativeWorkerLogValue(std::size_t{42}), NativeWorkerLogValue(42));
}

class NativeWorkerSupportLoggerTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path logPath = home.path() / ".local/state/MURMUREL/app.log";
  ManualClock clock{kNow};
  // Explicit size and backup values equal to the logger's defaults.
  NativeWorkerSupportLogger logger{FileSystem::standard(), clock, TaskPool::shared(), logPath, 1'000'000, 2};

  // Any line that is not valid JSON makes parse throw and fails the test.
  std::vector<json> entries() {
    std::vector<json> result;
    for (const auto& line : readLines(logPath)) result.push_back(json::parse(line));
    return result;
  }
};

TEST_F(NativeWorkerSupportLoggerTest, KeepsOnlyAllowListedKeysWithTheirTypes) {
  // Of these keys, sessionId and error are off the allow list, and msg and ts are refused too, so
  // they cannot overwrite the fixed fields.
  logger.info("native_worker_request_started", {{"operation", "transcribeFinal"},
                                                {"sample_count", 16000},
                                                {"whisper_loaded", true},
                                                {"error_code", "invalidPayload"},
                                                {"error_detail", "bad"},
                                                {"sessionId", "ABCD1234"},
                                                {"error", "dropped"},
                                                {"msg", "cannot replace"},
                                                {"ts", "cannot replace"}});
  logger.error("native_worker_request_failed");

  // The call returns only after the line is in the file.
  auto lines = entries();
  ASSERT_EQ(lines.size(), 2u);
  // The timestamp keeps milliseconds by truncation: .987654321 s becomes .987.
  EXPECT_EQ(lines[0], (json{{"ts", "2026-12-14T05:49:01.987Z"},
                            {"lvl", "info"},
                            {"cmp", "native-worker"},
                            {"msg", "native_worker_request_started"},
                            {"operation", "transcribeFinal"},
                            {"sample_count", 16000},
                            {"whisper_loaded", true},
                            {"error_code", "invalidPayload"},
                            {"error_detail", "bad"}}));
  EXPECT_EQ(lines[1], (json{{"ts", "2026-12-14T05:49:01.987Z"},
                            {"lvl", "error"},
                            {"cmp", "native-worker"},
                            {"msg", "native_worker_request_failed"}}));
}

TEST_F(NativeWorkerSupportLoggerTest, WritesTextUnsanitisedWithEscapedSlashes) {
  std::string modelPath = (home.path() / "models/ggml-small.bin").string();
  std::string longText(300, 'x');
  logger.info(longText, {{"speech_model_path", modelPath}});

  auto raw = readLines(logPath);
  ASSERT_EQ(raw.size(), 1u);
  // Slashes are escaped as \/ in the raw line, and parsing restores the original path.
  EXPECT_EQ(raw[0].find("models/"), std::string::npos) << raw[0];
  EXPECT_NE(raw[0].find("models\\/ggml-small.bin"), std::string::npos) << raw[0];
  json line = json::parse(raw[0]);
  EXPECT_EQ(line["speech_model_path"], modelPath);
  // A 300-character message is kept whole, with no truncation.
  EXPECT_EQ(line["msg"], longText);
}

TEST_F(NativeWorkerSupportLoggerTest, SkipsALineThatIsNotUtf8) {
  // Both the bad message and the bad data value drop their entire line; later lines are
  // unaffected.
  logger.info("caf\xC3");
  logger.info("ok", {{"state", "ready\xFF"}});
  logger.info("next");

  auto lines = entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "next");
}

TEST(NativeWorkerSupportLoggerFailureTest, UnwritableLogReturnsNormally) {
  testing::TempDir temp;
  // A regular file stands where the log's folder should be, so the folder can never be created.
  std::ofstream(temp.path() / "blocked") << "a file, not a folder";
  NativeWorkerSupportLogger logger(FileSystem::standard(), WallClock::instance(), TaskPool::shared(),
                                   temp.path() / "blocked" / "app.log");
  logger.error("native_worker_request_failed", {{"error_code", "workerUnavailable"}});
  logger.info("still fine");
  EXPECT_FALSE(fs::exists(temp.path() / "blocked" / "app.log"));
}

// At the end of the worker its pool may take no more work: logging still returns, and
// the line is written on the caller's thread.
TEST(NativeWorkerSupportLoggerFailureTest, OnAPoolThatTakesNoMoreWorkTheLineIsWrittenAndLoggingReturns) {
  testing::TempDir temp;
  const fs::path logPath = temp.path() / "app.log";
  TaskPool pool;
  NativeWorkerSupportLogger logger(FileSystem::standard(), WallClock::instance(), pool, logPath);
  logger.info("before");
  // After shutdown, each line is written on the caller's thread, and the file keeps the call
  // order.
  pool.shutdown();
  logger.info("native_worker_shutdown_complete", {{"clean", true}});
  logger.error("after", {{"error_code", "workerUnavailable"}});

  std::vector<std::string> messages;
  for (const auto& line : readLines(logPath)) messages.push_back(json::parse(line).at("msg"));
  EXPECT_EQ(messages, (std::vector<std::string>{"before", "native_worker_shutdown_complete", "after"}));
}

// A FIFO at the log's name once held every request in open(2) until a reader came.
// Now the line is refused at once and the worker stops trying, even after the FIFO goes.
TEST(NativeWorkerSupportLoggerFailureTest, AFifoAtTheLogIsRefusedAndFileLoggingStaysOff) {
  testing::TempDir temp;
  const fs::path logPath = temp.path() / "app.log";
  ASSERT_EQ(::mkfifo(logPath.c_str(), 0644), 0);
  NativeWorkerSupportLogger logger(FileSystem::standard(), WallClock::instance(), TaskPool::shared(), logPath);

  // Runs on its own thread with a 10 s limit, so a logger blocked in open fails the test instead
  // of hanging it.
  auto logged = std::async(std::launch::async, [&] { logger.error("native_worker_request_failed"); });
  if (logged.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // A non-blocking reader releases a writer stuck opening the FIFO, so the test can still end.
    const int reader = ::open(logPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    logged.wait();
    if (reader >= 0) ::close(reader);
    FAIL() << "the worker's logger waited on the FIFO";
  }
  fs::remove(logPath);
  // The logger stays off after the refusal, so this call creates no file at the freed name.
  logger.info("after the FIFO went");
  EXPECT_FALSE(fs::exists(logPath));
}

}  // namespace
}  // namespace murmurel
