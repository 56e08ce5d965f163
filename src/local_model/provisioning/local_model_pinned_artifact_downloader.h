#pragma once

// Fetches one pinned model file through the network provider, with a few attempts for
// the failures worth another, and hands it over as a file only this process holds.

#include <functional>
#include <stop_token>

#include "base/clock.h"
#include "base/file_system.h"
#include "local_model/provisioning/local_model_downloaded_file_adoption.h"
#include "local_model/provisioning/model_file_download_providing.h"
#include "local_model/repository/local_model_artifact_repository_types.h"

namespace murmurel {

// Each attempt downloads the pin's address (at most its pinned size), adopts the file
// and accepts status 200 or an answer without a status. A timed-out, unreachable or lost
// transfer, status 408, 429 or 5xx, and bytes of the wrong size or digest are tried
// again after the retry delay; anything else, and the last attempt's failure, ends the
// call mapped onto the lifecycle's errors:
//   network failures, refused statuses     -> retryable(networkUnavailable)
//   other transfer failures                -> retryable(unexpectedAdapterFailure)
//   wrong size, empty, wrong digest        -> retryable(trustVerificationFailed)
//   no room                                -> LocalModelInsufficientDiskException
//   a failed adoption                      -> blocked(trustVerificationFailed)
//   a missing file, anything else          -> blocked(permissionDenied)
// A cancellation is CancellationError, never mapped and never retried. The size and
// digest of the bytes are the import's to verify.
class LocalModelPinnedArtifactDownloader final : public LocalModelPinnedArtifactDownloading {
 public:
  // Waits after the failed attempt numbered `attempt`; returns early, without error,
  // when the token is stopped.
  using RetryDelay = std::function<void(std::stop_token token, int attempt)>;

  // min(max(attempt, 1), 4) whole seconds on `clock`: 1 s, 2 s, 3 s, then 4 s.
  static RetryDelay sleepingRetryDelay(const Clock& clock);

  // `maximumAttempts` >= 1. The provider and the file system are borrowed for the
  // downloader's life.
  LocalModelPinnedArtifactDownloader(ModelFileDownloadProviding& provider, FileSystem& fileSystem, int maximumAttempts,
                                     RetryDelay retryDelay);

  LocalModelOwnedDownloadedFile download(std::stop_token token, const LocalModelPinnedArtifact& artifact,
                                         const Progress& progress) override;

 private:
  LocalModelOwnedDownloadedFile attempt(const std::stop_token& token, const LocalModelPinnedArtifact& artifact,
                                        const Progress& progress);

  ModelFileDownloadProviding& provider_;
  FileSystem& fileSystem_;
  const int maximumAttempts_;
  const RetryDelay retryDelay_;
};

}  // namespace murmurel
