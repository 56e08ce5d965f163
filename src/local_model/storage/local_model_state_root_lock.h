#pragma once

#include <shared_mutex>

#include "local_model/storage/local_model_storage_descriptor.h"

namespace murmurel {

// One reader-writer lock per state folder for the whole process, shared by every
// storage handle opened on that folder. A write holds it exclusively while it has an
// envelope folder at 0400; a read holds it shared, so that a read-only handle in the
// same process never meets a folder in the middle of a protected change and takes it
// for tampering. Other processes are not covered: their read-only handles see such a
// folder only after a writer died in the middle, which is what it is taken for there.
class LocalModelStateRootLock {
 public:
  LocalModelStateRootLock() = delete;

  // The lock of the folder that `state` is open on, by its device and inode.
  static std::shared_mutex& of(const LocalModelStorageDirectoryDescriptor& state);
};

}  // namespace murmurel
