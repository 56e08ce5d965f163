#include "diagnostics/logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "base/clock.h"
#include "base/paths.h"
#include "base/task_pool.h"
#include "testing/forwarding_file_system.h"
#include "testing/full_volume_file_system.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Level = Logger::Level;
using Component = Logger::Component;

// One captured system-log write; the defaulted equality lets ElementsAre compare type, subsystem,
// category and text together.
struct SystemLogEntry {
  SystemLogSink::Type type;
  std::string subsystem;
  std::string category;
  std::string text;
  bool operator==(const SystemLogEntry&) const = default;
};

// Gives gmock a readable form of an entry in failure output; the type is printed as its underlying
// integer.
std::ostream& operator<<(std::ostream& out, const SystemLogEntry& entry) {
  return out << static_cast<int>(entry.type) << " " << entry.subsystem << "/" << entry.category << " "
             << entry.text;
}

// Records every system-log write under a mutex, because writes come both from logging threads (the
// synchronous mirror) and from the logger's queue (the unavailable reports).
class CapturingSink final : public SystemLogSink {
 public:
  void write(Type type, std::string_view subsystem, std::string_view category, std::string_view text) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({type, std::string(subsystem), std::string(category), std::string(text)});
  }
  // Returns a copy taken under the lock, so a test can inspect entries while other threads still
  // log.
  std::vector<SystemLogEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Text only, for checks that ignore order or count one message.
  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    for (const auto& entry : entries()) result.push_back(entry.text);
    return result;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SystemLogEntry> entries_;
};

using testing::readLines;

// 2026-12-14T05:49:01.123456789Z
constexpr Clock::Instant kLogInstant = std::chrono::seconds(1797227341) + std::chrono::nanoseconds(123'456'789);
// Home path handed to the logger; the sanitize cases expect each occurrence shortened to "~".
constexpr const char* kHome = "/home/tester";

// Each test gets a fresh temp folder, a new sink and a clock that stays at kLogInstant, so every
// entry gets the same predictable "ts".
class LoggerTest : public ::testing::Test {
 protected:
  // The "logs" folder is not created here; tests that must not see the logger create it, and sync
  // it, make it themselves first.
  Logger::Options options() {
    Logger::Options result;
    result.logFolder = temp.path() / "logs";
    result.homePath = kHome;
    result.systemLog = sink;
    return result;
  }

  // json::parse throws on a partial or malformed line, so any test using this fails if a line in
  // the file is cut short.
  std::vector<json> fileEntries() {
    std::vector<json> entries;
    for (const auto& line : readLines(temp.path() / "logs" / "app.log")) entries.push_back(json::parse(line));
    return entries;
  }

  testing::TempDir temp;
  // The expected "ts" is "…01.123Z": the 123456789 ns of the instant are cut to whole
  // milliseconds.
  ManualClock clock{kLogInstant};
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
};

// One buildEntry case; the error is kept as a std::string so the test can hand buildEntry a
// string_view into it.
struct LineCase {
  const char* name;
  std::string message;
  std::optional<std::string> error;
  json data;
  json expected;  // the whole parsed line
};

// Names the case in failure output instead of printing its JSON values.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class LoggerLineTest : public LoggerTest, public ::testing::WithParamInterface<LineCase> {};

// Checks the line twice: parsed, against the expected value, and as raw bytes, against a compact
// dump.
TEST_P(LoggerLineTest, BuildsTheLine) {
  const LineCase& c = GetParam();
  Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
  std::optional<std::string_view> error;
  // The string_view points into the case's own string, which outlives the buildEntry call.
  if (c.error) error = *c.error;

  // The data is passed by pointer; a null json here still counts as no data, as PlainMessage
  // shows.
  std::string line = logger.buildEntry(Level::info, Component::service, c.message, error, &c.data);

  json parsed = json::parse(line);
  EXPECT_EQ(parsed, c.expected) << line;
  // Compact: what a compact writer makes of the same value, slashes escaped.
  std::string compact;
  // Example: dump() gives {"path":"/opt/x"}, and this loop makes it {"path":"\/opt\/x"}. A default
  // nlohmann object keeps its keys sorted and dump() leaves non-ASCII bytes unescaped, so the line
  // must also use sorted keys and raw UTF-8.
  for (char ch : parsed.dump()) {
    if (ch == '/') compact += '\\';
    compact += ch;
  }
  EXPECT_EQ(line, compact);
}

// The fixed keys every case expects at the fixture clock, level info and component service;
// update() adds the case's keys or overwrites fixed ones.
json baseLine(json extra) {
  json line = {{"ts", "2026-12-14T05:49:01.123Z"}, {"lvl", "info"}, {"cmp", "service"}};
  line.update(extra);
  return line;
}

