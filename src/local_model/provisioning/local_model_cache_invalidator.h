#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/environment_variables.h"
#include "base/uuid.h"
#include "local_model/provisioning/local_model_derived_cache_invalidating.h"

namespace murmurel {

class FileSystem;

// The device and inode a quarantined cache had before it was renamed, as its name
// records them.
struct LocalModelCacheQuarantineIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const LocalModelCacheQuarantineIdentity&) const = default;
};

// Clears the polish engine's derived cache, "LiteRTLM" in the application's cache
// folder ($XDG_CACHE_HOME/MURMUREL), after a repair has put a new polish model in place.
//
// The cache is first renamed to a quarantine name that records its device and inode,
// ".LiteRTLM.repair-v2-<device>-<inode>-<uuid>" (lower-case hexadecimal without leading
// zeros, a lower-case UUID), and then deleted; a run that stops half-way leaves the
// quarantine, and every run first finishes the quarantines it finds: current-form names
// whose entry still has the recorded identity, and ".LiteRTLM.repair-<uuid>" folders of
// older versions, which get a current-form name first and return to their old name when
// their removal fails.
//
// Every folder is opened beneath its parent's descriptor without following a link,
// and must be a folder of the effective user that neither group nor others may write;
// every entry removed must belong to the effective user; a folder descended into must
// be the one just examined. Removal walks the tree with a stack of its own, whatever
// its depth, and holds two descriptors at a time. Inside the tree, files, links, pipes,
// sockets and device nodes are unlinked, never opened or followed.
//
// Nothing is touched when MURMUREL_LITERT_CACHE_DIR names another cache folder, nor
// anything outside the cache folder: the folder MURMUREL itself and its other entries
// stay. Failures are thrown as LocalModelManagedStorageError (a posixFailure names the
// step) and nothing is retried within a run.
class LocalModelCacheInvalidator final : public LocalModelDerivedCacheInvalidating {
 public:
  using Environment = EnvironmentVariables;

  // `applicationCacheFolder` is the folder that holds "LiteRTLM" (AppPaths' cacheFolder);
  // its parent is opened by its path. `environment` is the process's, read for the
  // cache-folder switch. `beforeQuarantineRename` runs right before the live cache is
  // renamed (tests swap the folder there).
  LocalModelCacheInvalidator(FileSystem& fileSystem, std::filesystem::path applicationCacheFolder,
                             Environment environment, std::function<void()> beforeQuarantineRename = {});

  // Runs on the caller's thread; blocking file-system work. The token is not consulted:
  // a run is short and stopping half-way would only leave a quarantine behind.
  void invalidateForRepair(std::stop_token token) override;

  // kept: the stored cache folder's name, and the variable that moves it elsewhere.
  static constexpr std::string_view kCacheDirectoryVariable = "MURMUREL_LITERT_CACHE_DIR";
  static constexpr std::string_view kCacheName = "LiteRTLM";

  // The current-form quarantine name of an entry with `status`.
  static std::string repairQuarantineName(const struct stat& status, const Uuid& identifier);
  // The identity a current-form name records; absent for any other name, including one
  // whose numbers carry leading zeros or upper-case digits or whose UUID is upper-case.
  static std::optional<LocalModelCacheQuarantineIdentity> repairQuarantineIdentity(std::string_view name);
  // True for the quarantine name older versions wrote: ".LiteRTLM.repair-<uuid>".
  static bool isPredecessorQuarantineName(std::string_view name);

 private:
  FileSystem& fileSystem_;
  const std::filesystem::path applicationCacheFolder_;
  const Environment environment_;
  const std::function<void()> beforeQuarantineRename_;
};

}  // namespace murmurel
