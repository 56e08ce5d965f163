/*
 * Finds crash and memory-pressure ("jetsam") report files that belong to this application and
 * turns them into short, UTF-8 summaries. A folder source lists ".ips" files in each configured
 * directory, keeps the regular files whose modification time falls in a window, whose size is
 * within a cap and whose text is valid UTF-8, and hands them on as candidates. The collector
 * filters each source's candidates again, classifies them by file name and content identity, masks
 * the home path as "~" and sorts them newest first. diagnosticSection logs the result and formats
 * it as a text block. All matching works on case-folded UTF-16 text against identity strings and
 * patterns built once on first use.
 */
#include "diagnostics/crash_report_collector.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "diagnostics/diagnostic_text.h"
#include "diagnostics/logger.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using diagnostic_text::containsFolded;
using diagnostic_text::foldCase;

constexpr std::string_view kProductName = "Murmurel";
constexpr std::string_view kShortProductName = "MURMUREL";
constexpr std::string_view kBundleIdentifier = "com.murmurel.app";

// The four strings that tie a report to this application: the full name, the full
// name cut to 32 characters (how the system shortens process names), the short name
// and the bundle identifier.
const std::array<std::string, 4>& identityStrings() {
  // Built once on first call; the order here is the order of the folded copies below.
  static const std::array<std::string, 4> strings{
      std::string(kProductName),
      std::string(diagnostic_text::prefixOfCharacters(kProductName, 32)),
      std::string(kShortProductName),
      std::string(kBundleIdentifier),
  };
  return strings;
}

const std::vector<std::u16string>& foldedIdentityStrings() {
  // Same order as identityStrings, so classify can pick entries by index: 0 is the full name, 2
  // the short name and 3 the bundle identifier.
  static const std::vector<std::u16string> folded = [] {
    std::vector<std::u16string> result;
    for (const auto& identity : identityStrings()) result.push_back(foldCase(identity));
    return result;
  }();
  return folded;
}

std::vector<std::u16string> foldAll(std::initializer_list<std::string_view> words) {
  std::vector<std::u16string> folded;
  for (const auto word : words) folded.push_back(foldCase(word));
  return folded;
}

const std::vector<std::u16string>& crashMarkers() {
  // Crash summaries keep any line that contains one of these words, ignoring case; "name" also
  // matches inside "app_name" and "procName".
  static const std::vector<std::u16string> markers =
      foldAll({"app_name", "timestamp", "bundleID", "bug_type", "procName", "exception", "termination",
               "largestProcess", "name", "rpages", "lifetimeMax"});
  return markers;
}

// False when there are no needles.
bool containsAny(const std::u16string& folded, const std::vector<std::u16string>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const std::u16string& needle) { return containsFolded(folded, needle); });
}

bool containsIdentity(const std::u16string& folded) { return containsAny(folded, foldedIdentityStrings()); }

// `"key"\s*:\s*"([^"]+)"`, case-insensitive, for one key.
class KeyValuePattern {
 public:
  explicit KeyValuePattern(std::string_view key) {
    // \Q…\E makes the key literal even if it holds pattern characters; the group captures a
    // non-empty quoted value without its quotes.
    const std::string pattern = "\"\\Q" + std::string(key) + "\\E\"\\s*:\\s*\"([^\"]+)\"";
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Caseless, Unicode-aware, and tolerant of invalid UTF-8 in the subject, so a bad byte makes a
    // line fail to match rather than making the match call fail. A failed compile leaves code_
    // null.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                          PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                          nullptr);
  }
  ~KeyValuePattern() { pcre2_code_free(code_); }
  KeyValuePattern(const KeyValuePattern&) = delete;
  KeyValuePattern& operator=(const KeyValuePattern&) = delete;

