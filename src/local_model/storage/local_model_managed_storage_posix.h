#pragma once

// The descriptor-relative primitives of the model store. Each takes an open folder and
// one entry name, never a path; opens never follow a symbolic link; what was opened is
// checked (type, owner, link count, permission bits) before it is used; a failing call
// throws posixFailure with the step's label. A failed operation leaves no descriptor
// open. The primitives keep no state and take no lock.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_system.h"
#include "local_model/storage/local_model_managed_storage_types.h"
#include "local_model/storage/local_model_state_documents.h"
#include "local_model/storage/local_model_state_records.h"
#include "local_model/storage/local_model_storage_descriptor.h"
#include "local_model/storage/local_model_storage_fault_injector.h"

namespace murmurel {

// Folders, whole-file reads and exclusive creation for the managed root.
class LocalModelManagedStoragePOSIX {
 public:
  LocalModelManagedStoragePOSIX() = delete;

  struct OpenedDirectory {
    LocalModelStorageDirectoryDescriptor descriptor;
    bool created;
  };

  // A folder owned by the effective user, with mode 0700 when `requirePrivatePermissions`.
  static void validateDirectory(const LocalModelStorageDirectoryDescriptor& descriptor,
                                bool requirePrivatePermissions);
  // symbolicLinkDetected when `name` is a link; a missing name is posixFailure ENOENT.
  static void rejectSymlink(const LocalModelStorageDirectoryDescriptor& directory, std::string_view name);
  // As rejectSymlink, except that a missing name is fine.
  static void rejectSymlinkIfPresent(const LocalModelStorageDirectoryDescriptor& directory, std::string_view name);
  // Opens the private folder, creating it (0700) when it is missing; a folder another
  // process created in between counts as not created. The caller syncs the parent.
  static OpenedDirectory openOrCreatePrivateDirectory(const LocalModelStorageDirectoryDescriptor& parent,
                                                      LocalModelManagedDirectoryID identifier);
  // The whole file, or nothing when the name is absent; more than `maximumBytes` is
  // malformedState.
  static std::optional<std::string> readRegularFile(const LocalModelStorageDirectoryDescriptor& directory,
                                                    std::string_view name, std::size_t maximumBytes);
  // Every name in the folder, in the order the stream gives them, "." and ".." included.
  // Lists through a descriptor of its own, so the folder's descriptor is untouched.
  static std::vector<std::string> directoryEntryNames(const LocalModelStorageDirectoryDescriptor& directory);
  // A new 0600 file opened for writing; EEXIST when the name exists in any form.
  static LocalModelStorageOwnedDescriptor createExclusiveRegularFile(
      const LocalModelStorageDirectoryDescriptor& directory, std::string_view name);
  // Writes every byte (nothing for empty data). It does not fsync.
  static void writeAll(std::string_view data, const LocalModelStorageOwnedDescriptor& descriptor);

  // --- The managed root ---------------------------------------------------------------

  // Opens an absolute folder path one component at a time from "/", never following a
  // link (symbolicLinkDetected); a relative path or a "." or ".." component is
  // pathMustBeAbsolute. Neither owner nor mode is checked on the way.
  static LocalModelStorageDirectoryDescriptor openAbsoluteDirectory(const std::filesystem::path& path,
                                                                    LocalModelStorageBootstrapAuthority authority,
                                                                    FileSystem& fileSystem);
  // Locks a close-on-exec duplicate of the application-support folder's descriptor,
  // exclusively and without waiting (mutationLeaseUnavailable when another holder has
  // it). The lock lasts as long as the returned descriptor is open.
  static LocalModelStorageOwnedDescriptor acquireMutationLease(const LocalModelStorageDirectoryDescriptor& appSupport);
  // What renames the folder's volume can do.
  static LocalModelAtomicRenameSupport atomicRenameSupport(const LocalModelStorageDirectoryDescriptor& directory);
  // Proves the root is ours: an existing marker must hold exactly the expected text; a
  // missing one is written only into an empty root. `beforeParentSync` runs just before
  // the root is fsynced after a new marker.
  static void establishOwnershipMarker(const LocalModelStorageDirectoryDescriptor& root,
                                       const std::function<void()>& beforeParentSync);
  // Makes sure the empty ".mutation.lock" exists and passes the file checks.
  static void establishMutationLeaseMarker(const LocalModelStorageDirectoryDescriptor& root,
                                           const std::function<void()>& beforeParentSync);

  // --- The state layout ---------------------------------------------------------------
  // All on the open "state" folder. Nothing is cached: every operation that needs the
  // layout loads it again.

