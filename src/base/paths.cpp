/*
 * Works out the per-user folder layout from environment variables, following the XDG
 * base-directory variables and falling back to paths under the home folder. The home folder comes
 * from HOME or, failing that, from the password entry of the effective user. AppPaths::from builds
 * every path from one snapshot of the variables, and fromEnvironment feeds it the process
 * environment. createPrivateFolders then makes a folder path level by level with owner-only
 * permissions, syncing each parent after a level is made.
 */
#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/file_system.h"

namespace murmurel {
namespace {

constexpr const char* kFolderName = "MURMUREL";

// A value from absolutePathVariable is used as it is; without one, the fallback is joined onto
// home, for example "/home/u" and ".cache" give "/home/u/.cache".
std::filesystem::path xdgBaseFolder(const EnvironmentVariables& variables, std::string_view variable,
                                    const std::filesystem::path& home, const char* fallback) {
  if (std::optional<std::string> base = absolutePathVariable(variables, variable)) return *base;
  return home / fallback;
}

std::vector<std::filesystem::path> xdgDataFolders(const EnvironmentVariables& variables,
                                                  const std::filesystem::path& home) {
  std::vector<std::filesystem::path> folders{xdgBaseFolder(variables, "XDG_DATA_HOME", home, ".local/share")};
  std::optional<std::string> dataDirs = variableValue(variables, "XDG_DATA_DIRS");
  // An unset variable and an empty value both fall back to the two default system folders.
  if (!dataDirs || dataDirs->empty()) dataDirs = "/usr/local/share:/usr/share";
  std::string_view list = *dataDirs;
  // For "/a:rel::/b" the entries are "/a", "rel", "" and "/b"; only "/a" and "/b" are kept, after
  // the data home, which always comes first.
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view folder = list.substr(0, colon);
    // Relative entries are invalid and ignored.
    if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
    list = colon == list.npos ? std::string_view() : list.substr(colon + 1);
  }
  return folders;
}

}  // namespace

std::filesystem::path homeFolder(const EnvironmentVariables& variables) {
  if (std::optional<std::string> home = absolutePathVariable(variables, "HOME")) return *home;

  // sysconf may answer -1 when it has no suggestion, which gives a 16384-byte buffer instead.
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* result = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result);
    // ERANGE means the entry did not fit the buffer, so the buffer doubles and the lookup repeats
    // until it fits.
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A home folder from the password entry is used only when it is an absolute path.
    if (error == 0 && result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
      return result->pw_dir;
    }
    throw std::runtime_error("no home folder: HOME is not set and the user has no password entry");
  }
}

AppPaths AppPaths::from(const EnvironmentVariables& variables) {
  AppPaths paths;
  paths.home = homeFolder(variables);
  // The data, state and cache folders each get the application's own subfolder under their XDG
  // base.
  paths.appSupportFolder = xdgBaseFolder(variables, "XDG_DATA_HOME", paths.home, ".local/share") / kFolderName;
  paths.supportLogFolder = xdgBaseFolder(variables, "XDG_STATE_HOME", paths.home, ".local/state") / kFolderName;
  paths.cacheFolder = xdgBaseFolder(variables, "XDG_CACHE_HOME", paths.home, ".cache") / kFolderName;
  const std::filesystem::path configHome = xdgBaseFolder(variables, "XDG_CONFIG_HOME", paths.home, ".config");
  paths.configFolder = configHome / kFolderName;
  paths.dataFolders = xdgDataFolders(variables, paths.home);
  // Autostart sits directly under the config home, not under the application's subfolder.
  paths.autostartFolder = configHome / "autostart";
  // The runtime folder is left empty when the variable gives no absolute path; the temporary
  // folder falls back to /tmp.
  paths.runtimeFolder = absolutePathVariable(variables, "XDG_RUNTIME_DIR").value_or("");
  paths.temporaryFolder = absolutePathVariable(variables, "TMPDIR").value_or("/tmp");
  return paths;
}

AppPaths AppPaths::fromEnvironment() { return from(processEnvironmentVariables()); }

void createPrivateFolders(FileSystem& fileSystem, const std::filesystem::path& folder) {
  if (folder.empty()) throw std::system_error(ENOENT, std::generic_category(), "createPrivateFolders: empty path");
  // Walk down from the top and make each missing level with 0700 ourselves:
  // std::filesystem::create_directories would give new folders 0777 less the umask,
  // which usually leaves them readable by every user.
  std::filesystem::path current;
  // For "/x/y" the parts are "/", "x", "y". The root is skipped, "/x" is checked or made with "/"
  // as its parent, then "/x/y" with "/x" as its parent.
  for (const auto& part : folder.lexically_normal()) {
    // For a relative path the first level's parent is the working folder.
    const std::filesystem::path parent = current.empty() ? std::filesystem::path(".") : current;
    current /= part;
    // Skipped parts are still added to current, so a leading ".." stays in the path of the levels
    // after it.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    // Looked at first, so that the common case, a folder that is there, changes nothing.
    struct stat info {};
    if (fileSystem.fstatAt(AT_FDCWD, current.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) continue;
    const int made = fileSystem.mkdirAt(AT_FDCWD, current.c_str(), 0700);
    if (made == 0) {
      // The parent is synced so that the new entry in it lasts; a sync failure throws even though
      // the folder was made.
      if (const int synced = syncFolder(fileSystem, AT_FDCWD, parent.c_str()); synced != 0) {
        throwFileSystemError(synced, "fsync folder " + parent.string());
      }
      continue;
    }
    // Made by someone else in the meantime.
    if (made == -EEXIST && fileSystem.fstatAt(AT_FDCWD, current.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) {
      continue;
    }
    // EEXIST with a non-folder in the way is reported as ENOTDIR; any other failure reports the
    // error mkdirAt gave back as a negative number.
    throw std::system_error(made == -EEXIST ? ENOTDIR : -made, std::generic_category(),
                            "cannot create folder " + current.string());
  }
}

}  // namespace murmurel