// No error means no "err" key, and null data adds nothing. Data keys override every fixed key,
// including "sid" and an "err" that is a number. Array data is dropped rather than merged.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerLineTest,
    ::testing::Values(
        LineCase{"PlainMessage", "Recording started", std::nullopt, json(), baseLine({{"msg", "Recording started"}})},
        LineCase{"ErrorDescription", "Paste failed", "Accessibility denied", json::object(),
                 baseLine({{"msg", "Paste failed"}, {"err", "Accessibility denied"}})},
        LineCase{"DataOfEveryKind", "eager_asr_snapshot", std::nullopt,
                 json{{"sample_count", 16000},
                      {"ratio", 0.25},
                      {"ok", true},
                      {"none", nullptr},
                      {"list", {1, "two"}},
                      {"map", {{"k", "v"}}}},
                 baseLine({{"msg", "eager_asr_snapshot"},
                           {"sample_count", 16000},
                           {"ratio", 0.25},
                           {"ok", true},
                           {"none", nullptr},
                           {"list", {1, "two"}},
                           {"map", {{"k", "v"}}}})},
        LineCase{"DataKeysReplaceFixedKeys", "original", "original error",
                 json{{"ts", "t"}, {"lvl", "l"}, {"cmp", "c"}, {"msg", "m"}, {"err", 5}, {"sid", "s"}},
                 json{{"ts", "t"}, {"lvl", "l"}, {"cmp", "c"}, {"msg", "m"}, {"err", 5}, {"sid", "s"}}},
        LineCase{"SlashesAndNonAsciiSurvive", "Saved to /tmp/a/b \xC3\xA9t\xC3\xA9 \xE2\x9C\x93", std::nullopt,
                 json{{"path", "/opt/x"}}, baseLine({{"msg", "Saved to /tmp/a/b \xC3\xA9t\xC3\xA9 \xE2\x9C\x93"}, {"path", "/opt/x"}})},
        LineCase{"NonObjectDataIsIgnored", "m", std::nullopt, json::array({1, 2}), baseLine({{"msg", "m"}})}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// A byte-level check beside the table: '/' is written as "\/", a backslash as "\\", and the
// non-ASCII bytes come through unescaped.
TEST_F(LoggerTest, WritesSlashesEscapedAndNonAsciiAsUtf8) {
  Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
  json data{{"path", "/opt/x"}};
  std::string line = logger.buildEntry(Level::info, Component::app, "\xC3\xA9/\\", std::nullopt, &data);
  EXPECT_THAT(line, HasSubstr("\"msg\":\"\xC3\xA9\\/\\\\\""));
  EXPECT_THAT(line, HasSubstr(R"("path":"\/opt\/x")"));
}

// Inputs that buildEntry cannot serialize; no expected value is needed because every case expects
// the same line.
struct FallbackCase {
  const char* name;
  std::string message;
  std::optional<std::string> error;
  json data;
};

void PrintTo(const FallbackCase& c, std::ostream* out) { *out << c.name; }

class LoggerFallbackTest : public LoggerTest, public ::testing::WithParamInterface<FallbackCase> {};

// Unserializable input gives a fixed line with only ts, lvl and msg, and no component or data. It
// is not in sorted key order, so it is compared as an exact string.
TEST_P(LoggerFallbackTest, WritesTheFixedFallbackLine) {
  const FallbackCase& c = GetParam();
  Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
  std::optional<std::string_view> error;
  if (c.error) error = *c.error;

  EXPECT_EQ(logger.buildEntry(Level::warn, Component::audio, c.message, error, &c.data),
            R"({"ts":"2026-12-14T05:49:01.123Z","lvl":"warn","msg":"JSON serialization failed"})");
}

// Each fallback case below expects this text, used as message, error, key or nested value, to make
// serialization fail.
const std::string kInvalidUtf8 = "caf\xC3";

// NaN and the infinities have no JSON spelling, and even one nested in an array gives the fallback
// line rather than a line with a substituted value.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerFallbackTest,
    ::testing::Values(FallbackCase{"NaN", "m", std::nullopt, json{{"v", std::nan("")}}},
                      FallbackCase{"Infinity", "m", std::nullopt, json{{"v", HUGE_VAL}}},
                      FallbackCase{"NegativeInfinityInsideAnArray", "m", std::nullopt, json{{"v", {1.0, -HUGE_VAL}}}},
                      FallbackCase{"InvalidUtf8Message", kInvalidUtf8, std::nullopt, json()},
                      FallbackCase{"InvalidUtf8Error", "m", kInvalidUtf8, json()},
                      FallbackCase{"InvalidUtf8DataKey", "m", std::nullopt, json{{kInvalidUtf8, 1}}},
                      FallbackCase{"InvalidUtf8NestedText", "m", std::nullopt, json{{"v", {{"k", kInvalidUtf8}}}}}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

// Builds the long inputs by repeating a multi-byte piece, so that the character count and the byte
// count differ.
std::string repeat(std::string_view piece, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += piece;
  return result;
}

struct SanitizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const SanitizeCase& c, std::ostream* out) { *out << c.name; }

class LoggerSanitizeTest : public LoggerTest, public ::testing::WithParamInterface<SanitizeCase> {};

// Calls sanitizeText directly; the logger is built only for its home path.
TEST_P(LoggerSanitizeTest, SanitizesText) {
  Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
  EXPECT_EQ(logger.sanitizeText(GetParam().input), GetParam().expected);
}

// A std::string copy, so that the case table can concatenate it with operator+.
const std::string kHomeStr = kHome;
const std::string kCombined = "e\xCC\x81";                              // e + combining acute: one character
const std::string kFamily = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl: one character

// Text longer than 200 characters, counted as user-perceived characters, becomes "[REDACTED:n
// chars]", but text holding '/' or "Error"/"error" is kept; "ERROR" is not exempt, giving 6 + 300
// = 306. The home path is shortened first: "/home/tester" plus 199 'a' becomes "~" plus 199, 200
// characters, kept; with 200 'a' it is 201 characters without a slash, so it is redacted.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerSanitizeTest,
    ::testing::Values(
        SanitizeCase{"ShortTextKept", "hello", "hello"},
        SanitizeCase{"Exactly200Kept", std::string(200, 'a'), std::string(200, 'a')},
        SanitizeCase{"Over200Redacted", std::string(201, 'a'), "[REDACTED:201 chars]"},
        SanitizeCase{"CombiningMarksCountAsOne200", repeat(kCombined, 200), repeat(kCombined, 200)},
        SanitizeCase{"CombiningMarksCountAsOne201", repeat(kCombined, 201), "[REDACTED:201 chars]"},
        SanitizeCase{"EmojiSequencesCountAsOne", repeat(kFamily, 201), "[REDACTED:201 chars]"},
        SanitizeCase{"LongTextWithSlashKept", std::string(150, 'a') + "/" + std::string(150, 'b'),
                     std::string(150, 'a') + "/" + std::string(150, 'b')},
        SanitizeCase{"LongTextWithErrorKept", "Error " + std::string(300, 'x'), "Error " + std::string(300, 'x')},
        SanitizeCase{"LongTextWithLowerErrorKept", std::string(300, 'x') + " error",
                     std::string(300, 'x') + " error"},
        SanitizeCase{"CapitalErrorIsRedacted", "ERROR " + std::string(300, 'x'), "[REDACTED:306 chars]"},
        SanitizeCase{"HomePathShortened", kHomeStr + "/notes.txt and " + kHomeStr + "/b",
                     "~/notes.txt and ~/b"},
        SanitizeCase{"HomePathMatchIsCaseSensitive", "/HOME/TESTER/x", "/HOME/TESTER/x"},
        SanitizeCase{"LengthCountedAfterShortening", kHomeStr + std::string(199, 'a'), "~" + std::string(199, 'a')},
        SanitizeCase{"LengthAfterShorteningOver200", kHomeStr + std::string(200, 'a'), "[REDACTED:201 chars]"}),
    [](const ::testing::TestParamInfo<SanitizeCase>& info) { return std::string(info.param.name); });

