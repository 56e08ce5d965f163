#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/file_system.h"
#include "base/uuid.h"

namespace murmurel {

class Logger;

// The way out when the managed root can be neither trusted nor repaired in place: the
// whole "LocalModelsV1" is moved aside, never deleted, so that the next writable open
// starts from an empty root and the models are installed again.
class LocalModelManagedStorageRecovery {
 public:
  LocalModelManagedStorageRecovery() = delete;

  struct QuarantinedRoot {
    std::filesystem::path path;
    // False when what was moved was not a folder (a file or a link under the root's name).
    bool isDirectory = false;

    bool operator==(const QuarantinedRoot&) const = default;
  };

  // Moves "LocalModelsV1" in `appSupportFolder` to "LocalModelsV1.quarantine-<ms>-<uuid>"
  // with an exclusive rename and checks that the moved entry is the one that was there;
  // when it is not, moves it back (as far as it can) and throws pathIdentityChanged.
  // Nothing when there was no root. Takes no lease and no lock. Throws
  // LocalModelManagedStorageError; logs its progress through `logger`.
  static std::optional<QuarantinedRoot> quarantineManagedRoot(const std::filesystem::path& appSupportFolder,
                                                              std::chrono::system_clock::time_point timestamp,
                                                              const Uuid& nonce, Logger& logger,
                                                              FileSystem& fileSystem);

  // "<rootName>.quarantine-<milliseconds since 1970, truncated toward zero>-<nonce in
  // lower case>".
  static std::string quarantineName(std::string_view rootName, std::chrono::system_clock::time_point timestamp,
                                    const Uuid& nonce);
};

}  // namespace murmurel
