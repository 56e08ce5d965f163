#include "local_model/storage/local_model_state_root_lock.h"

#include <map>
#include <memory>
#include <mutex>

#include "local_model/storage/local_model_storage_file_checks.h"

namespace murmurel {

using namespace local_model_storage;

std::shared_mutex& LocalModelStateRootLock::of(const LocalModelStorageDirectoryDescriptor& state) {
  EntryStatus status;
  if (const int result = statDescriptor(state.fileSystem(), state.rawValue(), &status); result < 0) {
    throwPosix(LocalModelStorageOperation::statDirectory, result);
  }
  // Never erased: one small entry per state folder the process ever wrote or read, and
  // a folder whose inode is reused by another only shares a lock with it.
  static std::mutex registryLock;
  static auto* const registry = new std::map<LocalModelStateFileIdentity, std::unique_ptr<std::shared_mutex>>();
  const std::lock_guard guard(registryLock);
  auto& lock = (*registry)[status.identity];
  if (!lock) lock = std::make_unique<std::shared_mutex>();
  return *lock;
}

}  // namespace murmurel
