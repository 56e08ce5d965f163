#pragma once

// What the user sees of the local models: the lifecycle's snapshots and the download
// progress of an install or repair, written into the application state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/uuid.h"
#include "local_model/provisioning/local_model_progress_relay.h"
#include "local_model/repository/local_model_artifact_repository_types.h"
#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"
#include "local_model/vocabulary/local_model_presentation_target.h"

namespace murmurel {

class Logger;

// A byte count in decimal file-size units, megabytes or gigabytes only: "268.4 MB",
// "3.43 GB" (megabytes keep one decimal, gigabytes two; trailing zeros are dropped).
std::string formatLocalModelDiskBytes(std::int64_t bytes);

// Projects snapshots and progress onto the target. Every member runs on the main thread.
// The progress state belongs to one operation at a time: it is cleared when an
// operation begins (or a report of another operation arrives) and by nothing else, so a
// snapshot published during a repair keeps the phases the reports wrote.
class LocalModelLifecyclePresentation final : public LocalModelProgressPresenting {
 public:
  // The progress totals are the pinned sizes of `catalog`. Every collaborator is borrowed.
  LocalModelLifecyclePresentation(LocalModelPresentationTarget& target, Logger& logger,
                                  const LocalModelPinnedCatalog& catalog);

  // The state, the action offered, the status line and the failure's explanation,
  // whether dictation may start, each model's phase and the overall progress of one
  // snapshot.
  void publish(const LocalModelLifecycleSnapshot& snapshot);

  void beginProgress(const Uuid& operationID) override;
  void publishProgress(const Uuid& operationID, LocalModelArtifactKind kind, const LocalModelArtifactTransfer& transfer,
                       double timestamp) override;

  // The one-line status of a snapshot; a disk-space failure speaks in any state.
  static std::string statusMessage(const LocalModelLifecycleSnapshot& snapshot);
  // What the status line does not say of a failure that left the models needing the
  // user (needs repair, needs a relaunch, blocked): its cause in the user's words and
  // what to do where the status line does not say it ("No connection to the model
  // server. Check that this computer is online, then try again."). Empty in the other
  // states, without a failure, and for a disk-space failure, whose status line says it
  // all.
  static std::string failureExplanation(const LocalModelLifecycleSnapshot& snapshot);

 private:
  struct RateSample {
    std::int64_t receivedBytes = 0;
    double timestamp = 0;
    std::optional<double> bytesPerSecond;
  };

  std::optional<double> transferRate(LocalModelArtifactKind kind, const LocalModelArtifactTransfer& transfer,
                                     double timestamp);
  ModelDownloadProgress overallProgress() const;

  LocalModelPresentationTarget& target_;
  Logger& logger_;
  const LocalModelPinnedCatalog catalog_;
  const std::int64_t pinnedTotalBytes_;

  std::optional<Uuid> progressOperationID_;
  std::map<LocalModelArtifactKind, LocalModelArtifactTransfer> transfers_;
  std::optional<double> lastTransferRate_;
  std::map<LocalModelArtifactKind, RateSample> rateSamples_;
};

}  // namespace murmurel
