#pragma once

// What a full uninstall removes of the model data that the polish runtime keeps outside
// the application's own folders: the polish model folders below "~/.litert-lm/models"
// (the current one and those of earlier releases) and the polish runtime's cache folder.
// The managed model store and the application's own folders are removed elsewhere.

#include <filesystem>
#include <string>
#include <vector>

namespace murmurel {

class Logger;

class ModelStorageCleanup {
 public:
  ModelStorageCleanup() = delete;

  struct CleanupTarget {
    // Stable name, used in logs and in the summary.
    std::string id;
    // A folder.
    std::filesystem::path url;

    bool operator==(const CleanupTarget&) const = default;
  };

  // Target ids in the order the targets were processed.
  struct Summary {
    std::vector<std::string> deleted;
    std::vector<std::string> missing;
    std::vector<std::string> failed;

    bool operator==(const Summary&) const = default;
  };

  // The obsolete polish model folders first, then the current one, then the polish
  // cache ("LiteRTLM" in `applicationCacheFolder`, AppPaths' cacheFolder). Nothing is
  // resolved or tested while building.
  static std::vector<CleanupTarget> fullUninstallTargets(const std::filesystem::path& homeDirectory,
                                                         const std::filesystem::path& applicationCacheFolder);

  // Removes each target with its contents, one by one. A link at a target's place is
  // removed itself, never followed. A failure is listed in `failed`, logged as a warning
  // ("model_storage_cleanup_delete_failed", component app, the target's id) and never
  // stops the loop; nothing is retried and nothing is thrown.
  static Summary cleanup(const std::vector<CleanupTarget>& targets, Logger& logger);
};

}  // namespace murmurel
