/*
 * Sends diagnostic reports to a configured HTTPS endpoint, or saves them in the pending-log file
 * while the network path is down. Submissions, network reports and flushes each run as a task on
 * one serial queue, so isOnline_, the queue file and the gathering object are used by one task at
 * a time. Answers go back to the caller through the main executor. When the monitor reports the
 * path becoming available, the queued reports are uploaded in parallel and only the failed ones
 * are written back.
 */
#include "diagnostics/log_submitter.h"

#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "base/cancellation.h"
#include "base/json.h"
#include "base/main_executor.h"
#include "base/paths.h"
#include "base/serial_queue.h"
#include "base/unicode.h"
#include "diagnostics/diagnostic_text.h"
#include "diagnostics/http_post_client.h"
#include "diagnostics/logger.h"
#include "diagnostics/network_path_monitor.h"

#ifndef MURMUREL_LOG_ENDPOINT_HOST
// With no host defined at build time, the URL is empty and every send answers with the
// not-configured message.
#define MURMUREL_LOG_ENDPOINT_HOST ""
#endif

namespace murmurel {
namespace {

constexpr std::string_view kNoSupportFolder = "Data folder not found: the user has no home folder";
// A server's error answer is a small object.
constexpr std::size_t kMaxErrorDepth = 16;

}  // namespace

std::string LogSubmitter::configuredApiURL() {
  const std::string_view host = MURMUREL_LOG_ENDPOINT_HOST;
  if (host.empty()) return {};
  // The host text is used verbatim between the scheme and the fixed API path.
  return "https://" + std::string(host) + std::string(kApiPath);
}

LogSubmitter::Options LogSubmitter::defaultOptions(const AppPaths& paths, Services services) {
  Options options;
  options.services = std::move(services);
  options.apiURL = configuredApiURL();
  // Copied as given and possibly unset; without it there is no queue file, and every submission
  // fails with the no-folder message.
  options.appSupportFolder = paths.appSupportFolder;
  options.gathering.logFolder = paths.supportLogFolder;
  return options;
}

LogSubmitter::LogSubmitter(Logger& logger, FileSystem& fileSystem, TaskPool& pool,
                           const CrashReportCollector& collector, const Clock& wallClock, Options options)
    : logger_(logger),
      fileSystem_(fileSystem),
      wallClock_(wallClock),
      options_(std::move(options)),
      gathering_(collector, wallClock, options_.gathering),
      queue_(std::make_unique<SerialQueue>(pool, "com.murmurel.logsubmitter")) {
  // Every answer is delivered through this executor, so construction refuses to go on without one.
  if (!options_.services.mainExecutor) throw std::invalid_argument("LogSubmitter needs a main executor for its answers");
  if (options_.appSupportFolder) {
    // A folder that cannot be made now fails the first save, which says so.
    try {
      createPrivateFolders(fileSystem_, *options_.appSupportFolder);
    } catch (const std::exception&) {
    }
    // Set even when folder creation failed above, so a submission still tries to save and reports
    // that failure.
    pendingLogsFile_ = *options_.appSupportFolder / kPendingLogsFileName;
  }
  if (options_.services.monitor) {
    // The monitor's reports are posted onto the serial queue, so pathUpdate never runs alongside a
    // submission or a flush.
    options_.services.monitor->start([this](bool satisfied) {
      queue_->post([this, satisfied] { pathUpdate(satisfied); });
    });
  }
}

LogSubmitter::~LogSubmitter() {
  // No report may reach the queue once it is gone.
  if (options_.services.monitor) options_.services.monitor->cancel();
  // Requests stop on the token that each upload receives, before the queue itself is destroyed.
  stop_.request_stop();
  queue_.reset();
}

void LogSubmitter::waitUntilIdle() {
  // Runs an empty task and waits for it, so every task posted earlier has finished when this
  // returns.
  queue_->sync([] {});
}

void LogSubmitter::answer(Completion completion, Outcome outcome) const {
  // A null completion means the caller wants no answer; the work itself has already been done.
  if (!completion) return;
  // The completion and outcome are moved into the posted task, so the caller's callback runs on
  // the main executor and not on the serial queue.
  options_.services.mainExecutor->post([completion = std::move(completion), outcome = std::move(outcome)] {
    completion(outcome.success, outcome.message);
  });
}

LogMetadata LogSubmitter::gatherMetadata() const {
  // An injected metadata function replaces the build information entirely.
  if (options_.metadata) return options_.metadata();
  const std::string_view version = build_info::versionText();
  // An empty build version is reported as "unknown"; the OS version is passed through unchanged.
  return LogMetadata{version.empty() ? std::string("unknown") : std::string(version),
                     std::string(build_info::operatingSystemVersion())};
}

void LogSubmitter::submitLogs(bool consent, Completion completion) {
  queue_->post([this, consent, completion = std::move(completion)]() mutable {
    // Checked inside the task, so even this failure arrives through the main executor.
    if (!pendingLogsFile_) return answer(std::move(completion), {false, std::string(kNoSupportFolder)});
    std::optional<std::string> logs = gathering_.gatherLogs();
    if (!logs) return answer(std::move(completion), {false, "No logs found"});
    LogPayload payload;
    payload.logs = std::move(*logs);
    payload.metadata = gatherMetadata();
    // Consent changes nothing in what is gathered or sent; it is only reported.
    payload.piiConsentGiven = consent;
    submit(std::move(payload), "Logs queued. Will send when online.", "Failed to queue logs",
           std::move(completion));
  });
}

void LogSubmitter::submitLastDictation(std::string sessionId, std::string rawText, std::string formattedText,
                                       std::vector<std::string> piiTypes, bool consent, Completion completion) {
  queue_->post([this, sessionId = std::move(sessionId), rawText = std::move(rawText),
                formattedText = std::move(formattedText), piiTypes = std::move(piiTypes), consent,
                completion = std::move(completion)]() mutable {
    if (!pendingLogsFile_) return answer(std::move(completion), {false, std::string(kNoSupportFolder)});
    std::optional<std::string> logs = gathering_.gatherLogsForSession(sessionId);
    if (!logs) return answer(std::move(completion), {false, "No logs found for session"});
    LogPayload payload;
    payload.logs = std::move(*logs);
    payload.metadata = gatherMetadata();
    // Redaction happens only when personal data was detected and the user declined. For example,
    // piiTypes {"email"} with consent false sends the redacted marker for both texts, while an
    // empty list sends the texts as they are.
    const bool redact = !piiTypes.empty() && !consent;
    // An empty detection list leaves the field unset, so the key is missing from the JSON.
    if (!piiTypes.empty()) payload.piiDetected = std::move(piiTypes);
    // The user's answer always travels, also when no personal data was detected: a
    // report without it could not be told from one sent without asking.
    payload.piiConsentGiven = consent;
    payload.rawText = redact ? std::string(kRedactedText) : std::move(rawText);
    payload.formattedText = redact ? std::string(kRedactedText) : std::move(formattedText);
    // sessionId is moved only now, after gatherLogsForSession has used it.
    payload.sessionId = std::move(sessionId);
    submit(std::move(payload), "Report queued. Will send when online.", "Failed to queue report",
           std::move(completion));
  });
}

void LogSubmitter::submit(LogPayload payload, std::string_view queuedMessage, std::string_view queueFailureMessage,
                          Completion completion) {
  // When online, the payload goes straight to sendLogs and the caller gets that upload's outcome;
  // nothing is written to the queue file on this path.
  if (isOnline_) return answer(std::move(completion), sendLogs(stop_.get_token(), std::move(payload)));
  // "Queued" is only said of an upload that is really in the file.
  if (const auto failure = savePendingLog(std::move(payload))) {
    return answer(std::move(completion), {false, std::string(queueFailureMessage) + ": " + *failure});
  }
  answer(std::move(completion), {true, std::string(queuedMessage)});
}

void LogSubmitter::sendPendingLogs() {
  // Posted like every other task, so it waits for earlier submissions and does nothing while
  // offline.
  queue_->post([this] { flushPendingLogs(); });
}

void LogSubmitter::pathUpdate(bool satisfied) {
  const bool wasOnline = isOnline_;
  isOnline_ = satisfied;
  // Only the change from offline to online starts a flush; repeated reports of an available path
  // send nothing.
  if (!wasOnline && satisfied) flushPendingLogs();
}

std::optional<std::string> LogSubmitter::savePendingLog(LogPayload payload) const {
  // The same cut happens again when the upload is sent and then changes nothing, so
  // storing the cut text keeps the file small without changing what is sent.
  payload.logs = DiagnosticLogGathering::cappedLogPayloadForUpload(
      payload.logs, static_cast<std::int64_t>(DiagnosticLogGathering::kUploadLimitBytes));
  try {
    // A fresh store handles each save. The append's exception text becomes the failure message,
    // after the caller's prefix.
    PendingLogStore(fileSystem_, wallClock_, *pendingLogsFile_).append(std::move(payload));
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

void LogSubmitter::flushPendingLogs() {
  // Nothing is sent while offline or without a queue file, so the file waits for the next change
  // to online.
  if (!isOnline_ || !pendingLogsFile_) return;
  const PendingLogStore store(fileSystem_, wallClock_, *pendingLogsFile_);
  const std::optional<std::vector<LogPayload>> entries = store.load();
  // A missing or unreadable file (nullopt) and an empty list both skip the upload.
  if (!entries || entries->empty()) return;
  logger_.info(Logger::Component::app, "Sending " + std::to_string(entries->size()) + " pending log report(s)");

  // The uploads of one flush run side by side; the queue waits for all of them, so
  // nothing saved meanwhile can be overwritten by this flush's result.
  std::vector<Outcome> outcomes(entries->size());
  {
    // The jthreads join when this block ends, so every outcome is filled before it is read. Each
    // thread writes only its own slot of outcomes.
    std::vector<std::jthread> uploads;
    uploads.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      uploads.emplace_back([this, &outcomes, &entries, i] { outcomes[i] = sendLogs(stop_.get_token(), (*entries)[i]); });
    }
  }
  std::vector<LogPayload> failed;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (!outcomes[i].success) failed.push_back((*entries)[i]);
  }
  try {
    // When every upload succeeded, the failed list is empty and replace removes the file.
    store.replace(failed);
  } catch (const std::exception&) {
    // The file keeps what it had; the next flush sends it again.
  }
  if (!failed.empty()) {
    logger_.log(Logger::Level::warn, Logger::Component::app, "Some log reports failed to send, will retry later",
                 nlohmann::json{{"count", failed.size()}});
  }
}

LogSubmitter::Outcome LogSubmitter::sendLogs(std::stop_token stop, LogPayload payload) const {
  payload.logs = DiagnosticLogGathering::cappedLogPayloadForUpload(
      payload.logs, static_cast<std::int64_t>(DiagnosticLogGathering::kUploadLimitBytes));
  // Checked after capping but before encoding, so an unconfigured build never builds a request
  // body.
  if (options_.apiURL.empty() || !options_.services.http) return {false, std::string(kNotConfiguredMessage)};
  std::optional<std::string> body = json::tryWrite(payload.toJson());
  // tryWrite reports failure instead of throwing, for instance on text that is not valid UTF-8.
  if (!body) return {false, "Failed to encode logs"};

  HttpPostClient::Request request;
  request.url = options_.apiURL;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(*body);
  request.timeout = options_.requestTimeout;
  request.maxResponseBytes = kMaxResponseBytes;
  HttpPostClient::Response response;
  try {
    // The submitter's stop token is passed to the client together with the request.
    response = options_.services.http->post(std::move(stop), request);
  } catch (const HttpTransportError& error) {
    return {false, std::string(error.what())};
  } catch (const CancellationError&) {
    return {false, "cancelled"};
  }
  // A status below 100 is not an HTTP status code.
  if (response.status < 100) return {false, "Invalid response"};
  if (response.status >= 200 && response.status < 300) return {true, std::nullopt};
  // A truncated body is not parsed, so the message then carries only the status code.
  return {false, serverErrorMessage(response.status, response.bodyTruncated ? std::nullopt
                                                                            : std::optional<std::string>(response.body))};
}

// Example: status 500 with the body {"error":"busy"} gives "Server returned 500: busy". A body
// that is not an object, lacks a string "error", or whose error is only whitespace gives just
// "Server returned 500".
std::string LogSubmitter::serverErrorMessage(int statusCode, const std::optional<std::string>& responseData) {
  std::string message = "Server returned " + std::to_string(statusCode);
  if (!responseData || responseData->empty()) return message;
  const std::optional<nlohmann::json> document =
      diagnostic_text::parseJsonWithin(*responseData, kMaxResponseBytes, kMaxErrorDepth);
  if (!document || !document->is_object()) return message;
  const auto error = document->find("error");
  if (error == document->end() || !error->is_string()) return message;
  const std::string& text = error->get_ref<const std::string&>();
  if (trimWhitespaceAndNewlines(text).empty()) return message;
  return message + ": " + text;
}

}  // namespace murmurel