  // The value of the first match in the line; a pattern that did not compile matches
  // nothing.
  std::optional<std::string_view> firstValue(std::string_view line) const {
    if (code_ == nullptr) return std::nullopt;
    // Match data is made per call, so const calls share no buffer.
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (match == nullptr) return std::nullopt;
    std::optional<std::string_view> value;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, match, nullptr);
    // A result of 2 or more means the whole match and group 1 are set; ovector slots 2 and 3 hold
    // group 1's start and end offsets.
    if (rc >= 2) {
      const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match);
      // The view points into `line`, so it is valid only as long as the caller's line is.
      value = line.substr(offsets[2], offsets[3] - offsets[2]);
    }
    pcre2_match_data_free(match);
    return value;
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct IdentityPatterns {
  // Keys whose value may contain any identity string.
  KeyValuePattern names[3]{KeyValuePattern("app_name"), KeyValuePattern("procName"), KeyValuePattern("name")};
  // Keys whose value must equal the bundle identifier.
  KeyValuePattern bundles[2]{KeyValuePattern("bundleID"), KeyValuePattern("CFBundleIdentifier")};
};

const IdentityPatterns& identityPatterns() {
  static const IdentityPatterns patterns;
  return patterns;
}

// Joins at most `limit` lines with '\n', with no trailing newline; no lines give an empty string.
std::string joinFirstLines(const std::vector<std::string_view>& lines, std::size_t limit) {
  std::string text;
  const std::size_t count = std::min(lines.size(), limit);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text.push_back('\n');
    text.append(lines[i]);
  }
  return text;
}

bool hasReportExtension(const fs::path& name) {
  const std::string extension = name.extension().string();
  // The size check rules out other extensions before the case-insensitive comparison.
  if (extension.size() != 4) return false;
  return diagnostic_text::equalsIgnoringCase(extension, ".ips");
}

}  // namespace

// Every kind other than jetsam prints as "crash".
std::string_view toString(CrashReportKind kind) { return kind == CrashReportKind::jetsam ? "jetsam" : "crash"; }

CrashReportFolderSource::CrashReportFolderSource(std::vector<fs::path> reportDirectories, std::size_t maxReportBytes)
    : reportDirectories_(std::move(reportDirectories)), maxReportBytes_(maxReportBytes) {}

std::vector<CrashReportCandidate> CrashReportFolderSource::candidates(SystemTime since, SystemTime until) const {
  std::vector<CrashReportCandidate> found;
  for (const fs::path& folder : reportDirectories_) {
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    // A folder that cannot be listed is skipped, not reported.
    if (error) continue;  // missing or not permitted: the next folder
    std::vector<fs::path> names;
    // Stepping with an error code: a listing that fails half-way ends this folder
    // instead of throwing.
    for (; !error && listing != fs::directory_iterator(); listing.increment(error)) {
      const fs::path name = listing->path().filename();
      // Hidden names are skipped.
      if (name.empty() || name.native().front() == '.') continue;
      if (hasReportExtension(name)) names.push_back(name);
    }
    // Sorted names give a fixed order within each folder; folders keep their configured order.
    std::sort(names.begin(), names.end());
    for (const fs::path& name : names) {
      const fs::path path = folder / name;
      struct stat info {};
      // lstat does not follow links, so a link named like a report is skipped even if it points at
      // a regular file.
      if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      // The modification time keeps its nanoseconds, so a file one nanosecond past `until` is
      // excluded.
      const SystemTime modified = std::chrono::time_point_cast<SystemTime::duration>(
          std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec));
      // The cheap filters come before reading the file.
      if (modified < since || modified > until) continue;
      std::optional<std::string> content = diagnostic_text::readRegularFileWithin(path, maxReportBytes_);
      // A file that is too large, unreadable or not valid UTF-8 is dropped silently.
      if (!content || !isValidUtf8(*content)) continue;
      found.push_back({name.string(), path.string(), modified, std::move(*content)});
    }
  }
  return found;
}

CrashReportCollector::CrashReportCollector(Logger& logger, Options options)
    : logger_(logger), options_(std::move(options)) {
  while (!options_.homePath.empty() && options_.homePath.back() == '/') options_.homePath.pop_back();
}

