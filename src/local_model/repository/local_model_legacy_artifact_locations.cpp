/*
 * Computes where each model kind lived before the managed store, in two forms: a plain joined
 * path, and a route that a walk can follow. The route has an anchor opened by path and folder
 * names below it opened one by one. Route building rejects unsafe folder paths; the plain path is
 * joined as written. inferLegacyFolders inverts the plain paths: it derives home and data folders
 * from the speech and polish paths and accepts them only if they reproduce the whole map.
 */
#include "local_model/repository/local_model_legacy_artifact_locations.h"

#include <algorithm>

#include "local_model/repository/local_model_artifact_repository_rules.h"
#include "local_model/repository/local_model_legacy_artifact_trust_policy.h"

namespace murmurel {
namespace {

using Kind = LocalModelArtifactKind;

const char* const kApplicationFolder = "MURMUREL";
const char* const kModelsFolder = "Models";

// The parts of an absolute path below "/", as a walk takes them.
std::vector<std::string> checkedComponents(const std::filesystem::path& path) {
  // For example, "/h/u" gives "/", "h", "u", and "/h/u/" gives "/", "h", "u", "" whose empty last
  // part is rejected below. A relative path, or "/" alone, fails the first check.
  std::vector<std::string> components;
  for (const auto& part : path) components.push_back(part.string());
  if (components.size() < 2 || components.front() != "/") throwLegacyArtifactFailure(LegacyArtifactMeasurementFailure::unsafePath);
  // The root itself is dropped, so what is returned are only the names a walk opens.
  components.erase(components.begin());
  for (const auto& component : components) {
    if (component.empty() || component == "." || component == ".." || component == "/") {
      throwLegacyArtifactFailure(LegacyArtifactMeasurementFailure::unsafePath);
    }
  }
  return components;
}

// kept: where an earlier install stored the polish model file.
std::vector<std::string> polishFolders() { return {".litert-lm", "models", "gemma4-e2b-litert"}; }

std::string leafOf(Kind kind) {
  // textPolish, and any value the switch does not name, both end at the polish leaf below.
  switch (kind) {
    case Kind::speechRecognition:
      return "ggml-large-v3-turbo-q5_0.bin";
    case Kind::voiceActivityDetection:
      return "ggml-silero-v5.1.2.bin";
    case Kind::textPolish:
      break;
  }
  return "model.litertlm";
}

}  // namespace

LocalModelLegacyFolders LocalModelLegacyFolders::standard(const std::filesystem::path& homeDirectory) {
  return {homeDirectory, homeDirectory / ".local" / "share"};
}

LocalModelLegacyFolders LocalModelLegacyFolders::of(const AppPaths& paths) {
  // appSupportFolder is <data>/MURMUREL.
  return {paths.home, paths.appSupportFolder.parent_path()};
}

LocalModelLegacyArtifactRoute legacyArtifactRoute(const LocalModelLegacyFolders& folders, LocalModelArtifactKind kind) {
  // The home folder is checked for every kind, polish included. The data folder is checked only
  // for the other kinds.
  const auto home = checkedComponents(folders.homeDirectory);
  LocalModelLegacyArtifactRoute route{folders.homeDirectory, {}, leafOf(kind)};
  if (kind == Kind::textPolish) {
    route.folders = polishFolders();
    return route;
  }
  const auto data = checkedComponents(folders.dataDirectory);
  // The comparison is whole component by component, and the data folder must be longer. With home
  // /h/u and data /h/u/.local/share, the anchor stays /h/u with folders .local, share, then the
  // application and Models folders. Data equal to home, or something like /h/user2, makes the data
  // folder itself the anchor.
  const bool belowHome = data.size() > home.size() && std::equal(home.begin(), home.end(), data.begin());
  if (belowHome) {
    route.folders.assign(data.begin() + static_cast<std::ptrdiff_t>(home.size()), data.end());
  } else {
    route.anchor = folders.dataDirectory;
  }
  route.folders.push_back(kApplicationFolder);
  route.folders.push_back(kModelsFolder);
  return route;
}

std::filesystem::path legacyArtifactURL(const LocalModelLegacyFolders& folders, LocalModelArtifactKind kind) {
  // No component check and no normalising here, so a dot or a trailing slash in the folders stays
  // in the returned path.
  std::filesystem::path url = kind == Kind::textPolish ? folders.homeDirectory : folders.dataDirectory;
  if (kind == Kind::textPolish) {
    for (const auto& folder : polishFolders()) url /= folder;
  } else {
    url = url / kApplicationFolder / kModelsFolder;
  }
  return url / leafOf(kind);
}

std::map<LocalModelArtifactKind, std::filesystem::path> legacyArtifactURLs(const LocalModelLegacyFolders& folders) {
  std::map<LocalModelArtifactKind, std::filesystem::path> urls;
  // One entry for each required kind.
  for (const auto kind : kLocalModelRequiredArtifactKinds) urls[kind] = legacyArtifactURL(folders, kind);
  return urls;
}

std::optional<LocalModelLegacyFolders> inferLegacyFolders(
    const std::map<LocalModelArtifactKind, std::filesystem::path>& urls) {
  const auto speech = urls.find(Kind::speechRecognition);
  const auto polish = urls.find(Kind::textPolish);
  // Both the speech and the polish path are needed, because home and data are each derived from
  // one of them.
  if (speech == urls.end() || polish == urls.end()) return std::nullopt;
  // <data>/MURMUREL/Models/<file> and <home>/.litert-lm/models/gemma4-e2b-litert/<file>
  const LocalModelLegacyFolders folders{
      polish->second.parent_path().parent_path().parent_path().parent_path(),
      speech->second.parent_path().parent_path().parent_path()};
  // The derived folders are accepted only if they reproduce every path exactly. So the
  // voice-activity file must lie beside the speech file, and no extra or missing kinds are
  // allowed.
  if (urls.size() != kLocalModelRequiredArtifactKinds.size() || !(legacyArtifactURLs(folders) == urls)) {
    return std::nullopt;
  }
  return folders;
}

}  // namespace murmurel
