/*
 * Tests call coredumpReport and outOfMemoryReport directly on hand-made Fields maps, with no
 * journal involved. They check the file names, paths and exact JSON, which executables count as
 * ours (including the kernel's 15-byte command name cut), and that odd or missing fields give
 * valid JSON or no report. A collector fed the two converted records checks how they are
 * classified and summarised.
 */
#include "platform/linux/journal_crash_report_source.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "diagnostics/crash_report_collector.h"
#include "diagnostics/test_support/test_log.h"

namespace murmurel {
namespace {

using Fields = JournalCrashReportSource::Fields;

// 2026-03-01T14:05:08.5Z and, a second later, the time the record was logged.
constexpr const char* kCrashTime = "1772373908500000";
// The logged time is one second after the crash time. A coredump report's time therefore shows it
// came from COREDUMP_TIMESTAMP, and an out-of-memory report's time from __REALTIME_TIMESTAMP.
constexpr const char* kLoggedTime = "1772373909500000";

Fields workerCoredump() {
  return {{"MESSAGE_ID", "fc2e22bc6ee647b6b90729ab34a250b1"},
          {"MESSAGE", "Process 4242 (murmurel-worker) of user 1000 dumped core."},
          {"COREDUMP_EXE", "/usr/libexec/murmurel/murmurel-worker"},
          {"COREDUMP_COMM", "murmurel-worker"},
          {"COREDUMP_PID", "4242"},
          {"COREDUMP_SIGNAL", "11"},
          {"COREDUMP_SIGNAL_NAME", "SIGSEGV"},
          {"COREDUMP_TIMESTAMP", kCrashTime},
          {"__REALTIME_TIMESTAMP", kLoggedTime}};
}

const std::string kWorkerCoredumpContent = R"({
  "bug_type" : "coredump",
  "timestamp" : "2026-03-01T14:05:08Z",
  "procName" : "murmurel-worker",
  "procPath" : "/usr/libexec/murmurel/murmurel-worker",
  "pid" : 4242,
  "exception" : {"signal" : "SIGSEGV", "code" : 11},
  "termination" : {"namespace" : "SIGNAL", "code" : 11, "indicator" : "dumped core"}
})";

Fields workerKilledForMemory() {
  return {{"_TRANSPORT", "kernel"},
          {"MESSAGE",
           "Out of memory: Killed process 4242 (murmurel-worker) total-vm:9000000kB, anon-rss:6000000kB, "
           "file-rss:2000kB, shmem-rss:48kB, UID:1000 pgtables:12000kB oom_score_adj:0"},
          {"__REALTIME_TIMESTAMP", kLoggedTime}};
}

// The same page arithmetic as the source: with 4096-byte pages, 6002048 kB gives 1500512 pages.
std::string residentPages() {
  return std::to_string((6000000 + 2000 + 48) / (::sysconf(_SC_PAGESIZE) / 1024));
}

TEST(JournalCrashReportTest, ACoredumpOfOurWorkerBecomesACrashReport) {
  const JournalCrashReportSource source;
  // There is no COREDUMP_FILENAME, so the locator becomes the path after "journal:".
  const auto report = source.coredumpReport(workerCoredump(), "s=1;i=2");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->filename, "murmurel-worker-2026-03-01-140508.coredump");
  EXPECT_EQ(report->path, "journal:s=1;i=2");
  // modifiedAt keeps the half second that the file name and timestamp drop.
  EXPECT_EQ(report->modifiedAt, SystemTime(std::chrono::microseconds(1772373908500000)));
  EXPECT_EQ(report->content, kWorkerCoredumpContent);

  Fields stored = workerCoredump();
  stored["COREDUMP_FILENAME"] = "/var/lib/systemd/coredump/core.murmurel-worker.1000.b00t.4242.1772373908500000.zst";
  // A stored core file takes the place of the journal locator as the path.
  EXPECT_EQ(source.coredumpReport(stored, "s=1")->path, stored["COREDUMP_FILENAME"]);
}

TEST(JournalCrashReportTest, OnlyOurExecutablesCount) {
  const JournalCrashReportSource source;
  struct Case {
    const char* name;
    const char* exe;
    const char* comm;
    bool ours;
  };
  // "murmurel-helper" is 15 bytes but has a path and no exact match, and the 15-byte rule needs a
  // configured name longer than 15 bytes, so it is not ours. The last two cases have no executable
  // and are judged by command name.
  const Case cases[] = {
      {"application", "/usr/bin/murmurel", "murmurel", true},
      {"replacedByAnUpdate", "/usr/bin/murmurel (deleted)", "murmurel", true},
      {"otherProgram", "/usr/bin/editor", "editor", false},
      {"nameOnlyAsAPrefix", "/usr/bin/murmurel-helper", "murmurel-helper", false},
      {"commandNameWithoutExecutable", "", "murmurel-worker", true},
      {"otherCommandName", "", "murmurelish", false},
  };
  for (const Case& c : cases) {
    Fields fields = workerCoredump();
    fields["COREDUMP_EXE"] = c.exe;
    fields["COREDUMP_COMM"] = c.comm;
    EXPECT_EQ(source.coredumpReport(fields, "").has_value(), c.ours) << c.name;
  }

  // The kernel keeps 15 bytes of a command name.
  JournalCrashReportSource longNames({std::nullopt, {"murmurel-worker-long"}});
  Fields cut = workerCoredump();
  cut.erase("COREDUMP_EXE");
  EXPECT_TRUE(longNames.coredumpReport(cut, ""));
}

