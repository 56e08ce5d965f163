#pragma once

// The primitives of the state folder, its envelope folders and their files. `state` is
// the open folder that holds the entry. Same rules as LocalModelManagedStoragePOSIX.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "local_model/storage/local_model_managed_storage_types.h"
#include "local_model/storage/local_model_state_documents.h"
#include "local_model/storage/local_model_storage_descriptor.h"

namespace murmurel {

class LocalModelStatePOSIX {
 public:
  LocalModelStatePOSIX() = delete;

  struct OpenedFile {
    LocalModelStorageOwnedDescriptor descriptor;
    bool created;
  };
  struct OpenedDirectory {
    LocalModelStorageDirectoryDescriptor descriptor;
    bool created;
  };
  struct DirectoryMetadata {
    LocalModelStateFileIdentity identity;
    mode_t permissions;
  };

  // The whole file, or nothing when absent; more than `maximumBytes` is malformedState.
  static std::optional<std::string> read(const LocalModelStateEntryID& entry,
                                         const LocalModelStorageDirectoryDescriptor& state, std::size_t maximumBytes);
  // The whole file from offset 0, whatever the descriptor's position.
  static std::string read(const LocalModelStorageOwnedDescriptor& descriptor, std::size_t maximumBytes);
  // Truncates to nothing, then writes from offset 0. It does not fsync.
  static void replaceContents(std::string_view data, const LocalModelStorageOwnedDescriptor& descriptor);
  static void write(std::string_view data, const LocalModelStorageOwnedDescriptor& descriptor);
  static LocalModelStorageOwnedDescriptor openReadWrite(const LocalModelStateEntryID& entry,
                                                        const LocalModelStorageDirectoryDescriptor& state);
  // The same checks, opened for reading only: what a storage that never writes holds.
  static LocalModelStorageOwnedDescriptor openReadOnly(const LocalModelStateEntryID& entry,
                                                       const LocalModelStorageDirectoryDescriptor& state);
  // Opens the file, or creates it (0600) when it is missing.
  static OpenedFile openOrCreate(const LocalModelStateEntryID& entry, const LocalModelStorageDirectoryDescriptor& state);
  // The folder must have exactly `permissions` (0700, or 0400 while write-protected).
  static LocalModelStorageDirectoryDescriptor openEnvelopeDirectory(const LocalModelStateEntryID& entry,
                                                                    const LocalModelStorageDirectoryDescriptor& state,
                                                                    mode_t permissions);
  // Opens the 0700 folder, or creates it when it is missing.
  static OpenedDirectory openOrCreateEnvelopeDirectory(const LocalModelStateEntryID& entry,
                                                       const LocalModelStorageDirectoryDescriptor& state);
  static LocalModelStateFileIdentity identity(const LocalModelStorageOwnedDescriptor& descriptor);
  static LocalModelStateFileIdentity directoryIdentity(const LocalModelStorageDirectoryDescriptor& descriptor,
                                                       mode_t permissions);
  // The identity of a valid regular file by name, or nothing when absent.
  static std::optional<LocalModelStateFileIdentity> validatedIdentityIfPresent(
      const LocalModelStateEntryID& entry, const LocalModelStorageDirectoryDescriptor& state);
  // The identity of a folder by name (links not followed) that has exactly `permissions`.
  static LocalModelStateFileIdentity validatedDirectoryIdentity(const LocalModelStateEntryID& entry,
                                                                const LocalModelStorageDirectoryDescriptor& state,
                                                                mode_t permissions);
  // The identity and permission bits of a folder by name, whatever the bits are.
  static DirectoryMetadata directoryMetadata(const LocalModelStateEntryID& entry,
                                             const LocalModelStorageDirectoryDescriptor& state);
  static LocalModelStateDirectorySnapshot snapshot(const LocalModelStorageDirectoryDescriptor& state);
  // Renames `from` to `to` inside `state` only when `to` does not exist (EEXIST
  // otherwise); exclusiveRenameUnsupported where the file system cannot. No fsync.
  static void claimExclusive(const LocalModelStateEntryID& from, const LocalModelStateEntryID& to,
                             const LocalModelStorageDirectoryDescriptor& state);
};

}  // namespace murmurel
