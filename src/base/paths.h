#pragma once

#include <filesystem>

namespace murmurel {

class FileSystem;

// Where this system keeps its files, from HOME and the XDG variables:
//   appSupportFolder  $XDG_DATA_HOME/MURMUREL   (~/.local/share/MURMUREL)
//   supportLogFolder  $XDG_STATE_HOME/MURMUREL  (~/.local/state/MURMUREL)
//   cacheFolder       $XDG_CACHE_HOME/MURMUREL  (~/.cache/MURMUREL)
//   configFolder      $XDG_CONFIG_HOME/MURMUREL (~/.config/MURMUREL)
// An XDG variable that is unset, empty or not absolute is ignored, as the XDG rules say.
struct AppPaths {
  std::filesystem::path home;
  std::filesystem::path appSupportFolder;
  std::filesystem::path supportLogFolder;
  std::filesystem::path cacheFolder;
  std::filesystem::path configFolder;

  // Reads the environment on every call (tests change it).
  static AppPaths fromEnvironment();
};

// The home folder: $HOME when set and absolute, else the password database entry.
// Throws std::runtime_error when neither gives an absolute path.
std::filesystem::path homeFolder();

// Creates the folder and missing parents with mode 0700 (existing folders are left
// as they are). The parent of every folder it makes is fsynced, so that a new folder
// does not vanish in a power loss together with what is written into it later.
// Throws std::system_error on failure.
void createPrivateFolders(FileSystem& fileSystem, const std::filesystem::path& folder);

}  // namespace murmurel
