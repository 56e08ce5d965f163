/*
 * Downloads one pinned artifact through the provider, trying again on failures judged transient
 * and ending with a lifecycle error otherwise. download loops over attempt, which fetches the
 * pin's address bounded by the pinned size, clamps progress to that size, adopts the temporary
 * file and only then checks the status. Every failure except CancellationError passes through
 * isTransient to decide on another attempt, and through throwMapped once no attempt is left. The
 * retry delay runs between attempts on the same stop token, so a stop during the wait is raised by
 * the next attempt's first check.
 */
#include "local_model/provisioning/local_model_pinned_artifact_downloader.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/cancellation.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"

namespace murmurel {
namespace {

using Code = ModelFileTransferErrorCode;
using Case = ModelFileDownloadErrorCase;

// Classifies by rethrowing the stored exception and catching its concrete type.
// resourceUnavailable counts as transient here, yet throwMapped sends it to
// unexpectedAdapterFailure rather than networkUnavailable.
bool isTransient(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ModelFileTransferException& transfer) {
    switch (transfer.code()) {
      case Code::timedOut:
      case Code::cannotFindHost:
      case Code::cannotConnectToHost:
      case Code::networkConnectionLost:
      case Code::dnsLookupFailed:
      case Code::notConnectedToInternet:
      case Code::resourceUnavailable: return true;
      default: return false;
    }
  } catch (const ModelFileDownloadException& download) {
    const ModelFileDownloadError& value = download.error();
    switch (value.errorCase) {
      case Case::rejectedStatus:
        // Only 408, 429 and 5xx are retried, so 503 gets another attempt while 404 ends the call
        // after one.
        return value.status == 408 || value.status == 429 || (value.status >= 500 && value.status <= 599);
      case Case::unexpectedFileSize:
      case Case::emptyDownloadedFile:
      case Case::unexpectedSHA256: return true;
      case Case::insufficientDiskSpace:
      case Case::installedFileMissing: return false;
    }
    // Reached only when errorCase holds a value outside the listed enumerators.
    return false;
  } catch (...) {
    // Unknown exception types, such as std::system_error from a failed write, are never retried.
    return false;
  }
}

// Every branch throws, so callers can rely on control never returning.
[[noreturn]] void throwMapped(const std::exception_ptr& error) {
  using Reason = LocalModelFailureReason;
  try {
    std::rethrow_exception(error);
  } catch (const LocalModelOperationException&) {
    // An error already in lifecycle terms, for example needsRelaunch(protocolMismatch), passes
    // through unchanged.
    throw;
  } catch (const ModelFileTransferException& transfer) {
    switch (transfer.code()) {
      case Code::notConnectedToInternet:
      case Code::networkConnectionLost:
      case Code::cannotFindHost:
      case Code::cannotConnectToHost:
      case Code::dnsLookupFailed:
      case Code::timedOut:
        throw LocalModelOperationException(LocalModelOperationError::retryable(Reason::networkUnavailable));
      // Covers resourceUnavailable and codes such as an untrusted certificate or an unsupported
      // URL.
      default:
        throw LocalModelOperationException(LocalModelOperationError::retryable(Reason::unexpectedAdapterFailure));
    }
  } catch (const ModelFileDownloadException& download) {
    const ModelFileDownloadError& value = download.error();
    switch (value.errorCase) {
      case Case::rejectedStatus:
        throw LocalModelOperationException(LocalModelOperationError::retryable(Reason::networkUnavailable));
      case Case::unexpectedFileSize:
      case Case::emptyDownloadedFile:
      case Case::unexpectedSHA256:
        throw LocalModelOperationException(LocalModelOperationError::retryable(Reason::trustVerificationFailed));
      case Case::insufficientDiskSpace:
        // Carries the provider's required and available byte counts, for example 5000 and 1000.
        throw LocalModelInsufficientDiskException({value.required, value.available});
      case Case::installedFileMissing:
        throw LocalModelOperationException(LocalModelOperationError::blocked(Reason::permissionDenied));
    }
    // Fallback for an errorCase outside the listed enumerators.
    throw LocalModelOperationException(LocalModelOperationError::blocked(Reason::permissionDenied));
  } catch (const LocalModelArtifactRepositoryException&) {
    // A repository exception, as raised when adoption refuses the provider's file, blocks rather
    // than retries.
    throw LocalModelOperationException(LocalModelOperationError::blocked(Reason::trustVerificationFailed));
  } catch (...) {
    throw LocalModelOperationException(LocalModelOperationError::blocked(Reason::permissionDenied));
  }
}

}  // namespace

