#pragma once

#include <filesystem>
#include <vector>

#include "base/environment_variables.h"

namespace murmurel {

class FileSystem;

// Where this system keeps its files, from HOME and the XDG variables:
//   appSupportFolder  $XDG_DATA_HOME/MURMUREL   (~/.local/share/MURMUREL)
//   supportLogFolder  $XDG_STATE_HOME/MURMUREL  (~/.local/state/MURMUREL)
//   cacheFolder       $XDG_CACHE_HOME/MURMUREL  (~/.cache/MURMUREL)
//   configFolder      $XDG_CONFIG_HOME/MURMUREL (~/.config/MURMUREL)
// and the desktop's folders around them:
//   dataFolders       $XDG_DATA_HOME, then each of $XDG_DATA_DIRS (/usr/local/share:/usr/share)
//   autostartFolder   $XDG_CONFIG_HOME/autostart   (~/.config/autostart)
//   runtimeFolder     $XDG_RUNTIME_DIR             (empty when unset)
//   temporaryFolder   $TMPDIR                      (/tmp)
// An XDG variable that is unset, empty or not absolute is ignored, as the XDG rules say.
struct AppPaths {
  std::filesystem::path home;
  std::filesystem::path appSupportFolder;
  std::filesystem::path supportLogFolder;
  std::filesystem::path cacheFolder;
  std::filesystem::path configFolder;
  std::vector<std::filesystem::path> dataFolders;
  std::filesystem::path autostartFolder;
  std::filesystem::path runtimeFolder;
  std::filesystem::path temporaryFolder;

  // From HOME and the XDG variables of `variables`. Throws std::runtime_error when
  // there is no home folder (see homeFolder).
  static AppPaths from(const EnvironmentVariables& variables);
  // From this process's variables, read on every call: for a process's main.
  static AppPaths fromEnvironment();
};

// The home folder: $HOME when set and absolute, else the password database entry.
// Throws std::runtime_error when neither gives an absolute path.
std::filesystem::path homeFolder(const EnvironmentVariables& variables);

// Creates the folder and missing parents with mode 0700 (existing folders are left
// as they are). The parent of every folder it makes is fsynced, so that a new folder
// does not vanish in a power loss together with what is written into it later.
// Throws std::system_error on failure.
void createPrivateFolders(FileSystem& fileSystem, const std::filesystem::path& folder);

}  // namespace murmurel
