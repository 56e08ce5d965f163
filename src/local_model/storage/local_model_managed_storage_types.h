#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"
#include "local_model/vocabulary/local_model_operation_handle.h"

namespace murmurel {

// The name the state file's envelope folders are formed from: "generation.json",
// "activation-proof.json", "artifact-repository.json".
std::string_view localModelManagedStateFileName(LocalModelManagedStateFile file);

// The authority under which a state write is staged; both fields are copied into the
// staged envelope's body.
struct LocalModelStateCommitAuthority {
  LocalModelLifecycleGeneration generation;
  std::optional<std::string> catalogFingerprint;

  bool operator==(const LocalModelStateCommitAuthority&) const = default;
};

// The three private folders of the managed store.
enum class LocalModelManagedDirectoryID : std::uint8_t {
  managedRoot = 0,
  state = 1,
  blobs = 2,
};

// "LocalModelsV1", "state", "blobs".
std::string_view localModelManagedDirectoryName(LocalModelManagedDirectoryID identifier);

// The managed root's two markers. The ownership marker holds exactly its text; the lease
// marker stays empty, its existence showing that a writable open got past lease set-up.
// Both are read with the same limit.
inline constexpr std::string_view kLocalModelOwnershipMarkerName = ".murmurel-model-root-v1";
inline constexpr std::string_view kLocalModelOwnershipMarkerContents = "MURMUREL Local Model Root v1\n";
inline constexpr std::string_view kLocalModelMutationLeaseMarkerName = ".mutation.lock";
inline constexpr std::size_t kLocalModelRootMarkerByteLimit = 4096;

// What the volume of the application-support folder offers. Only exclusive rename is
// required; swapping is recorded for what may come to need it.
struct LocalModelAtomicRenameSupport {
  bool atomicSwap = false;
  bool exclusiveRename = false;

  bool operator==(const LocalModelAtomicRenameSupport&) const = default;
};

// Taken by the walk from "/" and never read: it marks the few callers that may open a
// folder by its absolute path (the storage's own open and the root quarantine).
struct LocalModelStorageBootstrapAuthority {};

// Every entry name of a folder read at one moment, "." and ".." included.
struct LocalModelStateDirectorySnapshot {
  std::set<std::string> names;

  bool operator==(const LocalModelStateDirectorySnapshot&) const = default;
};

}  // namespace murmurel
