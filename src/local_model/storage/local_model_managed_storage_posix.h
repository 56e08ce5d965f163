#pragma once

// The descriptor-relative primitives of the model store. Each takes an open folder and
// one entry name, never a path; opens never follow a symbolic link; what was opened is
// checked (type, owner, link count, permission bits) before it is used; a failing call
// throws posixFailure with the step's label. A failed operation leaves no descriptor
// open. The primitives keep no state and take no lock.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_model/storage/local_model_managed_storage_types.h"
#include "local_model/storage/local_model_storage_descriptor.h"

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
};

}  // namespace murmurel
