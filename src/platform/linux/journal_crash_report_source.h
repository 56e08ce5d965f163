#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/crash_report_collector.h"

namespace murmurel {

// This application's crashes and out-of-memory kills as the system journal records
// them: systemd-coredump's records of a crashed process, and the kernel's "Killed
// process" message when it ends one for want of memory (visible when the user may read
// the kernel's messages). Each record becomes a report in the collector's own format,
// so that it is classified and summarised like any report file: a crash under the
// executable's name, an out-of-memory kill as a memory-pressure report ("JetsamEvent").
// Without a journal there is nothing to read and nothing is found.
class JournalCrashReportSource final : public CrashReportSource {
 public:
  using Fields = std::map<std::string, std::string, std::less<>>;

  struct Options {
    // A folder of journal files; empty: the machine's local journals.
    std::optional<std::filesystem::path> journalDirectory;
    // Our executables, matched against a crashed process's executable file name (or,
    // without one, its command name, which the kernel cuts to 15 bytes).
    std::vector<std::string> executableNames{"murmurel", "murmurel-worker"};
    // Journal entries looked at per call, and the size of a field that is read.
    std::size_t maxEntries = 20'000;
    std::size_t maxFieldBytes = 64 * 1024;
  };

  JournalCrashReportSource();
  explicit JournalCrashReportSource(Options options);

  std::vector<CrashReportCandidate> candidates(SystemTime since, SystemTime until) const override;

  // The conversions of one journal entry's fields, public for tests. `locator` names
  // the entry when no core file does (a journal cursor).
  std::optional<CrashReportCandidate> coredumpReport(const Fields& fields, std::string_view locator) const;
  std::optional<CrashReportCandidate> outOfMemoryReport(const Fields& fields, std::string_view locator) const;

 private:
  bool isOurs(std::string_view name) const;

  Options options_;
};

}  // namespace murmurel
