// Admission of dictations by lease, and the drain that waits for them before the
// model files change.

#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/local_model_lifecycle_phase.h"

namespace murmurel {

std::shared_ptr<LocalModelDictationLease> LocalModelLifecycle::acquireDictationLease() {
  try {
    Lock lock(mutex_);
    if (currentSnapshot_.state != LocalModelLifecycleState::ready &&
        currentSnapshot_.state != LocalModelLifecycleState::degraded) {
      return nullptr;
    }
    if (!currentSnapshot_.capabilities.canDictate) return nullptr;
    if (!currentActivationStands(lock)) return nullptr;

    LocalModelDictationPermit permit{*currentGeneration_, currentEvidence_->catalogFingerprint, runtimeHandshake_,
                                     Uuid::random()};
    const bool firstAdmission = activeDictationLeaseIDs_.empty();
    if (firstAdmission && !currentGenerationFence_) return nullptr;
    Uuid id = Uuid::random();
    // Weak: a lease that outlives its engine releases nothing.
    std::weak_ptr<LocalModelLifecycle> weakSelf = weak_from_this();
    auto lease = std::make_shared<LocalModelDictationLease>(
        tasks_.pool(), std::move(permit), id, [weakSelf](const Uuid& leaseID, const LocalModelLifecycleGeneration&) {
          if (auto self = weakSelf.lock()) self->releaseDictationLease(leaseID);
        });
    HandlePtr drain =
        firstAdmission ? LocalModelOperationHandle::make(tasks_.pool(), currentGenerationFence_) : nullptr;
    activeDictationLeaseIDs_.insert(id);
    if (firstAdmission) activeDictationDrain_ = std::move(drain);
    return lease;
  } catch (...) {
    // Out of memory: no admission, and nothing was counted.
    return nullptr;
  }
}

void LocalModelLifecycle::releaseDictationLease(const Uuid& id) {
  Lock lock(mutex_);
  // By the lease's own identity, whatever generation it was admitted in: a dictation
  // admitted before a repair began still holds the models until it is released, and
  // its release must end the drain that waits for it.
  if (activeDictationLeaseIDs_.erase(id) == 0) return;
  if (!activeDictationLeaseIDs_.empty()) return;
  if (activeDictationDrain_) activeDictationDrain_->markQuiescent();
  activeDictationDrain_.reset();
}

bool LocalModelLifecycle::drainAdmittedDictation(std::stop_token token, Lock& lock) {
  HandlePtr drain = activeDictationDrain_;
  if (!drain) return true;
  try {
    LocalModelLifecycleUnlocked unlocked(lock);
    withLocalModelDeadline(tasks_, std::move(token), clock_, deadlines_.quiescence, LocalModelDeadlineError::timedOut,
                           [drain](std::stop_token waitToken) { drain->waitForQuiescence(waitToken); });
    return true;
  } catch (...) {
  }
  stopInNeedsRelaunch(lock, LocalModelFailureComponent::runtimeActivation,
                      LocalModelFailureReason::workerNotQuiescent);
  return false;
}

}  // namespace murmurel
