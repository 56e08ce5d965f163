/*
 * Relays download progress from transfer threads to the main thread for the single active
 * operation. begin records the active operation ID in the mutex-guarded Shared state, logs the
 * catalog's pinned byte total and starts the presentation. publish copies that ID, stamps the
 * report on the clock and posts one task per report. Each task checks the ID again when the main
 * thread runs it. end clears the ID only when it matches. Shared sits behind a shared_ptr, and
 * queued tasks hold only a weak_ptr to it, so the destructor's reset makes them do nothing.
 */
#include "local_model/provisioning/local_model_progress_relay.h"

#include <chrono>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"
#include "local_model/provisioning/local_model_uuid_text.h"

namespace murmurel {
namespace {

// Sums every pinned artifact's byteCount. With the test catalog, 1,000,000,000 + 2,000,000,000 + 5
// = 3,000,000,005.
std::int64_t pinnedTotal(const LocalModelPinnedCatalog& catalog) {
  std::int64_t total = 0;
  for (const auto& artifact : catalog.artifacts) {
    // The builtin stores the wrapped sum and returns true on overflow, so the total saturates at
    // the int64 maximum instead of going negative.
    if (__builtin_add_overflow(total, artifact.byteCount, &total)) return std::numeric_limits<std::int64_t>::max();
  }
  return total;
}

}  // namespace

LocalModelProgressRelay::LocalModelProgressRelay(MainExecutor& mainExecutor, LocalModelProgressPresenting& presentation,
                                                 Logger& logger, const Clock& clock,
                                                 const LocalModelPinnedCatalog& catalog)
    : mainExecutor_(mainExecutor),
      presentation_(presentation),
      logger_(logger),
      clock_(clock),
      pinnedTotalBytes_(pinnedTotal(catalog)),
      shared_(std::make_shared<Shared>()) {}

LocalModelProgressRelay::~LocalModelProgressRelay() {
  // Queued forwarding tasks hold only a weak reference: they find nothing and stop.
  shared_.reset();
}

void LocalModelProgressRelay::begin(const Uuid& operationID) {
  {
    std::lock_guard lock(shared_->mutex);
    // Overwrites any earlier ID, so reports still queued for that earlier operation fail the
    // delivery check and are dropped.
    shared_->activeOperationID = operationID;
  }
  logger_.info(Logger::Component::service, "local_model_download_progress_started",
               {{"operation_id", lowercaseUuidText(operationID)}, {"total_bytes", pinnedTotalBytes_}});
  presentation_.beginProgress(operationID);
}

void LocalModelProgressRelay::publish(LocalModelArtifactKind kind, const LocalModelArtifactTransfer& transfer) {
  std::optional<Uuid> operationID;
  {
    std::lock_guard lock(shared_->mutex);
    // Copies the ID and releases the lock before logging or posting, so neither the logger nor the
    // executor is called with the mutex held.
    operationID = shared_->activeOperationID;
  }
  const std::string kindText(localModelArtifactKindKey(kind));
  // With no active operation nothing is queued. The report is lost, not held for a later begin.
  if (!operationID) {
    logger_.debug(Logger::Component::service, "local_model_download_progress_ignored",
                  {{"kind", kindText}, {"reason", "no_active_operation"}});
    return;
  }
  // The report's time is when it was taken, not when the main thread gets to it.
  const double timestamp = std::chrono::duration<double>(clock_.now()).count();
  // The weak reference keeps the task from extending Shared's life. The task uses `this` only
  // after lock() succeeds, which fails once the destructor has reset shared_.
  std::weak_ptr<Shared> weakShared = shared_;
  // kindText is captured by value because the drop log inside the task runs after publish has
  // returned.
  mainExecutor_.post([this, weakShared = std::move(weakShared), id = *operationID, kind, kindText, transfer,
                      timestamp] {
    const auto shared = weakShared.lock();
    if (!shared) return;
    bool active = false;
    {
      std::lock_guard lock(shared->mutex);
      // Compares with the ID captured at publish time. An end, or a begin of another ID, in
      // between makes this false, and both cases log "operation_superseded".
      active = shared->activeOperationID == id;
    }
    if (active) {
      presentation_.publishProgress(id, kind, transfer, timestamp);
    } else {
      logger_.debug(Logger::Component::service, "local_model_download_progress_ignored",
                    {{"kind", kindText}, {"reason", "operation_superseded"}});
    }
  });
}

void LocalModelProgressRelay::end(const Uuid& operationID) {
  bool matched = false;
  {
    std::lock_guard lock(shared_->mutex);
    matched = shared_->activeOperationID == operationID;
    // Clears only a matching ID, so a late end from a replaced operation leaves the newer one
    // active.
    if (matched) shared_->activeOperationID.reset();
  }
  if (matched) {
    logger_.info(Logger::Component::service, "local_model_download_progress_finished",
                 {{"operation_id", lowercaseUuidText(operationID)}});
  } else {
    logger_.debug(Logger::Component::service, "local_model_download_progress_end_ignored",
                  {{"operation_id", lowercaseUuidText(operationID)}, {"reason", "operation_not_active"}});
  }
}

}  // namespace murmurel
