/*
 * Checks DiagnosticLogGathering: the upload cap through parameterized cases with worked byte
 * counts and again at the real upload limit, then the joining of chunks. The gathering itself is
 * tested on a temporary log folder, with a fixed clock and a crash source that always returns the
 * same reports. The fixture builds log lines with a millisecond ts so they parse. The expected
 * texts spell out headers, line feeds and the crash section byte for byte. The log folder exists
 * only once a test writes a file, so a test that writes none sees no folder.
 */
#include "diagnostics/log_gathering.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/iso8601.h"
#include "diagnostics/crash_report_collector.h"
#include "diagnostics/test_support/report_time.h"
#include "diagnostics/test_support/test_log.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

using testing::kNow;

// Must match the production header byte for byte; it is 125 bytes long when both numbers have
// three digits.
std::string header(std::size_t original, std::size_t limit) {
  return "=== diagnostic_payload_truncated ===\noriginal_bytes=" + std::to_string(original) +
         " limit_bytes=" + std::to_string(limit) + "\nOlder diagnostic lines omitted to fit upload limit.\n\n";
}

std::string numberedLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += '\n';
    // Numbers below 10 get a leading zero so every line is 7 bytes: 20 lines and 19 line feeds
    // make 159 bytes.
    text += (i < 10 ? "line 0" : "line ") + std::to_string(i);
  }
  return text;
}

// One upload-cap case; name becomes the test's suffix.
struct CapCase {
  const char* name;
  std::string text;
  std::int64_t limit;
  std::string expected;
};

class CappedLogPayloadTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(CappedLogPayloadTest, KeepsTheNewestWholeLinesBehindTheHeader) {
  const std::string result = DiagnosticLogGathering::cappedLogPayloadForUpload(GetParam().text, GetParam().limit);
  EXPECT_EQ(result, GetParam().expected);
  // A negative limit is skipped, since casting it to size_t would give a huge bound.
  if (GetParam().limit >= 0) {
    // Every result fits a non-negative limit, header included.
    EXPECT_LE(result.size(), static_cast<std::size_t>(GetParam().limit));
  }
}

