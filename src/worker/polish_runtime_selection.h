#pragma once

// Which language-model runtime polishes text, and how the LiteRT-LM runtime is set up.
// Both come from the environment only; nothing here touches the file system.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace murmurel {

struct AppPaths;

// Variable name to value, as the process environment gives it.
using EnvironmentMap = std::map<std::string, std::string, std::less<>>;

// The current process environment as a map.
EnvironmentMap processEnvironment();

enum class PolishRuntimeKind { mlx, litert };

std::string_view toString(PolishRuntimeKind kind);

struct PolishRuntimeSelection {
  static constexpr std::string_view kVariable = "MURMUREL_POLISH_RUNTIME";

  // Unset, empty or unknown text selects litert.
  static PolishRuntimeKind resolved(const EnvironmentMap& environment);
  static std::string displayName(PolishRuntimeKind kind);
};

struct LiteRTModelConfig {
  enum class Backend { cpu, gpu };

  static constexpr std::int64_t kDefaultMaxTokens = 5120;
  static constexpr std::string_view kModelPathVariable = "MURMUREL_LITERT_MODEL_PATH";
  static constexpr std::string_view kBackendVariable = "MURMUREL_LITERT_BACKEND";
  static constexpr std::string_view kMaxTokensVariable = "MURMUREL_LITERT_MAX_TOKENS";
  static constexpr std::string_view kSpeculativeDecodingVariable = "MURMUREL_LITERT_SPECULATIVE_DECODING";
  static constexpr std::string_view kCacheDirectoryVariable = "MURMUREL_LITERT_CACHE_DIR";
  // Below the home folder.
  static constexpr std::string_view kDefaultModelRelativePath = ".litert-lm/models/gemma4-e2b-litert/model.litertlm";

  std::string modelPath;
  Backend backend = Backend::gpu;
  std::int64_t maxTokens = kDefaultMaxTokens;
  bool speculativeDecoding = true;
  std::string cacheDirectory;

  bool operator==(const LiteRTModelConfig&) const = default;

  // `paths` gives the home and cache folders (AppPaths::fromEnvironment() in production).
  static LiteRTModelConfig resolved(const EnvironmentMap& environment, const AppPaths& paths);

  static std::string resolvedModelPath(const EnvironmentMap& environment, const AppPaths& paths);
  static Backend resolvedBackend(const EnvironmentMap& environment);
  static std::int64_t resolvedPositiveInt(const std::optional<std::string>& value, std::int64_t defaultValue);
  static bool resolvedBool(const std::optional<std::string>& value, bool defaultValue);
  static std::string resolvedCacheDirectory(const EnvironmentMap& environment, const AppPaths& paths);
};

std::string_view toString(LiteRTModelConfig::Backend backend);

// The polish runtime the worker builds and its settings.
struct WorkerPolishSettings {
  PolishRuntimeKind kind = PolishRuntimeKind::litert;
  LiteRTModelConfig liteRT;

  bool operator==(const WorkerPolishSettings&) const = default;

  static WorkerPolishSettings resolved(const EnvironmentMap& environment, const AppPaths& paths);
};

}  // namespace murmurel
