// The journal source over real journal files: fixture records in the journal's export
// format are written into a journal file by systemd-journal-remote, then read back
// through sd-journal.

#include "platform/linux/journal_crash_report_source.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/crash_report_collector.h"
#include "diagnostics/test_support/test_log.h"
#include "testing/temp_home.h"
#include "testing/tied_child.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Entry = std::vector<std::pair<std::string, std::string>>;

// Both usual install folders are tried; when neither holds an executable, nullptr is returned and
// the test that needs it is skipped.
const char* journalRemote() {
  for (const char* path : {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// One entry in the export format; values with a line feed use the binary form.
std::string exportEntry(const Entry& fields) {
  std::string text;
  for (const auto& [name, value] : fields) {
    if (value.find('\n') == std::string::npos) {
      text += name + "=" + value + "\n";
      continue;
    }
    // The binary form is the name on its own line, then the value's length as eight little-endian
    // bytes, then the raw value and a line feed; a 3-byte value gets the length bytes 03 followed
    // by seven zeros.
    text += name + "\n";
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) text.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    text += value + "\n";
  }
  // A blank line ends the entry.
  return text + "\n";
}

// Writes the entries into "fixture.journal" in `folder`.
bool writeJournal(const fs::path& folder, const std::vector<Entry>& entries) {
  const fs::path exported = folder / "fixture.export";
  {
    // Binary mode keeps the length bytes as written; the inner scope flushes and closes the file
    // before the child reads it.
    std::ofstream out(exported, std::ios::binary);
    for (const Entry& entry : entries) out << exportEntry(entry);
  }
  const std::string output = "--output=" + (folder / "journal" / "fixture.journal").string();
  fs::create_directories(folder / "journal");
  const std::string input = exported.string();
  try {
    // A failure to start the child, or any exit other than a normal exit with status 0, counts as
    // a failed write.
    const int status = testing::runTiedChild({{journalRemote(), output, input}});
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } catch (const std::system_error&) {
    return false;
  }
}

Entry entry(std::uint64_t realtime, std::uint64_t sequence, Entry fields) {
  // These fields are shared by every fixture entry; sequence keeps the monotonic times distinct
  // and rising in entry order.
  Entry all{{"__REALTIME_TIMESTAMP", std::to_string(realtime)},
            {"__MONOTONIC_TIMESTAMP", std::to_string(1000 + sequence)},
            {"_BOOT_ID", "0123456789abcdef0123456789abcdef"},
            {"_HOSTNAME", "test"}};
  all.insert(all.end(), fields.begin(), fields.end());
  return all;
}

Entry coredump(const std::string& exe, const std::string& comm, std::uint64_t crashed) {
  // The coredump message holds line feeds, so exportEntry writes it in the binary form.
  return {{"MESSAGE_ID", "fc2e22bc6ee647b6b90729ab34a250b1"},
          {"MESSAGE", "Process 4242 (" + comm + ") of user 1000 dumped core.\n\nStack trace of thread 4242:\n#0 0x0 n/a"},
          {"COREDUMP_EXE", exe},
          {"COREDUMP_COMM", comm},
          {"COREDUMP_PID", "4242"},
          {"COREDUMP_SIGNAL", "6"},
          {"COREDUMP_SIGNAL_NAME", "SIGABRT"},
          {"COREDUMP_TIMESTAMP", std::to_string(crashed)}};
}

// 2026-03-01T14:05:09Z in microseconds.
constexpr std::uint64_t kNowUs = 1772373909000000;
// One hour in microseconds.
constexpr std::uint64_t kHourUs = 3600000000;

TEST(JournalCrashReportSourceSystemTest, FindsOurCrashesAndOutOfMemoryKillsInTheWindow) {
  if (journalRemote() == nullptr) GTEST_SKIP() << "systemd-journal-remote is not installed";
  testing::TempDir dir;
  // The 24-hour window leaves out the crash 30 hours back. The editor crash is not ours, and the
  // kernel line without "Killed process" gives no report. The ordinary line matches neither
  // journal filter. That leaves the worker crash an hour back and the out-of-memory kill ten
  // minutes back.
  ASSERT_TRUE(writeJournal(
      dir.path(),
      {
          entry(kNowUs - 30 * kHourUs, 1, coredump("/usr/bin/murmurel", "murmurel", kNowUs - 30 * kHourUs)),
          entry(kNowUs - 2 * kHourUs, 2, coredump("/usr/bin/editor", "editor", kNowUs - 2 * kHourUs)),
          entry(kNowUs - kHourUs + 1000000, 3,
                coredump("/usr/libexec/murmurel/murmurel-worker", "murmurel-worker", kNowUs - kHourUs)),
          entry(kNowUs - 1800000000, 4, {{"_TRANSPORT", "kernel"}, {"MESSAGE", "usb 1-1: new device"}}),
          entry(kNowUs - 600000000, 5,
                {{"_TRANSPORT", "kernel"},
                 {"MESSAGE", "Out of memory: Killed process 77 (murmurel) total-vm:100kB, anon-rss:40kB, "
                             "file-rss:0kB, shmem-rss:0kB, UID:1000 pgtables:4kB oom_score_adj:0"}}),
          entry(kNowUs - 500000000, 6, {{"MESSAGE", "an ordinary line"}, {"_TRANSPORT", "journal"}}),
      }));

  testing::TestLog log;
  CrashReportCollector collector(
      log.logger(),
      {{std::make_shared<JournalCrashReportSource>(JournalCrashReportSource::Options{dir.path() / "journal"})},
       "",
       CrashReportCollector::kMaxSummaryCharacters});
  const SystemTime now{std::chrono::microseconds(kNowUs)};
  const auto reports = collector.collectReports(now - std::chrono::hours(24), now);
  ASSERT_EQ(reports.size(), 2u);
  // An out-of-memory report is named by its logged time, ten minutes before now.
  EXPECT_EQ(reports[0].filename, "JetsamEvent-2026-03-01-135509-murmurel.oom-kill");
  EXPECT_EQ(reports[0].kind, CrashReportKind::jetsam);
  // A path made from a journal cursor here begins with "journal:s=".
  EXPECT_TRUE(reports[0].path.starts_with("journal:s=")) << reports[0].path;
  EXPECT_EQ(reports[1].filename, "murmurel-worker-2026-03-01-130509.coredump");
  EXPECT_EQ(reports[1].kind, CrashReportKind::crash);
  // The crash entry was logged one second after the crash, and modifiedAt takes the dump time from
  // COREDUMP_TIMESTAMP rather than the logged time.
  EXPECT_EQ(reports[1].modifiedAt, now - std::chrono::hours(1));
  EXPECT_EQ(reports[1].summary, "  \"bug_type\" : \"coredump\",\n"
                                "  \"timestamp\" : \"2026-03-01T13:05:09Z\",\n"
                                "  \"procName\" : \"murmurel-worker\",\n"
                                "  \"exception\" : {\"signal\" : \"SIGABRT\", \"code\" : 6},\n"
                                "  \"termination\" : {\"namespace\" : \"SIGNAL\", \"code\" : 6, \"indicator\" : \"dumped core\"}");

  // Ten minutes around the out-of-memory kill: only that report.
  const auto near = collector.collectReports(now - std::chrono::minutes(15), now - std::chrono::minutes(5));
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].kind, CrashReportKind::jetsam);
}

TEST(JournalCrashReportSourceSystemTest, WithoutJournalFilesNothingIsFound) {
  testing::TempDir dir;
  // Both an empty folder and a folder that does not exist give no candidates, whether the open
  // fails or nothing is found.
  const JournalCrashReportSource empty({dir.path()});
  const JournalCrashReportSource missing({dir.path() / "missing"});
  const SystemTime now{std::chrono::microseconds(kNowUs)};
  EXPECT_TRUE(empty.candidates(now - std::chrono::hours(24), now).empty());
  EXPECT_TRUE(missing.candidates(now - std::chrono::hours(24), now).empty());
}

}  // namespace
}  // namespace murmurel
