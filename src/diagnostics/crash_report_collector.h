#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/iso8601.h"

namespace murmurel {

class Logger;

enum class CrashReportKind { crash, jetsam };

std::string_view toString(CrashReportKind kind);

// One report of this application, cut down to the lines that matter for support.
struct CrashReportSummary {
  std::string filename;
  std::string path;  // the home folder shown as "~"
  SystemTime modifiedAt;
  CrashReportKind kind = CrashReportKind::crash;
  std::string summary;

  bool operator==(const CrashReportSummary&) const = default;
};

// A report as a source found it, before anyone decided whose it is.
struct CrashReportCandidate {
  std::string filename;
  std::string path;
  SystemTime modifiedAt;
  std::string content;  // valid UTF-8
};

// Where reports come from: folders of report files, or the system journal's records
// of crashed and out-of-memory-killed processes (src/platform/linux).
class CrashReportSource {
 public:
  virtual ~CrashReportSource() = default;
  // The reports dated within [since, until], in the order the source finds them.
  // Never throws: anything that cannot be read is left out.
  virtual std::vector<CrashReportCandidate> candidates(SystemTime since, SystemTime until) const = 0;
};

// Report files with the extension "ips" (any letter case) directly inside each folder,
// in folder order and then by name. Hidden files, anything that is not a regular file
// (links, FIFOs, devices), files larger than the bound and files that are not UTF-8
// are left out.
class CrashReportFolderSource final : public CrashReportSource {
 public:
  static constexpr std::size_t kDefaultMaxReportBytes = 8 * 1024 * 1024;

  explicit CrashReportFolderSource(std::vector<std::filesystem::path> reportDirectories,
                                   std::size_t maxReportBytes = kDefaultMaxReportBytes);

  const std::vector<std::filesystem::path>& reportDirectories() const { return reportDirectories_; }

  std::vector<CrashReportCandidate> candidates(SystemTime since, SystemTime until) const override;

 private:
  std::vector<std::filesystem::path> reportDirectories_;
  std::size_t maxReportBytes_;
};

// Finds this application's crash and out-of-memory reports within a time window and
// formats them as the plain-text section appended to a log upload. Holds no state
// besides its settings; every call reads the sources afresh on the caller's thread.
class CrashReportCollector {
 public:
  static constexpr std::size_t kMaxSummaryCharacters = 12'000;
  static constexpr std::size_t kMaxSummaryLines = 80;
  // Reports dated up to this long after `now` still count (a report is written a
  // little after the crash it describes).
  static constexpr std::chrono::seconds kLateReportAllowance{60};

  struct Options {
    std::vector<std::shared_ptr<const CrashReportSource>> sources;
    std::string homePath;  // shown as "~"; empty: nothing to shorten
    std::size_t maxSummaryCharacters = kMaxSummaryCharacters;
  };

  // Logs what it collected to `logger`, which must outlive the collector.
  CrashReportCollector(Logger& logger, Options options);

  // The user's folder "DiagnosticReports" in the support log folder, then the
  // system-wide "/var/log/murmurel/DiagnosticReports".
  static std::vector<std::filesystem::path> defaultReportDirectories(const std::filesystem::path& supportLogFolder);

  // This application's reports dated within [since, now + 60 s], newest first; reports
  // of equal date keep the order in which the sources found them.
  std::vector<CrashReportSummary> collectReports(SystemTime since, SystemTime now) const;

  // The section for a log upload, or the empty text when there is no report. Logs
  // "crash_reports_collected" with the count and the file names either way.
  std::string diagnosticSection(SystemTime since, SystemTime now) const;

  // Inner operations, public for tests.
  static std::optional<CrashReportKind> classify(std::string_view filename, std::string_view content);
  static bool hasPrimaryCrashIdentity(std::string_view content);
  std::string summarize(std::string_view content, CrashReportKind kind, std::string_view filename) const;
  static std::string summarizeCrash(std::string_view content);
  static std::string summarizeJetsam(std::string_view content);

 private:
  Logger& logger_;
  Options options_;
};

}  // namespace murmurel
