/*
 * Tests the session metrics: the three timing helpers with worked values, applyRecording, and the
 * log entry written through a real Logger into a temporary home. Python is used as an independent
 * reader of the encoding, and the tests also cover the round trip and fromJson's refusals. Two
 * fixtures are shared: a sparse record where only the always-derived optionals are set, and a full
 * record with every optional filled. kLogKeys and kOptionalKeys are the key lists that logDict,
 * toJson and fromJson must agree with.
 */
#include "dictation/session_metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/absolute_time.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "base/json.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;

// All 34 keys logDict writes. toJson adds "timestamp" to those it keeps.
const std::set<std::string> kLogKeys = {
    "session", "build_config", "language", "device_transport", "device_name", "cold_start_ms", "dispatch_ms",
    "ioctl_ms", "callback_ms", "capture_ms", "leading_silence_ms", "whisper_ms", "asr_source", "asr_wait_ms",
    "asr_budget_ms", "asr_budget_exceeded", "reused_eager_sequence", "eager_reuse_rejection_reason",
    "eager_coverage_gap_ms", "eager_tail_rms", "llm_ms", "total_ms", "llm_polished", "llm_fallback_reason",
    "whisper_char_count", "polish_char_count", "chunked_polish_attempted", "chunked_polish_used",
    "chunked_polish_chunk_count", "chunked_polish_background_chunk_count", "chunked_polish_queued_char_count",
    "chunked_polish_invalidation_count", "chunked_polish_post_release_wait_ms", "chunked_polish_fallback_reason"};

// The 12 keys that may be null in the log and absent from the encoding.
const std::set<std::string> kOptionalKeys = {
    "cold_start_ms", "dispatch_ms", "ioctl_ms", "callback_ms", "leading_silence_ms", "reused_eager_sequence",
    "eager_reuse_rejection_reason", "eager_coverage_gap_ms", "eager_tail_rms", "llm_fallback_reason",
    "chunked_polish_post_release_wait_ms", "chunked_polish_fallback_reason"};

