#include "local_model/vocabulary/local_model_dictation_lease.h"

#include "local_model/vocabulary/local_model_concurrent_queue.h"

namespace murmurel {

LocalModelDictationLease::LocalModelDictationLease(TaskPool& pool, LocalModelDictationPermit permit, Uuid id,
                                                   ReleaseHandler releaseHandler)
    : pool_(pool), permit_(std::move(permit)), id_(id), releaseHandler_(std::move(releaseHandler)) {}

LocalModelDictationLease::~LocalModelDictationLease() {
  {
    std::lock_guard lock(mutex_);
    if (isReleased_) return;
    isReleased_ = true;
  }
  // Never wait here: the last reference may go on any thread, the engine's included.
  try {
    LocalModelConcurrentQueue::tasksOn(pool_).post([handler = releaseHandler_, id = id_, generation = permit_.generation] {
      try {
        handler(id, generation);
      } catch (...) {
      }
    });
    return;
  } catch (...) {
  }
  // The release could not be handed to a task (no memory for the copy, no thread).
  // Releasing here is better than leaving the models counted as in use for good, and
  // nothing may escape a destructor.
  try {
    releaseHandler_(id_, permit_.generation);
  } catch (...) {
  }
}

void LocalModelDictationLease::release() {
  {
    std::lock_guard lock(mutex_);
    if (isReleased_) return;
    isReleased_ = true;
  }
  releaseHandler_(id_, permit_.generation);
}

std::string_view toString(LocalModelObservedRuntimeHealth health) {
  switch (health) {
    case LocalModelObservedRuntimeHealth::healthy: return "healthy";
    case LocalModelObservedRuntimeHealth::polishUnavailable: return "polishUnavailable";
    case LocalModelObservedRuntimeHealth::speechUnavailable: return "speechUnavailable";
  }
  return "unknown";
}

}  // namespace murmurel