  using EnvelopeIdentities = std::map<LocalModelManagedStateFile, std::set<LocalModelStateEnvelopeIdentity>>;

  // Makes sure a complete, durable layout exists, building it in an empty state folder.
  // A layout begun and not finished is refused (incompleteTransaction), never repaired.
  static void establishStateLayout(const LocalModelStorageDirectoryDescriptor& state,
                                   LocalModelStorageFaultInjector& faultInjector);
  // Writes the initialization file of a new layout.
  static LocalModelStateLayoutInitialization establishLayoutInitialization(
      const LocalModelStorageDirectoryDescriptor& state, LocalModelStorageFaultInjector& faultInjector);
  // Writes the ready candidate and publishes it by exclusive rename.
  static void publishReadyLayout(const LocalModelStateLayoutInitialization& initialization,
                                 const EnvelopeIdentities& identities,
                                 const LocalModelStorageDirectoryDescriptor& state,
                                 LocalModelStorageFaultInjector& faultInjector);
  // Validates an existing ready layout and fsyncs it and the state folder again.
  static void validateAndSynchronizeReadyLayout(const LocalModelStorageDirectoryDescriptor& state);
  // At a writable open: puts write-protected envelope folders back, checks every state
  // file's envelopes against the layout and makes each canonical envelope durable.
  static void reconcileStateSelectors(const LocalModelStorageDirectoryDescriptor& state,
                                      LocalModelStorageFaultInjector& faultInjector);

  // Reads and validates both layout files.
  static LocalModelStateLayout loadStateLayout(const LocalModelStorageDirectoryDescriptor& state);
  // Opens both envelopes of `file` (folders at 0700, files checked).
  static LocalModelStateEnvelopePair openStateEnvelopes(
      LocalModelManagedStateFile file, const LocalModelStorageDirectoryDescriptor& state,
      LocalModelStateEnvelopeAccess access = LocalModelStateEnvelopeAccess::readWrite);

  // --- The state envelopes ------------------------------------------------------------

  // Creates the six initial envelopes and answers each state file's two identities.
  static EnvelopeIdentities initializeStateEnvelopes(const LocalModelStateLayoutInitialization& initialization,
                                                     const LocalModelStorageDirectoryDescriptor& state,
                                                     LocalModelStorageFaultInjector& faultInjector);
  // Creates one envelope; an existing folder is incompleteTransaction.
  static LocalModelStateEnvelopeDescriptors initializeEnvelope(const LocalModelEnvelopeInitialization& initialization,
                                                               const LocalModelStorageDirectoryDescriptor& state,
                                                               LocalModelStorageFaultInjector& faultInjector);
  // Answers the payload of an envelope whose manifest passes every rule; a broken rule is
  // malformedState, errors of the file checks pass through.
  static std::string validateEnvelope(const LocalModelStateEnvelopeDocument& document,
                                      LocalModelStateEnvelopeDigest digest, LocalModelManagedStateFile file,
                                      const LocalModelStateLayout& layout,
                                      const LocalModelStateEnvelopeDescriptors& envelope,
                                      mode_t directoryPermissions, bool requirePathMatches);
  // Whether `candidate` chains exactly onto `other`. Throws only when `other`'s live
  // identities cannot be read.
  static bool isExactSuccessor(const LocalModelCanonicalEnvelope& candidate, const LocalModelCanonicalEnvelope& other);
  // The envelope that holds the file's value: the only valid one, or of two valid ones
  // the exact successor of the other.
  static LocalModelCanonicalEnvelope selectCanonicalEnvelope(LocalModelManagedStateFile file,
                                                             const LocalModelStateLayout& layout,
                                                             const LocalModelStateEnvelopePair& envelopes);
  // The file's value, or nothing when it has never been written.
  static std::optional<std::string> readStateFile(
      LocalModelManagedStateFile file, const LocalModelStorageDirectoryDescriptor& state,
      LocalModelStateEnvelopeAccess access = LocalModelStateEnvelopeAccess::readWrite);
  // Puts an envelope folder that an interrupted write left at 0400 back to 0700; a
  // folder at 0700 is left alone.
  static void restoreProtectedEnvelopeMode(const LocalModelStateEntryID& entry,
                                           const std::set<LocalModelStateFileIdentity>& expectedDirectories,
                                           const LocalModelStorageDirectoryDescriptor& state,
                                           LocalModelStorageFaultInjector& faultInjector);

 private:
  // "payload" and "manifest.json" looked up by name in the envelope's folder must be the
  // files whose descriptors are open.
  static void validateEnvelopePaths(const LocalModelStateEnvelopeDescriptors& envelope);
};

}  // namespace murmurel
