#pragma once

// Test helpers of the blob store: a managed root with its "blobs" folder on a chosen
// volume, live operation handles, pins of real files, and the import sequence the model
// repository runs for one artifact.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/task_pool.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "local_model/storage/local_model_managed_artifact_store.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "local_model/storage/local_model_storage_test_support.h"
#include "local_model/vocabulary/local_model_operation_handle.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"

namespace murmurel::testing {

// Bytes that differ from chunk to chunk, so a chunk copied twice or skipped changes the digest.
inline std::string patternBytes(std::size_t size, std::uint32_t seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

inline LocalModelPinnedArtifact pinOf(const std::string& bytes,
                                      LocalModelArtifactKind kind = LocalModelArtifactKind::speechRecognition) {
  return {kind, "0123456789abcdef0123456789abcdef01234567", "https://hub.example/o/m/resolve/r/model.bin",
          static_cast<std::int64_t>(bytes.size()), sha256Of(bytes)};
}

struct LiveOperation {
  std::shared_ptr<LocalModelGenerationFence> fence = LocalModelGenerationFence::make({Uuid::random(), 1});
  std::shared_ptr<LocalModelOperationHandle> handle = LocalModelOperationHandle::make(TaskPool::shared(), fence);
};

// "<scratch>/LocalModelsV1/blobs", both 0700, as the managed root lays them out.
struct BlobFolder {
  ScratchFolder scratch;
  std::filesystem::path root;
  std::filesystem::path blobs;

  static std::optional<BlobFolder> on(StorageVolume volume, std::string* skipReason) {
    auto scratch = ScratchFolder::on(volume, skipReason);
    if (!scratch) return std::nullopt;
    const auto root = scratch->path() / "LocalModelsV1";
    std::filesystem::create_directory(root);
    std::filesystem::create_directory(root / "blobs");
    std::filesystem::permissions(root, std::filesystem::perms::owner_all);
    std::filesystem::permissions(root / "blobs", std::filesystem::perms::owner_all);
    return BlobFolder{std::move(*scratch), root, root / "blobs"};
  }

  LocalModelManagedArtifactStore store(FileSystem& fileSystem, bool allowsMutation = true,
                                       LocalModelManagedArtifactStoreHooks hooks = {}) const {
    return LocalModelManagedArtifactStore(openTestFolder(blobs, fileSystem), root, allowsMutation, std::move(hooks));
  }
};

// The repository's import of one artifact from an open source: stage, verify, publish.
// On a failure after the staging name was formed the staged copy is removed again and
// the first failure is rethrown.
inline LocalModelArtifactFileIdentity importArtifact(const LocalModelManagedArtifactStore& store,
                                                     const LocalModelStorageOwnedDescriptor& source,
                                                     const LocalModelPinnedArtifact& pin,
                                                     const LocalModelOperationHandle& operation,
                                                     std::stop_token token = {},
                                                     const std::function<void()>& afterFullHash = {}) {
  const std::string staging = LocalModelManagedArtifactStore::stagingName(pin.sha256, Uuid::random());
  store.removeEntryIfPresent(staging, false);
  const std::string finalName = LocalModelManagedArtifactStore::finalName(pin);
  try {
    store.cloneOrCopy(token, source, staging, operation);
    auto staged = store.openArtifactIfPresent(staging, false);
    if (!staged) throw std::runtime_error("staged copy vanished");
    store.prepareStagedArtifact(*staged);
    const std::string digest = store.validateStagedArtifact(token, *staged, pin, operation, afterFullHash);
    const struct stat opened = store.validatedMetadata(staged->rawValue(), true);
    const struct stat named = store.metadataForName(staging);
    LocalModelManagedArtifactStore::validateMetadata(named, true);
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
      throw LocalModelManagedStorageError::pathIdentityChanged();
    }
    store.publish(staging, finalName);
    return store.publishedIdentity(*staged, finalName, digest);
  } catch (...) {
    try {
      store.removeEntryIfPresent(staging, false);
    } catch (...) {
    }
    throw;
  }
}

// The names in a folder, sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string lowerUuidText(const Uuid& uuid) {
  std::string text = uuid.toString();
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace murmurel::testing
