#pragma once

// Measures the three model files where versions before the managed store kept them
// (local_model_legacy_artifact_locations.h).
//
// Each file is reached by a walk that opens its anchor folder (the home folder, or the
// data folder when that lies elsewhere) by its path and every folder below it without
// following a link; each name's status must match what its open descriptor shows, and
// the trust policy (local_model_legacy_artifact_trust_policy.h) must accept the anchor,
// every folder below it and the file, which must be a single-link regular file. The file
// is hashed in chunks, then the whole walk is repeated to prove nothing moved meanwhile.
// A file (or folder on its way) that does not exist is `missing`; anything untrustworthy
// refuses the whole set.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "local_model/repository/local_model_catalog_trust_inspector.h"
#include "local_model/repository/local_model_legacy_artifact_locations.h"

namespace murmurel {

// The chunk size every builder of the measurer uses.
inline constexpr std::size_t kLocalModelLegacyMeasurerChunkBytes = 4'194'304;

class LocalModelLegacyArtifactSetMeasurer final : public LocalModelArtifactSetMeasuring {
 public:
  struct Hooks {
    // After each chunk is hashed, with the number of chunks hashed so far.
    std::function<void(LocalModelArtifactKind, int)> afterReadChunk;
    // Once per full measurement, after the digest, before the second walk.
    std::function<void(LocalModelArtifactKind)> afterDigest;
    // On every walk, after the file's name was examined and before it is opened.
    std::function<void(LocalModelArtifactKind)> afterLeafObservation;
  };

  LocalModelLegacyArtifactSetMeasurer(LocalModelLegacyFolders folders,
                                      std::size_t chunkSize = kLocalModelLegacyMeasurerChunkBytes, Hooks hooks = {});
  // Over the standard folders below `homeDirectory`.
  LocalModelLegacyArtifactSetMeasurer(const std::filesystem::path& homeDirectory,
                                      std::size_t chunkSize = kLocalModelLegacyMeasurerChunkBytes, Hooks hooks = {});

  const LocalModelLegacyFolders& folders() const { return folders_; }
  const std::filesystem::path& homeDirectory() const { return folders_.homeDirectory; }
  std::size_t chunkSize() const { return chunkSize_; }

  // The older location of a kind's file with the data folder at its default place.
  static std::filesystem::path legacyURL(const std::filesystem::path& homeDirectory, LocalModelArtifactKind kind);

  // One measurement per catalog artifact, in catalog order, at location legacy. A file
  // whose device, inode, size and change time equal the request's prior legacy identity
  // keeps that identity's digest without being read. Throws
  // LocalModelOperationException blocked(trustVerificationFailed) for an untrustworthy
  // path, blocked(permissionDenied) for EPERM or EACCES, blocked(unexpectedAdapterFailure)
  // for I/O failures, and CancellationError once the request's operation is no longer
  // current (checked before every file, path component and chunk).
  LocalModelArtifactSetMeasurement measure(std::stop_token token,
                                           const LocalModelArtifactSetMeasurementRequest& request) override;

 private:
  LocalModelLegacyFolders folders_;
  std::size_t chunkSize_;
  Hooks hooks_;
};

}  // namespace murmurel