LocalModelPinnedArtifactDownloader::RetryDelay LocalModelPinnedArtifactDownloader::sleepingRetryDelay(
    const Clock& clock) {
  // The clock is captured by reference, so it must outlive the returned function.
  return [&clock](std::stop_token token, int attempt) {
    // The attempt number is clamped to 1..4, so attempt 0 waits 1 s and attempt 9 waits 4 s.
    clock.sleepFor(std::move(token), std::chrono::seconds(std::min(std::max(attempt, 1), 4)));
  };
}

LocalModelPinnedArtifactDownloader::LocalModelPinnedArtifactDownloader(ModelFileDownloadProviding& provider,
                                                                       FileSystem& fileSystem, int maximumAttempts,
                                                                       RetryDelay retryDelay)
    : provider_(provider),
      fileSystem_(fileSystem),
      maximumAttempts_(std::max(maximumAttempts, 1)),
      retryDelay_(std::move(retryDelay)) {}

LocalModelOwnedDownloadedFile LocalModelPinnedArtifactDownloader::download(std::stop_token token,
                                                                           const LocalModelPinnedArtifact& artifact,
                                                                           const Progress& progress) {
  // The loop exits only by returning a file or by throwing; number is the 1-based attempt index.
  for (int number = 1;; ++number) {
    try {
      return attempt(token, artifact, progress);
    } catch (const CancellationError&) {
      throw;
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // With three attempts, the third failure is mapped even when transient.
      if (number >= maximumAttempts_ || !isTransient(error)) throwMapped(error);
    }
    // Receives the number of the attempt that just failed; an empty retryDelay retries at once.
    if (retryDelay_) retryDelay_(token, number);
  }
}

LocalModelOwnedDownloadedFile LocalModelPinnedArtifactDownloader::attempt(const std::stop_token& token,
                                                                          const LocalModelPinnedArtifact& artifact,
                                                                          const Progress& progress) {
  throwIfCancelled(token);
  // The pinned size is the total whatever the server announces, and no report passes it.
  const std::int64_t total = std::max<std::int64_t>(artifact.byteCount, 0);
  const ModelFileDownloadProviding::Progress adapter = [&progress, total](double, std::int64_t received,
                                                                          std::optional<std::int64_t>) {
    // The provider's fraction and announced total are ignored; with total 4096, reports of -1 and
    // 5000 become 0 and 4096.
    if (progress) progress({std::min(std::max<std::int64_t>(received, 0), total), total});
  };
  const ModelFileDownloadResult result = provider_.download(token, artifact.sourceURL, total, adapter);

  std::optional<LocalModelOwnedDownloadedFile> adopted;
  try {
    adopted.emplace(adoptLocalModelDownloadedFile(fileSystem_, result.temporaryFile));
  } catch (...) {
    // Removes the provider's file when adoption fails, so no temporary file outlives the attempt
    // before the error is mapped.
    fileSystem_.unlink(result.temporaryFile);
    throw;
  }
  // A stop that arrived during the transfer is noticed here, after adoption has taken the file.
  throwIfCancelled(token);
  // An answer without a status is accepted; any present status other than 200, even 206, is
  // rejected.
  if (result.statusCode && *result.statusCode != 200) {
    throw ModelFileDownloadException(ModelFileDownloadError::rejectedStatus(*result.statusCode));
  }
  throwIfCancelled(token);
  return std::move(*adopted);
}

}  // namespace murmurel
