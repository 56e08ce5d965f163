/*
 * Checks how environment values become polish settings by feeding one variable at a time through
 * small maps and comparing against fixed expectations. Cases cover case-insensitive and
 * Unicode-trimmed matching, fallbacks for unset, blank and unknown text, the strict integer
 * grammar and its bounds, the boolean word lists, and path defaults and tilde expansion under a
 * temporary home. A final case sets several variables together to show each one resolves into a
 * single LiteRTModelConfig.
 */
#include "worker/polish_runtime_selection.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

// Builds an environment holding just one variable, so each case checks a single setting.
EnvironmentMap with(std::string_view name, std::string value) {
  EnvironmentMap environment;
  environment.emplace(std::string(name), std::move(value));
  return environment;
}

TEST(PolishRuntimeSelectionTest, RuntimeKind) {
  // A null value means the variable is absent, which differs from one set to empty text, yet both
  // select litert; "m lx" keeps its inner space and so matches nothing.
  const std::pair<std::optional<std::string>, PolishRuntimeKind> cases[] = {
      {" MLX\n", PolishRuntimeKind::mlx},
      {"mlx", PolishRuntimeKind::mlx},
      {"\u00a0mlx\u2028", PolishRuntimeKind::mlx},  // Unicode spaces trim too
      {"LiteRT", PolishRuntimeKind::litert},
      {"onnx", PolishRuntimeKind::litert},
      {"", PolishRuntimeKind::litert},
      {"m lx", PolishRuntimeKind::litert},
      {std::nullopt, PolishRuntimeKind::litert},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    const EnvironmentMap environment = value ? with(PolishRuntimeSelection::kVariable, *value) : EnvironmentMap{};
    EXPECT_EQ(PolishRuntimeSelection::resolved(environment), expected);
  }
  // The worker logs the kind by the text it is chosen by.
  EXPECT_EQ(toString(PolishRuntimeKind::mlx), "mlx");
  EXPECT_EQ(toString(PolishRuntimeKind::litert), "litert");
  // An empty map resolves to litert, whose display name is fixed; the mlx name comes from the
  // current model configuration.
  EXPECT_EQ(PolishRuntimeSelection::displayName(PolishRuntimeSelection::resolved({})), "Gemma 4 E2B LiteRT");
  EXPECT_EQ(PolishRuntimeSelection::displayName(PolishRuntimeKind::mlx), "Gemma 4");
}

TEST(PolishRuntimeSelectionTest, Backend) {
  const std::pair<std::optional<std::string>, LiteRTModelConfig::Backend> cases[] = {
      {"CPU", LiteRTModelConfig::Backend::cpu},    {" cpu ", LiteRTModelConfig::Backend::cpu},
      {"gpu", LiteRTModelConfig::Backend::gpu},    {"npu", LiteRTModelConfig::Backend::gpu},
      {"", LiteRTModelConfig::Backend::gpu},       {std::nullopt, LiteRTModelConfig::Backend::gpu},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    const EnvironmentMap environment = value ? with(LiteRTModelConfig::kBackendVariable, *value) : EnvironmentMap{};
    EXPECT_EQ(LiteRTModelConfig::resolvedBackend(environment), expected);
  }
  EXPECT_EQ(toString(LiteRTModelConfig::Backend::cpu), "cpu");
  EXPECT_EQ(toString(LiteRTModelConfig::Backend::gpu), "gpu");
}

TEST(PolishRuntimeSelectionTest, PositiveInteger) {
  // The default passed is 5120, so any rejected text shows up as 5120. The largest int64 value is
  // accepted while one more falls back, and white space on either side is not trimmed here.
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {"2048", 2048},
      {"+2048", 2048},
      {"9223372036854775807", 9223372036854775807},
      {" 2048", 5120},
      {"2048 ", 5120},
      {"2048tokens", 5120},
      {"20.48", 5120},
      {"0", 5120},
      {"-7", 5120},
      {"+-7", 5120},
      {"+", 5120},
      {"9223372036854775808", 5120},
      {"", 5120},
      {std::nullopt, 5120},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    EXPECT_EQ(LiteRTModelConfig::resolvedPositiveInt(value, 5120), expected);
  }
}

TEST(PolishRuntimeSelectionTest, Boolean) {
  // With a default of true, "maybe" and blank text give true; the check after the loop uses a
  // default of false to show an unknown word keeps whichever default is passed.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"Off", false}, {" YES ", true}, {"0", false}, {"no", false}, {"FALSE", false}, {"1", true},
      {"on", true},   {"maybe", true}, {"", true},   {std::nullopt, true},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    EXPECT_EQ(LiteRTModelConfig::resolvedBool(value, true), expected);
  }
  EXPECT_FALSE(LiteRTModelConfig::resolvedBool("perhaps", false)) << "an unknown word keeps the default";
}

TEST(PolishRuntimeSelectionTest, PathsAndDefaults) {
  // The expectations below rely on AppPaths read after TempHome giving home.path() as the home
  // folder.
  testing::TempHome home;
  const AppPaths paths = AppPaths::fromEnvironment();
  const std::string h = home.path().string();

  const LiteRTModelConfig defaults = LiteRTModelConfig::resolved({}, paths);
  EXPECT_EQ(defaults.modelPath, h + "/.litert-lm/models/gemma4-e2b-litert/model.litertlm");
  EXPECT_EQ(defaults.backend, LiteRTModelConfig::Backend::gpu);
  EXPECT_EQ(defaults.maxTokens, 5120);
  EXPECT_TRUE(defaults.speculativeDecoding);
  // The default cache folder sits in .cache/MURMUREL under the home folder, which is what
  // paths.cacheFolder gives here.
  EXPECT_EQ(defaults.cacheDirectory, h + "/.cache/MURMUREL/LiteRTLM");

  EXPECT_EQ(LiteRTModelConfig::resolvedModelPath(with(LiteRTModelConfig::kModelPathVariable, "~/models/m.litertlm"), paths),
            h + "/models/m.litertlm");
  // Text that is only white space counts as unset and falls back to the default path.
  EXPECT_EQ(LiteRTModelConfig::resolvedModelPath(with(LiteRTModelConfig::kModelPathVariable, "   "), paths),
            defaults.modelPath);
  EXPECT_EQ(LiteRTModelConfig::resolvedModelPath(with(LiteRTModelConfig::kModelPathVariable, " /opt/m \n"), paths),
            "/opt/m");
  EXPECT_EQ(LiteRTModelConfig::resolvedCacheDirectory(with(LiteRTModelConfig::kCacheDirectoryVariable, "~"), paths), h);
  // Expanding "~root" looks the user up in the system user database, so this expects root's home
  // folder to be /root.
  EXPECT_EQ(LiteRTModelConfig::resolvedCacheDirectory(with(LiteRTModelConfig::kCacheDirectoryVariable, "~root/c"), paths),
            "/root/c");

  // The three variables are set together, and each is reflected in the one resolved config.
  EnvironmentMap all;
  all.emplace(LiteRTModelConfig::kBackendVariable, "cpu");
  all.emplace(LiteRTModelConfig::kMaxTokensVariable, "100");
  all.emplace(LiteRTModelConfig::kSpeculativeDecodingVariable, "off");
  const LiteRTModelConfig set = LiteRTModelConfig::resolved(all, paths);
  EXPECT_EQ(set.backend, LiteRTModelConfig::Backend::cpu);
  EXPECT_EQ(set.maxTokens, 100);
  EXPECT_FALSE(set.speculativeDecoding);
}

}  // namespace
}  // namespace murmurel
