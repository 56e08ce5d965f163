#pragma once

// Test helpers of state-file writes: a live operation to take permits from, and the
// whole write and a read as the store's users drive them, answered as text.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task_pool.h"
#include "base/uuid.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_managed_storage_transaction.h"
#include "local_model/storage/local_model_storage_test_support.h"
#include "local_model/vocabulary/local_model_operation_handle.h"

namespace murmurel::testing {

inline std::shared_ptr<LocalModelOperationHandle> liveOperation(std::uint64_t epoch = 1) {
  return LocalModelOperationHandle::make(TaskPool::shared(), LocalModelGenerationFence::make({Uuid::random(), epoch}));
}

// The authority a write under `operation` carries; the activation proof needs a
// catalog fingerprint, so every write here names one.
inline LocalModelStateCommitAuthority authorityOf(const LocalModelOperationHandle& operation) {
  return {operation.generation(), std::string(64, 'c')};
}

// One write from staging to validation, discarding whenever it does not publish:
// "published", "refused" (no permit, or the permit did not match), or the error.
inline std::string commitStateFile(const std::shared_ptr<LocalModelManagedStorage>& storage,
                                   LocalModelManagedStateFile file, std::string_view data,
                                   std::shared_ptr<LocalModelOperationHandle> operation = nullptr) {
  if (!operation) operation = liveOperation();
  return resultOf([&] {
    return withStateTransaction(storage, [&](LocalModelManagedStorageTransaction& transaction) -> std::string {
      const auto staged =
          transaction.stageStateFile(file, data, {Uuid::random()}, authorityOf(*operation));
      try {
        transaction.prepareStateFilePublish(*staged);
        const auto permit = transaction.issueCommitPermit(*staged, *operation);
        if (!permit || !transaction.publishStateFile(*staged, *permit)) {
          transaction.discardStateFile(*staged);
          return "refused";
        }
        transaction.validatePublishedStateFile(*staged);
        return "published";
      } catch (...) {
        // The first error is the one to report; the discard's own is not.
        try {
          transaction.discardStateFile(*staged);
        } catch (...) {
        }
        throw;
      }
    });
  });
}

// A read in a transaction of its own: "value:<bytes>", "nothing", or the error.
inline std::string readInTransaction(const std::shared_ptr<LocalModelManagedStorage>& storage,
                                     LocalModelManagedStateFile file) {
  return resultOf([&] {
    return withStateTransaction(storage, [&](LocalModelManagedStorageTransaction& transaction) {
      const auto value = transaction.readStateFile(file);
      return value ? "value:" + *value : std::string("nothing");
    });
  });
}

}  // namespace murmurel::testing
