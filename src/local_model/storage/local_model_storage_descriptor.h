#pragma once

#include <memory>

#include "base/file_system.h"

namespace murmurel {

// An open descriptor of the model store. Copies share it; the last copy closes it
// through the file system that opened it (a failed close is ignored: nothing was
// written through a descriptor that is still unsynced when its holder lets go). One
// exists only after its open succeeded, and every open of the store sets O_CLOEXEC, so
// no helper process inherits a descriptor of the store.
class LocalModelStorageOwnedDescriptor {
 public:
  // Takes over `fd` (>= 0), opened through `fileSystem`.
  LocalModelStorageOwnedDescriptor(FileSystem& fileSystem, int fd);

  int rawValue() const { return owner_->fd.get(); }
  // Every call relative to this descriptor goes through the file system that opened it.
  FileSystem& fileSystem() const { return *owner_->fileSystem; }

  friend bool operator==(const LocalModelStorageOwnedDescriptor& a, const LocalModelStorageOwnedDescriptor& b) {
    return a.owner_ == b.owner_;
  }

 private:
  struct Owner {
    FileSystem* fileSystem;
    UniqueFd fd;
  };
  std::shared_ptr<const Owner> owner_;
};

// The same, for a descriptor opened as a folder (O_DIRECTORY): what every operation
// relative to a folder takes.
class LocalModelStorageDirectoryDescriptor : public LocalModelStorageOwnedDescriptor {
 public:
  using LocalModelStorageOwnedDescriptor::LocalModelStorageOwnedDescriptor;
};

}  // namespace murmurel
