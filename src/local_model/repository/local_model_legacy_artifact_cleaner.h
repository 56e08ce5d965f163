#pragma once

// Deletes the model file of one kind at its older location once a managed copy has taken
// its place, and only when everything proves the older file is no longer used: the path
// is one this cleaner knows, the active generation is a managed one, the worker activated
// exactly that generation, the managed copy was just measured and matches its pin, the
// worker does not load the model from the older path, and the older entry is a plain
// regular file, the very one whose bytes were copied into the managed store and verified.
// Otherwise the file stays. Every call logs one start and one finish event;
// the finish says "deleted" or "skipped" with the reason of the first check that failed:
//
//   unknown_legacy_path            the kind's path is not this cleaner's
//   active_generation_legacy       the active generation is the older files
//   runtime_activation_legacy      the worker runs the older files or another generation
//   managed_copy_unverified        no pin, no measured managed copy, or a size or digest
//                                  other than the pin's
//   runtime_uses_legacy_path       no managed path, or it is the older path itself
//   legacy_artifact_absent         nothing at the older path ("error_code" "2")
//   legacy_stat_failed             the older path cannot be examined ("error_code" errno)
//   legacy_entry_not_regular_file  a link, a folder or anything else but a regular file
//   legacy_artifact_unverified     not the file whose bytes were copied into the managed
//                                  store and verified, or changed since
//   legacy_removal_failed          the removal failed ("error_code" "posix.<errno>")
//
// The file is reached like the measurer reaches it: its anchor folder by path, the folders
// below without following a link. It is removed with unlinkat relative to its folder,
// never recursively: it is first renamed aside within its folder, checked to be a
// regular file there, then unlinked; anything else found aside is renamed back. So a
// folder or a link put in the file's place at the last moment stays as it was.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "local_model/repository/local_model_artifact_repository_types.h"
#include "local_model/repository/local_model_legacy_artifact_locations.h"

namespace murmurel {

class Logger;

class LocalModelLegacyArtifactCleaner final : public LocalModelLegacyArtifactCleaning {
 public:
  using Log = std::function<void(std::string_view event, const std::map<std::string, std::string>& data)>;

  struct Hooks {
    // After every check passed, right before the file is renamed aside.
    std::function<void(LocalModelArtifactKind)> beforeRemoval;
  };

  LocalModelLegacyArtifactCleaner(LocalModelLegacyFolders folders, Log log, Hooks hooks = {});

  // A cleaner whose events go nowhere.
  static LocalModelLegacyArtifactCleaner silent(LocalModelLegacyFolders folders);
  // A cleaner that writes each event to `logger` at info level with component service.
  static LocalModelLegacyArtifactCleaner logging(LocalModelLegacyFolders folders, Logger& logger);

  const std::map<LocalModelArtifactKind, std::filesystem::path>& legacyArtifactURLs() const { return urls_; }

  void cleanup(const LocalModelLegacyArtifactCleanupRequest& request) noexcept override;

  // The name a file is renamed to within its folder while it is being removed.
  static std::string asideName(LocalModelArtifactKind kind);

 private:
  // The finish event and whether the file was removed; all file work is here.
  struct Outcome {
    std::string reason;  // empty when deleted
    std::string errorCode;
  };
  Outcome decide(const LocalModelLegacyArtifactCleanupRequest& request) const;
  Outcome remove(const LocalModelLegacyArtifactCleanupRequest& request) const;
  void emit(std::string_view event, const std::map<std::string, std::string>& data) const noexcept;

  LocalModelLegacyFolders folders_;
  std::map<LocalModelArtifactKind, std::filesystem::path> urls_;
  Log log_;
  Hooks hooks_;
};

}  // namespace murmurel
