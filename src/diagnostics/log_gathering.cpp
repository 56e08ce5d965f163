/*
 * Gathers the support log for an upload and cuts it to size. readAllLogFiles reads the rotated
 * files oldest first. gatherLogs keeps the lines of the last 24 hours and appends the collector's
 * crash section for the same window; gatherLogsForSession keeps one session's lines from every
 * file. Both pass through combineLogChunks, which answers nullopt when only headers and blank
 * lines are left. cappedLogPayloadForUpload trims from the front, keeping the newest whole lines
 * behind a header that records the original size.
 */
#include "diagnostics/log_gathering.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/unicode.h"
#include "diagnostics/crash_report_collector.h"
#include "diagnostics/diagnostic_text.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// A support log line is one flat object; anything nested deeper is not ours.
constexpr std::size_t kMaxLineDepth = 64;

// A line counts only when it parses as a JSON object; the byte bound is the file bound, so within
// a readable file no line is refused for length alone.
std::optional<nlohmann::json> lineObject(std::string_view line) {
  std::optional<nlohmann::json> value =
      diagnostic_text::parseJsonWithin(line, DiagnosticLogGathering::kMaxLogFileBytes, kMaxLineDepth);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // splitLines has dropped the terminators; lines are rejoined with LF only, and none follows
    // the last.
    if (i > 0) text.push_back('\n');
    text.append(lines[i]);
  }
  return text;
}

bool isMeaningful(std::string_view text) {
  for (const std::string_view line : diagnostic_text::splitLines(text)) {
    // A line is meaningful when, trimmed of whitespace and newline characters, it is non-empty and
    // not a "===" header; a chunk of headers alone counts as nothing.
    const std::string_view trimmed = trimWhitespaceAndNewlines(line);
    if (!trimmed.empty() && !trimmed.starts_with("===")) return true;
  }
  return false;
}

}  // namespace

DiagnosticLogGathering::DiagnosticLogGathering(const CrashReportCollector& collector, const Clock& wallClock,
                                               Options options)
    : collector_(collector), wallClock_(wallClock), options_(std::move(options)) {}

SystemTime DiagnosticLogGathering::now() const {
  // The clock's reading is cast to SystemTime's duration so it compares with the times parsed from
  // "ts".
  return std::chrono::time_point_cast<SystemTime::duration>(WallClock::toTimePoint(wallClock_.now()));
}

std::optional<std::string> DiagnosticLogGathering::readAllLogFiles(bool includeHeaders) const {
  std::error_code error;
  // The error_code form does not throw; a missing folder and a failed check both answer nullopt.
  if (!fs::is_directory(options_.logFolder, error)) return std::nullopt;
  std::string text;
  for (const std::string_view name : kLogFilenames) {
    const std::optional<std::string> content =
        diagnostic_text::readRegularFileWithin(options_.logFolder / name, options_.maxLogFileBytes);
    // A file that is missing, too large, not regular or not valid UTF-8 is skipped together with
    // its header.
    if (!content || !isValidUtf8(*content)) continue;
    if (includeHeaders) {
      text += "=== ";
      text += name;
      text += " ===\n";
    }
    text += *content;
    // Each file gets a trailing LF even when it already ends in one, so an empty file still adds a
    // line and "zero\n" becomes "zero\n\n".
    text += '\n';
  }
  // Empty only when every file was skipped; one empty file still yields its LF.
  if (text.empty()) return std::nullopt;
  return text;
}

std::string DiagnosticLogGathering::filterLogsByTime(std::string_view text, SystemTime cutoff) {
  std::vector<std::string_view> kept;
  for (const std::string_view line : diagnostic_text::splitLines(text)) {
    // Headers are kept whatever follows; combineLogChunks later drops a chunk that holds nothing
    // else.
    if (line.starts_with("===")) {
      kept.push_back(line);
      continue;
    }
    std::optional<SystemTime> time;
    if (const auto object = lineObject(line)) {
      const auto ts = object->find("ts");
      if (ts != object->end() && ts->is_string()) {
        // A ts that does not parse leaves time empty, so the line is treated as undated below.
        time = parseIso8601Fractional(ts->get_ref<const std::string&>());
      }
    }
    // Dated lines stay at or after the cutoff: a line exactly 24 hours old stays, one a second
    // older goes. Undated lines, non-JSON ones included, are never dropped for age; only blank
    // ones go.
    if (time) {
      if (*time >= cutoff) kept.push_back(line);
    } else if (!diagnostic_text::isBlankOfSpacesAndTabs(line)) {
      kept.push_back(line);
    }
  }
  return joinLines(kept);
}

