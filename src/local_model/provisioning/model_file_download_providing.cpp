/*
 * Gives transfer error codes their names, builds the user-readable download error texts, and fixes
 * each exception's what() text when it is constructed. It also implements the progress gate. Under
 * its mutex the gate counts every report and checks the uptime clock against the last report that
 * passed. It then computes the fraction and calls the progress closure after releasing the lock.
 */
#include "local_model/provisioning/model_file_download_providing.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/enum_names.h"

namespace murmurel {
namespace {

// Entries follow the enumerators' order. The static_assert below checks this table against the
// enumeration at compile time.
inline constexpr auto kTransferErrorCodeNames = std::to_array<EnumName<ModelFileTransferErrorCode>>({
    {ModelFileTransferErrorCode::timedOut, "timedOut"},
    {ModelFileTransferErrorCode::cannotFindHost, "cannotFindHost"},
    {ModelFileTransferErrorCode::cannotConnectToHost, "cannotConnectToHost"},
    {ModelFileTransferErrorCode::networkConnectionLost, "networkConnectionLost"},
    {ModelFileTransferErrorCode::dnsLookupFailed, "dnsLookupFailed"},
    {ModelFileTransferErrorCode::notConnectedToInternet, "notConnectedToInternet"},
    {ModelFileTransferErrorCode::resourceUnavailable, "resourceUnavailable"},
    {ModelFileTransferErrorCode::badURL, "badURL"},
    {ModelFileTransferErrorCode::unsupportedURL, "unsupportedURL"},
    {ModelFileTransferErrorCode::httpTooManyRedirects, "httpTooManyRedirects"},
    {ModelFileTransferErrorCode::badServerResponse, "badServerResponse"},
    {ModelFileTransferErrorCode::secureConnectionFailed, "secureConnectionFailed"},
    {ModelFileTransferErrorCode::serverCertificateUntrusted, "serverCertificateUntrusted"},
    {ModelFileTransferErrorCode::unknown, "unknown"},
});
static_assert(coversDenseEnumeration(kTransferErrorCodeNames));

}  // namespace

// Every enumerator returns inside the switch. The trailing return covers a value outside them,
// giving the same text as installedFileMissing.
std::string ModelFileDownloadError::description() const {
  switch (errorCase) {
    case ModelFileDownloadErrorCase::rejectedStatus:
      return "Model file download failed with HTTP " + std::to_string(status);
    case ModelFileDownloadErrorCase::unexpectedFileSize:
      // For example, expected 100 and actual 120 gives "Model file download had size 120, expected
      // 100".
      return "Model file download had size " + std::to_string(actual) + ", expected " + std::to_string(expected);
    case ModelFileDownloadErrorCase::insufficientDiskSpace:
      return "Not enough disk space for local models (requires " + std::to_string(required) + " bytes, " +
             std::to_string(available) + " bytes available)";
    case ModelFileDownloadErrorCase::emptyDownloadedFile: return "Model file download produced an empty file";
    case ModelFileDownloadErrorCase::unexpectedSHA256: return "Model file download failed integrity verification";
    case ModelFileDownloadErrorCase::installedFileMissing: return "Model file was not installed";
  }
  return "Model file was not installed";
}

// The text is built once here, so what() returns a pointer into a string the exception owns.
ModelFileDownloadException::ModelFileDownloadException(ModelFileDownloadError error)
    : error_(error), what_(error.description()) {}

// A code missing from the table reads as "unknown".
std::string_view toString(ModelFileTransferErrorCode code) { return nameOf(kTransferErrorCodeNames, code, "unknown"); }

// For example, timedOut with detail "reset" gives "ModelFileTransferError.timedOut: reset". An
// empty detail drops the colon and everything after it.
ModelFileTransferException::ModelFileTransferException(ModelFileTransferErrorCode code, std::string detail)
    : code_(code),
      detail_(std::move(detail)),
      what_("ModelFileTransferError." + std::string(toString(code)) + (detail_.empty() ? "" : ": " + detail_)) {}

ModelFileDownloadProgressGate::ModelFileDownloadProgressGate(const Clock& uptime, Clock::Duration minimumInterval,
                                                             ModelFileDownloadProviding::Progress progress)
    : uptime_(uptime), minimumInterval_(minimumInterval), progress_(std::move(progress)) {}

void ModelFileDownloadProgressGate::bytesWritten(std::int64_t totalWritten, std::int64_t expected) {
  // The clock is read before the lock is taken, so the instant is that of the call, not of
  // acquiring the mutex.
  const Clock::Instant now = uptime_.now();
  {
    std::lock_guard lock(mutex_);
    ++counters_.callbackCount;
    // The call count and the latest byte count are updated even for reports the throttle drops.
    counters_.receivedBytes = totalWritten;
    // Only a gap strictly shorter than the interval drops a report. With a 200 ms interval and a
    // report passed at 1.0 s, one at 1.1 s is dropped and one at 1.2 s passes.
    if (lastPublishedAt_ && now - *lastPublishedAt_ < minimumInterval_) return;
    lastPublishedAt_ = now;
    ++counters_.publishedCount;
  }
  // Without a closure, a passing report still counts as published.
  if (!progress_) return;
  // An expected value below 1 gives fraction 0 and no expected total. Overshoot is clamped, so 150
  // of 100 gives 1.0.
  const double fraction =
      expected < 1 ? 0.0
                   : std::clamp(static_cast<double>(totalWritten) / static_cast<double>(expected), 0.0, 1.0);
  progress_(fraction, totalWritten, expected < 1 ? std::nullopt : std::optional<std::int64_t>(expected));
}

ModelFileDownloadProgressGate::Counters ModelFileDownloadProgressGate::counters() const {
  // Returns a copy taken under the lock, so all three counters come from the same moment.
  std::lock_guard lock(mutex_);
  return counters_;
}

}  // namespace murmurel
