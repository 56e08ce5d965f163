#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string_view>
#include <vector>

namespace murmurel {

// The crash-consistency steps at which the fault injector is consulted, in their fixed
// order. Each check happens immediately before its step, so a failure injected there
// leaves everything before the step on disk and nothing after it.
enum class LocalModelStorageFaultPoint : std::uint8_t {
  managedRootParentSync = 0,
  ownershipMarkerParentSync = 1,
  mutationLeaseParentSync = 2,
  stateDirectoryParentSync = 3,
  layoutInitializationWrite = 4,
  layoutInitializationFileSync = 5,
  layoutInitializationParentSync = 6,
  envelopePayloadWrite = 7,
  envelopePayloadSync = 8,
  envelopeManifestWrite = 9,
  envelopeManifestSync = 10,
  envelopeDirectorySync = 11,
  initializedEnvelopesParentSync = 12,
  layoutReadyWrite = 13,
  layoutReadyFileSync = 14,
  layoutReadyPublish = 15,
  layoutReadyParentSync = 16,
  stagedWrite = 17,
  inactiveEnvelopeProtection = 18,
  protectedEnvelopeModeRestore = 19,
  restoredEnvelopeModeSync = 20,
  mutationEnvelopeRestoreSync = 21,
  stagedFileSync = 22,
  commitPreparation = 23,
  commitPermitConsumption = 24,
  authorizedEnvelopeSync = 25,
};

inline constexpr std::size_t kLocalModelStorageFaultPointCount = 26;

// The case name, e.g. "layoutReadyPublish".
std::string_view toString(LocalModelStorageFaultPoint point);

// Failures and pauses injected at the numbered steps, shared by reference with the
// storage that consults it. Every injector the running system builds stays empty, so
// there each check only takes and releases the lock; tests fill it through the setters.
class LocalModelStorageFaultInjector {
 public:
  // A pause at one point: every thread that reaches the point parks until one release()
  // per parked thread. The fault stays armed, so the next check of the point parks again.
  class BlockingFault {
   public:
    explicit BlockingFault(LocalModelStorageFaultPoint point) : point_(point) {}
    BlockingFault(const BlockingFault&) = delete;
    BlockingFault& operator=(const BlockingFault&) = delete;

    LocalModelStorageFaultPoint point() const { return point_; }
    // Waits until a thread has parked at the point (one wait per parked thread).
    void waitUntilReached() { reached_.acquire(); }
    // As waitUntilReached, giving up after `timeout`; false when no thread came.
    bool waitUntilReached(std::chrono::milliseconds timeout) { return reached_.try_acquire_for(timeout); }
    // Lets one parked (or the next arriving) thread go on.
    void release() { releaseSignal_.release(); }

   private:
    friend class LocalModelStorageFaultInjector;
    const LocalModelStorageFaultPoint point_;
    std::counting_semaphore<> reached_{0};
    std::counting_semaphore<> releaseSignal_{0};
  };

  LocalModelStorageFaultInjector() = default;
  LocalModelStorageFaultInjector(const LocalModelStorageFaultInjector&) = delete;
  LocalModelStorageFaultInjector& operator=(const LocalModelStorageFaultInjector&) = delete;

  // Called on the storage step's own thread, immediately before the step. Parks first
  // when the blocking fault is at `point`; then throws injectedFailure(point) when the
  // point is queued, consuming one queued entry. The lock is never held while parked.
  void check(LocalModelStorageFaultPoint point);

  // Queues one failure of `point`; queueing a point twice fails its next two checks.
  void queueFailure(LocalModelStorageFaultPoint point);
  // Arms the one blocking fault at `point`, replacing an earlier one (threads parked on
  // the earlier fault stay parked until it is released).
  std::shared_ptr<BlockingFault> blockAt(LocalModelStorageFaultPoint point);
  void clearBlockingFault();

  std::optional<bool> atomicSwapSupportOverride() const;
  void setAtomicSwapSupportOverride(std::optional<bool> value);
  // Consulted by a writable open in place of the volume's exclusive-rename capability.
  std::optional<bool> exclusiveRenameSupportOverride() const;
  void setExclusiveRenameSupportOverride(std::optional<bool> value);

 private:
  mutable std::mutex lock_;
  std::vector<LocalModelStorageFaultPoint> nextFailures_;
  std::shared_ptr<BlockingFault> blockingFault_;
  std::optional<bool> atomicSwapSupportOverride_;
  std::optional<bool> exclusiveRenameSupportOverride_;
};

}  // namespace murmurel
