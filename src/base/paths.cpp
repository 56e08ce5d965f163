#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/file_system.h"

namespace murmurel {
namespace {

constexpr const char* kFolderName = "MURMUREL";

std::filesystem::path absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

std::filesystem::path xdgFolder(const char* variable, const std::filesystem::path& home, const char* fallback) {
  std::filesystem::path base = absoluteFromEnvironment(variable);
  if (base.empty()) base = home / fallback;
  return base / kFolderName;
}

}  // namespace

std::filesystem::path homeFolder() {
  std::filesystem::path home = absoluteFromEnvironment("HOME");
  if (!home.empty()) return home;

  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* result = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == 0 && result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
      return result->pw_dir;
    }
    throw std::runtime_error("no home folder: HOME is not set and the user has no password entry");
  }
}

AppPaths AppPaths::fromEnvironment() {
  AppPaths paths;
  paths.home = homeFolder();
  paths.appSupportFolder = xdgFolder("XDG_DATA_HOME", paths.home, ".local/share");
  paths.supportLogFolder = xdgFolder("XDG_STATE_HOME", paths.home, ".local/state");
  paths.cacheFolder = xdgFolder("XDG_CACHE_HOME", paths.home, ".cache");
  paths.configFolder = xdgFolder("XDG_CONFIG_HOME", paths.home, ".config");
  return paths;
}

void createPrivateFolders(FileSystem& fileSystem, const std::filesystem::path& folder) {
  if (folder.empty()) throw std::system_error(ENOENT, std::generic_category(), "createPrivateFolders: empty path");
  // Walk down from the top and make each missing level with 0700 ourselves:
  // std::filesystem::create_directories would give new folders 0777 less the umask,
  // which usually leaves them readable by every user.
  std::filesystem::path current;
  for (const auto& part : folder.lexically_normal()) {
    const std::filesystem::path parent = current.empty() ? std::filesystem::path(".") : current;
    current /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    // Looked at first, so that the common case, a folder that is there, changes nothing.
    struct stat info {};
    if (fileSystem.fstatAt(AT_FDCWD, current.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) continue;
    const int made = fileSystem.mkdirAt(AT_FDCWD, current.c_str(), 0700);
    if (made == 0) {
      if (const int synced = syncFolder(fileSystem, AT_FDCWD, parent.c_str()); synced != 0) {
        throwFileSystemError(synced, "fsync folder " + parent.string());
      }
      continue;
    }
    // Made by someone else in the meantime.
    if (made == -EEXIST && fileSystem.fstatAt(AT_FDCWD, current.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) {
      continue;
    }
    throw std::system_error(made == -EEXIST ? ENOTDIR : -made, std::generic_category(),
                            "cannot create folder " + current.string());
  }
}

}  // namespace murmurel
