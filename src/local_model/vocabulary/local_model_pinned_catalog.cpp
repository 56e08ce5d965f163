#include "local_model/vocabulary/local_model_pinned_catalog.h"

#include <algorithm>

namespace murmurel {

std::string_view localModelArtifactKindKey(LocalModelArtifactKind kind) {
  switch (kind) {
    case LocalModelArtifactKind::speechRecognition: return "speech";
    case LocalModelArtifactKind::voiceActivityDetection: return "vad";
    case LocalModelArtifactKind::textPolish: return "polish";
  }
  return "unknown";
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
