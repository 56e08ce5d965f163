/*
 * Gives text names to the artifact kinds and verdicts, and judges whether trust evidence proves a
 * complete verified catalog. Name tables feed nameOf and enumFromName, with static asserts on each
 * table; hasCompleteVerifiedCatalog chains set, verdict, location and identity checks and stops at
 * the first that fails.
 */
#include "local_model/vocabulary/local_model_trust_evidence.h"

#include <algorithm>
#include <array>

#include "base/enum_names.h"

namespace murmurel {
namespace {

// The required set; both maps must have exactly its three entries.
constexpr std::array kAllArtifactKinds = {LocalModelArtifactKind::speechRecognition,
                                          LocalModelArtifactKind::voiceActivityDetection,
                                          LocalModelArtifactKind::textPolish};

// A std::map keeps each key once, so a size of three with all three kinds present leaves room for
// no other key.
template <typename Value>
bool hasExactlyAllKinds(const std::map<LocalModelArtifactKind, Value>& map) {
  if (map.size() != kAllArtifactKinds.size()) return false;
  return std::all_of(kAllArtifactKinds.begin(), kAllArtifactKinds.end(),
                     [&](LocalModelArtifactKind kind) { return map.count(kind) == 1; });
}

// toString returns these words, and "unknown" for any value outside the table.
constexpr auto kLocalModelArtifactKindNames = std::to_array<EnumName<LocalModelArtifactKind>>({
    {LocalModelArtifactKind::speechRecognition, "speechRecognition"},
    {LocalModelArtifactKind::voiceActivityDetection, "voiceActivityDetection"},
    {LocalModelArtifactKind::textPolish, "textPolish"},
});
static_assert(coversDenseEnumeration(kLocalModelArtifactKindNames));

constexpr auto kLocalModelArtifactEvidenceNames = std::to_array<EnumName<LocalModelArtifactEvidence>>({
    {LocalModelArtifactEvidence::missing, "missing"},
    {LocalModelArtifactEvidence::verified, "verified"},
    {LocalModelArtifactEvidence::invalid, "invalid"},
});
static_assert(coversDenseEnumeration(kLocalModelArtifactEvidenceNames));

// Only '0'-'9' and 'a'-'f' count, so a digest written in upper case fails.
bool isLowerHexDigest(const std::string& digest) {
  if (digest.size() != 64) return false;
  return std::all_of(digest.begin(), digest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Change times are not checked; a zero device or inode, an empty file or a bad digest each fail.
bool isPlausible(const LocalModelArtifactFileIdentity& identity) {
  return identity.device != 0 && identity.inode != 0 && identity.byteCount >= 1 && isLowerHexDigest(identity.sha256);
}

}  // namespace

std::string_view toString(LocalModelArtifactKind kind) { return nameOf(kLocalModelArtifactKindNames, kind, "unknown"); }

std::string_view toString(LocalModelArtifactEvidence evidence) {
  return nameOf(kLocalModelArtifactEvidenceNames, evidence, "unknown");
}

std::optional<LocalModelArtifactEvidence> localModelArtifactEvidenceFromString(std::string_view word) {
  return enumFromName(kLocalModelArtifactEvidenceNames, word);
}

bool hasCompleteVerifiedCatalog(const LocalModelTrustEvidence& evidence) {
  // With no verified set, the answer is false before either map is looked at.
  if (!evidence.verifiedArtifactSet) return false;
  if (!hasExactlyAllKinds(evidence.artifacts)) return false;
  // A single missing or invalid verdict fails the whole catalog.
  for (const auto& [kind, verdict] : evidence.artifacts) {
    if (verdict != LocalModelArtifactEvidence::verified) return false;
  }
  const LocalModelVerifiedArtifactSet& set = *evidence.verifiedArtifactSet;
  // Fails when no location was measured or when it differs, such as a managed set with another
  // generation id, or legacy against managed.
  if (!evidence.artifactSetLocation || !(*evidence.artifactSetLocation == set.location)) return false;
  if (!hasExactlyAllKinds(set.artifacts)) return false;
  // The map holds exactly three entries by now, so this judges each of the three identities.
  return std::all_of(set.artifacts.begin(), set.artifacts.end(),
                     [](const auto& entry) { return isPlausible(entry.second); });
}

}  // namespace murmurel