// Only the message, the error and top-level string values of the data are sanitized; numbers,
// array elements and nested objects reach the file unchanged.
TEST_F(LoggerTest, SanitizesMessageErrorAndTopLevelDataOnly) {
  Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
  std::string longText(250, 'w');
  std::string homeFile = kHomeStr + "/a.txt";
  json data{{"text", longText},
            {"file", homeFile},
            {"count", 3},
            {"texts", {longText, homeFile}},
            {"nested", {{"file", homeFile}}}};

  // The home file is passed as the error, so "err" shows that the error text is shortened too.
  json line = json::parse(logger.buildEntry(Level::error, Component::config, longText, homeFile, &data));

  EXPECT_EQ(line["msg"], "[REDACTED:250 chars]");
  EXPECT_EQ(line["err"], "~/a.txt");
  EXPECT_EQ(line["text"], "[REDACTED:250 chars]");
  EXPECT_EQ(line["file"], "~/a.txt");
  EXPECT_EQ(line["count"], 3);
  EXPECT_EQ(line["texts"], json({longText, homeFile}));
  EXPECT_EQ(line["nested"], json({{"file", homeFile}}));
}

// Construction alone logs "Logger initialized" with the version, OS and build config; the expected
// "release" is what this build reports.
TEST_F(LoggerTest, FirstLineIsLoggerInitialized) {
  Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
  logger.flush();

  auto entries = fileEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (json{{"ts", "2026-12-14T05:49:01.123Z"},
                              {"lvl", "info"},
                              {"cmp", "app"},
                              {"msg", "Logger initialized"},
                              {"version", build_info::versionText()},
                              {"os", build_info::operatingSystemVersion()},
                              {"build_config", "release"}}));
  // The mirror gets "component: message" only, with none of the data keys the file line carries.
  EXPECT_THAT(sink->entries(),
              ElementsAre(SystemLogEntry{SystemLogSink::Type::info, "com.murmurel", "app", "app: Logger initialized"}));
}

// Levels map to system-log types debug, info, defaultType and error. The mirror carries neither
// the error nor the data, and it is never sanitized.
TEST_F(LoggerTest, MirrorsEveryLevelToTheSystemLogAndTheFile) {
  Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
  // 12 + 1 + 300 = 313 characters, so the file would redact it, but the data's own "msg" replaces
  // it there anyway.
  std::string longMessage = kHomeStr + " " + std::string(300, 'q');
  logger.debug(Component::hotkey, "debug entry");
  logger.info(Component::keystroke, "info entry");
  logger.log(Level::warn, Component::correction, longMessage, json{{"msg", "replaced in the file"}});
  logger.log(Level::error, Component::handsfree, "error entry", "boom", json::object());
  logger.flush();

  using T = SystemLogSink::Type;
  EXPECT_THAT(sink->entries(),
              ElementsAre(SystemLogEntry{T::info, "com.murmurel", "app", "app: Logger initialized"},
                          SystemLogEntry{T::debug, "com.murmurel", "app", "hotkey: debug entry"},
                          SystemLogEntry{T::info, "com.murmurel", "app", "keystroke: info entry"},
                          // The mirror shows the message as the caller gave it.
                          SystemLogEntry{T::defaultType, "com.murmurel", "app", "correction: " + longMessage},
                          SystemLogEntry{T::error, "com.murmurel", "app", "handsfree: error entry"}));

  // Entry 0 is the initialization line in this and every later test that reads the file.
  auto entries = fileEntries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[1]["lvl"], "debug");
  EXPECT_EQ(entries[1]["cmp"], "hotkey");
  EXPECT_EQ(entries[2]["cmp"], "keystroke");
  EXPECT_EQ(entries[3]["lvl"], "warn");
  EXPECT_EQ(entries[3]["msg"], "replaced in the file");
  EXPECT_EQ(entries[4]["err"], "boom");
}