std::optional<std::string> DiagnosticLogGathering::combineLogChunks(const std::vector<std::string>& chunks) {
  std::string combined;
  bool any = false;
  for (const std::string& chunk : chunks) {
    // A chunk of headers and blank lines alone adds nothing, not even a separator.
    if (!isMeaningful(chunk)) continue;
    if (any) combined.push_back('\n');
    combined += chunk;
    any = true;
  }
  if (!any) return std::nullopt;
  return combined;
}

std::optional<std::string> DiagnosticLogGathering::gatherLogs() const {
  const SystemTime current = now();
  // cutoff and current bound both the log lines and the crash reports, so the two sections cover
  // the same 24 hours.
  const SystemTime cutoff = current - kRecentWindow;
  // Without a folder or any readable file the text is empty, and the answer can still hold the
  // crash section.
  const std::string text = readAllLogFiles(true).value_or(std::string());
  std::string recent = filterLogsByTime(text, cutoff);
  std::string crash = collector_.diagnosticSection(cutoff, current);
  return combineLogChunks({std::move(recent), std::move(crash)});
}

std::optional<std::string> DiagnosticLogGathering::gatherLogsForSession(std::string_view sessionId) const {
  const std::string text = readAllLogFiles(false).value_or(std::string());
  std::vector<std::string_view> kept;
  for (const std::string_view line : diagnostic_text::splitLines(text)) {
    if (diagnostic_text::isBlankOfSpacesAndTabs(line)) continue;
    const auto object = lineObject(line);
    if (!object) continue;
    const auto sid = object->find("sid");
    // The match is exact and case-sensitive, and only a string sid counts. There is no time window
    // here, so a matching line of any age is kept.
    if (sid != object->end() && sid->is_string() && sid->get_ref<const std::string&>() == sessionId) {
      kept.push_back(line);
    }
  }
  // A single chunk, so the answer is nullopt when no line matched.
  return combineLogChunks({joinLines(kept)});
}

std::string DiagnosticLogGathering::suffixByUTF8ByteLimit(std::string_view text, std::size_t maxBytes) {
  return std::string(diagnostic_text::suffixWithinUTF8Bytes(text, maxBytes));
}

std::string DiagnosticLogGathering::cappedLogPayloadForUpload(std::string_view text, std::int64_t maxUTF8Bytes) {
  // Zero or a negative limit gives empty text.
  if (maxUTF8Bytes < 1) return {};
  const auto limit = static_cast<std::uint64_t>(maxUTF8Bytes);
  // Compared in bytes; text of exactly the limit comes back unchanged.
  if (text.size() <= limit) return std::string(text);

  // The header's length depends on the digit counts: with 159 original bytes and a limit of 150 it
  // is 125 bytes, which leaves 25 for the tail.
  const std::string header = "=== diagnostic_payload_truncated ===\noriginal_bytes=" + std::to_string(text.size()) +
                             " limit_bytes=" + std::to_string(limit) +
                             "\nOlder diagnostic lines omitted to fit upload limit.\n\n";
  // The header is ASCII: its characters are its bytes.
  if (header.size() >= limit) return header.substr(0, static_cast<std::size_t>(limit));

  // The tail budget is the limit less the header, cut on whole user-perceived characters, so the
  // result never exceeds the limit.
  std::string_view tail = diagnostic_text::suffixWithinUTF8Bytes(text, static_cast<std::size_t>(limit) - header.size());
  const std::size_t firstLineFeed = tail.find('\n');
  if (firstLineFeed != std::string_view::npos && firstLineFeed > 0) tail.remove_prefix(firstLineFeed + 1);
  return header + std::string(tail);
}

}  // namespace murmurel
