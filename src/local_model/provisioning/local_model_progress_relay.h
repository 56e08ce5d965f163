#pragma once

// Carries download progress from the transfer's thread to the main thread, for the one
// install or repair operation that owns the progress display.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/main_executor.h"
#include "base/uuid.h"
#include "local_model/repository/local_model_artifact_repository_types.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"

namespace murmurel {

class Logger;

// Where the relay delivers progress: the lifecycle's presentation. Called on the main
// thread only.
class LocalModelProgressPresenting {
 public:
  virtual ~LocalModelProgressPresenting() = default;
  virtual void beginProgress(const Uuid& operationID) = 0;
  // `timestamp`: seconds on the relay's clock when the report was taken.
  virtual void publishProgress(const Uuid& operationID, LocalModelArtifactKind kind,
                               const LocalModelArtifactTransfer& transfer, double timestamp) = 0;
};

// Reports reach the presentation only while their operation is the active one: a report
// taken with no operation open is dropped at once, and one whose operation ended or was
// replaced before the main thread ran it is dropped on delivery. Each drop leaves a
// debug entry in the log. Reports are forwarded one main-thread task each, in order.
class LocalModelProgressRelay {
 public:
  // `clock` stamps each report (the system's uptime in production). Every collaborator
  // is borrowed for the relay's life. Destroy it on the main thread: forwarding tasks
  // still queued then do nothing.
  LocalModelProgressRelay(MainExecutor& mainExecutor, LocalModelProgressPresenting& presentation, Logger& logger,
                          const Clock& clock, const LocalModelPinnedCatalog& catalog);
  ~LocalModelProgressRelay();
  LocalModelProgressRelay(const LocalModelProgressRelay&) = delete;
  LocalModelProgressRelay& operator=(const LocalModelProgressRelay&) = delete;

  // On the main thread: makes the operation the active one (replacing any other) and
  // starts the presentation's progress for it.
  void begin(const Uuid& operationID);
  // From any thread: forwards one report of the active operation to the main thread.
  void publish(LocalModelArtifactKind kind, const LocalModelArtifactTransfer& transfer);
  // From any thread: ends the operation when it is the active one. The presentation
  // keeps what it shows.
  void end(const Uuid& operationID);

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<Uuid> activeOperationID;
  };

  MainExecutor& mainExecutor_;
  LocalModelProgressPresenting& presentation_;
  Logger& logger_;
  const Clock& clock_;
  const std::int64_t pinnedTotalBytes_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace murmurel
