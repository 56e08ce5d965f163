/*
 * Builds the catalog of pinned model artifacts and derives its fingerprint. make() requires
 * exactly one artifact of each of the three kinds, each with well-formed metadata. It then sorts
 * the artifacts by kind key, writes a versioned JSON document of them, and takes the SHA-256 hex
 * of that document as the fingerprint. production() builds the catalog once from the compiled-in
 * pins and aborts the process if that fails. The kind keys come from one table, used by the sort,
 * the document and parsing. downloadOrder reads the artifacts back in a fixed kind order.
 */
#include "local_model/vocabulary/local_model_pinned_catalog.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "base/enum_names.h"
#include "base/json.h"
#include "base/sha256.h"

namespace murmurel {

namespace {

// These keys decide the order inside the fingerprint document. Sorting compares the strings, so
// "polish" < "speech" < "vad", and the stored order is textPolish, speechRecognition,
// voiceActivityDetection.
constexpr auto kLocalModelArtifactKindKeys = std::to_array<EnumName<LocalModelArtifactKind>>({
    {LocalModelArtifactKind::speechRecognition, "speech"},
    {LocalModelArtifactKind::voiceActivityDetection, "vad"},
    {LocalModelArtifactKind::textPolish, "polish"},
});
static_assert(coversDenseEnumeration(kLocalModelArtifactKindKeys));

constexpr auto kLocalModelPinnedCatalogErrorNames = std::to_array<EnumName<LocalModelPinnedCatalogError>>({
    {LocalModelPinnedCatalogError::invalidRequiredArtifactSet, "invalidRequiredArtifactSet"},
    {LocalModelPinnedCatalogError::invalidArtifactMetadata, "invalidArtifactMetadata"},
});
static_assert(coversDenseEnumeration(kLocalModelPinnedCatalogErrorNames));

// The length must be exact and only 0-9 and a-f are allowed, so a 64-character digest with one
// uppercase 'A' is rejected.
bool isLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An absolute https URL with a host: "https://" and at least one character of authority,
// made of printable ASCII only (no space, no control character, nothing a URL parser
// would have to guess about). The scheme is compared exactly, as a URL's scheme is kept:
// "HTTPS://" is not accepted.
bool isHttpsURL(std::string_view url) {
  constexpr std::string_view kPrefix = "https://";
  if (!url.starts_with(kPrefix)) return false;
  // Rejects space, control characters, DEL and any byte at or above 0x80. Such a byte is negative
  // where char is signed and fails c < 0x7f where it is unsigned.
  if (!std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; })) return false;
  const std::string_view rest = url.substr(kPrefix.size());
  return !rest.empty() && rest.front() != '/';
}

bool hasValidMetadata(const LocalModelPinnedArtifact& artifact) {
  if (artifact.revision.empty()) return false;
  if (!isHttpsURL(artifact.sourceURL)) return false;
  // The revision must appear as a whole path segment: revision "abc" needs "/abc/" somewhere in
  // the URL.
  if (artifact.sourceURL.find("/" + artifact.revision + "/") == std::string::npos) return false;
  // A byte count of zero or less is invalid.
  if (artifact.byteCount <= 0) return false;
  return isLowerHex(artifact.sha256, 64);
}

bool hasExactlyTheRequiredKinds(const std::vector<LocalModelPinnedArtifact>& artifacts) {
  // Exactly three entries whose kinds form the full set. Two speech entries and one vad entry make
  // a set of two kinds and fail.
  if (artifacts.size() != 3) return false;
  std::set<LocalModelArtifactKind> kinds;
  for (const auto& artifact : artifacts) kinds.insert(artifact.kind);
  return kinds == std::set{LocalModelArtifactKind::speechRecognition, LocalModelArtifactKind::voiceActivityDetection,
                           LocalModelArtifactKind::textPolish};
}

LocalModelPinnedArtifact pinnedArtifact(LocalModelArtifactKind kind, const LocalModelProductionPin& pin) {
  return {kind, pin.revision, pin.sourceURL, pin.byteCount, pin.sha256};
}

}  // namespace

std::string_view toString(LocalModelPinnedCatalogError error) {
  return nameOf(kLocalModelPinnedCatalogErrorNames, error, "unknown");
}

// Entries follow the order of the vector passed in, so the same artifacts in another order give
// another document; make() sorts first. nlohmann::json writes each object's keys in sorted order.
std::string localModelCatalogFingerprintDocument(const std::vector<LocalModelPinnedArtifact>& artifacts) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& artifact : artifacts) {
    entries.push_back({{"kind", localModelArtifactKindKey(artifact.kind)},
                       {"revision", artifact.revision},
                       {"sourceURL", artifact.sourceURL},
                       {"byteCount", artifact.byteCount},
                       {"sha256", artifact.sha256}});
  }
  // The version field is part of the hashed text, so changing it changes every fingerprint.
  return json::writeEscapingSlashes(nlohmann::json{{"version", 1}, {"artifacts", std::move(entries)}});
}