std::set<std::string> keysOf(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// A dictation polished in one step, no first sample, nothing optional filled in.
SessionMetrics sparseMetrics() {
  SessionMetrics m;
  m.session = "a1b2c3d4";
  // These Unix seconds equal the 770'472'000 seconds since 2001 that the encoding test expects.
  m.timestamp = SystemTime{std::chrono::seconds{1'748'779'200}};
  m.language = "en";
  RecordingMetrics recording;
  recording.samples.assign(8000, 0.0f);
  recording.pressTimestamp = 770'472'000.0;
  recording.startCallTimestamp = 770'472'000.0015;
  recording.startReturnTimestamp = 770'472'000.004;
  recording.deviceTransport = "usb";
  recording.deviceName = "Desk Mic";
  m.applyRecording(recording);
  m.applyChunkedPolish(ChunkedPolishMetrics{});
  m.asr.whisperMs = 412;
  m.asr.budgetMs = 250;
  m.llmMs = 230;
  m.totalMs = truncatedMilliseconds(m.timestamp, m.timestamp + std::chrono::microseconds(1'234'900));
  m.llmPolished = true;
  m.whisperCharCount = 11;
  m.polishCharCount = 12;
  return m;
}

// Every field filled in.
SessionMetrics fullMetrics() {
  // Starts from the sparse record and fills every optional. It also flips llmPolished to false so
  // that the fallback reason goes with it.
  SessionMetrics m = sparseMetrics();
  m.coldStartMs = 35;
  m.callbackMs = 31;
  m.asr.leadingSilenceMs = 120;
  m.asrSource = NativeASRSource::eagerReused;
  m.asr.waitMs = 3;
  m.asr.budgetExceeded = true;
  m.reusedEagerSequence = 4;
  m.eagerReuseRejectionReason = "tail not silent";
  m.eagerCoverageGapMs = 250;
  m.eagerTailRMS = 0.1f;
  m.llmPolished = false;
  m.llmFallbackReason = "llm soft deadline";
  m.chunkedPolishAttempted = true;
  m.chunkedPolishUsed = true;
  m.chunkedPolishChunkCount = 2;
  m.chunkedPolishBackgroundChunkCount = 3;
  m.chunkedPolishQueuedCharCount = 140;
  m.chunkedPolishInvalidationCount = 1;
  m.chunkedPolishPostReleaseWaitMs = 80;
  m.chunkedPolishFallbackReason = "chunked polish cancelled";
  return m;
}

TEST(SessionMetricsTimings, RoundHalvesAwayFromZeroAndTruncateTheTotal) {
  EXPECT_EQ(roundedMilliseconds(100.0, 100.0015), 2);
  // A reversed pair gives the negated rounding (−1.5 → −2) and is not clamped.
  EXPECT_EQ(roundedMilliseconds(100.0015, 100.0), -2);  // out of order: logged as it is
  // At today's absolute times the subtraction itself is off by a tenth of a microsecond.
  EXPECT_EQ(roundedMilliseconds(787'000'000.0, 787'000'000.0015), 2);
  EXPECT_EQ(roundedMilliseconds(787'000'000.0, 787'000'000.0025), 3);
  EXPECT_EQ(roundedMilliseconds(787'000'000.0025, 787'000'000.0), -3);
  EXPECT_EQ(roundedMilliseconds(100.0, 100.0014), 1);
  EXPECT_EQ(roundedMilliseconds(0.0, 0.0025), 3);
  EXPECT_EQ(roundedMilliseconds(5.0, 5.0), 0);
  // 1e300 s is far beyond 64 bits of milliseconds and saturates at the maximum.
  EXPECT_EQ(roundedMilliseconds(0.0, 1e300), std::numeric_limits<std::int64_t>::max());

  const std::pair<std::size_t, std::int64_t> captures[] = {
      {0, 0}, {7, 0}, {8, 1}, {24, 2}, {40, 3}, {8000, 500}, {16000, 1000}, {9'600'000, 600'000}};
  for (const auto& [samples, ms] : captures) EXPECT_EQ(captureMilliseconds(samples), ms) << samples << " samples";

  const SystemTime start{std::chrono::seconds{1'748'779'200}};
  EXPECT_EQ(truncatedMilliseconds(start, start + std::chrono::microseconds(1'234'900)), 1234);
  // −1.9 ms truncates toward zero to −1, not to −2.
  EXPECT_EQ(truncatedMilliseconds(start, start - std::chrono::microseconds(1'900)), -1);
}

// Traced: dispatch is 1.5 ms giving 2, ioctl 8.5 ms giving 9, callback 20.4 ms giving 20, cold
// start 30.4 ms giving 30, and 8 samples are 0.5 ms giving 1.
TEST(SessionMetricsTimings, TakesTheCaptureTimingsFromTheRecording) {
  RecordingMetrics recording;
  recording.samples.assign(8, 0.0f);
  recording.pressTimestamp = 10.0;
  recording.startCallTimestamp = 10.0015;
  recording.startReturnTimestamp = 10.010;
  recording.firstSampleTimestamp = 10.0304;
  recording.deviceTransport = "bluetooth";
  recording.deviceName = "Headset";
  SessionMetrics m;
  m.applyRecording(recording);
  EXPECT_EQ(m.dispatchMs, 2);
  EXPECT_EQ(m.ioctlMs, 9);
  EXPECT_EQ(m.callbackMs, 20);
  EXPECT_EQ(m.coldStartMs, 30);
  EXPECT_EQ(m.captureMs, 1);
  EXPECT_EQ(m.deviceTransport, "bluetooth");
  EXPECT_EQ(m.deviceName, "Headset");

  // Applying the recording again without a first sample clears both figures that end at it. The
  // others are recomputed.
  recording.firstSampleTimestamp.reset();
  m.applyRecording(recording);
  EXPECT_EQ(m.callbackMs, std::nullopt);
  EXPECT_EQ(m.coldStartMs, std::nullopt);
  EXPECT_EQ(m.dispatchMs, 2);
}

TEST(SessionMetricsLog, HasEveryKeyButTheTimestampWithNullForWhatIsAbsent) {
  const Json sparse = sparseMetrics().logDict();
  EXPECT_EQ(keysOf(sparse), kLogKeys);
  for (const std::string& key : kOptionalKeys) {
    // applyRecording always sets dispatch and ioctl, so they are the only optionals present in the
    // sparse record.
    const bool present = key == "dispatch_ms" || key == "ioctl_ms";
    EXPECT_EQ(sparse[key].is_null(), !present) << key;
  }
  EXPECT_EQ(sparse["dispatch_ms"], 2);
  EXPECT_EQ(sparse["ioctl_ms"], 3);
  EXPECT_EQ(sparse["capture_ms"], 500);
  EXPECT_EQ(sparse["total_ms"], 1234);
  EXPECT_EQ(sparse["build_config"], "release");
  EXPECT_EQ(sparse["asr_source"], "final");
  EXPECT_EQ(sparse["chunked_polish_attempted"], false);
  EXPECT_EQ(sparse["chunked_polish_used"], false);
  for (const char* count : {"chunked_polish_chunk_count", "chunked_polish_background_chunk_count",
                            "chunked_polish_queued_char_count", "chunked_polish_invalidation_count"}) {
    EXPECT_EQ(sparse[count], 0) << count;
  }

  const Json full = fullMetrics().logDict();
  EXPECT_EQ(keysOf(full), kLogKeys);
  for (const std::string& key : kOptionalKeys) EXPECT_FALSE(full[key].is_null()) << key;
  EXPECT_EQ(full["asr_source"], "eagerReused");
  // The 32-bit value as written, not its widening to 64 bits.
  EXPECT_EQ(full["eager_tail_rms"].dump(), "0.1");
}

TEST(SessionMetricsLog, WritesOneInfoEntryWithExplicitNulls) {
  testing::TempHome home;
  Logger logger(Logger::Options{home.path() / "logs", home.path().string(), std::make_shared<NullSystemLogSink>(),
                                1'000'000, 2},
                FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  logSessionMetrics(logger, sparseMetrics());
  logger.flush();
  std::ifstream in(home.path() / "logs" / "app.log");
  std::string line;
  // The empty body skips lines until the first session_metrics entry. If there is none, the loop
  // ends at end of file.
  while (std::getline(in, line) && line.find("session_metrics") == std::string::npos) {
  }
  ASSERT_NE(line.find("session_metrics"), std::string::npos);
  EXPECT_NE(line.find(R"("cold_start_ms":null)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("chunked_polish_fallback_reason":null)"), std::string::npos) << line;
  // The entry's own msg, lvl and cmp sit beside the data keys at the top level of one JSON line.
  const Json entry = Json::parse(line);
  EXPECT_EQ(entry["msg"], "session_metrics");
  EXPECT_EQ(entry["lvl"], "info");
  EXPECT_EQ(entry["cmp"], "service");
  EXPECT_FALSE(entry.contains("timestamp"));
  for (const std::string& key : kLogKeys) EXPECT_TRUE(entry.contains(key)) << key;
}

// A refused eager result can leave the tail unmeasured (+infinity) or holding a NaN;
// JSON has no such numbers, and one of them used to cost the whole entry.
TEST(SessionMetricsLog, UnmeasuredTailIsLoggedAsNull) {
  testing::TempHome home;
  Logger logger(Logger::Options{home.path() / "logs", home.path().string(), std::make_shared<NullSystemLogSink>(),
                                1'000'000, 2},
                FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  for (float tail : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    SessionMetrics metrics = fullMetrics();
    metrics.eagerTailRMS = tail;
    EXPECT_TRUE(metrics.logDict()["eager_tail_rms"].is_null());
    // toJson drops the null tail value like any absent optional, so the encoding has nothing
    // unwritable left.
    EXPECT_TRUE(json::tryWrite(metrics.toJson())) << "the record's encoding stays writable";
    logSessionMetrics(logger, metrics);
  }
  logger.flush();
  std::ifstream in(home.path() / "logs" / "app.log");
  int written = 0;
  for (std::string line; std::getline(in, line);) {
    const Json entry = Json::parse(line);
    // A failed serialization would show up as its own entry, so none may appear among the lines.
    EXPECT_NE(entry["msg"], "JSON serialization failed");
    if (entry["msg"] != "session_metrics") continue;
    EXPECT_TRUE(entry["eager_tail_rms"].is_null());
    ++written;
  }
  EXPECT_EQ(written, 2);
}

// Python's Json module reads the encoding on its own, and tells each value's type.
std::map<std::string, std::string> readWithPython(const std::string& document) {
  testing::TempDir folder;
  const auto input = folder.path() / "metrics.json";
  std::ofstream(input) << document;
  testing::ChildProcess python({"python3", "-c",
                                "import json,sys\n"
                                "for k, v in sorted(json.load(open(sys.argv[1])).items()): "
                                "print(k, type(v).__name__, json.dumps(v))",
                                input.string()});
  std::map<std::string, std::string> values;
  for (std::string line = python.readLine(); !line.empty(); line = python.readLine()) {
    const auto space = line.find(' ');
    values[line.substr(0, space)] = line.substr(space + 1);
  }
  EXPECT_EQ(python.wait(), 0) << "python3 could not read the encoding";
  return values;
}

TEST(SessionMetricsEncoding, ASecondReaderSeesSnakeCaseKeysAndNoAbsentOptional) {
  const auto full = readWithPython(json::write(fullMetrics().toJson()));
  // The full record has every log key plus "timestamp".
  ASSERT_EQ(full.size(), kLogKeys.size() + 1);
  EXPECT_EQ(full.at("timestamp"), "float 770472000.0");  // seconds since 2001
  EXPECT_EQ(full.at("session"), R"(str "a1b2c3d4")");
  EXPECT_EQ(full.at("asr_source"), R"(str "eagerReused")");
  EXPECT_EQ(full.at("eager_tail_rms"), "float 0.1");
  EXPECT_EQ(full.at("dispatch_ms"), "int 2");
  EXPECT_EQ(full.at("total_ms"), "int 1234");
  EXPECT_EQ(full.at("asr_budget_exceeded"), "bool true");
  EXPECT_EQ(full.at("chunked_polish_post_release_wait_ms"), "int 80");

  const auto sparse = readWithPython(json::write(sparseMetrics().toJson()));
  for (const std::string& key : kOptionalKeys) {
    const bool present = key == "dispatch_ms" || key == "ioctl_ms";
    EXPECT_EQ(sparse.count(key), present ? 1u : 0u) << key;
  }
  // 34 keys plus the timestamp, less the 12 optionals, plus dispatch and ioctl, which are present:
  // 25 keys in all.
  EXPECT_EQ(sparse.size(), kLogKeys.size() + 1 - kOptionalKeys.size() + 2);
}

TEST(SessionMetricsEncoding, DecodesWhatItEncodesAndRequiresEveryNonOptionalKey) {
  for (const SessionMetrics& original : {sparseMetrics(), fullMetrics()}) {
    // Going through the written text, not just the JSON value, checks that 0.1f survives being
    // printed and read back.
    const Json encoded = Json::parse(json::write(original.toJson()));
    EXPECT_EQ(SessionMetrics::fromJson(encoded), original);
  }
  const Json encoded = sparseMetrics().toJson();
  for (const std::string& key : kLogKeys) {
    // Each required key is removed in turn, and every removal must throw. Optional keys may be
    // absent.
    if (kOptionalKeys.count(key) != 0) continue;
    Json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(SessionMetrics::fromJson(missing), json::JsonShapeError) << key;
  }
  Json noTimestamp = encoded;
  noTimestamp.erase("timestamp");
  EXPECT_THROW(SessionMetrics::fromJson(noTimestamp), json::JsonShapeError);
  Json badSource = encoded;
  badSource["asr_source"] = "guess";
  EXPECT_THROW(SessionMetrics::fromJson(badSource), json::JsonShapeError);
  Json fractional = encoded;
  // An integer field given a fractional number is a shape error, not a rounding.
  fractional["capture_ms"] = 500.5;
  EXPECT_THROW(SessionMetrics::fromJson(fractional), json::JsonShapeError);
  Json unknown = encoded;
  // An unknown key is ignored, so the record decodes unchanged.
  unknown["later_key"] = 1;
  EXPECT_EQ(SessionMetrics::fromJson(unknown), sparseMetrics());
}

}  // namespace
}  // namespace murmurel
