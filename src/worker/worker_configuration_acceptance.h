#pragma once

// Whether the worker takes a model configuration at all, before it opens any file the
// configuration names: only for its own protocol version and build, with a catalog
// fingerprint and file identities, and only for model paths in a small allowlist of
// places where the application keeps model files, reached through no symbolic link.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "native_runtime/native_model_runtime_configuration.h"

namespace murmurel {

struct AppPaths;

// The allowlist, built afresh for each check from the user's folders.
struct WorkerModelPathAllowlist {
  static constexpr std::string_view kManagedRootName = "LocalModelsV1";
  static constexpr std::string_view kBlobFolderName = "blobs";
  static constexpr std::string_view kLegacyModelFolderName = "Models";
  static constexpr std::string_view kLegacySpeechModelName = "ggml-large-v3-turbo-q5_0.bin";
  static constexpr std::string_view kLegacyVoiceActivityModelName = "ggml-silero-v5.1.2.bin";
  // Below the home folder.
  static constexpr std::string_view kLegacyPolishModelPath = ".litert-lm/models/gemma4-e2b-litert/model.litertlm";

  // The managed blob folder's standardized path followed by "/": anything below it passes.
  std::string blobPrefix;
  // The three files of the older layout; each is accepted in any of the three roles.
  std::set<std::string> legacyFiles;

  static WorkerModelPathAllowlist forPaths(const AppPaths& paths);
};

struct WorkerConfigurationAcceptance {
  static constexpr std::string_view kUnknownBuild = "unknown";

  // The worker's build number; "unknown" when the build has none.
  static std::string currentBuild();

  // True when the path may be opened as a model file: absolute, free of NUL, through no
  // symbolic link, and below the blob folder or one of the older files.
  static bool isAllowedModelPath(std::string_view path);
  static bool isAllowedModelPath(std::string_view path, const WorkerModelPathAllowlist& allowlist);

  // True when the configuration may be applied; an absent configuration passes (the
  // caller decides what absence means).
  static bool pathsAreAllowed(const std::optional<NativeModelRuntimeConfiguration>& configuration);
  static bool pathsAreAllowed(const std::optional<NativeModelRuntimeConfiguration>& configuration,
                              std::string_view workerBuild, const WorkerModelPathAllowlist& allowlist);
};

}  // namespace murmurel