LocalModelPinnedCatalog LocalModelPinnedCatalog::make(std::vector<LocalModelPinnedArtifact> artifacts) {
  // The set is checked before the metadata, so a wrong set is reported as
  // invalidRequiredArtifactSet even when the metadata is also bad.
  if (!hasExactlyTheRequiredKinds(artifacts)) {
    throw LocalModelPinnedCatalogException(LocalModelPinnedCatalogError::invalidRequiredArtifactSet);
  }
  if (!std::all_of(artifacts.begin(), artifacts.end(), hasValidMetadata)) {
    throw LocalModelPinnedCatalogException(LocalModelPinnedCatalogError::invalidArtifactMetadata);
  }
  // The kinds are distinct after the set check, so the sorted order is fully determined by the
  // keys.
  std::stable_sort(artifacts.begin(), artifacts.end(), [](const auto& a, const auto& b) {
    return localModelArtifactKindKey(a.kind) < localModelArtifactKindKey(b.kind);
  });
  const std::string document = localModelCatalogFingerprintDocument(artifacts);
  // The fingerprint is computed over the exact bytes of the document.
  std::string fingerprint = sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()));
  return {std::move(artifacts), std::move(fingerprint)};
}

const LocalModelPinnedCatalog& LocalModelPinnedCatalog::production() {
  // The pins are compiled in: a catalog they cannot make is a fault of the build, found
  // by the first use, never something a user could cause or recover from.
  static const LocalModelPinnedCatalog kProduction = [] {
    // The static is initialised once, and concurrent first calls wait for it, as the language
    // guarantees for function-local statics.
    try {
      return make({pinnedArtifact(LocalModelArtifactKind::speechRecognition, LocalModelProductionPins::speechRecognition()),
                   pinnedArtifact(LocalModelArtifactKind::voiceActivityDetection,
                                  LocalModelProductionPins::voiceActivityDetection()),
                   pinnedArtifact(LocalModelArtifactKind::textPolish, LocalModelProductionPins::textPolish())});
    } catch (...) {
      // Any exception from make() ends the process rather than leaving production() without a
      // catalog.
      std::abort();
    }
  }();
  return kProduction;
}

const LocalModelProductionPin& LocalModelProductionPins::speechRecognition() {
  // The revision also appears as a path segment of the URL, as hasValidMetadata requires.
  static const LocalModelProductionPin kPin{
      "5359861c739e955e79d9a303bcbc70fb988958b1",
      "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/"
      "ggml-large-v3-turbo-q5_0.bin",
      574041195, "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"};
  return kPin;
}

const LocalModelProductionPin& LocalModelProductionPins::voiceActivityDetection() {
  // Built on first use like the other pins; the same revision-in-URL rule applies.
  static const LocalModelProductionPin kPin{
      "9ffd54a1e1ee413ddf265af9913beaf518d1639b",
      "https://huggingface.co/ggml-org/whisper-vad/resolve/9ffd54a1e1ee413ddf265af9913beaf518d1639b/"
      "ggml-silero-v5.1.2.bin",
      885098, "29940d98d42b91fbd05ce489f3ecf7c72f0a42f027e4875919a28fb4c04ea2cf"};
  return kPin;
}

const LocalModelProductionPin& LocalModelProductionPins::textPolish() {
  // Downloaded and verified like the others, but the rule-based polish on Linux does not
  // read it; it stays pinned because a complete model set is all three kinds.
  static const LocalModelProductionPin kPin{
      "a4a831c060880f3733135ad22f10e0e9f758f45d",
      "https://huggingface.co/litert-community/gemma-4-E2B-it-litert-lm/resolve/"
      "a4a831c060880f3733135ad22f10e0e9f758f45d/gemma-4-E2B-it.litertlm",
      2588147712, "181938105e0eefd105961417e8da75903eacda102c4fce9ce90f50b97139a63c"};
  // Returned by reference to a static, so the pin lives for the rest of the program.
  return kPin;
}

std::string_view localModelArtifactKindKey(LocalModelArtifactKind kind) {
  // A value outside the table gets "unknown". That text is not one of the three keys, so parsing
  // it back gives no kind.
  return nameOf(kLocalModelArtifactKindKeys, kind, "unknown");
}

std::optional<LocalModelArtifactKind> localModelArtifactKindFromKey(std::string_view key) {
  return enumFromName(kLocalModelArtifactKindKeys, key);
}

// Linear search that returns a copy of the first entry of that kind, or nullopt when the catalog
// has none.
std::optional<LocalModelPinnedArtifact> LocalModelPinnedCatalog::artifact(LocalModelArtifactKind kind) const {
  const auto found = std::find_if(artifacts.begin(), artifacts.end(),
                                  [kind](const LocalModelPinnedArtifact& entry) { return entry.kind == kind; });
  if (found == artifacts.end()) return std::nullopt;
  return *found;
}

// The order is fixed as speech, vad, polish, regardless of the sorted stored order. A kind the
// catalog lacks is simply skipped.
std::vector<LocalModelPinnedArtifact> LocalModelPinnedCatalog::downloadOrder() const {
  std::vector<LocalModelPinnedArtifact> ordered;
  for (const auto kind : {LocalModelArtifactKind::speechRecognition, LocalModelArtifactKind::voiceActivityDetection,
                          LocalModelArtifactKind::textPolish}) {
    if (auto entry = artifact(kind)) ordered.push_back(std::move(*entry));
  }
  return ordered;
}

}  // namespace murmurel
