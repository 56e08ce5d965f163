/*
 * Tests the crash report collector, from classifying single reports up to collecting from two
 * folders on disk. Fixture files are written with exact modification times, so the time window,
 * its 60-second late allowance and the newest-first order can be checked to the second. Other
 * tests feed odd files (oversized, not UTF-8, links, FIFOs, truncated, badly named) and expect
 * them to be skipped or summarised without failing. The last tests check the upload section's
 * layout and the one log entry that each diagnosticSection call writes.
 */
#include "diagnostics/crash_report_collector.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "diagnostics/diagnostic_text.h"
#include "diagnostics/test_support/report_time.h"
#include "diagnostics/test_support/test_log.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using testing::kNow;

// A crash report of this application in the system's report format: a one-line
// header, then the report body. "{HOME}" stands for the user's home folder.
constexpr std::string_view kCrashReport =
    R"({"app_name":"Murmurel","timestamp":"2026-03-01 14:05:09.00 +0000","app_version":"1.2.0","bug_type":"309","bundleID":"com.murmurel.app","incident_id":"5C1D"}
{
  "uptime" : 86000,
  "procRole" : "Foreground",
  "userID" : 501,
  "procName" : "Murmurel",
  "procPath" : "{HOME}/Applications/Murmurel",
  "parentProc" : "launchd",
  "exception" : {"type" : "EXC_BAD_ACCESS", "signal" : "SIGSEGV"},
  "termination" : {"namespace" : "SIGNAL", "code" : 11, "indicator" : "Segmentation fault: 11"},
  "threads" : [
    {"id" : 1, "queue" : "main-thread"},
    {"id" : 2, "threadName" : "com.murmurel.logger", "dir" : "{HOME}/.local/state"}
  ]
})";

// Expected summary of kCrashReport: the header line and the report's marker lines in file order,
// with the home folder in the thread line shown as "~". The procPath line holds the home folder
// too but is dropped, because it is not a marker line.
constexpr std::string_view kCrashSummary =
    R"({"app_name":"Murmurel","timestamp":"2026-03-01 14:05:09.00 +0000","app_version":"1.2.0","bug_type":"309","bundleID":"com.murmurel.app","incident_id":"5C1D"}
  "procName" : "Murmurel",
  "exception" : {"type" : "EXC_BAD_ACCESS", "signal" : "SIGSEGV"},
  "termination" : {"namespace" : "SIGNAL", "code" : 11, "indicator" : "Segmentation fault: 11"},
    {"id" : 2, "threadName" : "com.murmurel.logger", "dir" : "~/.local/state"})";

// A memory-pressure report naming this application as the largest process. The
// worker's entry ends before the next process's figures.
constexpr std::string_view kJetsamReport =
    R"({"bug_type":"298","timestamp":"2026-03-01 14:05:09.00 +0000","os_version":"Linux","incident_id":"9A1"}
{
  "crashReporterKey" : "c0ffee",
  "largestProcess" : "Murmurel",
  "processes" : [
    {
      "name" : "Murmurel",
      "pid" : 812,
      "rpages" : 98765,
      "lifetimeMax" : 123456
    },
    {
      "name" : "murmurel-worker",
      "pid" : 813
    },
    {
      "rpages" : 5,
      "name" : "editor",
      "lifetimeMax" : 6
    }
  ]
})";

// Expected summary of kJetsamReport: the header line, then the largestProcess line, then the name
// and figure lines of this application's process and its worker. The pid lines are left out, and
// so is the third process, whose name is not this application's, including its rpages and
// lifetimeMax lines.
constexpr std::string_view kJetsamSummary =
    R"({"bug_type":"298","timestamp":"2026-03-01 14:05:09.00 +0000","os_version":"Linux","incident_id":"9A1"}
  "largestProcess" : "Murmurel",
      "name" : "Murmurel",
      "rpages" : 98765,
      "lifetimeMax" : 123456
      "name" : "murmurel-worker",)";

// One classify() case: the test's name, the report's file name and content, and the kind expected,
// or nullopt when the report is not this application's.
struct Classification {
  const char* name;
  const char* filename;
  std::string content;
  std::optional<CrashReportKind> expected;
};

class CrashReportClassifyTest : public ::testing::TestWithParam<Classification> {};

TEST_P(CrashReportClassifyTest, DecidesWhoseReportItIs) {
  EXPECT_EQ(CrashReportCollector::classify(GetParam().filename, GetParam().content), GetParam().expected);
}

