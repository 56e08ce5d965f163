#include "worker/worker_configuration_acceptance.h"

#include <sys/stat.h>

#include <vector>

#include "base/build_info.h"
#include "base/file_system.h"
#include "base/paths.h"
#include "worker/no_follow_path.h"

namespace murmurel {

namespace {

constexpr std::string_view kBlobsBelowData = "LocalModelsV1/blobs/";

// The rest of `path` below `folder`, when `path` lies below it.
std::optional<std::string_view> below(std::string_view path, std::string_view folder) {
  if (folder.empty()) return std::nullopt;
  if (folder == "/") return path.size() > 1 ? std::optional(path.substr(1)) : std::nullopt;
  if (path.size() <= folder.size() + 1 || !path.starts_with(folder) || path[folder.size()] != '/') {
    return std::nullopt;
  }
  return path.substr(folder.size() + 1);
}

// The rest of `path` below the folder as named, or else as its links resolve.
std::optional<std::string_view> below(std::string_view path, std::string_view named,
                                      const std::shared_ptr<const no_follow::Folder>& opened) {
  if (!opened) return std::nullopt;
  if (auto rest = below(path, named)) return rest;
  return below(path, opened->resolvedPath());
}

// Whether an existing component of `path`, walked from `folder` as it is written (".."
// included), is a symbolic link; a ".." above the folder counts as one. Stops at the
// first component that does not exist.
bool passesThroughALink(const no_follow::Folder& folder, std::string_view path) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    start = end == std::string_view::npos ? path.size() + 1 : end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return true;
      kept.pop_back();
      continue;
    }
    kept.emplace_back(part);
    std::string joined;
    for (const std::string& name : kept) joined += (joined.empty() ? "" : "/") + name;
    const auto status = no_follow::lstatBeneath(folder, joined);
    if (!status) return false;
    if (S_ISLNK(status->st_mode)) return true;
  }
  return false;
}

}  // namespace

WorkerModelPathAllowlist WorkerModelPathAllowlist::forPaths(FileSystem& fileSystem, const AppPaths& paths) {
  const std::string appSupport = no_follow::standardized(paths.appSupportFolder.string());
  const std::string home = no_follow::standardized(paths.home.string());
  const std::string legacyFolder = appSupport + "/" + std::string(kLegacyModelFolderName);

  WorkerModelPathAllowlist allowlist;
  allowlist.blobPrefix =
      appSupport + "/" + std::string(kManagedRootName) + "/" + std::string(kBlobFolderName) + "/";
  allowlist.legacyFiles = {
      legacyFolder + "/" + std::string(kLegacySpeechModelName),
      legacyFolder + "/" + std::string(kLegacyVoiceActivityModelName),
      no_follow::standardized(home + "/" + std::string(kLegacyPolishModelPath)),
  };
  allowlist.dataFolderPath = appSupport;
  allowlist.homeFolderPath = home;
  allowlist.dataFolder = no_follow::Folder::open(fileSystem, appSupport);
  allowlist.homeFolder = no_follow::Folder::open(fileSystem, home);
  return allowlist;
}

std::optional<WorkerModelPathLocation> WorkerModelPathAllowlist::locate(std::string_view standardizedPath) const {
  if (auto rest = below(standardizedPath, dataFolderPath, dataFolder)) {
    const std::string legacyFolder = std::string(kLegacyModelFolderName) + "/";
    const bool blob = rest->size() > kBlobsBelowData.size() && rest->starts_with(kBlobsBelowData);
    const bool legacy = *rest == legacyFolder + std::string(kLegacySpeechModelName) ||
                        *rest == legacyFolder + std::string(kLegacyVoiceActivityModelName);
    if (blob || legacy) return WorkerModelPathLocation{dataFolder, std::string(*rest)};
  }
  if (auto rest = below(standardizedPath, homeFolderPath, homeFolder)) {
    if (*rest == kLegacyPolishModelPath) return WorkerModelPathLocation{homeFolder, std::string(*rest)};
  }
  return std::nullopt;
}

std::string WorkerConfigurationAcceptance::currentBuild() {
  const std::string_view build = build_info::buildNumber();
  return build.empty() ? std::string(kUnknownBuild) : std::string(build);
}

bool WorkerConfigurationAcceptance::isAllowedModelPath(std::string_view path,
                                                       const WorkerModelPathAllowlist& allowlist) {
  if (path.empty() || path.front() != '/') return false;  // no relative paths, no "~"
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string standardized = no_follow::standardized(path);
  const std::optional<WorkerModelPathLocation> location = allowlist.locate(standardized);
  if (!location) return false;
  // A link beneath the allowed folder is refused rather than followed. This only keeps
  // an honest mistake out early: the files are opened later from the open folder
  // without following any link, which is what actually holds against a link swapped
  // in after this check.
  if (passesThroughALink(*location->folder, location->relativePath)) return false;
  if (standardized != path) {
    // Textual ".." could otherwise climb through a link that the standardized text
    // hides. Above the allowed folder such a path is not in a form the application
    // writes, and a link there is refused as before.
    const std::string_view named =
        location->folder == allowlist.dataFolder ? allowlist.dataFolderPath : allowlist.homeFolderPath;
    const std::optional<std::string_view> rest = below(path, named, location->folder);
    if (rest ? passesThroughALink(*location->folder, *rest)
             : no_follow::containsSymbolicLink(location->folder->fileSystem(), path)) {
      return false;
    }
  }
  return true;
}

bool WorkerConfigurationAcceptance::pathsAreAllowed(const std::optional<NativeModelRuntimeConfiguration>& configuration,
                                                    std::string_view workerBuild,
                                                    const WorkerModelPathAllowlist& allowlist) {
  if (!configuration) return true;
  const NativeModelRuntimeConfiguration& c = *configuration;
  if (c.protocolVersion != NativeModelRuntimeConfiguration::kProtocolVersion) return false;
  if (c.appBuild.empty()) return false;
  if (c.expectedWorkerBuild != workerBuild) return false;
  if (c.catalogFingerprint.empty()) return false;
  if (!c.artifactIdentities) return false;
  return isAllowedModelPath(c.speechModelPath, allowlist) && isAllowedModelPath(c.vadModelPath, allowlist) &&
         isAllowedModelPath(c.polishModelPath, allowlist);
}

}  // namespace murmurel
