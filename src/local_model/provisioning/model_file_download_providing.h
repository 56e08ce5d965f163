#pragma once

// The contract between the model downloader and the network: one transfer of one
// address into a file of the caller's, the errors a transfer ends with, and the
// throttle that keeps progress reports to a few a second.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace murmurel {

// The downloaded bytes of one transfer, as a file the caller now owns.
struct ModelFileDownloadResult {
  std::filesystem::path temporaryFile;
  std::optional<int> statusCode;  // none when the answer was not HTTP

  bool operator==(const ModelFileDownloadResult&) const = default;
};

// What a download's bytes or answer failed.
enum class ModelFileDownloadErrorCase : std::uint8_t {
  rejectedStatus = 0,
  unexpectedFileSize = 1,
  insufficientDiskSpace = 2,
  emptyDownloadedFile = 3,
  unexpectedSHA256 = 4,
  installedFileMissing = 5,
};

struct ModelFileDownloadError {
  ModelFileDownloadErrorCase errorCase = ModelFileDownloadErrorCase::installedFileMissing;
  int status = 0;              // rejectedStatus
  std::int64_t expected = 0;   // unexpectedFileSize
  std::int64_t actual = 0;     // unexpectedFileSize
  std::int64_t required = 0;   // insufficientDiskSpace
  std::int64_t available = 0;  // insufficientDiskSpace

  static ModelFileDownloadError rejectedStatus(int status) {
    return {ModelFileDownloadErrorCase::rejectedStatus, status, 0, 0, 0, 0};
  }
  static ModelFileDownloadError unexpectedFileSize(std::int64_t expected, std::int64_t actual) {
    return {ModelFileDownloadErrorCase::unexpectedFileSize, 0, expected, actual, 0, 0};
  }
  static ModelFileDownloadError insufficientDiskSpace(std::int64_t required, std::int64_t available) {
    return {ModelFileDownloadErrorCase::insufficientDiskSpace, 0, 0, 0, required, available};
  }
  static ModelFileDownloadError emptyDownloadedFile() { return {ModelFileDownloadErrorCase::emptyDownloadedFile}; }
  static ModelFileDownloadError unexpectedSHA256() { return {ModelFileDownloadErrorCase::unexpectedSHA256}; }
  static ModelFileDownloadError installedFileMissing() { return {ModelFileDownloadErrorCase::installedFileMissing}; }

  // The user-readable text, e.g. "Model file download failed with HTTP 404".
  std::string description() const;

  bool operator==(const ModelFileDownloadError&) const = default;
};

class ModelFileDownloadException : public std::exception {
 public:
  explicit ModelFileDownloadException(ModelFileDownloadError error);
  const ModelFileDownloadError& error() const { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  ModelFileDownloadError error_;
  std::string what_;
};

// Why a transfer failed on the way: the network's and the peer's failures, as the
// downloader tells them apart. Cancellation is never one of them: a cancelled transfer
// throws CancellationError.
enum class ModelFileTransferErrorCode : std::uint8_t {
  timedOut = 0,
  cannotFindHost = 1,
  cannotConnectToHost = 2,
  networkConnectionLost = 3,
  dnsLookupFailed = 4,
  notConnectedToInternet = 5,
  resourceUnavailable = 6,
  badURL = 7,
  unsupportedURL = 8,
  httpTooManyRedirects = 9,
  badServerResponse = 10,
  secureConnectionFailed = 11,
  serverCertificateUntrusted = 12,
  unknown = 13,
};

std::string_view toString(ModelFileTransferErrorCode code);

class ModelFileTransferException : public std::exception {
 public:
  // `detail` is the transport's own text, kept for the log.
  ModelFileTransferException(ModelFileTransferErrorCode code, std::string detail);
  ModelFileTransferErrorCode code() const { return code_; }
  const std::string& detail() const { return detail_; }
  // "ModelFileTransferError.<code>: <detail>"
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  ModelFileTransferErrorCode code_;
  std::string detail_;
  std::string what_;
};

// One network transfer of a model file. `progress` gets the fraction done (0 to 1), the
// bytes received so far and the expected total (none when the answer gave none); it
// may be called on any thread, any number of times, before download returns.
//
// `maximumBytes` bounds what is written: a transfer that announces or delivers more
// ends with ModelFileDownloadException(unexpectedFileSize), so a server can neither
// fill the volume nor keep a transfer running forever.
//
// Throws CancellationError when `token` is stopped, ModelFileTransferException for a
// failed transfer, std::system_error when the file cannot be written, and
// ModelFileDownloadException for a bound or a missing file. An HTTP error status is
// no failure here: the file and the status come back. On failure no file is left.
class ModelFileDownloadProviding {
 public:
  using Progress = std::function<void(double fraction, std::int64_t received, std::optional<std::int64_t> expected)>;

  virtual ~ModelFileDownloadProviding() = default;
  virtual ModelFileDownloadResult download(std::stop_token token, const std::string& url, std::int64_t maximumBytes,
                                           const Progress& progress) = 0;
};

// The throttle between a transfer and its progress closure: the first report always
// passes, a later one only when `minimumInterval` has passed since the last that did;
// it counts both. Safe to call from any thread.
class ModelFileDownloadProgressGate {
 public:
  struct Counters {
    std::int64_t receivedBytes = 0;
    std::int64_t callbackCount = 0;
    std::int64_t publishedCount = 0;

    bool operator==(const Counters&) const = default;
  };

  ModelFileDownloadProgressGate(const Clock& uptime, Clock::Duration minimumInterval,
                                ModelFileDownloadProviding::Progress progress);

  // One report of the transfer: `expected` below 1 means the answer gave no size.
  // Calls the progress closure, outside the lock, when the report passes.
  void bytesWritten(std::int64_t totalWritten, std::int64_t expected);

  Counters counters() const;

 private:
  const Clock& uptime_;
  const Clock::Duration minimumInterval_;
  const ModelFileDownloadProviding::Progress progress_;
  mutable std::mutex mutex_;
  std::optional<Clock::Instant> lastPublishedAt_;
  Counters counters_;
};

}  // namespace murmurel