// A file name holding the application's name or bundle identifier, in any letter case, decides the
// case alone, even with empty content. Otherwise the content decides. A name key whose first value
// names the application counts, and so does a bundle identifier, but only when it is equal
// ignoring case. The same name under an unrelated key, a later duplicate key and an empty value do
// not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrashReportClassifyTest,
    ::testing::Values(
        Classification{"memoryPressureOfThisApp", "JetsamEvent-2026-03-01.ips", std::string(kJetsamReport),
                       CrashReportKind::jetsam},
        Classification{"memoryPressureOfOthersOnly", "JetsamEvent-2026-03-01.ips",
                       R"({"largestProcess" : "editor"})", std::nullopt},
        Classification{"nameInFileName", "Murmurel-2026-03-01.ips", "anything", CrashReportKind::crash},
        Classification{"nameInFileNameAnyCase", "murmurel_2026.ips", "", CrashReportKind::crash},
        Classification{"bundleInFileName", "com.murmurel.app.ips", "", CrashReportKind::crash},
        Classification{"companionProcess", "Other.ips", R"({"procName":"Murmurel Helper"})", CrashReportKind::crash},
        Classification{"nameKeyAnyCase", "Other.ips", R"("NAME" :  "murmurel-worker")", CrashReportKind::crash},
        Classification{"bundleIdentifierExact", "Other.ips", R"("CFBundleIdentifier" : "COM.MURMUREL.APP")",
                       CrashReportKind::crash},
        Classification{"bundleIdentifierWithMore", "Other.ips", R"({"bundleID":"com.murmurel.app.helper"})",
                       std::nullopt},
        Classification{"onlyTheFirstValueOfAKeyCounts", "Other.ips",
                       R"({"procName":"editor","procName":"Murmurel"})", std::nullopt},
        Classification{"identityOutsideAKey", "Other.ips", R"({"procName":"editor","parent":"Murmurel"})",
                       std::nullopt},
        Classification{"emptyValue", "Other.ips", R"({"procName":"","note":"Murmurel"})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The collector's homePath is the same text that is put in place of {HOME}, so the thread line's
// folder comes out as "~/.local/state".
TEST(CrashReportSummaryTest, CrashSummaryKeepsMarkerLinesInFileOrder) {
  const std::string content = diagnostic_text::replaceAll(kCrashReport, "{HOME}", "/home/alice");
  testing::TestLog log;
  CrashReportCollector collector(log.logger(), {{}, "/home/alice"});
  EXPECT_EQ(collector.summarize(content, CrashReportKind::crash, "Murmurel.ips"), kCrashSummary);
}

TEST(CrashReportSummaryTest, MemoryPressureSummaryPutsHeadersFirstThenEachProcessWithItsFigures) {
  EXPECT_EQ(CrashReportCollector::summarizeJetsam(kJetsamReport), kJetsamSummary);
}

// When another process is largestProcess, that line is dropped, while the header and this
// application's name and figure lines stay.
TEST(CrashReportSummaryTest, LargestProcessOfAnotherAppIsLeftOut) {
  EXPECT_EQ(CrashReportCollector::summarizeJetsam("\"bug_type\" : 298\n\"largestProcess\" : \"editor\"\n"
                                                  "\"name\" : \"Murmurel\"\n\"rpages\" : 1\n"),
            "\"bug_type\" : 298\n\"name\" : \"Murmurel\"\n\"rpages\" : 1");
}

// Content with no marker line, whether it is text or empty, gives a one-line notice naming the
// file and the kind instead of an empty summary.
TEST(CrashReportSummaryTest, AReportWithoutMarkersIsNamedUnrecognized) {
  testing::TestLog log;
  CrashReportCollector collector(log.logger(), {});
  EXPECT_EQ(collector.summarize("nothing to see\r\n\r\n", CrashReportKind::crash, "Murmurel-1.ips"),
            "unrecognized crash report format filename=Murmurel-1.ips kind=crash");
  EXPECT_EQ(collector.summarize("", CrashReportKind::jetsam, "JetsamEvent-1.ips"),
            "unrecognized crash report format filename=JetsamEvent-1.ips kind=jetsam");
}

TEST(CrashReportSummaryTest, SummaryIsBoundedInLinesAndCharacters) {
  std::string manyLines;
  for (int i = 0; i < 100; ++i) manyLines += "\"name\" : " + std::to_string(i) + "\n";
  const std::string firstEighty = CrashReportCollector::summarizeCrash(manyLines);
  const std::vector<std::string_view> kept = diagnostic_text::splitLines(firstEighty);
  ASSERT_EQ(kept.size(), 80u);
  EXPECT_EQ(kept.back(), "\"name\" : 79");

  // 80 lines of 200 two-byte characters: 16,079 characters, cut to 12,000 characters
  // (not bytes).
  std::string wide;
  for (int i = 0; i < 80; ++i) {
    wide += "\"name\":";
    for (int j = 0; j < 193; ++j) wide += "\xC3\xA9";
    wide += "\n";
  }
  testing::TestLog log;
  const std::string summary =
      CrashReportCollector(log.logger(), {}).summarize(wide, CrashReportKind::crash, "Murmurel.ips");
  // The bound is checked in graphemes, and starts_with shows that the summary is the report's own
  // text up to the cut, with nothing added.
  EXPECT_EQ(graphemeCount(summary), 12'000u);
  EXPECT_TRUE(wide.starts_with(summary));
}

// Two report folders, the user's and the system's, and a collector over them.
class CrashReportCollectorTest : public ::testing::Test {
 protected:
  // The source reads the user folder before the system folder, with a 64 KiB bound per file. The
  // collector takes the temporary folder as home, so the paths it reports begin with "~/user" or
  // "~/system".
  CrashReportCollectorTest()
      : userFolder_(home_.path() / "user"),
        systemFolder_(home_.path() / "system"),
        source_(std::make_shared<CrashReportFolderSource>(std::vector<fs::path>{userFolder_, systemFolder_}, 64 * 1024)),
        collector_(log_.logger(), {{source_}, home_.path().string(), CrashReportCollector::kMaxSummaryCharacters}) {
    // Collectors read the folders only when they are called, so creating the folders here, after
    // construction, is enough.
    fs::create_directories(userFolder_);
    fs::create_directories(systemFolder_);
  }

  // Writes the report with {HOME} replaced by the temporary home folder and then sets its
  // modification time. Returns the full path for tests that link to the file.
  fs::path write(const fs::path& folder, const std::string& name, std::string_view content, SystemTime modified) {
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << diagnostic_text::replaceAll(content, "{HOME}", home_.path().string());
    setModified(path, modified);
    return path;
  }

  // Sets both the access time and the modification time to the whole seconds of `modified`. The
  // sub-second part is dropped, so only whole-second times come back unchanged as modifiedAt.
  // AT_SYMLINK_NOFOLLOW would act on a link itself rather than on its target.
  static void setModified(const fs::path& path, SystemTime modified) {
    const auto since = modified.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  // The file names that collectReports returns, in the collector's order, for checks of order and
  // membership.
  std::vector<std::string> collectedNames(SystemTime since, SystemTime now) {
    std::vector<std::string> names;
    for (const auto& report : collector_.collectReports(since, now)) names.push_back(report.filename);
    return names;
  }

  // Members are initialised in declaration order: home_ comes before the folders built from it,
  // and source_ before collector_, which holds it.
  testing::TempDir home_;
  testing::TestLog log_;
  fs::path userFolder_;
  fs::path systemFolder_;
  std::shared_ptr<CrashReportFolderSource> source_;
  CrashReportCollector collector_;
};

TEST_F(CrashReportCollectorTest, CollectsThisAppsReportsWithTheirSummaries) {
  // The crash report is dated now and the memory-pressure report 69 seconds earlier, so newest
  // first puts the crash report first. The editor's report lies in the window but is not this
  // application's.
  write(userFolder_, "Murmurel-2026-03-01-140509.ips", kCrashReport, kNow);
  write(systemFolder_, "JetsamEvent-2026-03-01-140400.ips", kJetsamReport, kNow - std::chrono::seconds(69));
  write(systemFolder_, "Editor-2026-03-01-140400.ips", R"({"procName":"editor"})", kNow);

  const auto reports = collector_.collectReports(kNow - std::chrono::hours(1), kNow);
  ASSERT_EQ(reports.size(), 2u);
  // The path is shown relative to home, and the summary equals the one checked on its own above.
  EXPECT_EQ(reports[0], (CrashReportSummary{"Murmurel-2026-03-01-140509.ips", "~/user/Murmurel-2026-03-01-140509.ips",
                                            kNow, CrashReportKind::crash, std::string(kCrashSummary)}));
  EXPECT_EQ(reports[1], (CrashReportSummary{"JetsamEvent-2026-03-01-140400.ips",
                                            "~/system/JetsamEvent-2026-03-01-140400.ips",
                                            kNow - std::chrono::seconds(69), CrashReportKind::jetsam,
                                            std::string(kJetsamSummary)}));
}

// At `since` a report counts, and one second earlier it does not. 60 seconds past now is the last
// second kLateReportAllowance admits, and 61 is out. Newest first puts the late report before the
// one at `since`.
TEST_F(CrashReportCollectorTest, TheWindowIncludesBothEndsAndSixtySecondsAfterNow) {
  const SystemTime since = kNow - std::chrono::hours(1);
  write(userFolder_, "Murmurel-atSince.ips", kCrashReport, since);
  write(userFolder_, "Murmurel-beforeSince.ips", kCrashReport, since - std::chrono::seconds(1));
  write(userFolder_, "Murmurel-60sLate.ips", kCrashReport, kNow + std::chrono::seconds(60));
  write(userFolder_, "Murmurel-61sLate.ips", kCrashReport, kNow + std::chrono::seconds(61));
  EXPECT_THAT(collectedNames(since, kNow), ElementsAre("Murmurel-60sLate.ips", "Murmurel-atSince.ips"));
}

// Only the upper-case ".IPS" name passes, since the extension check ignores letter case. A hidden
// name, ".gz" after ".ips", another extension, no extension and a folder named like a report are
// all skipped.
TEST_F(CrashReportCollectorTest, OnlyVisibleFilesWithTheReportExtensionCount) {
  for (const char* name : {"Murmurel-a.IPS", ".Murmurel-hidden.ips", "Murmurel-b.ips.gz", "Murmurel-c.crash",
                           "Murmurel-d"}) {
    write(userFolder_, name, kCrashReport, kNow);
  }
  fs::create_directory(userFolder_ / "Murmurel-folder.ips");
  EXPECT_THAT(collectedNames(kNow - std::chrono::hours(1), kNow), ElementsAre("Murmurel-a.IPS"));
}

// Two reports share the date now. The sort keeps the source's order for them, and the source reads
// the user folder first.
TEST_F(CrashReportCollectorTest, NewestFirstAndTiesKeepTheUsersFolderFirst) {
  write(systemFolder_, "Murmurel-system.ips", kCrashReport, kNow);
  write(userFolder_, "Murmurel-older.ips", kCrashReport, kNow - std::chrono::seconds(5));
  write(userFolder_, "Murmurel-user.ips", kCrashReport, kNow);
  EXPECT_THAT(collectedNames(kNow - std::chrono::hours(1), kNow),
              ElementsAre("Murmurel-user.ips", "Murmurel-system.ips", "Murmurel-older.ips"));
}

TEST_F(CrashReportCollectorTest, BadReportFilesAreLeftOutWithoutHarm) {
  const SystemTime since = kNow - std::chrono::hours(1);
  // Larger than the source's 64 KiB bound.
  write(userFolder_, "Murmurel-huge.ips", std::string(64 * 1024 + 1, 'x'), kNow);
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this file is dropped as not UTF-8.
  write(userFolder_, "Murmurel-binary.ips", std::string("\x7F" "ELF\xFF\xFE\x00\x01", 8), kNow);
  // A link to a report elsewhere, and a FIFO that a plain read would block on.
  const fs::path elsewhere = write(home_.path(), "Murmurel-elsewhere.ips", kCrashReport, kNow);
  // The link's target lies outside the report folders and is a valid report, so only the refusal
  // to follow links keeps it out.
  fs::create_symlink(elsewhere, userFolder_ / "Murmurel-link.ips");
  ASSERT_EQ(::mkfifo((userFolder_ / "Murmurel-fifo.ips").c_str(), 0600), 0);
  // A report cut off in the middle still counts, summarised from what is there.
  write(userFolder_, "Murmurel-truncated.ips", kCrashReport.substr(0, kCrashReport.find("\"exception\"") + 20), kNow);

  const auto reports = collector_.collectReports(since, kNow);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].filename, "Murmurel-truncated.ips");
  // The cut falls 20 characters after the opening quote of "exception", just past {"type. The
  // header line and the procName line survive whole, and the exception line survives as far as the
  // file goes.
  EXPECT_EQ(reports[0].summary, std::string(kCrashSummary.substr(0, kCrashSummary.find("\n  \"procName\""))) +
                                    "\n  \"procName\" : \"Murmurel\",\n  \"exception\" : {\"type");
}

// A report file named in another encoding (Latin-1 here) is still the user's report:
// it is collected with its name made UTF-8, and the upload's section and the log entry
// can be encoded as JSON.
TEST_F(CrashReportCollectorTest, AReportNamedInAnotherEncodingIsShownInUtf8) {
  // The byte 0xE9 alone is not valid UTF-8. The collector shows it as U+FFFD in both the file name
  // and the "~" path.
  write(userFolder_, "Murmurel-caf\xE9.ips", kCrashReport, kNow);
  // Content without markers still counts, because the file name carries the application's name.
  // The report gets the unrecognized notice as its summary.
  write(userFolder_, "Murmurel-\xFF.ips", "nothing to see", kNow);

  const auto reports = collector_.collectReports(kNow - std::chrono::hours(1), kNow);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].filename, "Murmurel-caf\uFFFD.ips");
  EXPECT_EQ(reports[0].path, "~/user/Murmurel-caf\uFFFD.ips");
  EXPECT_EQ(reports[0].summary, kCrashSummary);
  // Both reports share one date, so they keep the folder's name order, in which 'c' comes before
  // the byte 0xFF.
  EXPECT_EQ(reports[1].filename, "Murmurel-\uFFFD.ips");
  EXPECT_EQ(reports[1].summary, "unrecognized crash report format filename=Murmurel-\uFFFD.ips kind=crash");

  const std::string section = collector_.diagnosticSection(kNow - std::chrono::hours(1), kNow);
  EXPECT_TRUE(isValidUtf8(section));
  // By default nlohmann's dump throws on invalid UTF-8, so dumping without an exception shows that
  // the section holds only valid UTF-8.
  const nlohmann::json upload{{"logs", section}};
  EXPECT_NO_THROW((void)upload.dump());
  const auto entries = log_.entries("crash_reports_collected");
  ASSERT_EQ(entries.size(), 1u);
  // The log entry joins the file names with commas, in the order they were collected.
  EXPECT_EQ(entries[0].at("filenames"), "Murmurel-caf\uFFFD.ips,Murmurel-\uFFFD.ips");
}

