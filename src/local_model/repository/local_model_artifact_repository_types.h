#pragma once

// The values the model repository hands out and the interfaces it is driven through or
// drives: the files a worker loads, download progress, a downloaded file held by
// descriptor, the downloader and the cleaner of the older model files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "local_model/storage/local_model_storage_descriptor.h"
#include "local_model/vocabulary/local_model_lifecycle_requests.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"
#include "local_model/vocabulary/local_model_trust_evidence.h"

namespace murmurel {

// The three model files the worker is to load for one trust subject.
struct LocalModelArtifactPaths {
  std::filesystem::path speechRecognition;
  std::filesystem::path voiceActivityDetection;
  std::filesystem::path textPolish;

  bool operator==(const LocalModelArtifactPaths&) const = default;
};

// The home folder from which the model file locations of older versions follow.
struct LocalModelLegacyPaths {
  std::filesystem::path homeDirectory;

  bool operator==(const LocalModelLegacyPaths&) const = default;
};

// The progress of one download: `totalBytes` is the pinned size and `receivedBytes`
// lies between 0 and it.
struct LocalModelArtifactTransfer {
  std::int64_t receivedBytes = 0;
  std::int64_t totalBytes = 0;

  bool operator==(const LocalModelArtifactTransfer&) const = default;
};

// A downloaded model file that only this process can reach: an open read-only descriptor
// of a file with no name left. Its bytes are freed when the last copy is released.
class LocalModelOwnedDownloadedFile {
 public:
  explicit LocalModelOwnedDownloadedFile(LocalModelStorageOwnedDescriptor descriptor)
      : descriptor_(std::move(descriptor)) {}

  const LocalModelStorageOwnedDescriptor& descriptor() const { return descriptor_; }

 private:
  LocalModelStorageOwnedDescriptor descriptor_;
};

// Fetches one pinned model file with its own retries. `progress` may be called from any
// thread, any number of times, before download returns. Throws CancellationError,
// LocalModelOperationException or LocalModelInsufficientDiskException. The bytes are
// not vouched for: the import verifies their size and digest.
class LocalModelPinnedArtifactDownloading {
 public:
  using Progress = std::function<void(const LocalModelArtifactTransfer&)>;

  virtual ~LocalModelPinnedArtifactDownloading() = default;
  virtual LocalModelOwnedDownloadedFile download(std::stop_token token, const LocalModelPinnedArtifact& artifact,
                                                 const Progress& progress) = 0;
};

// The model files the worker is to load for a subject (the selected set or a prepared
// candidate).
class LocalModelArtifactPathResolving {
 public:
  virtual ~LocalModelArtifactPathResolving() = default;
  virtual LocalModelArtifactPaths paths(std::stop_token token, const LocalModelTrustSubject& subject) = 0;
};

// The facts about one kind that decide whether its model file at the older location may
// be deleted after a commit.
struct LocalModelLegacyArtifactCleanupRequest {
  LocalModelArtifactKind kind = LocalModelArtifactKind::speechRecognition;
  LocalModelArtifactSetLocation activeLocation = LocalModelArtifactSetLocation::legacy();
  LocalModelArtifactSetLocation runtimeLocation = LocalModelArtifactSetLocation::legacy();
  std::optional<std::filesystem::path> managedURL;
  std::optional<LocalModelArtifactFileIdentity> managedIdentity;
  std::optional<LocalModelPinnedArtifact> pinnedArtifact;
  std::optional<std::filesystem::path> legacyURL;
  // The older file whose bytes were copied into the managed store and verified against
  // the pin (device, inode, size, change time, digest); none when the managed copy did
  // not come from it. Only that file is ever removed.
  std::optional<LocalModelArtifactFileIdentity> legacyIdentity;

  bool operator==(const LocalModelLegacyArtifactCleanupRequest&) const = default;
};

// Deletes the older file of one kind when the request proves it is no longer used, and
// leaves it otherwise. Reports only through its own log; never throws.
class LocalModelLegacyArtifactCleaning {
 public:
  virtual ~LocalModelLegacyArtifactCleaning() = default;
  virtual void cleanup(const LocalModelLegacyArtifactCleanupRequest& request) noexcept = 0;
};

}  // namespace murmurel