TEST(JournalCrashReportTest, IncompleteOrStrangeRecordsStayWellFormed) {
  const JournalCrashReportSource source;
  Fields noTime = workerCoredump();
  noTime.erase("COREDUMP_TIMESTAMP");
  noTime.erase("__REALTIME_TIMESTAMP");
  // With both times gone there is nothing to name or date the report by, so no report is made.
  EXPECT_FALSE(source.coredumpReport(noTime, ""));

  Fields odd = workerCoredump();
  // The lone byte 0xE9 is not valid UTF-8 and becomes U+FFFD (EF BF BD), and the quote is escaped.
  odd["COREDUMP_EXE"] = "/opt/caf\xE9\"/murmurel";  // not UTF-8, with a quote
  odd.erase("COREDUMP_SIGNAL_NAME");
  // With no recorded name, signal 6 is named through sigabbrev_np.
  odd["COREDUMP_SIGNAL"] = "6";
  // A pid that is not a number leaves the pid line out rather than failing the report.
  odd["COREDUMP_PID"] = "not a number";
  const auto report = source.coredumpReport(odd, "");
  ASSERT_TRUE(report);
  EXPECT_NE(report->content.find("\"procPath\" : \"/opt/caf\xEF\xBF\xBD\\\"/murmurel\""), std::string::npos)
      << report->content;
  EXPECT_NE(report->content.find("\"signal\" : \"SIGABRT\""), std::string::npos);
  EXPECT_EQ(report->content.find("\"pid\""), std::string::npos);
}

TEST(JournalCrashReportTest, AKernelOutOfMemoryKillOfOurWorkerBecomesAMemoryPressureReport) {
  const JournalCrashReportSource source;
  const auto report = source.outOfMemoryReport(workerKilledForMemory(), "s=9");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->filename, "JetsamEvent-2026-03-01-140509-murmurel-worker.oom-kill");
  EXPECT_EQ(report->path, "journal:s=9");
  EXPECT_EQ(report->content, R"({
  "bug_type" : "oom-kill",
  "timestamp" : "2026-03-01T14:05:09Z",
  "largestProcess" : "murmurel-worker",
  "processes" : [
    {
      "name" : "murmurel-worker",
      "pid" : 4242,
      "rpages" : )" + residentPages() + R"(
    }
  ]
})");

  Fields cgroup = workerKilledForMemory();
  // The search finds "Killed process " anywhere in the message, so the cgroup wording passes too;
  // a message with only anon-rss still counts.
  cgroup["MESSAGE"] = "Memory cgroup out of memory: Killed process 77 (murmurel) total-vm:10kB, anon-rss:8kB";
  EXPECT_TRUE(source.outOfMemoryReport(cgroup, ""));
  // These are rejected because the process is not ours, there is no "Killed process ", there is no
  // pid before " (", or there is no closing ')'.
  for (const char* other : {"Out of memory: Killed process 5 (editor) total-vm:1kB", "oom_reaper: reaped process 4242 (murmurel-worker)",
                            "Killed process (murmurel)", "Killed process 12 (murmurel"}) {
    Fields fields = workerKilledForMemory();
    fields["MESSAGE"] = other;
    EXPECT_FALSE(source.outOfMemoryReport(fields, "")) << other;
  }
}

TEST(JournalCrashReportTest, TheCollectorClassifiesAndSummarisesJournalRecordsExactly) {
  // Records hands the converted records straight to the collector with no journal, so only
  // classification and summary are tested.
  class Records final : public CrashReportSource {
   public:
    std::vector<CrashReportCandidate> candidates(SystemTime, SystemTime) const override {
      const JournalCrashReportSource journal;
      return {*journal.coredumpReport(workerCoredump(), "s=1"), *journal.outOfMemoryReport(workerKilledForMemory(), "s=2")};
    }
  };
  testing::TestLog log;
  CrashReportCollector collector(log.logger(),
                                 {{std::make_shared<Records>()}, "", CrashReportCollector::kMaxSummaryCharacters});
  // The window ends at the logged time and holds both records.
  const SystemTime now(std::chrono::seconds(1772373909));
  const auto reports = collector.collectReports(now - std::chrono::hours(1), now);
  // The out-of-memory record, logged a second after the crash, is expected first.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, CrashReportKind::jetsam);
  // The summary holds only some of the content's lines: pid, procPath and the bracket lines are
  // not in it.
  EXPECT_EQ(reports[0].summary, "  \"bug_type\" : \"oom-kill\",\n"
                                "  \"timestamp\" : \"2026-03-01T14:05:09Z\",\n"
                                "  \"largestProcess\" : \"murmurel-worker\",\n"
                                "      \"name\" : \"murmurel-worker\",\n"
                                "      \"rpages\" : " + residentPages());
  EXPECT_EQ(reports[1].kind, CrashReportKind::crash);
  EXPECT_EQ(reports[1].summary, "  \"bug_type\" : \"coredump\",\n"
                                "  \"timestamp\" : \"2026-03-01T14:05:08Z\",\n"
                                "  \"procName\" : \"murmurel-worker\",\n"
                                "  \"exception\" : {\"signal\" : \"SIGSEGV\", \"code\" : 11},\n"
                                "  \"termination\" : {\"namespace\" : \"SIGNAL\", \"code\" : 11, \"indicator\" : \"dumped core\"}");
}

}  // namespace
}  // namespace murmurel
