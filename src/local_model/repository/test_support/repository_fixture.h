#pragma once

// A small world for the artifact repository's tests and its probe: a pinned catalog of
// three tiny model files, their published blobs, and the repository layout of earlier
// versions written file by file with the modes those versions used.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "local_model/repository/local_model_legacy_artifact_set_measurer.h"
#include "local_model/storage/local_model_artifact_store_test_support.h"
#include "local_model/storage/local_model_managed_artifact_store.h"
#include "local_model/storage/local_model_repository_state.h"

namespace murmurel::testing {

struct RepositoryWorld {
  std::map<LocalModelArtifactKind, std::string> contents;
  LocalModelPinnedCatalog catalog;

  // The same bytes and pins in every process that builds one.
  static RepositoryWorld make() {
    RepositoryWorld world;
    for (const auto& [kind, seed] : {std::pair{LocalModelArtifactKind::textPolish, 3u},
                                     {LocalModelArtifactKind::speechRecognition, 1u},
                                     {LocalModelArtifactKind::voiceActivityDetection, 2u}}) {
      world.contents[kind] = patternBytes(2000 + seed * 1000, seed);
      world.catalog.artifacts.push_back(pinOf(world.contents[kind], kind));
    }
    world.catalog.fingerprint = std::string(64, 'f');
    return world;
  }

  const LocalModelPinnedArtifact& pin(LocalModelArtifactKind kind) const {
    for (const auto& artifact : catalog.artifacts) {
      if (artifact.kind == kind) return artifact;
    }
    throw std::logic_error("no pin");
  }

  std::filesystem::path blobPath(const std::filesystem::path& root, LocalModelArtifactKind kind) const {
    return root / "blobs" / LocalModelManagedArtifactStore::finalName(pin(kind));
  }

  // Publishes the kind's blob the way the store leaves it (mode 0600).
  void publishBlob(const std::filesystem::path& root, LocalModelArtifactKind kind) const {
    writeFile(blobPath(root, kind), contents.at(kind), 0600);
  }

  // A manifest of the three blobs as they lie in `root` now.
  LocalModelGenerationManifest manifestOfBlobs(const std::filesystem::path& root, Uuid generationID) const {
    LocalModelGenerationManifest manifest;
    manifest.generationID = generationID;
    manifest.catalogFingerprint = catalog.fingerprint;
    for (const auto& artifact : catalog.artifacts) {
      struct stat status {};
      if (::lstat(blobPath(root, artifact.kind).c_str(), &status) != 0) throw std::runtime_error("no blob");
      manifest.artifacts[std::string(localModelArtifactKindKey(artifact.kind))] = {
          artifact.sha256,
          static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size),
          status.st_ctim.tv_sec,
          status.st_ctim.tv_nsec};
    }
    return manifest;
  }

  // A manifest that names this catalog's digests with made-up file numbers, as an older
  // version may have recorded them.
  LocalModelGenerationManifest recordedManifest(Uuid generationID, const std::string& fingerprint) const {
    LocalModelGenerationManifest manifest;
    manifest.generationID = generationID;
    manifest.catalogFingerprint = fingerprint;
    std::uint64_t inode = 11;
    for (const auto& artifact : catalog.artifacts) {
      manifest.artifacts[std::string(localModelArtifactKindKey(artifact.kind))] = {artifact.sha256,    1, inode++,
                                                                                   artifact.byteCount, 5, 6};
    }
    return manifest;
  }

  std::map<LocalModelArtifactKind, std::filesystem::path> legacyURLs(const std::filesystem::path& home) const {
    std::map<LocalModelArtifactKind, std::filesystem::path> urls;
    for (const auto& artifact : catalog.artifacts) {
      urls[artifact.kind] = LocalModelLegacyArtifactSetMeasurer::legacyURL(home, artifact.kind);
    }
    return urls;
  }
};

inline std::string lowerCaseUuid(const Uuid& uuid) {
  std::string text = uuid.toString();
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Writes the older layout into `root`: "active.json" with its "generations" manifest
// when `active` is given, "pending.json" when `pending` is; files 0600, folder 0700.
inline void writeLegacyLayout(const std::filesystem::path& root,
                              const std::optional<LocalModelGenerationManifest>& active,
                              const std::optional<LocalModelPendingCandidate>& pending) {
  if (active) {
    const LocalModelActiveSelector selector{1, active->generationID, active->catalogFingerprint};
    writeFile(root / "active.json", encodeLocalModelRepositoryDocument(selector), 0600);
    std::filesystem::create_directory(root / "generations");
    std::filesystem::permissions(root / "generations", std::filesystem::perms(0700));
    writeFile(root / "generations" / (lowerCaseUuid(active->generationID) + ".json"),
              encodeLocalModelRepositoryDocument(*active), 0600);
  }
  if (pending) writeFile(root / "pending.json", encodeLocalModelRepositoryDocument(*pending), 0600);
}

// The older layout's names still in `root` (retirement names included), sorted.
inline std::string legacyNamesIn(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto relative = entry.path().lexically_relative(root).string();
    for (const char* prefix : {"active.json", "pending.json", "generations", ".legacy"}) {
      if (relative.starts_with(prefix)) names.push_back(relative);
    }
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
  return text.empty() ? "none" : text;
}

}  // namespace murmurel::testing