std::vector<fs::path> CrashReportCollector::defaultReportDirectories(const fs::path& supportLogFolder) {
  return {supportLogFolder / "DiagnosticReports", "/var/log/murmurel/DiagnosticReports"};
}

std::vector<CrashReportSummary> CrashReportCollector::collectReports(SystemTime since, SystemTime now) const {
  // The window reaches past now by the allowance, so reports written shortly after `now` still
  // count.
  const SystemTime until = now + kLateReportAllowance;
  std::vector<CrashReportSummary> reports;
  for (const auto& source : options_.sources) {
    for (CrashReportCandidate& candidate : source->candidates(since, until)) {
      // The window is applied again here, so a source that ignores it cannot widen it.
      if (candidate.modifiedAt < since || candidate.modifiedAt > until) continue;
      const std::optional<CrashReportKind> kind = classify(candidate.filename, candidate.content);
      if (!kind) continue;
      // A file name is any bytes, in whatever encoding whoever named it used; what the
      // log and an upload get must be UTF-8, or the upload cannot be encoded at all.
      const std::string filename = repairUtf8(candidate.filename);
      reports.push_back({
          filename,
          repairUtf8(diagnostic_text::replaceAll(candidate.path, options_.homePath, "~")),
          candidate.modifiedAt,
          *kind,
          repairUtf8(summarize(candidate.content, *kind, filename)),
      });
    }
  }
  // Newest first; reports with equal times keep their source and folder order.
  std::stable_sort(reports.begin(), reports.end(),
                   [](const CrashReportSummary& a, const CrashReportSummary& b) { return a.modifiedAt > b.modifiedAt; });
  return reports;
}

std::string CrashReportCollector::diagnosticSection(SystemTime since, SystemTime now) const {
  const std::vector<CrashReportSummary> reports = collectReports(since, now);
  std::string filenames;
  for (const auto& report : reports) {
    if (!filenames.empty()) filenames.push_back(',');
    filenames += report.filename;
  }
  // Logged on every call, including when nothing was found.
  logger_.info(Logger::Component::app, "crash_reports_collected",
              nlohmann::json{{"count", reports.size()}, {"filenames", filenames}});
  // No reports give an empty section, not a header alone.
  if (reports.empty()) return {};

  std::string section = "=== crash_diagnostics ===";
  for (const auto& report : reports) {
    section += "\nfilename: " + report.filename;
    section += "\nkind: " + std::string(toString(report.kind));
    section += "\nmodified_at: " + formatIso8601Seconds(report.modifiedAt);
    section += "\npath: " + report.path;
    section += "\nsummary:\n" + report.summary;
    section += "\n---";
  }
  return section;
}

std::optional<CrashReportKind> CrashReportCollector::classify(std::string_view filename, std::string_view content) {
  const std::u16string foldedName = foldCase(filename);
  // Jetsam needs both a "JetsamEvent" file name and this application's identity in the content; a
  // jetsam file without it still falls through to the crash checks below.
  if (containsFolded(foldedName, foldCase("JetsamEvent")) && containsIdentity(foldCase(content))) {
    return CrashReportKind::jetsam;
  }
  const auto& identities = foldedIdentityStrings();
  // Not the 32-character cut: a file name is never shortened that way.
  if (containsFolded(foldedName, identities[0]) || containsFolded(foldedName, identities[2]) ||
      containsFolded(foldedName, identities[3]) || hasPrimaryCrashIdentity(content)) {
    return CrashReportKind::crash;
  }
  return std::nullopt;
}