// A folder that does not exist, whether in the temporary home or under /proc, gives no candidates
// and no error. The empty homePath leaves paths unshortened.
TEST_F(CrashReportCollectorTest, MissingFoldersGiveNothing) {
  CrashReportCollector collector(log_.logger(), {{std::make_shared<CrashReportFolderSource>(std::vector<fs::path>{
                                                    home_.path() / "missing", "/proc/self/nonexistent"})},
                                                "",
                                                CrashReportCollector::kMaxSummaryCharacters});
  EXPECT_TRUE(collector.collectReports(kNow - std::chrono::hours(1), kNow).empty());
  EXPECT_EQ(collector.diagnosticSection(kNow - std::chrono::hours(1), kNow), "");
  // An empty collection still writes one log entry, at info level under the app component, with
  // count 0 and empty filenames.
  const auto entries = log_.entries("crash_reports_collected");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("count"), 0);
  EXPECT_EQ(entries[0].at("filenames"), "");
  EXPECT_EQ(entries[0].at("lvl"), "info");
  EXPECT_EQ(entries[0].at("cmp"), "app");
}

TEST_F(CrashReportCollectorTest, TheUploadSectionListsEachReportInSevenLines) {
  write(userFolder_, "Murmurel-2026-03-01-140509.ips", kCrashReport, kNow);
  write(systemFolder_, "JetsamEvent-2026-03-01-140400.ips", kJetsamReport, kNow - std::chrono::seconds(69));

  // The section opens with one title line. Each report then gives filename, kind, modified_at in
  // UTC to the second, path, a "summary:" line, the summary's own lines and a closing "---". The
  // memory-pressure report, 69 seconds older, comes second.
  const std::string expected = "=== crash_diagnostics ===\n"
                               "filename: Murmurel-2026-03-01-140509.ips\n"
                               "kind: crash\n"
                               "modified_at: 2026-03-01T14:05:09Z\n"
                               "path: ~/user/Murmurel-2026-03-01-140509.ips\n"
                               "summary:\n" +
                               std::string(kCrashSummary) +
                               "\n---\n"
                               "filename: JetsamEvent-2026-03-01-140400.ips\n"
                               "kind: jetsam\n"
                               "modified_at: 2026-03-01T14:04:00Z\n"
                               "path: ~/system/JetsamEvent-2026-03-01-140400.ips\n"
                               "summary:\n" +
                               std::string(kJetsamSummary) + "\n---";
  // A 24-hour window covers both reports, and the same call logs both names, joined with commas.
  EXPECT_EQ(collector_.diagnosticSection(kNow - std::chrono::hours(24), kNow), expected);
  const auto entries = log_.entries("crash_reports_collected");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("count"), 2);
  EXPECT_EQ(entries[0].at("filenames"), "Murmurel-2026-03-01-140509.ips,JetsamEvent-2026-03-01-140400.ips");
}

}  // namespace
}  // namespace murmurel
