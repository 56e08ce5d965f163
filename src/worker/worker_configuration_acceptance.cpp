#include "worker/worker_configuration_acceptance.h"

#include "base/build_info.h"
#include "base/paths.h"
#include "worker/no_follow_path.h"

namespace murmurel {

WorkerModelPathAllowlist WorkerModelPathAllowlist::forPaths(const AppPaths& paths) {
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
  return allowlist;
}

std::string WorkerConfigurationAcceptance::currentBuild() {
  const std::string_view build = build_info::buildNumber();
  return build.empty() ? std::string(kUnknownBuild) : std::string(build);
}

bool WorkerConfigurationAcceptance::isAllowedModelPath(std::string_view path) {
  return isAllowedModelPath(path, WorkerModelPathAllowlist::forPaths(AppPaths::fromEnvironment()));
}

bool WorkerConfigurationAcceptance::isAllowedModelPath(std::string_view path,
                                                       const WorkerModelPathAllowlist& allowlist) {
  if (path.empty() || path.front() != '/') return false;  // no relative paths, no "~"
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string standardized = no_follow::standardized(path);
  // Refused rather than followed. This only keeps an honest mistake out early: the
  // files are opened later without following any link, which is what actually holds
  // against a link swapped in after this check.
  if (no_follow::containsSymbolicLink(standardized)) return false;
  // Textual ".." could otherwise climb through a link that the standardized text hides.
  if (standardized != path && no_follow::containsSymbolicLink(path)) return false;
  if (standardized.size() > allowlist.blobPrefix.size() && standardized.starts_with(allowlist.blobPrefix)) {
    return true;
  }
  return allowlist.legacyFiles.contains(standardized);
}

bool WorkerConfigurationAcceptance::pathsAreAllowed(const std::optional<NativeModelRuntimeConfiguration>& configuration) {
  return pathsAreAllowed(configuration, currentBuild(), WorkerModelPathAllowlist::forPaths(AppPaths::fromEnvironment()));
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
