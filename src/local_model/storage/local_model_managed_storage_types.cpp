/*
 * Maps each state-file and managed-directory enumerator to its fixed on-disk name.
 */
#include "local_model/storage/local_model_managed_storage_types.h"

namespace murmurel {

std::string_view localModelManagedStateFileName(LocalModelManagedStateFile file) {
  switch (file) {
    case LocalModelManagedStateFile::generation: return "generation.json";
    case LocalModelManagedStateFile::activationProof: return "activation-proof.json";
    case LocalModelManagedStateFile::artifactRepository: return "artifact-repository.json";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an integer.
  return "unknown";
}

std::string_view localModelManagedDirectoryName(LocalModelManagedDirectoryID identifier) {
  switch (identifier) {
    case LocalModelManagedDirectoryID::managedRoot: return "LocalModelsV1";
    case LocalModelManagedDirectoryID::state: return "state";
    case LocalModelManagedDirectoryID::blobs: return "blobs";
  }
  return "unknown";
}

}  // namespace murmurel
