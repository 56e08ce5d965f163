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
};

}  // namespace murmurel
