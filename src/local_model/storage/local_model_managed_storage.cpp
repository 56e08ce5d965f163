/*
 * Opens the managed model store in one of two forms and wraps its three folders in a handle. The
 * writable path validates the application-support folder, checks for exclusive rename, takes the
 * mutation lease, and then creates or opens the managed folders. It builds the handle next, and
 * only then establishes the state layout and reconciles the selectors. The read-only path opens
 * the existing folders and creates nothing. Each constructed handle draws its own serial.
 */
#include "local_model/storage/local_model_managed_storage.h"

#include <utility>

#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_managed_storage_posix_read_only.h"
#include "local_model/storage/local_model_storage_file_checks.h"

namespace murmurel {

using namespace local_model_storage;
using Error = LocalModelManagedStorageError;
using Op = LocalModelStorageOperation;
using Fault = LocalModelStorageFaultPoint;
using POSIX = LocalModelManagedStoragePOSIX;
using Directory = LocalModelManagedDirectoryID;

// Each construction calls next(), so two handles opened on the same folder still carry different
// serials.
LocalModelManagedStorage::LocalModelManagedStorage(LocalModelStorageDirectoryDescriptor root,
                                                   LocalModelStorageDirectoryDescriptor state,
                                                   LocalModelStorageDirectoryDescriptor blobs,
                                                   std::optional<LocalModelStorageOwnedDescriptor> lease,
                                                   bool allowsMutation,
                                                   std::shared_ptr<LocalModelStorageFaultInjector> faultInjector)
    : root_(std::move(root)),
      state_(std::move(state)),
      blobs_(std::move(blobs)),
      lease_(std::move(lease)),
      allowsMutation_(allowsMutation),
      faultInjector_(std::move(faultInjector)),
      serial_(LocalModelManagedStorageSerial::next()) {}

std::shared_ptr<LocalModelManagedStorage> LocalModelManagedStorage::open(
    const std::filesystem::path& appSupportDirectory, std::shared_ptr<LocalModelStorageFaultInjector> faultInjector,
    FileSystem& fileSystem) {
  // A null injector becomes an empty one, because every later step dereferences it and calls check
  // on it.
  if (!faultInjector) faultInjector = std::make_shared<LocalModelStorageFaultInjector>();
  const auto appSupport = POSIX::openAbsoluteDirectory(appSupportDirectory, {}, fileSystem);
  POSIX::validateDirectory(appSupport, false);
  // When the injector sets an override, it replaces this probe's answer; an injector that forces
  // false makes open throw here.
  const auto renames = POSIX::atomicRenameSupport(appSupport);
  // Swapping is not needed: every replacement in the store is an exclusive rename.
  if (!faultInjector->exclusiveRenameSupportOverride().value_or(renames.exclusiveRename)) {
    throw Error::exclusiveRenameUnsupported();
  }
  // The lease is taken before any managed entry is created, so a second writer is refused before
  // it touches the layout.
  auto lease = POSIX::acquireMutationLease(appSupport);
  auto directories = prepareManagedDirectories(appSupport, *faultInjector);

  // Made before the layout is touched, so that a failure below lets go of the lease
  // with the handle.
  std::shared_ptr<LocalModelManagedStorage> storage(
      new LocalModelManagedStorage(std::move(directories.root), std::move(directories.state),
                                   std::move(directories.blobs), std::move(lease), true, faultInjector));
  // The layout must exist before the selectors in it are reconciled, and both finish before the
  // caller gets the handle.
  POSIX::establishStateLayout(storage->stateDescriptor(), *faultInjector);
  POSIX::reconcileStateSelectors(storage->stateDescriptor(), *faultInjector);
  return storage;
}

std::shared_ptr<LocalModelManagedStorage> LocalModelManagedStorage::openReadOnly(
    const std::filesystem::path& appSupportDirectory, FileSystem& fileSystem) {
  const auto appSupport = POSIX::openAbsoluteDirectory(appSupportDirectory, {}, fileSystem);
  POSIX::validateDirectory(appSupport, false);
  auto directories = LocalModelManagedStoragePOSIXReadOnly::openDirectories(appSupport);
  // A missing root is not an error here; the caller receives nullptr.
  if (!directories) return nullptr;
  // There is no lease and mutation is off, but an empty injector still lets faultInjector()
  // dereference safely.
  return std::shared_ptr<LocalModelManagedStorage>(
      new LocalModelManagedStorage(std::move(directories->root), std::move(directories->state),
                                   std::move(directories->blobs), std::nullopt, false,
                                   std::make_shared<LocalModelStorageFaultInjector>()));
}

LocalModelManagedStorage::ManagedDirectories LocalModelManagedStorage::prepareManagedDirectories(
    const LocalModelStorageDirectoryDescriptor& appSupport, LocalModelStorageFaultInjector& faultInjector) {
  auto root = POSIX::openOrCreatePrivateDirectory(appSupport, Directory::managedRoot);
  // The fault point fires only for a newly made root; an existing one skips straight to the sync.
  if (root.created) faultInjector.check(Fault::managedRootParentSync);
  // Also when the root already existed: a crash right after its creation may have left
  // its name unsynced.
  syncDescriptor(appSupport, Op::fsyncAppSupportForManagedRoot);

  // The lambdas are passed into the marker routines, which call them at their parent-sync step.
  POSIX::establishOwnershipMarker(root.descriptor,
                                  [&] { faultInjector.check(Fault::ownershipMarkerParentSync); });
  POSIX::establishMutationLeaseMarker(root.descriptor, [&] { faultInjector.check(Fault::mutationLeaseParentSync); });

  auto state = POSIX::openOrCreatePrivateDirectory(root.descriptor, Directory::state);
  if (state.created) faultInjector.check(Fault::stateDirectoryParentSync);
  // The root is synced even when "state" already existed, for the same crash reason as the
  // app-support sync above.
  syncDescriptor(root.descriptor, Op::fsyncManagedRootForState);

  // Unlike root and "state", "blobs" has no fault point of its own.
  auto blobs = POSIX::openOrCreatePrivateDirectory(root.descriptor, Directory::blobs);
  syncDescriptor(root.descriptor, Op::fsyncManagedRootForBlobs);
  return {std::move(root.descriptor), std::move(state.descriptor), std::move(blobs.descriptor)};
}

}  // namespace murmurel
