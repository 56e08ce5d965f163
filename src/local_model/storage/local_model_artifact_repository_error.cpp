/*
 * Maps each repository error case to its case name, and wraps a case in an exception whose what()
 * text is "LocalModelArtifactRepositoryError." followed by that name.
 */
#include "local_model/storage/local_model_artifact_repository_error.h"

namespace murmurel {

std::string_view toString(LocalModelArtifactRepositoryError error) {
  switch (error) {
    case LocalModelArtifactRepositoryError::unsafeManagedRoot: return "unsafeManagedRoot";
    case LocalModelArtifactRepositoryError::unsafeArtifact: return "unsafeArtifact";
    case LocalModelArtifactRepositoryError::malformedSelector: return "malformedSelector";
    case LocalModelArtifactRepositoryError::malformedManifest: return "malformedManifest";
    case LocalModelArtifactRepositoryError::candidateNotPrepared: return "candidateNotPrepared";
    case LocalModelArtifactRepositoryError::candidateMismatch: return "candidateMismatch";
    case LocalModelArtifactRepositoryError::integrityFailure: return "integrityFailure";
  }
  // Reached only for a value outside the listed cases, such as one cast from a raw byte. The
  // switch has no default, so every listed case must return above.
  return "unknown";
}

// what_ is built once here, so what() can hand out a pointer that stays valid as long as the
// exception lives.
LocalModelArtifactRepositoryException::LocalModelArtifactRepositoryException(LocalModelArtifactRepositoryError error)
    : error_(error), what_("LocalModelArtifactRepositoryError." + std::string(toString(error))) {}

void throwArtifactRepositoryError(LocalModelArtifactRepositoryError error) {
  throw LocalModelArtifactRepositoryException(error);
}

}  // namespace murmurel
