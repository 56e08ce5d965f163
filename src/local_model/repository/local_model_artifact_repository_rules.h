#pragma once

// What a repository document must satisfy before the repository trusts a loaded one or
// publishes a new one. Pure checks on values: no file is touched.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "local_model/storage/local_model_repository_state.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"

namespace murmurel {

// The kinds every generation holds, in the order of every per-kind loop of the repository.
inline constexpr std::array<LocalModelArtifactKind, 3> kLocalModelRequiredArtifactKinds = {
    LocalModelArtifactKind::speechRecognition, LocalModelArtifactKind::voiceActivityDetection,
    LocalModelArtifactKind::textPolish};

struct LocalModelArtifactRepositoryRules {
  // 64 characters of 0-9 and a-f; nothing else is accepted, and nothing is converted.
  static bool isValidHash(std::string_view text);

  // Version 2, a fingerprint, exactly the keys "speech", "vad" and "polish", each entry
  // with a valid hash, non-zero device and inode and at least one byte; else
  // malformedManifest.
  static void validateManifest(const LocalModelGenerationManifest& manifest);

  // Only "active.json" and "pending.json" as root files, at most one generation file
  // named "<lower-case uuid>.json" and only beside a generations-folder identity, no
  // zero device or inode and no negative size; else malformedManifest.
  static void validateLegacyRetirement(const LocalModelLegacyRepositoryRetirement& retirement);

  // The active manifest (malformedManifest), the pending record (candidateMismatch),
  // the retired hashes (malformedManifest) and the retirement record, in that order.
  static void validateState(const LocalModelRepositoryState& state, const LocalModelPinnedCatalog& catalog);

  // Whether a measured file is the pinned one: the same size and SHA-256.
  static bool isPinnedFile(const LocalModelArtifactFileIdentity& identity, const LocalModelPinnedArtifact& artifact);

  // The distinct hashes of a manifest's entries.
  static std::set<std::string> hashesOf(const LocalModelGenerationManifest& manifest);

  // The hashes of `previous` that `keeping` no longer uses.
  static std::set<std::string> supersededArtifactHashes(const std::optional<LocalModelGenerationManifest>& previous,
                                                        const LocalModelGenerationManifest& keeping);
};

}  // namespace murmurel
