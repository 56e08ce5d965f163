#include "local_model/vocabulary/local_model_pinned_catalog.h"

#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace murmurel {
namespace {

LocalModelPinnedArtifact pin(LocalModelArtifactKind kind, char digit) {
  return {kind, "r", "https://hub.example/o/m/resolve/r/f", 1, std::string(64, digit)};
}

// The keys name each model's entry in stored manifests and activation records, and are
// read back from them.
TEST(LocalModelPinnedCatalogTest, KindKeysReadBackToTheirKind) {
  const std::pair<LocalModelArtifactKind, const char*> keys[] = {
      {LocalModelArtifactKind::speechRecognition, "speech"},
      {LocalModelArtifactKind::voiceActivityDetection, "vad"},
      {LocalModelArtifactKind::textPolish, "polish"},
  };
  for (const auto& [kind, key] : keys) {
    EXPECT_EQ(localModelArtifactKindKey(kind), key);
    EXPECT_EQ(localModelArtifactKindFromKey(key), kind);
  }
  for (const char* other : {"", "Speech", "speechRecognition", "vad ", "voice"}) {
    EXPECT_EQ(localModelArtifactKindFromKey(other), std::nullopt) << other;
  }
}

TEST(LocalModelPinnedCatalogTest, DownloadsFollowKindOrderWhateverOrderTheCatalogKeeps) {
  // A catalog keeps its artifacts by kind key: polish, speech, vad.
  const LocalModelPinnedCatalog catalog{{pin(LocalModelArtifactKind::textPolish, 'c'),
                                         pin(LocalModelArtifactKind::speechRecognition, 'a'),
                                         pin(LocalModelArtifactKind::voiceActivityDetection, 'b')},
                                        std::string(64, 'f')};
  std::vector<LocalModelArtifactKind> order;
  for (const auto& artifact : catalog.downloadOrder()) order.push_back(artifact.kind);
  EXPECT_EQ(order, (std::vector{LocalModelArtifactKind::speechRecognition, LocalModelArtifactKind::voiceActivityDetection,
                                LocalModelArtifactKind::textPolish}));
  EXPECT_EQ(catalog.artifact(LocalModelArtifactKind::voiceActivityDetection)->sha256, std::string(64, 'b'));

  const LocalModelPinnedCatalog withoutVad{{pin(LocalModelArtifactKind::textPolish, 'c'),
                                            pin(LocalModelArtifactKind::speechRecognition, 'a')},
                                           std::string(64, 'f')};
  EXPECT_EQ(withoutVad.downloadOrder().size(), 2u);
  EXPECT_FALSE(withoutVad.artifact(LocalModelArtifactKind::voiceActivityDetection).has_value());
}

}  // namespace
}  // namespace murmurel
