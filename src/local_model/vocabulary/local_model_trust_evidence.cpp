#include "local_model/vocabulary/local_model_trust_evidence.h"

#include <algorithm>
#include <array>

namespace murmurel {

namespace {

constexpr std::array kAllArtifactKinds = {LocalModelArtifactKind::speechRecognition,
                                          LocalModelArtifactKind::voiceActivityDetection,
                                          LocalModelArtifactKind::textPolish};

template <typename Value>
bool hasExactlyAllKinds(const std::map<LocalModelArtifactKind, Value>& map) {
  if (map.size() != kAllArtifactKinds.size()) return false;
  return std::all_of(kAllArtifactKinds.begin(), kAllArtifactKinds.end(),
                     [&](LocalModelArtifactKind kind) { return map.count(kind) == 1; });
}

bool isLowerHexDigest(const std::string& digest) {
  if (digest.size() != 64) return false;
  return std::all_of(digest.begin(), digest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isPlausible(const LocalModelArtifactFileIdentity& identity) {
  return identity.device != 0 && identity.inode != 0 && identity.byteCount >= 1 && isLowerHexDigest(identity.sha256);
}

}  // namespace

std::string_view toString(LocalModelArtifactKind kind) {
  switch (kind) {
    case LocalModelArtifactKind::speechRecognition: return "speechRecognition";
    case LocalModelArtifactKind::voiceActivityDetection: return "voiceActivityDetection";
    case LocalModelArtifactKind::textPolish: return "textPolish";
  }
  return "unknown";
}

std::string_view toString(LocalModelArtifactEvidence evidence) {
  switch (evidence) {
    case LocalModelArtifactEvidence::missing: return "missing";
    case LocalModelArtifactEvidence::verified: return "verified";
    case LocalModelArtifactEvidence::invalid: return "invalid";
  }
  return "unknown";
}

bool hasCompleteVerifiedCatalog(const LocalModelTrustEvidence& evidence) {
  if (!evidence.verifiedArtifactSet) return false;
  if (!hasExactlyAllKinds(evidence.artifacts)) return false;
  for (const auto& [kind, verdict] : evidence.artifacts) {
    if (verdict != LocalModelArtifactEvidence::verified) return false;
  }
  const LocalModelVerifiedArtifactSet& set = *evidence.verifiedArtifactSet;
  if (!evidence.artifactSetLocation || !(*evidence.artifactSetLocation == set.location)) return false;
  if (!hasExactlyAllKinds(set.artifacts)) return false;
  return std::all_of(set.artifacts.begin(), set.artifacts.end(),
                     [](const auto& entry) { return isPlausible(entry.second); });
}

}  // namespace murmurel