// With a limit of 150 the header takes 125 bytes and leaves 25 for the tail. A thumbs-up
// with a skin tone is one character of eight bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CappedLogPayloadTest,
    ::testing::Values(
        CapCase{"limitBelowOne", "abc", 0, ""}, CapCase{"negativeLimit", "abc", -5, ""},
        CapCase{"withinTheLimit", "abc", 3, "abc"},
        CapCase{"newestWholeLines", numberedLines(20), 150, header(159, 150) + "line 17\nline 18\nline 19"},
        CapCase{"tailStartingWithALineFeedStaysWhole", std::string(140, 'a') + "\n" + std::string(24, 'b'), 150,
                header(165, 150) + "\n" + std::string(24, 'b')},
        CapCase{"lastLineLongerThanTheBudget", "short\n" + std::string(200, 'z'), 150,
                header(206, 150) + std::string(25, 'z')},
        CapCase{"firstLineLongerThanTheLimit", std::string(300, 'q'), 150, header(300, 150) + std::string(25, 'q')},
        CapCase{"characterOnTheBoundaryIsNotSplit",
                std::string(150, 'a') + "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" + std::string(20, 'c'), 150,
                header(178, 150) + std::string(20, 'c')},
        CapCase{"combiningAccentOnTheBoundaryIsNotSplit", std::string(150, 'a') + "e\xCC\x81" + std::string(23, 'c'),
                150, header(176, 150) + std::string(23, 'c')},
        CapCase{"limitBelowTheHeader", std::string(300, 'a'), 50,
                "=== diagnostic_payload_truncated ===\noriginal_byte"},
        CapCase{"limitOfExactlyTheHeader", std::string(300, 'a'), 125, header(300, 125)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CappedLogPayloadLimitTest, TheUploadLimitIsExclusiveOfOneMoreByte) {
  constexpr std::size_t kLimit = DiagnosticLogGathering::kUploadLimitBytes;
  ASSERT_EQ(kLimit, 1'032'192u);
  std::string text;
  while (text.size() < kLimit) text += "{\"ts\":\"x\",\"msg\":\"" + std::to_string(text.size()) + "\"}\n";
  text.resize(kLimit);
  // Exactly at the limit: unchanged.
  EXPECT_EQ(DiagnosticLogGathering::cappedLogPayloadForUpload(text, kLimit), text);

  // One byte over forces the header and a cut.
  text += "!";
  const std::string capped = DiagnosticLogGathering::cappedLogPayloadForUpload(text, kLimit);
  const std::string expectedHeader = header(kLimit + 1, kLimit);
  ASSERT_TRUE(capped.starts_with(expectedHeader));
  // The newest byte survives the cut.
  EXPECT_TRUE(capped.ends_with("!"));
  EXPECT_LE(capped.size(), kLimit);
  // The tail starts with a whole line of the original text.
  const std::string tail = capped.substr(expectedHeader.size());
  EXPECT_TRUE(tail.starts_with("{\"ts\""));
  // The tail begins right after a line feed of the original, so its first line is whole.
  EXPECT_NE(text.find("\n" + tail), std::string::npos);
}

TEST(CombineLogChunksTest, OnlyMeaningfulChunksAreJoined) {
  // The first chunk holds only a header and a line of space and tab, so only "x" remains, with no
  // separator.
  EXPECT_EQ(DiagnosticLogGathering::combineLogChunks({"=== app.log ===\n \t\n", "x"}), "x");
  // A header inside a meaningful chunk stays.
  EXPECT_EQ(DiagnosticLogGathering::combineLogChunks({"a", "=== h ===\nb"}), "a\n=== h ===\nb");
  // Neither chunk holds a line that survives trimming and is not a header, so the answer is
  // nullopt.
  EXPECT_EQ(DiagnosticLogGathering::combineLogChunks({"=== app.log ===", "\xE2\x80\xA8"}), std::nullopt);
  EXPECT_EQ(DiagnosticLogGathering::combineLogChunks({}), std::nullopt);
}

// A crash-report source that always finds the same reports.
class FixedReportSource final : public CrashReportSource {
 public:
  explicit FixedReportSource(std::vector<CrashReportCandidate> reports) : reports_(std::move(reports)) {}
  // The window is ignored: the same reports come back for any bounds.
  std::vector<CrashReportCandidate> candidates(SystemTime, SystemTime) const override { return reports_; }

 private:
  std::vector<CrashReportCandidate> reports_;
};

// A support log folder with a fixed clock and a collector that finds `reports`.
class LogGatheringTest : public ::testing::Test {
 protected:
  // The wall clock is fixed at kNow, so the cutoffs are exact.
  LogGatheringTest() : clock_(kNow.time_since_epoch()) {}

  DiagnosticLogGathering gathering(std::vector<CrashReportCandidate> reports = {}) {
    // Each call replaces collector_, so a gathering from an earlier call must not be used after
    // the next call.
    collector_ = std::make_unique<CrashReportCollector>(
        log_.logger(), CrashReportCollector::Options{{std::make_shared<FixedReportSource>(std::move(reports))},
                                                     "",
                                                     CrashReportCollector::kMaxSummaryCharacters});
    // Only the folder is given; the file bound stays kMaxLogFileBytes.
    return DiagnosticLogGathering(*collector_, clock_, {folder()});
  }

  fs::path folder() const { return dir_.path() / "logs"; }

  void writeLog(const std::string& name, const std::string& content) {
    // The folder is created on the first write.
    fs::create_directories(folder());
    std::ofstream(folder() / name, std::ios::binary) << content;
  }

  static std::string line(SystemTime ts, const std::string& message, const std::string& extra = "") {
    // ts carries milliseconds, the form that parses; extra is spliced in before the closing brace.
    return "{\"ts\":\"" + formatIso8601Milliseconds(ts) + "\",\"lvl\":\"info\",\"cmp\":\"app\",\"msg\":\"" + message +
           "\"" + extra + "}";
  }

  testing::TempDir dir_;
  testing::TestLog log_;
  ManualClock clock_;
  std::unique_ptr<CrashReportCollector> collector_;
};

TEST_F(LogGatheringTest, ReadsTheFilesOldestFirstUnderTheirHeaders) {
  writeLog("app.log.2", "two");
  writeLog("app.log.1", "");
  writeLog("app.log", "zero\n");
  const auto log = gathering();
  // The empty file still gets its header and a LF, and "zero\n" gains a second LF.
  EXPECT_EQ(log.readAllLogFiles(true), "=== app.log.2 ===\ntwo\n=== app.log.1 ===\n\n=== app.log ===\nzero\n\n");
  // Without headers the same files give "two\n", then "\n", then "zero\n\n".
  EXPECT_EQ(log.readAllLogFiles(false), "two\n\nzero\n\n");
}

TEST_F(LogGatheringTest, AFileThatIsNotUTF8OrTooLargeIsSkippedHeaderIncluded) {
  writeLog("app.log.2", "bad \xC3\x28 byte\n");
  writeLog("app.log.1", std::string(2048, 'x'));
  writeLog("app.log", "good\n");
  const CrashReportCollector collector(log_.logger(), {});
  // A bound of 1024 makes the 2048-byte file too large; the file with a bad byte is skipped too,
  // and neither leaves a header.
  DiagnosticLogGathering log(collector, clock_, {folder(), 1024});
  EXPECT_EQ(log.readAllLogFiles(true), "=== app.log ===\ngood\n\n");
}

TEST_F(LogGatheringTest, TheLastDayOfLinesStaysAndUndatedLinesAreNeverDroppedForAge) {
  const SystemTime dayAgo = kNow - std::chrono::seconds(86'400);
  // One second before the cutoff, so the line goes, but its file's header stays.
  writeLog("app.log.2", line(dayAgo - std::chrono::seconds(1), "too old") + "\n");
  writeLog("app.log", line(dayAgo, "exactly a day") + "\n" +
                          "not json at all\n"
                          "{\"msg\":\"no ts\"}\n"
                          "{\"ts\":\"2026-03-01T14:05:09Z\",\"msg\":\"whole seconds do not parse\"}\n"
                          "{\"ts\":5}\n"
                          " \t\n"
                          "[1,2]\n" +
                          line(kNow - std::chrono::hours(25), "old with sid", ",\"sid\":\"AB12CD34\"") + "\n" +
                          line(kNow, "newest"));
  // Kept are the line exactly at the cutoff, the undated and unparsable lines, the array and the
  // newest line. Dropped are the blank line, the 25-hour-old line and the empty line after the LF
  // that reading appends.
  EXPECT_EQ(gathering().gatherLogs(),
            "=== app.log.2 ===\n"
            "=== app.log ===\n" +
                line(dayAgo, "exactly a day") +
                "\n"
                "not json at all\n"
                "{\"msg\":\"no ts\"}\n"
                "{\"ts\":\"2026-03-01T14:05:09Z\",\"msg\":\"whole seconds do not parse\"}\n"
                "{\"ts\":5}\n"
                "[1,2]\n" +
                line(kNow, "newest"));
}

TEST_F(LogGatheringTest, TheCrashSectionFollowsTheLogLines) {
  writeLog("app.log", line(kNow, "hello") + "\n");
  // The crash section follows after one LF; its text comes from the collector.
  const auto text = gathering({{"Murmurel-1.ips", "/r/Murmurel-1.ips", kNow, "\"procName\" : \"Murmurel\""}}).gatherLogs();
  EXPECT_EQ(text, "=== app.log ===\n" + line(kNow, "hello") +
                      "\n=== crash_diagnostics ===\nfilename: Murmurel-1.ips\nkind: crash\n"
                      "modified_at: 2026-03-01T14:05:09Z\npath: /r/Murmurel-1.ips\nsummary:\n"
                      "\"procName\" : \"Murmurel\"\n---");
}

TEST_F(LogGatheringTest, WithoutALogFolderOnlyTheCrashSectionRemains) {
  // No folder and no reports: nothing to send.
  EXPECT_EQ(gathering().gatherLogs(), std::nullopt);
  const auto text = gathering({{"Murmurel-1.ips", "/r/Murmurel-1.ips", kNow, "x"}}).gatherLogs();
  ASSERT_TRUE(text);
  // Without log files, the crash section alone is the answer.
  EXPECT_TRUE(text->starts_with("=== crash_diagnostics ===\nfilename: Murmurel-1.ips"));
}

TEST_F(LogGatheringTest, HeadersAloneAreNothingToSend) {
  writeLog("app.log", "");
  writeLog("app.log.1", line(kNow - std::chrono::hours(30), "old") + "\n");
  // The 30-hour-old line is dropped, leaving only headers and blank lines, which counts as
  // nothing.
  EXPECT_EQ(gathering().gatherLogs(), std::nullopt);
}

TEST_F(LogGatheringTest, ASessionsLinesComeFromEveryFileWithTheExactId) {
  writeLog("app.log.2", line(kNow - std::chrono::hours(48), "first", ",\"sid\":\"AB12CD34\"") + "\n" +
                            line(kNow, "other case", ",\"sid\":\"ab12cd34\"") + "\n");
  writeLog("app.log", "not json \"sid\":\"AB12CD34\"\n" + line(kNow, "no sid") + "\n" +
                          line(kNow, "sid is a number", ",\"sid\":12") + "\n" +
                          line(kNow, "second", ",\"sid\":\"AB12CD34\"") + "\n");
  const auto log = gathering();
  // Only the two exact matches come back, one of them 48 hours old. The lowercase, non-JSON,
  // numeric and missing sid lines are left out.
  EXPECT_EQ(log.gatherLogsForSession("AB12CD34"),
            line(kNow - std::chrono::hours(48), "first", ",\"sid\":\"AB12CD34\"") + "\n" +
                line(kNow, "second", ",\"sid\":\"AB12CD34\""));
  // No line matches, so nullopt.
  EXPECT_EQ(log.gatherLogsForSession("FFFFFFFF"), std::nullopt);
}

}  // namespace
}  // namespace murmurel
