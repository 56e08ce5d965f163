#pragma once

// The read-only opener's primitives: they never create, write or lock anything. A file
// the read-only opener expects and cannot find means a writer never finished.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "local_model/storage/local_model_storage_descriptor.h"

namespace murmurel {

class LocalModelManagedStoragePOSIXReadOnly {
 public:
  LocalModelManagedStoragePOSIXReadOnly() = delete;

  // The private (0700, own) folder, or nothing when the name is absent.
  static std::optional<LocalModelStorageDirectoryDescriptor> openPrivateDirectoryIfPresent(
      const LocalModelStorageDirectoryDescriptor& parent, std::string_view name);
  // The whole file in one positioned read. A missing file is incompleteTransaction; more
  // than `maximumBytes` is malformedState.
  static std::string readRegularFile(const LocalModelStorageDirectoryDescriptor& directory, std::string_view name,
                                     std::size_t maximumBytes);

 private:
  friend class LocalModelManagedStorage;

  // The three folders of an existing managed root.
  struct Directories {
    LocalModelStorageDirectoryDescriptor root;
    LocalModelStorageDirectoryDescriptor state;
    LocalModelStorageDirectoryDescriptor blobs;
  };

  // The root's folders, or nothing when there is no root. A root without its markers,
  // "state" or "blobs" is one a writer never finished (incompleteTransaction).
  static std::optional<Directories> openDirectories(const LocalModelStorageDirectoryDescriptor& appSupport);
  static void validateRootMarkers(const LocalModelStorageDirectoryDescriptor& root);
};

}  // namespace murmurel
