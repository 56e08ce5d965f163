#include "local_model/vocabulary/local_model_pinned_catalog.h"

#include <algorithm>
#include <array>

#include "base/enum_names.h"

namespace murmurel {

namespace {

constexpr auto kLocalModelArtifactKindKeys = std::to_array<EnumName<LocalModelArtifactKind>>({
    {LocalModelArtifactKind::speechRecognition, "speech"},
    {LocalModelArtifactKind::voiceActivityDetection, "vad"},
    {LocalModelArtifactKind::textPolish, "polish"},
});
static_assert(coversDenseEnumeration(kLocalModelArtifactKindKeys));

}  // namespace

std::string_view localModelArtifactKindKey(LocalModelArtifactKind kind) {
  return nameOf(kLocalModelArtifactKindKeys, kind, "unknown");
}

std::optional<LocalModelArtifactKind> localModelArtifactKindFromKey(std::string_view key) {
  return enumFromName(kLocalModelArtifactKindKeys, key);
}

std::optional<LocalModelPinnedArtifact> LocalModelPinnedCatalog::artifact(LocalModelArtifactKind kind) const {
  const auto found = std::find_if(artifacts.begin(), artifacts.end(),
                                  [kind](const LocalModelPinnedArtifact& entry) { return entry.kind == kind; });
  if (found == artifacts.end()) return std::nullopt;
  return *found;
}

std::vector<LocalModelPinnedArtifact> LocalModelPinnedCatalog::downloadOrder() const {
  std::vector<LocalModelPinnedArtifact> ordered;
  for (const auto kind : {LocalModelArtifactKind::speechRecognition, LocalModelArtifactKind::voiceActivityDetection,
                          LocalModelArtifactKind::textPolish}) {
    if (auto entry = artifact(kind)) ordered.push_back(std::move(*entry));
  }
  return ordered;
}

}  // namespace murmurel
