#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/iso8601.h"

namespace murmurel {

class Clock;
class CrashReportCollector;

// Builds the "logs" text of an upload from the support log files and cuts it to the
// upload limit. Holds no state besides its settings; nothing here reports an error:
// a missing folder, an unreadable file or a line that is not JSON only changes what
// is included, and none is the answer when nothing meaningful was found.
class DiagnosticLogGathering {
 public:
  // Oldest first.
  static constexpr std::array<std::string_view, 3> kLogFilenames{"app.log.2", "app.log.1", "app.log"};
  static constexpr std::chrono::seconds kRecentWindow{86'400};
  // 1 MiB less 16 KiB of UTF-8.
  static constexpr std::size_t kUploadLimitBytes = 1'032'192;
  // A log file rotates a little above 1,000,000 bytes; a larger one is not ours to
  // read whole and is skipped like an unreadable one.
  static constexpr std::size_t kMaxLogFileBytes = 8 * 1024 * 1024;

  struct Options {
    std::filesystem::path logFolder;
    std::size_t maxLogFileBytes = kMaxLogFileBytes;
  };

  // Adds `collector`'s reports of the same window, by the time `wallClock` tells; both
  // must outlive the gathering.
  DiagnosticLogGathering(const CrashReportCollector& collector, const Clock& wallClock, Options options);

  // The files that read as UTF-8, oldest first, each followed by a line feed and,
  // with headers, preceded by "=== <name> ===". None when the folder is missing or no
  // file could be read.
  std::optional<std::string> readAllLogFiles(bool includeHeaders) const;

  // Every support log line of the last 24 hours, then the crash-report section of the
  // same 24 hours.
  std::optional<std::string> gatherLogs() const;

  // Every support log line whose "sid" is exactly `sessionId`, from all three files.
  std::optional<std::string> gatherLogsForSession(std::string_view sessionId) const;

  // Header lines stay; a line whose "ts" reads as a time stays when that time is at or
  // after `cutoff`; any other line stays unless it is blank.
  static std::string filterLogsByTime(std::string_view text, SystemTime cutoff);

  // The texts that hold at least one line that is neither blank nor a header, joined
  // with line feeds.
  static std::optional<std::string> combineLogChunks(const std::vector<std::string>& chunks);

  // The longest tail of whole user-perceived characters within `maxBytes` of UTF-8.
  static std::string suffixByUTF8ByteLimit(std::string_view text, std::size_t maxBytes);

  // The text as it is uploaded: unchanged within the limit; otherwise a header that
  // says how much was cut, followed by the newest whole lines that fit.
  static std::string cappedLogPayloadForUpload(std::string_view text, std::int64_t maxUTF8Bytes);

 private:
  SystemTime now() const;

  const CrashReportCollector& collector_;
  const Clock& wallClock_;
  Options options_;
};

}  // namespace murmurel
