#pragma once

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

// Every entry name of a folder read at one moment, "." and ".." included.
struct LocalModelStateDirectorySnapshot {
  std::set<std::string> names;

  bool operator==(const LocalModelStateDirectorySnapshot&) const = default;
};

}  // namespace murmurel
