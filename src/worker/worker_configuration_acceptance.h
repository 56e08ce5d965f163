#pragma once

// Whether the worker takes a model configuration at all, before it opens any file the
// configuration names: only for its own protocol version and build, with a catalog
// fingerprint and file identities, and only for model paths in a small allowlist of
// places where the application keeps model files, with no symbolic link from the
// allowed folder down.
//
// The allowed folders are the application's data folder and the home folder. Whatever
// links lead to them are the user's own arrangement (/home linked to /var/home, the data
// folder on another disk) and are followed, once, when the allowlist opens them; beneath
// them nothing may be a link, and model files are opened from the open folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "native_runtime/protocol/native_model_runtime_configuration.h"

namespace murmurel {

struct AppPaths;
class FileSystem;

namespace no_follow {
class Folder;
}

// A model path as the allowlist resolves it: the open allowed folder it lies in and
// its standardized path beneath that folder.
struct WorkerModelPathLocation {
  std::shared_ptr<const no_follow::Folder> folder;
  std::string relativePath;
};

// The allowlist, built afresh for each check from the user's folders.
struct WorkerModelPathAllowlist {
  static constexpr std::string_view kManagedRootName = "LocalModelsV1";
  static constexpr std::string_view kBlobFolderName = "blobs";
  static constexpr std::string_view kLegacyModelFolderName = "Models";
  static constexpr std::string_view kLegacySpeechModelName = "ggml-large-v3-turbo-q5_0.bin";
  static constexpr std::string_view kLegacyVoiceActivityModelName = "ggml-silero-v5.1.2.bin";
  // Below the home folder. kept: where an earlier install stored the polish model file.
  static constexpr std::string_view kLegacyPolishModelPath = ".litert-lm/models/gemma4-e2b-litert/model.litertlm";

  // The managed blob folder's standardized path followed by "/": anything below it passes.
  std::string blobPrefix;
  // The three files of the older layout; each is accepted in any of the three roles.
  std::set<std::string> legacyFiles;

  // The allowed folders as the environment names them (standardized), and opened.
  // A folder that does not exist or cannot be opened allows nothing beneath it.
  std::string dataFolderPath;
  std::string homeFolderPath;
  std::shared_ptr<const no_follow::Folder> dataFolder;
  std::shared_ptr<const no_follow::Folder> homeFolder;

  // Where a standardized absolute path lies, when it is one the allowlist names: below
  // the blob folder or one of the older files, reached through the data or home
  // folder as the environment names it or as its links resolve. Nothing otherwise.
  // Whether anything beneath the folder is a link is not its question.
  std::optional<WorkerModelPathLocation> locate(std::string_view standardizedPath) const;

  // Resolves and opens the allowed folders through `fileSystem`, which must outlive the
  // allowlist and everything located with it.
  static WorkerModelPathAllowlist forPaths(FileSystem& fileSystem, const AppPaths& paths);
};

struct WorkerConfigurationAcceptance {
  static constexpr std::string_view kUnknownBuild = "unknown";

  // The worker's build number; "unknown" when the build has none.
  static std::string currentBuild();

  // True when the path may be opened as a model file: absolute, free of NUL, below the
  // blob folder or one of the older files, and through no symbolic link beneath the
  // allowed folder it lies in.
  static bool isAllowedModelPath(std::string_view path, const WorkerModelPathAllowlist& allowlist);

  // True when the configuration may be applied; an absent configuration passes (the
  // caller decides what absence means).
  static bool pathsAreAllowed(const std::optional<NativeModelRuntimeConfiguration>& configuration,
                              std::string_view workerBuild, const WorkerModelPathAllowlist& allowlist);
};

}  // namespace murmurel
