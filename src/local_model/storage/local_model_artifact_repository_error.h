#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace murmurel {

// What the model repository refuses. The blob store raises the same cases when a digest,
// a model file or a serving path fails its rules.
enum class LocalModelArtifactRepositoryError : std::uint8_t {
  unsafeManagedRoot = 0,     // the root is not an absolute ".../LocalModelsV1" without "." or ".."
  unsafeArtifact = 1,        // a model file or serving path fails its safety checks
  malformedSelector = 2,     // an older "active.json" that cannot be read
  malformedManifest = 3,     // a manifest, digest text, retired list or retirement record breaks its rules
  candidateNotPrepared = 4,  // a candidate this repository did not prepare
  candidateMismatch = 5,     // a pending record or candidate that does not fit the catalog or the request
  integrityFailure = 6,      // a model file's size or SHA-256 is not the pinned one
};

// The case name, e.g. "integrityFailure".
std::string_view toString(LocalModelArtifactRepositoryError error);

class LocalModelArtifactRepositoryException : public std::exception {
 public:
  explicit LocalModelArtifactRepositoryException(LocalModelArtifactRepositoryError error);
  LocalModelArtifactRepositoryError error() const { return error_; }
  // "LocalModelArtifactRepositoryError.<case>"
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  LocalModelArtifactRepositoryError error_;
  std::string what_;
};

// Throws LocalModelArtifactRepositoryException(error).
[[noreturn]] void throwArtifactRepositoryError(LocalModelArtifactRepositoryError error);

}  // namespace murmurel
