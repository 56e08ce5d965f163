#pragma once

// The repository layout of earlier versions, which kept its state in plain files inside
// the managed root: "active.json", "pending.json" and one manifest per generation in
// "generations". load() reads it with identity-bound reads; retire() removes exactly the
// files a load read, once the repository document holds their contents, through
// retirement names that record each file's identity so that a crash between the rename
// and the unlink is finished later without removing anything else.

#include <optional>
#include <string>
#include <string_view>

#include "local_model/storage/local_model_repository_state.h"
#include "local_model/storage/local_model_storage_descriptor.h"

namespace murmurel {

struct LocalModelLegacyRepositorySnapshot {
  std::optional<LocalModelGenerationManifest> active;
  std::optional<LocalModelPendingCandidate> pending;
  LocalModelLegacyRepositoryRetirement retirement;

  bool operator==(const LocalModelLegacyRepositorySnapshot&) const = default;
};

struct LocalModelLegacyFileRetirementName {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
};

struct LocalModelLegacyDirectoryRetirementName {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct LocalModelManagedStorageLegacyRepository {
  // Every older file and the folder are read as at most this many bytes.
  static constexpr std::size_t kFileByteLimit = 1'048'576;

  // What the older layout holds, or nothing when neither "active.json" nor
  // "pending.json" exists. Reads only: fit for a read-only root.
  static std::optional<LocalModelLegacyRepositorySnapshot> load(const LocalModelStorageDirectoryDescriptor& root);

  // Removes the recorded files (those already gone are skipped) and the emptied
  // "generations" folder, after finishing what an interrupted retirement left. Call it
  // under the storage's mutation lock; the storage's retireLegacyRepositoryMetadata does.
  static void retire(const LocalModelStorageDirectoryDescriptor& root,
                     const LocalModelLegacyRepositoryRetirement& retirement);

  // ".legacy-retiring-v1-<device>-<inode>-<size>-<uuid>" and
  // ".legacy-generations-retiring-v1-<device>-<inode>-<uuid>", numbers in lower-case
  // hexadecimal, the UUID in lower case.
  static std::string fileRetirementName(std::uint64_t device, std::uint64_t inode, std::int64_t size,
                                        const Uuid& nonce);
  static std::string directoryRetirementName(std::uint64_t device, std::uint64_t inode, const Uuid& nonce);
  static std::optional<LocalModelLegacyFileRetirementName> fileRetirementIdentity(std::string_view name);
  static std::optional<LocalModelLegacyDirectoryRetirementName> directoryRetirementIdentity(std::string_view name);
};

}  // namespace murmurel
