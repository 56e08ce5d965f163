#pragma once

// Where versions before the managed store kept the three model files, and how a walk
// reaches each of them:
//   speech         $XDG_DATA_HOME/MURMUREL/Models/ggml-large-v3-turbo-q5_0.bin
//   voice activity $XDG_DATA_HOME/MURMUREL/Models/ggml-silero-v5.1.2.bin
//   polish         ~/.litert-lm/models/gemma4-e2b-litert/model.litertlm
// ($XDG_DATA_HOME is ~/.local/share unless the user moved it.) These are also where a
// user puts model files they already have: a file there that matches its pin is
// imported instead of downloaded.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "local_model/vocabulary/local_model_lifecycle_requests.h"

namespace murmurel {

struct LocalModelLegacyFolders {
  // The user's home folder: the polish model lies below it.
  std::filesystem::path homeDirectory;
  // $XDG_DATA_HOME: the speech and voice-activity models lie below it.
  std::filesystem::path dataDirectory;

  // The data folder at its default place below the home folder.
  static LocalModelLegacyFolders standard(const std::filesystem::path& homeDirectory);
  // The home and data folders this run uses (HOME and XDG_DATA_HOME, read by AppPaths).
  static LocalModelLegacyFolders of(const AppPaths& paths);

  bool operator==(const LocalModelLegacyFolders&) const = default;
};

// How a walk reaches one kind's file: `anchor` is opened by its path (links in it are
// the user's own arrangement and are followed, as for every other folder of ours), the
// `folders` below it one by one without following a link, then the file `leaf`. The
// anchor is the home folder, or the data folder when that does not lie below the home.
struct LocalModelLegacyArtifactRoute {
  std::filesystem::path anchor;
  std::vector<std::string> folders;
  std::string leaf;

  bool operator==(const LocalModelLegacyArtifactRoute&) const = default;
};

// Throws LegacyArtifactMeasurementException unsafePath when the anchor is not an
// absolute path below "/" or holds an empty, "." or ".." component (a trailing slash
// makes an empty one).
LocalModelLegacyArtifactRoute legacyArtifactRoute(const LocalModelLegacyFolders& folders,
                                                  LocalModelArtifactKind kind);

// The path of a kind's file, as the repository hands it to the worker.
std::filesystem::path legacyArtifactURL(const LocalModelLegacyFolders& folders, LocalModelArtifactKind kind);
std::map<LocalModelArtifactKind, std::filesystem::path> legacyArtifactURLs(const LocalModelLegacyFolders& folders);

// The folders whose three files are exactly `urls`, or nothing when the URLs are not
// the older layout's.
std::optional<LocalModelLegacyFolders> inferLegacyFolders(
    const std::map<LocalModelArtifactKind, std::filesystem::path>& urls);

}  // namespace murmurel
