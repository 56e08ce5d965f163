#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/file_system.h"
#include "local_model/storage/local_model_repository_state.h"
#include "local_model/storage/local_model_state_records.h"
#include "local_model/storage/local_model_storage_descriptor.h"
#include "local_model/storage/local_model_storage_fault_injector.h"

namespace murmurel {

// The handle on the managed root "LocalModelsV1" in the application-support folder, and
// on its "state" and "blobs" folders, through which every other part of the model store
// works.
//
// The writable form holds the mutation lease, an exclusive non-blocking lock on the
// application-support folder, from its open until the last reference lets go: one
// process at a time may change the store, and a second one is refused at once instead
// of waiting. Within the process, writers take mutationLock() around each mutation. The
// read-only form only looks: it creates, locks, fsyncs and writes nothing, and may
// coexist with a writer in another process.
class LocalModelManagedStorage {
 public:
  // The writable handle. Creates whatever is missing (root, markers, "state", "blobs",
  // the state layout and its envelopes), proves the root is ours, takes the lease and
  // brings the envelopes into a consistent state before anyone reads them. The injector
  // is consulted at the numbered steps (nullptr: an empty one). Throws
  // LocalModelManagedStorageError; a failure after the lease was taken releases it, and
  // what was made on disk before the failure stays.
  static std::shared_ptr<LocalModelManagedStorage> open(const std::filesystem::path& appSupportDirectory,
                                                        std::shared_ptr<LocalModelStorageFaultInjector> faultInjector,
                                                        FileSystem& fileSystem);
  // The read-only handle, or nullptr when there is no "LocalModelsV1" (the caller then
  // works without this store). Checks both markers and the two folders; the layout and
  // envelopes are checked when a state file is read.
  static std::shared_ptr<LocalModelManagedStorage> openReadOnly(const std::filesystem::path& appSupportDirectory,
                                                                FileSystem& fileSystem);

  LocalModelManagedStorage(const LocalModelManagedStorage&) = delete;
  LocalModelManagedStorage& operator=(const LocalModelManagedStorage&) = delete;

  const LocalModelStorageDirectoryDescriptor& rootDescriptor() const { return root_; }
  const LocalModelStorageDirectoryDescriptor& stateDescriptor() const { return state_; }
  const LocalModelStorageDirectoryDescriptor& blobDescriptor() const { return blobs_; }
  // The locked duplicate of the application-support folder's descriptor; absent in the
  // read-only form.
  const std::optional<LocalModelStorageOwnedDescriptor>& leaseDescriptor() const { return lease_; }
  bool allowsMutation() const { return allowsMutation_; }
  LocalModelStorageFaultInjector& faultInjector() const { return *faultInjector_; }
  // Serialises the threads of this process that mutate through this handle.
  std::mutex& mutationLock() const { return mutationLock_; }
  // Names this storage object; a staged state file is committed only by its own storage.
  LocalModelManagedStorageSerial serial() const { return serial_; }

  // Set once the outcome of a publish is uncertain; never cleared on this object.
  bool stateIsPoisoned() const { return stateIsPoisoned_.load(); }
  void poisonState() { stateIsPoisoned_.store(true); }

  // Removes exactly the older-layout files a migration read, under mutationLock();
  // mutationLeaseUnavailable on a read-only handle.
  void retireLegacyRepositoryMetadata(const LocalModelLegacyRepositoryRetirement& retirement);

 private:
  struct ManagedDirectories {
    LocalModelStorageDirectoryDescriptor root;
    LocalModelStorageDirectoryDescriptor state;
    LocalModelStorageDirectoryDescriptor blobs;
  };

  LocalModelManagedStorage(LocalModelStorageDirectoryDescriptor root, LocalModelStorageDirectoryDescriptor state,
                           LocalModelStorageDirectoryDescriptor blobs,
                           std::optional<LocalModelStorageOwnedDescriptor> lease, bool allowsMutation,
                           std::shared_ptr<LocalModelStorageFaultInjector> faultInjector);

  // Opens or creates the root, its markers, "state" and "blobs", each new entry made
  // durable before the next step (fault points 0 to 3).
  static ManagedDirectories prepareManagedDirectories(const LocalModelStorageDirectoryDescriptor& appSupport,
                                                      LocalModelStorageFaultInjector& faultInjector);

  const LocalModelStorageDirectoryDescriptor root_;
  const LocalModelStorageDirectoryDescriptor state_;
  const LocalModelStorageDirectoryDescriptor blobs_;
  const std::optional<LocalModelStorageOwnedDescriptor> lease_;
  const bool allowsMutation_;
  const std::shared_ptr<LocalModelStorageFaultInjector> faultInjector_;
  const LocalModelManagedStorageSerial serial_;
  // Taken inside a repository's actor lock; a transaction's state lock nests inside it.
  mutable std::mutex mutationLock_;
  std::atomic<bool> stateIsPoisoned_{false};
};

}  // namespace murmurel