bool CrashReportCollector::hasPrimaryCrashIdentity(std::string_view content) {
  const IdentityPatterns& patterns = identityPatterns();
  // Bundle values must equal this identifier once folded, while name values need only contain any
  // identity string.
  const std::u16string foldedBundle = foldCase(kBundleIdentifier);
  // Any single line with a matching key and value is enough; all name keys are tried before the
  // bundle keys on each line.
  for (const std::string_view line : diagnostic_text::splitLines(content)) {
    if (line.empty()) continue;
    for (const auto& pattern : patterns.names) {
      if (const auto value = pattern.firstValue(line); value && containsIdentity(foldCase(*value))) return true;
    }
    for (const auto& pattern : patterns.bundles) {
      if (const auto value = pattern.firstValue(line); value && foldCase(*value) == foldedBundle) return true;
    }
  }
  return false;
}

std::string CrashReportCollector::summarize(std::string_view content, CrashReportKind kind,
                                            std::string_view filename) const {
  std::string text = kind == CrashReportKind::jetsam ? summarizeJetsam(content) : summarizeCrash(content);
  // A kind with nothing recognizable still gets a line naming the file and kind, so no summary is
  // empty.
  if (text.empty()) {
    text = "unrecognized crash report format filename=" + std::string(filename) + " kind=" +
           std::string(toString(kind));
  }
  text = diagnostic_text::replaceAll(text, options_.homePath, "~");
  // The cut counts characters, not bytes, so a multi-byte character is never split.
  return std::string(diagnostic_text::prefixOfCharacters(text, options_.maxSummaryCharacters));
}

std::string CrashReportCollector::summarizeCrash(std::string_view content) {
  std::vector<std::string_view> kept;
  for (const std::string_view line : diagnostic_text::splitLines(content)) {
    // Scanning stops once the summary is full, so long reports are not read to their end.
    if (kept.size() == kMaxSummaryLines) break;
    if (!line.empty() && containsAny(foldCase(line), crashMarkers())) kept.push_back(line);
  }
  return joinFirstLines(kept, kMaxSummaryLines);
}

std::string CrashReportCollector::summarizeJetsam(std::string_view content) {
  const std::vector<std::string_view> lines = diagnostic_text::splitLines(content);
  std::vector<std::u16string> folded;
  folded.reserve(lines.size());
  for (const std::string_view line : lines) folded.push_back(foldCase(line));

  // Built once; these lists drive the two passes below.
  static const std::vector<std::u16string> largestProcess = foldAll({"largestProcess"});
  static const std::vector<std::u16string> headerMarkers = foldAll({"bug_type", "timestamp"});
  static const std::vector<std::u16string> processExclusions = foldAll({"bug_type", "timestamp", "largestProcess"});
  static const std::vector<std::u16string> figures = foldAll({"rpages", "lifetimeMax"});

  std::vector<std::string_view> output;
  std::set<std::size_t> taken;
  // Adds each line at most once, and ignores indexes past the end, which the look-ahead below can
  // produce.
  auto appendLine = [&](std::size_t i) {
    if (i >= lines.size() || !taken.insert(i).second) return;
    output.push_back(lines[i]);
  };

  // First pass: header lines with bug_type or timestamp, plus largestProcess lines only when they
  // name this application.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    if (containsAny(folded[i], largestProcess)) {
      if (containsIdentity(folded[i])) appendLine(i);
    } else if (containsAny(folded[i], headerMarkers)) {
      appendLine(i);
    }
  }
  // Second pass: other lines naming this application, each followed by up to five lines with
  // rpages or lifetimeMax. The look-ahead stops early at a line holding '}', the end of that
  // entry.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty() || !containsIdentity(folded[i]) || containsAny(folded[i], processExclusions)) continue;
    appendLine(i);
    for (std::size_t j = i + 1; j <= i + 5 && j < lines.size(); ++j) {
      if (lines[j].find('}') != std::string_view::npos) break;
      if (containsAny(folded[j], figures)) appendLine(j);
    }
  }
  // The output keeps pass order, not file order: all header lines come before the process lines,
  // and the total is then cut to the line limit.
  return joinFirstLines(output, kMaxSummaryLines);
}

}  // namespace murmurel