// From one thread, lines reach the file in call order; the offset of one skips the initialization
// line.
TEST_F(LoggerTest, LinesReachTheFileInQueueOrder) {
  Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
  for (int i = 0; i < 200; ++i) logger.info(Component::app, "line", json{{"n", i}});
  logger.flush();

  auto entries = fileEntries();
  ASSERT_EQ(entries.size(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(entries[i + 1]["n"], i);
}

// Spellings are the enumerator names in lowercase, in declaration order.
TEST_F(LoggerTest, SpellsLevelsAndComponents) {
  EXPECT_EQ(Logger::spelling(Level::warn), "warn");
  std::vector<std::string_view> components;
  for (Component c : {Component::app, Component::audio, Component::hotkey, Component::service, Component::keystroke,
                      Component::config, Component::correction, Component::handsfree}) {
    components.push_back(Logger::spelling(c));
  }
  EXPECT_THAT(components,
              ElementsAre("app", "audio", "hotkey", "service", "keystroke", "config", "correction", "handsfree"));
}

// Expected entries: 0 init, 1 "before", 2 "Session started", 3 "other thread", 4 "Session ended",
// 5 "after". Both session lines carry "sessionId" and "sid", so the id is cleared only after the
// end line is built.
TEST_F(LoggerTest, SessionIdIsCarriedByEveryEntryBetweenStartAndEnd) {
  Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
  logger.info(Component::app, "before");
  std::string id = logger.startSession();
  // The id is eight uppercase hex digits.
  EXPECT_THAT(id, MatchesRegex("[0-9A-F]{8}"));
  EXPECT_EQ(logger.currentSessionId(), id);
  // Logged from another thread to show that the session id is shared through the logger, not kept
  // per thread.
  std::thread([&] { logger.info(Component::audio, "other thread"); }).join();
  logger.endSession();
  logger.info(Component::app, "after");
  logger.flush();

  auto entries = fileEntries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_FALSE(entries[1].contains("sid"));
  EXPECT_FALSE(entries[5].contains("sid"));
  EXPECT_EQ(entries[2]["msg"], "Session started");
  EXPECT_EQ(entries[2]["sessionId"], id);
  EXPECT_EQ(entries[2]["sid"], id);
  EXPECT_EQ(entries[3]["sid"], id);
  EXPECT_EQ(entries[4]["msg"], "Session ended");
  EXPECT_EQ(entries[4]["sessionId"], id);
  EXPECT_EQ(entries[4]["sid"], id);
  EXPECT_EQ(entries[4]["cmp"], "app");
  EXPECT_FALSE(logger.currentSessionId().has_value());
}

// endSession with no open session writes nothing, and a second startSession replaces the open
// session without writing an end for it. Of the two ends, only the first writes a line.
TEST_F(LoggerTest, RestartedSessionReplacesTheOpenOneAndEndWithoutSessionWritesNothing) {
  Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
  logger.endSession();
  std::string first = logger.startSession();
  std::string second = logger.startSession();
  logger.info(Component::app, "inside");
  logger.endSession();
  logger.endSession();
  logger.flush();

  EXPECT_NE(first, second);
  std::vector<std::string> messages;
  for (const auto& entry : fileEntries()) messages.push_back(entry["msg"]);
  EXPECT_THAT(messages,
              ElementsAre("Logger initialized", "Session started", "Session started", "inside", "Session ended"));
  auto entries = fileEntries();
  EXPECT_EQ(entries[3]["sid"], second);
  EXPECT_EQ(entries[4]["sessionId"], second);
}

// A file system whose first sync waits until the test lets it finish, as a disk busy
// writing for others makes it wait; every sync is counted.
class HeldSyncFileSystem final : public testing::ForwardingFileSystem {
 public:
  // fetch_add returns the old count, so only the first call, the initialization line's sync,
  // signals and blocks; later calls pass straight through. The count is atomic because fsync runs
  // on the queue while the test reads it.
  int fsync(int fd) override {
    if (syncs_.fetch_add(1) == 0) {
      entered_.set_value();
      release_.get_future().wait();
    }
    return ForwardingFileSystem::fsync(fd);
  }
  // Each promise is set once and its future taken once, so each helper may be called only once per
  // instance.
  void waitUntilTheFirstSyncWaits() { entered_.get_future().wait(); }
  void letItFinish() { release_.set_value(); }
  int syncs() const { return syncs_.load(); }

 private:
  std::atomic<int> syncs_{0};
  std::promise<void> entered_;
  std::promise<void> release_;
};

// The lines that come while a line's sync waits go to the disk together, in order, with
// one sync: a disk that takes seconds per sync costs the queue seconds, not seconds a line
// (the end of the run waits until the queue is empty).
TEST_F(LoggerTest, LinesThatComeWhileASyncWaitsShareTheNextSync) {
  // The folder is there already: the logger makes none, which would sync it.
  fs::create_directories(temp.path() / "logs");
  // Declared before the logger, so it outlives the logger's destructor, which drains the queue
  // through it.
  HeldSyncFileSystem fileSystem;
  Logger logger(options(), fileSystem, clock, TaskPool::shared());  // its first line syncs
  fileSystem.waitUntilTheFirstSyncWaits();
  // These 50 lines gather in the waiting list while the queue is blocked in the first sync.
  for (int i = 0; i < 50; ++i) logger.info(Component::app, "line " + std::to_string(i));
  fileSystem.letItFinish();
  logger.flush();

  // Two syncs: one for the initialization line, one for all 50 waiting lines appended as a single
  // batch.
  EXPECT_EQ(fileSystem.syncs(), 2);
  const auto entries = fileEntries();
  ASSERT_EQ(entries.size(), 51u);
  EXPECT_EQ(entries[0]["msg"], "Logger initialized");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(entries[static_cast<std::size_t>(i) + 1]["msg"], "line " + std::to_string(i));
}

// Appends without syncing: the flush test is about which lines are in the file, and its
// rounds should each cost microseconds, not a sync of the disk.
class UnsyncedFileSystem final : public testing::ForwardingFileSystem {
 public:
  // Reports success without touching the disk.
  int fsync(int) override { return 0; }
};

// Whichever thread logged a line, a flush that comes after it returns only once the line
// is in the file: the exit when the display is lost relies on it (a last line, a flush,
// then _Exit), and so does every test that reads the log after a flush. Other threads
// logging all the while are what once let a flush return with lines still waiting.
TEST_F(LoggerTest, AFlushReturnsOnlyOnceEveryLineLoggedBeforeItIsInTheFile) {
  fs::create_directories(temp.path() / "logs");
  UnsyncedFileSystem fileSystem;
  Logger::Options never = options();
  // The stream opened below reads one file through every round, and a rotation would move the
  // lines away from it.
  never.maxFileSize = 0;  // one file to follow
  Logger logger(never, fileSystem, clock, TaskPool::shared());
  logger.flush();  // the file is there from here on
  // Each round the other threads log a line at the very moment the test logs its mark,
  // which is when a line can slip past the flush that follows it.
  constexpr int kRounds = 10000;
  constexpr int kOthers = 6;
  // Starts at -1 so that the other threads wait until the first round opens.
  std::atomic<int> round{-1};
  std::atomic<int> othersLogged{0};
  std::vector<std::thread> others;
  for (int t = 0; t < kOthers; ++t) {
    // Each thread logs once per round, as soon as the round reaches its own count, racing the
    // test's mark.
    others.emplace_back([&] {
      for (int mine = 0; mine < kRounds; ++mine) {
        while (round.load() < mine) std::this_thread::yield();
        logger.info(Component::audio, "another thread");
        ++othersLogged;
      }
    });
  }

  // Opened once and read on from where it stopped each round.
  std::ifstream file(temp.path() / "logs" / "app.log", std::ios::binary);
  ASSERT_TRUE(file.is_open());
  std::string unread;
  // Whether the file's new whole lines hold the mark; the rest waits for the next round.
  auto newLinesHold = [&](const std::string& mark) {
    file.clear();
    unread.append(std::istreambuf_iterator<char>(file), {});
    const std::size_t end = unread.rfind('\n');
    if (end == std::string::npos) return false;
    // A missing mark gives npos, which is never below end, so the check is false.
    const bool found = unread.find("\"msg\":\"" + mark + "\"") < end;
    unread.erase(0, end + 1);
    return found;
  };
  std::vector<int> early;
  for (int current = 0; current < kRounds; ++current) {
    const std::string mark = "mark " + std::to_string(current);
    // Opening the round lets the other threads log just as the mark is logged.
    round = current;
    logger.info(Component::app, mark);
    logger.flush();
    // After this, the test waits until all six threads have logged for this round, so that rounds
    // never overlap.
    if (!newLinesHold(mark)) early.push_back(current);
    while (othersLogged.load() < (current + 1) * kOthers) std::this_thread::yield();
  }
  for (auto& thread : others) thread.join();
  // The other threads' last lines are flushed before the whole file is read.
  logger.flush();

  EXPECT_THAT(early, ::testing::IsEmpty()) << "flushes that returned before their line was written";
  // Each mark must appear exactly in round order. parse without exceptions returns a non-object
  // for a broken line, which fails the assertion above.
  int next = 0;
  for (const auto& line : readLines(temp.path() / "logs" / "app.log")) {
    const json entry = json::parse(line, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << line;
    if (entry["msg"] == "mark " + std::to_string(next)) ++next;
  }
  EXPECT_EQ(next, kRounds) << "marks missing or out of order";
}

// A pool that takes no more work drops the appends posted to it. That costs no line for
// good: nothing waits or throws meanwhile, and the lines reach the file when the logger
// goes at the latest.
TEST_F(LoggerTest, LinesWhoseAppendsThePoolDroppedAreWrittenWhenTheLoggerGoes) {
  // A pool of its own, so that shutting it down leaves the shared pool alone.
  TaskPool pool;
  {
    Logger logger(options(), FileSystem::standard(), clock, pool);
    logger.flush();
    // From here on, the pool drops what is posted to it; the logger's destructor appends the lines
    // that were waiting.
    pool.shutdown();
    logger.info(Component::app, "after the pool");
    // This returns at once rather than waiting for an append the pool will never run.
    logger.flush();
    logger.info(Component::app, "and another");
  }

  // Read after the scope closes, so the lines were written by the destructor.
  std::vector<std::string> messages;
  for (const auto& entry : fileEntries()) messages.push_back(entry["msg"]);
  EXPECT_THAT(messages, ElementsAre("Logger initialized", "after the pool", "and another"));
}

// Lines that wait for a slow disk are appended together, yet no file grows past its
// maximum by more than one line: the gathering of the logs for a report counts on it.
TEST_F(LoggerTest, LinesThatWaitForASlowDiskKeepEachFileWithinOneLineOfItsMaximum) {
  // Made beforehand, so that the first sync the held file system sees is the initialization
  // line's.
  fs::create_directories(temp.path() / "logs");
  HeldSyncFileSystem fileSystem;
  Logger::Options small = options();
  small.maxFileSize = 2000;
  // A hundred backups, so that no rotated file is deleted and all 600 lines can be counted.
  small.backupCount = 100;
  Logger logger(small, fileSystem, clock, TaskPool::shared());  // its first line's sync waits
  fileSystem.waitUntilTheFirstSyncWaits();
  constexpr int kLines = 600;
  for (int i = 0; i < kLines; ++i) logger.info(Component::app, "waited", json{{"n", i}});
  fileSystem.letItFinish();
  logger.flush();

  std::vector<std::string> files;
  // Highest number first, on the rule that older lines sit in higher-numbered backups; the running
  // "n" check depends on this chronological order.
  for (int number = small.backupCount; number >= 1; --number) {
    const fs::path backup = temp.path() / "logs" / ("app.log." + std::to_string(number));
    if (fs::exists(backup)) files.push_back(testing::readFile(backup));
  }
  files.push_back(testing::readFile(temp.path() / "logs" / "app.log"));
  // Proves the batch crossed the size limit many times, so rotation happened inside one batched
  // append.
  ASSERT_GT(files.size(), 20u);
  std::size_t longestLine = 0;
  int next = 0;
  for (const std::string& content : files) {
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      // Adds one for the newline that getline strips.
      longestLine = std::max(longestLine, line.size() + 1);
      const json entry = json::parse(line);
      if (entry["msg"] == "waited") {
        EXPECT_EQ(entry["n"], next++);
      }
    }
  }
  EXPECT_EQ(next, kLines);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Each file may pass the maximum by at most its longest line.
    EXPECT_LE(files[i].size(), small.maxFileSize + longestLine) << "file " << i << " of " << files.size();
  }
}

// A disk that fills up mid-run costs the lines that do not fit, each reported with its
// cause, and nothing more: the line cut short is taken back, and the first line once
// there is room again is whole.
TEST_F(LoggerTest, AFullDiskCostsOnlyTheLinesThatDidNotFit) {
  fs::create_directories(temp.path() / "logs");
  testing::FullVolumeFileSystem fileSystem;
  // Declared before the logger, so its room limit still applies while the logger drains its queue.
  Logger logger(options(), fileSystem, clock, TaskPool::shared());
  logger.flush();
  // No session is open and the clock does not move, so this matches each "while full" line byte
  // for byte and its size predicts the room exactly.
  const std::string line = logger.buildEntry(Level::info, Component::app, "while full", std::nullopt, nullptr);
  // The first of the four lines fits with its newline; the other three find too little room.
  fileSystem.setRoom(line.size() + 1 + line.size() / 2);  // a line and a half
  for (int i = 0; i < 4; ++i) {
    logger.info(Component::app, "while full");
    logger.flush();  // one line an append, so which lines fit is fixed
  }
  // Removing the limit shows that the next line is appended whole, after the cut line was taken
  // back.
  fileSystem.setRoom(std::nullopt);
  logger.info(Component::app, "room again");
  logger.flush();

  std::vector<std::string> messages;
  for (const auto& entry : fileEntries()) messages.push_back(entry["msg"]);  // every line parses
  EXPECT_THAT(messages, ElementsAre("Logger initialized", "while full", "room again"));
  // The report names the path and the system's text for the failed call's errno.
  const std::string noSpace =
      "File logging unavailable - " + (temp.path() / "logs" / "app.log").string() + ": No space left on device";
  const std::vector<std::string> reported = sink->texts();
  // Exactly three reports, one for each line that did not fit.
  EXPECT_EQ(std::count(reported.begin(), reported.end(), noSpace), 3) << ::testing::PrintToString(reported);
}

// One status code and the text describeOSStatus must give for it.
struct OSStatusCase {
  std::int32_t status;
  const char* description;
};

void PrintTo(const OSStatusCase& c, std::ostream* out) { *out << c.status; }

class LoggerOSStatusTest : public ::testing::TestWithParam<OSStatusCase> {};

TEST_P(LoggerOSStatusTest, DescribesStatus) {
  EXPECT_EQ(Logger::describeOSStatus(GetParam().status), GetParam().description);
}

// Known codes give their names, and any other, even one lying between named codes, gives
// "OSStatus(n)". INT32_MIN checks that the extreme value prints in full with its sign.
INSTANTIATE_TEST_SUITE_P(Cases, LoggerOSStatusTest,
                         ::testing::Values(OSStatusCase{0, "noErr"}, OSStatusCase{-50, "paramErr"},
                                           OSStatusCase{-10879, "kAudioUnitErr_InvalidProperty"},
                                           OSStatusCase{-10877, "kAudioUnitErr_InvalidElement"},
                                           OSStatusCase{-10876, "kAudioUnitErr_NoConnection"},
                                           OSStatusCase{-10867, "kAudioUnitErr_Uninitialized"},
                                           OSStatusCase{-10863, "kAudioUnitErr_CannotDoInCurrentContext"},
                                           OSStatusCase{-10868, "OSStatus(-10868)"},
                                           OSStatusCase{-10878, "OSStatus(-10878)"},
                                           OSStatusCase{1, "OSStatus(1)"},
                                           OSStatusCase{INT32_MIN, "OSStatus(-2147483648)"}));

// Unlike ordinary data, which overrides the fixed keys, audioError's "osStatus" and "description"
// override the caller's keys of the same name; other caller keys such as "device" are kept.
TEST_F(LoggerTest, AudioErrorNamesTheStatusOverCallerKeys) {
  Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
  logger.audioError("Input unit failed", -10879,
                    json{{"osStatus", "caller"}, {"description", "caller"}, {"device", "USB"}});
  logger.audioError("No data", -10868);
  logger.flush();

  auto entries = fileEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1]["lvl"], "error");
  EXPECT_EQ(entries[1]["cmp"], "audio");
  EXPECT_EQ(entries[1]["msg"], "Input unit failed");
  EXPECT_EQ(entries[1]["osStatus"], -10879);
  EXPECT_EQ(entries[1]["description"], "kAudioUnitErr_InvalidProperty");
  EXPECT_EQ(entries[1]["device"], "USB");
  EXPECT_EQ(entries[2]["description"], "OSStatus(-10868)");
  // Index 1 because the initialization line's mirror comes first.
  EXPECT_EQ(sink->entries().at(1).text, "audio: Input unit failed");
  EXPECT_EQ(sink->entries().at(1).type, SystemLogSink::Type::error);
}

