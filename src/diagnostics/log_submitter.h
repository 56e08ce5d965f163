#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/log_gathering.h"
#include "diagnostics/log_payload.h"

namespace murmurel {

struct AppPaths;
class Clock;
class CrashReportCollector;
class FileSystem;
class HttpPostClient;
class Logger;
class MainExecutor;
class NetworkPathMonitor;
class SerialQueue;
class TaskPool;

// Sends diagnostic logs to the vendor's log endpoint over HTTPS, only when the user
// asks. While the machine is offline an upload waits in "pending_logs.json" and goes
// when the network comes back. All work runs on one serial queue, one operation at a
// time, so a flush never overlaps a save or another flush. Every request gets exactly
// one answer, through the MainExecutor.
class LogSubmitter {
 public:
  using Completion = std::function<void(bool success, std::optional<std::string> message)>;

  static constexpr std::string_view kPendingLogsFileName = "pending_logs.json";
  static constexpr std::string_view kApiPath = "/api/logs";
  static constexpr std::chrono::milliseconds kRequestTimeout{30'000};
  static constexpr std::size_t kMaxResponseBytes = 64 * 1024;
  static constexpr std::string_view kRedactedText = "[REDACTED - PII detected, no consent]";
  // The answer of every upload in a build without a log endpoint.
  static constexpr std::string_view kNotConfiguredMessage = "Log upload is not configured in this build";

  // The platform's parts, handed in by the executable (or a test).
  struct Services {
    std::shared_ptr<HttpPostClient> http;
    std::shared_ptr<NetworkPathMonitor> monitor;
    std::shared_ptr<MainExecutor> mainExecutor;
  };

  struct Options {
    Services services;
    // "https://" + the build's endpoint host + "/api/logs"; empty when the build has
    // no endpoint, and then every upload is refused.
    std::string apiURL;
    // nullopt: there is no application support folder, and every request is refused.
    std::optional<std::filesystem::path> appSupportFolder;
    DiagnosticLogGathering::Options gathering;
    std::chrono::milliseconds requestTimeout = kRequestTimeout;
    std::function<LogMetadata()> metadata;  // empty: this build's version and the OS's
  };

  // The upload address from the build setting, or the empty text when it has none.
  static std::string configuredApiURL();
  // The folders of `paths`, the build's endpoint and the given services.
  static Options defaultOptions(const AppPaths& paths, Services services);

  // Logs to `logger`, keeps the queue file through `fileSystem`, works on a serial
  // queue of `pool`, adds `collector`'s crash reports to the logs it sends and dates
  // them by `wallClock`; all of them must outlive the submitter.
  LogSubmitter(Logger& logger, FileSystem& fileSystem, TaskPool& pool, const CrashReportCollector& collector,
               const Clock& wallClock, Options options);
  ~LogSubmitter();  // cancels the monitor and uploads in flight; answers what is queued
  LogSubmitter(const LogSubmitter&) = delete;
  LogSubmitter& operator=(const LogSubmitter&) = delete;

  // Every log line of the last 24 hours and the crash-report section of that time.
  void submitLogs(bool consent, Completion completion);
  // The log lines of one dictation with what was heard and what was inserted, and the
  // consent the user gave. The texts are replaced by kRedactedText when personal data
  // was detected without consent.
  void submitLastDictation(std::string sessionId, std::string rawText, std::string formattedText,
                           std::vector<std::string> piiTypes, bool consent, Completion completion);
  // Sends every queued upload and keeps the ones that fail.
  void sendPendingLogs();

  // Waits until everything asked of the submitter so far has run (tests, shutdown).
  void waitUntilIdle();

  const std::optional<std::filesystem::path>& pendingLogsFile() const { return pendingLogsFile_; }

  // Whether this build has somewhere to send logs to; the windows offer no upload
  // otherwise, and say why (kNotConfiguredMessage).
  bool uploadsConfigured() const { return !options_.apiURL.empty(); }

  // Inner operations, public for tests.
  static std::string serverErrorMessage(int statusCode, const std::optional<std::string>& responseData);
  LogMetadata gatherMetadata() const;

 private:
  struct Outcome {
    bool success = false;
    std::optional<std::string> message;
  };

  Outcome sendLogs(std::stop_token stop, LogPayload payload) const;
  // Queues the payload; answers the failure's description when it could not be saved.
  std::optional<std::string> savePendingLog(LogPayload payload) const;
  void submit(LogPayload payload, std::string_view queuedMessage, std::string_view queueFailureMessage,
              Completion completion);
  void flushPendingLogs();
  void pathUpdate(bool satisfied);
  void answer(Completion completion, Outcome outcome) const;

  Logger& logger_;
  FileSystem& fileSystem_;
  const Clock& wallClock_;
  Options options_;
  DiagnosticLogGathering gathering_;
  std::optional<std::filesystem::path> pendingLogsFile_;
  bool isOnline_ = true;  // read and written on queue_ only
  std::stop_source stop_;
  // Last: destroyed first, so its remaining work still finds everything above.
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace murmurel
