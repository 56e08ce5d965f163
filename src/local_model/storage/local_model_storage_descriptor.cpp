/*
 * Builds the shared owner record, so every copy of a descriptor shares one UniqueFd and one file
 * system.
 */
#include "local_model/storage/local_model_storage_descriptor.h"

namespace murmurel {

LocalModelStorageOwnedDescriptor::LocalModelStorageOwnedDescriptor(FileSystem& fileSystem, int fd)
    : owner_(std::make_shared<const Owner>(Owner{&fileSystem, UniqueFd(fileSystem, fd)})) {}

}  // namespace murmurel