// A granted permission logs at info, a denied one at warn, both with the message "Permission: "
// followed by the name, and with component app.
TEST_F(LoggerTest, PermissionCheckLevelFollowsTheGrant) {
  Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
  logger.permissionCheck("Microphone", true);
  logger.permissionCheck("Accessibility", false);
  logger.flush();

  auto entries = fileEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1]["msg"], "Permission: Microphone");
  EXPECT_EQ(entries[1]["lvl"], "info");
  EXPECT_EQ(entries[1]["granted"], true);
  EXPECT_EQ(entries[2]["msg"], "Permission: Accessibility");
  EXPECT_EQ(entries[2]["lvl"], "warn");
  EXPECT_EQ(entries[2]["granted"], false);
  EXPECT_EQ(entries[2]["cmp"], "app");
}

// With the log lock held elsewhere the appends cannot run; logging, sessions and
// the session id must still answer at once.
TEST_F(LoggerTest, CallersNeverWaitForTheFile) {
  Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
  logger.flush();
  // Takes the exclusive lock on the logger's lock file, so that every append on the queue blocks
  // behind it.
  int holder = ::open((temp.path() / "logs" / "app.log.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  std::string id;
  // Run on another thread so that a call which waits shows up as a timeout rather than a stuck
  // test.
  auto calls = std::async(std::launch::async, [&] {
    logger.info(Component::app, "queued one");
    id = logger.startSession();
    EXPECT_EQ(logger.currentSessionId(), id);
    logger.info(Component::app, "queued two");
    logger.endSession();
  });
  // Only a failing logger gets anywhere near this limit; a working one is done at once.
  bool returned = calls.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::close(holder);
  calls.get();
  EXPECT_TRUE(returned) << "a logging call waited for the file";

  // Once the lock is free, every line queued meanwhile reaches the file in order.
  logger.flush();
  std::vector<std::string> messages;
  for (const auto& entry : fileEntries()) messages.push_back(entry["msg"]);
  EXPECT_THAT(messages,
              ElementsAre("Logger initialized", "queued one", "Session started", "queued two", "Session ended"));
}

TEST(LoggerFileFailureTest, ReportsEachLostLineAndRecovers) {
  testing::TempHome home;
  // Paths come from the temporary home, so that the report's path can be shown shortened to "~".
  AppPaths paths = AppPaths::fromEnvironment();
  // A plain file where the folder belongs stops every append, even for root.
  fs::create_directories(paths.supportLogFolder.parent_path());
  // The plain file is created once the folder's parent exists.
  std::ofstream(paths.supportLogFolder) << "in the way";

  auto sink = std::make_shared<CapturingSink>();
  Logger::Options options;
  options.logFolder = paths.supportLogFolder;
  options.homePath = paths.home.string();
  options.systemLog = sink;
  Logger logger(options, FileSystem::standard(), WallClock::instance(), TaskPool::shared());
  logger.flush();  // the failure report comes from the queue: keep the order fixed
  logger.info(Component::app, "lost");
  logger.flush();

  // The report names the cause, not a permission that is not the problem.
  const std::string unavailable = "File logging unavailable - ~/.local/state/MURMUREL: Not a directory";
  // Each lost line, the initialization line included, gets its own error report after its mirror.
  EXPECT_THAT(sink->entries(),
              ElementsAre(SystemLogEntry{SystemLogSink::Type::info, "com.murmurel", "app", "app: Logger initialized"},
                          SystemLogEntry{SystemLogSink::Type::error, "com.murmurel", "app", unavailable},
                          SystemLogEntry{SystemLogSink::Type::info, "com.murmurel", "app", "app: lost"},
                          SystemLogEntry{SystemLogSink::Type::error, "com.murmurel", "app", unavailable}));

  // With the file gone, the next append creates the folder and file again; only "kept" is there
  // because the earlier lines were lost.
  fs::remove(paths.supportLogFolder);
  logger.info(Component::app, "kept");
  logger.flush();

  auto lines = readLines(paths.supportLogFolder / "app.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["msg"], "kept");
  // Five texts: the four above plus the mirror of "kept", with no failure report for it.
  EXPECT_EQ(sink->texts().size(), 5u);
}

// Without a home folder there is no log folder: the entries go to the system log, which
// says once why the file stays empty, and nothing is written anywhere else (the working
// folder included).
TEST(LoggerFileFailureTest, NoLogFolderMeansSystemLogOnly) {
  // The working folder moves into a temp folder so that any write to a relative path would land
  // where the test can see it.
  testing::TempDir cwd;
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  auto sink = std::make_shared<CapturingSink>();
  Logger::Options options;
  // logFolder stays empty, which the header defines as no file.
  options.systemLog = sink;
  {
    Logger logger(options, FileSystem::standard(), WallClock::instance(), TaskPool::shared());
    logger.info(Component::app, "kept in the system log");
    logger.flush();
  }
  // Restored before cwd's folder is removed at the end of the test.
  fs::current_path(before);
  const std::string unavailable = "File logging unavailable - check ~/.local/state/MURMUREL permissions";
  // The permissions message is the first entry, so it is written during construction, before the
  // initialization line's mirror.
  EXPECT_THAT(sink->entries(),
              ElementsAre(SystemLogEntry{SystemLogSink::Type::error, "com.murmurel", "app", unavailable},
                          SystemLogEntry{SystemLogSink::Type::info, "com.murmurel", "app", "app: Logger initialized"},
                          SystemLogEntry{SystemLogSink::Type::info, "com.murmurel", "app",
                                         "app: kept in the system log"}));
  // Nothing was created in the working folder.
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// Something other than our own log file at "app.log" or its lock: the logger writes
// nothing through it, says so once in the system log, and stops trying.
struct RefusedLogCase {
  // The file name inside the log folder where something foreign is planted, and the function that
  // plants it.
  const char* name;
  const char* at;
  void (*plant)(const fs::path& path, const fs::path& outside);
};

void PrintTo(const RefusedLogCase& c, std::ostream* out) { *out << c.name; }

class LoggerRefusedFileTest : public LoggerTest, public ::testing::WithParamInterface<RefusedLogCase> {};

// One report for all lines, no file written through the planted object, and no rotation.
TEST_P(LoggerRefusedFileTest, LeavesFileLoggingOffWithOneSystemLogEntry) {
  const RefusedLogCase& c = GetParam();
  const fs::path folder = temp.path() / "logs";
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(folder);
  fs::create_directories(outside);
  // The link case points here; its unchanged content shows the link was never followed for
  // writing.
  testing::writeFile(outside / "target", "not a log\n");
  c.plant(folder / c.at, outside);

  {
    Logger logger(options(), FileSystem::standard(), clock, TaskPool::shared());
    logger.info(Component::app, "first");
    logger.info(Component::app, "second");
    // A regression blocks the queue in open(2) on the FIFO; a reader set free by the
    // test lets it go on.
    auto flushed = std::async(std::launch::async, [&] { logger.flush(); });
    // Opening a FIFO for writing blocks until a reader appears; a non-blocking reader lets such a
    // flush complete so that the test can report it.
    if (flushed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      const int reader = ::open((folder / c.at).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      flushed.wait();
      ADD_FAILURE() << "flush waited on " << c.at;
      logger.info(Component::app, "after");  // goes on only while the reader is open
      logger.flush();
      if (reader >= 0) ::close(reader);
    }
  }

  // The report shows the full planted path and gives no errno.
  const std::string unavailable =
      "File logging unavailable - " + (folder / c.at).string() + " is not a regular file of this user";
  // The report comes from the queue, so it may land anywhere between the mirrors.
  EXPECT_THAT(sink->texts(),
              ::testing::UnorderedElementsAre("app: Logger initialized", unavailable, "app: first", "app: second"));
  EXPECT_EQ(testing::readFile(outside / "target"), "not a log\n");
  // A rotation would have renamed the planted object to this name.
  EXPECT_FALSE(fs::exists(folder / "app.log.1"));
}

// A FIFO or a link to a foreign file at the log, and a self-link or a folder at the lock file.
INSTANTIATE_TEST_SUITE_P(
    Planted, LoggerRefusedFileTest,
    ::testing::Values(
        RefusedLogCase{"FifoAtTheLog", "app.log",
                       [](const fs::path& path, const fs::path&) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
        RefusedLogCase{"LinkAtTheLog", "app.log",
                       [](const fs::path& path, const fs::path& outside) { fs::create_symlink(outside / "target", path); }},
        RefusedLogCase{"LinkLoopAtTheLock", "app.log.lock",
                       [](const fs::path& path, const fs::path&) { fs::create_symlink(path.filename(), path); }},
        RefusedLogCase{"FolderAtTheLock", "app.log.lock",
                       [](const fs::path& path, const fs::path&) { fs::create_directory(path); }}),
    [](const ::testing::TestParamInfo<RefusedLogCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murmurel
