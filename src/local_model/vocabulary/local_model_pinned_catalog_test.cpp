/*
 * Checks the pinned catalog's rules and its fingerprint against an encoder outside our code.
 * Helpers build a valid three-kind set, and each test changes copies of it and reads back what
 * make() gives or why it refuses. The fingerprint test starts python3 once, with every catalog
 * batched into one JSON argument, and compares the digests it prints with those of make() and
 * production(). The tests cover kind keys, download order, fingerprints that ignore input order
 * but follow every field, set errors ranking above field errors, and the production pins.
 */
#include "local_model/vocabulary/local_model_pinned_catalog.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"

namespace murmurel {
namespace {

using Kind = LocalModelArtifactKind;
using Error = LocalModelPinnedCatalogError;
using Json = nlohmann::json;

// The fingerprint computed without our code: Python's json module with sorted keys and
// compact separators, "/" escaped, then SHA-256. The oracle builds the document itself
// from the plain fields (its keys, the version, the kind keys and their order), so a
// fault in how we assemble the document shows as well as one in how we write it.
constexpr const char* kFingerprintOracle = R"PY(
import hashlib, json, sys
answers = []
for artifacts in json.loads(sys.argv[1]):
    entries = sorted(artifacts, key=lambda a: a["kind"])
    document = {"version": 1, "artifacts": [
        {"kind": a["kind"], "revision": a["revision"], "sourceURL": a["sourceURL"],
         "byteCount": a["byteCount"], "sha256": a["sha256"]} for a in entries]}
    text = json.dumps(document, sort_keys=True, separators=(',', ':')).replace('/', '\\/')
    answers.append(hashlib.sha256(text.encode()).hexdigest())
print(json.dumps(answers))
)PY";

// Writes each catalog as plain fields with kind keys as text, runs the oracle in one child process
// and returns one digest per catalog, in input order. A nonzero exit is reported as a test failure
// with the output, but parsing still goes ahead, and output that is not JSON makes Json::parse
// throw.
std::vector<std::string> oracleFingerprints(const std::vector<std::vector<LocalModelPinnedArtifact>>& catalogs) {
  Json input = Json::array();
  for (const auto& artifacts : catalogs) {
    Json entries = Json::array();
    for (const auto& a : artifacts) {
      // byteCount goes in as an int64, so the JSON carries an exact integer and Python reads it
      // back as an int, even above 2^53.
      entries.push_back({{"kind", std::string(localModelArtifactKindKey(a.kind))},
                         {"revision", a.revision},
                         {"sourceURL", a.sourceURL},
                         {"byteCount", a.byteCount},
                         {"sha256", a.sha256}});
    }
    input.push_back(std::move(entries));
  }
  testing::ChildProcess python({"python3", "-c", kFingerprintOracle, input.dump()});
  const std::string output = python.readUntil();
  EXPECT_EQ(python.wait(), 0) << output;
  return Json::parse(output).get<std::vector<std::string>>();
}

// Forty lower-case hexadecimal digits, so it passes the revision rules and can sit in the URL as
// "/<revision>/".
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

// An artifact that passes every rule of make(): the URL holds "/<revision>/", the byte count is
// 1000 plus the kind's value (1000, 1001, 1002, so each kind differs), and the digest repeats a
// digit, which must be lower-case hexadecimal.
LocalModelPinnedArtifact valid(Kind kind, char digit) {
  return {kind, kRevision,
          std::string("https://hub.example/owner/model/resolve/") + kRevision + "/" +
              std::string(localModelArtifactKindKey(kind)) + ".bin",
          1000 + static_cast<int>(kind), std::string(64, digit)};
}

// In enum order with digests a, b, c: index 0 is speech, 1 is vad and 2 is polish, which the cases
// that change one index rely on.
std::vector<LocalModelPinnedArtifact> validSet() {
  return {valid(Kind::speechRecognition, 'a'), valid(Kind::voiceActivityDetection, 'b'), valid(Kind::textPolish, 'c')};
}

// The error make() refused with, or no value when it accepted; any other exception leaves the
// test.
std::optional<Error> refusalOf(std::vector<LocalModelPinnedArtifact> artifacts) {
  try {
    (void)LocalModelPinnedCatalog::make(std::move(artifacts));
    return std::nullopt;
  } catch (const LocalModelPinnedCatalogException& error) {
    return error.error();
  }
}

std::vector<Kind> kindsOf(const std::vector<LocalModelPinnedArtifact>& artifacts) {
  std::vector<Kind> kinds;
  for (const auto& artifact : artifacts) kinds.push_back(artifact.kind);
  return kinds;
}

// For catalogs built by hand, without make(): the revision "r" and byte count 1 are never checked
// here.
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
  // Near misses: empty, a changed case, the enum's own name, a trailing space and a word that is
  // not a key.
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
  // A missing kind is left out of the order, not reported.
  EXPECT_EQ(withoutVad.downloadOrder().size(), 2u);
  EXPECT_FALSE(withoutVad.artifact(LocalModelArtifactKind::voiceActivityDetection).has_value());
}

// The fingerprint travels in stored state, activation proofs and the worker's
// configuration: it must be the digest an independent encoder gives for the same pins,
// whatever order the pins were given in.
TEST(LocalModelPinnedCatalogTest, FingerprintIsTheDigestOfTheSortedCompactDocument) {
  const auto& production = LocalModelPinnedCatalog::production();
  const std::vector<LocalModelPinnedArtifact> plain = validSet();
  std::vector<LocalModelPinnedArtifact> escapes = validSet();
  escapes[2].revision = "rev\"quoted\\";  // characters the escaping must agree on
  escapes[2].sourceURL = "https://hub.example/o/m/resolve/rev\"quoted\\/polish.bin";
  escapes[0].byteCount = 9007199254740993;  // above 2^53: exact integers, not doubles
  // One child process gives all three digests, in this order: production, plain, escapes.
  const auto expected = oracleFingerprints({production.artifacts, plain, escapes});
  ASSERT_EQ(expected.size(), 3u);

  EXPECT_EQ(production.fingerprint, expected[0]);
  EXPECT_EQ(LocalModelPinnedCatalog::make(plain).fingerprint, expected[1]);
  EXPECT_EQ(LocalModelPinnedCatalog::make(escapes).fingerprint, expected[2]);
  const std::string document = localModelCatalogFingerprintDocument(production.artifacts);
  // Polish comes first because its key sorts first, and its entry opens with byteCount because
  // keys are sorted; the number is the polish pin's byte count.
  EXPECT_TRUE(document.starts_with(R"({"artifacts":[{"byteCount":2588147712,"kind":"polish","revision":")")) << document;
  // The vad entry is last and its sourceURL is its last key, followed by "version", which sorts
  // after "artifacts".
  EXPECT_TRUE(document.ends_with(R"(ggml-silero-v5.1.2.bin"}],"version":1})")) << document;

  // Every order of the same pins gives the same catalog, kept as polish, speech, vad.
  std::vector<LocalModelPinnedArtifact> order = validSet();
  // Sorting by enum value (speech 0, vad 1, polish 2) gives the first permutation;
  // next_permutation with the same comparator then visits the other five orders and returns false
  // after the last.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
  const auto reference = LocalModelPinnedCatalog::make(order);
  EXPECT_EQ(kindsOf(reference.artifacts), (std::vector{Kind::textPolish, Kind::speechRecognition,
                                                       Kind::voiceActivityDetection}));
  while (std::next_permutation(order.begin(), order.end(),
                               [](const auto& a, const auto& b) { return a.kind < b.kind; })) {
    // Equality covers both the artifact list and the fingerprint.
    EXPECT_EQ(LocalModelPinnedCatalog::make(order), reference);
  }
}

TEST(LocalModelPinnedCatalogTest, AnyChangedFieldChangesTheFingerprint) {
  const std::string base = LocalModelPinnedCatalog::make(validSet()).fingerprint;
  const std::pair<const char*, std::function<void(std::vector<LocalModelPinnedArtifact>&)>> changes[] = {
      {"byte count by one", [](auto& a) { a[1].byteCount += 1; }},
      {"one letter of the revision",
       [](auto& a) {
         // Index 39 is the revision's last digit, '7' becoming '8'; the URL is rebuilt so
         // "/<revision>/" still matches, otherwise make() would throw instead of giving a
         // fingerprint.
         a[0].revision[39] = '8';
         a[0].sourceURL = "https://hub.example/owner/model/resolve/" + a[0].revision + "/speech.bin";
       }},
      {"the URL's host", [](auto& a) { a[2].sourceURL.replace(8, 3, "HUB"); }},
      {"the file name", [](auto& a) { a[2].sourceURL += "x"; }},
      {"one digit of the digest", [](auto& a) { a[2].sha256[0] = 'd'; }},
      {"two kinds swap their pins", [](auto& a) { std::swap(a[0].kind, a[1].kind); }},
  };
  for (const auto& [name, change] : changes) {
    auto artifacts = validSet();
    change(artifacts);
    // Every change must leave a catalog make() accepts, or the exception ends the test instead of
    // comparing.
    EXPECT_NE(LocalModelPinnedCatalog::make(artifacts).fingerprint, base) << name;
  }
}

// The set is judged before any artifact's fields: a wrong set with a broken digest is
// still a wrong set. Then the first artifact that breaks a rule refuses the catalog.
TEST(LocalModelPinnedCatalogTest, RefusesWrongSetsBeforeBadMetadata) {
  const std::pair<const char*, std::function<void(std::vector<LocalModelPinnedArtifact>&)>> setCases[] = {
      {"a missing kind", [](auto& a) { a.pop_back(); }},
      {"no artifacts", [](auto& a) { a.clear(); }},
      {"four artifacts", [](auto& a) { a.push_back(valid(Kind::textPolish, 'd')); }},
      {"a kind twice", [](auto& a) { a[2].kind = Kind::speechRecognition; }},
      {"a kind twice and a bad digest",
       [](auto& a) {
         a[2].kind = Kind::speechRecognition;
         // The bad digest would be a metadata error, but the duplicated kind is judged first.
         a[2].sha256 = "XYZ";
       }},
      {"a missing kind and an empty revision",
       [](auto& a) {
         // pop_back removes polish, the last of validSet; the empty revision then breaks a field
         // of the speech artifact.
         a.pop_back();
         a[0].revision.clear();
       }},
  };
  for (const auto& [name, change] : setCases) {
    auto artifacts = validSet();
    change(artifacts);
    EXPECT_EQ(refusalOf(artifacts), Error::invalidRequiredArtifactSet) << name;
  }

  const std::pair<const char*, std::function<void(LocalModelPinnedArtifact&)>> metadataCases[] = {
      {"an upper-case hexadecimal letter in the digest", [](auto& a) { a.sha256[10] = 'A'; }},
      {"a 63-digit digest", [](auto& a) { a.sha256.pop_back(); }},
      {"a 65-digit digest", [](auto& a) { a.sha256 += 'a'; }},
      {"a digest with a non-hexadecimal letter", [](auto& a) { a.sha256[5] = 'g'; }},
      {"an empty revision", [](auto& a) { a.revision.clear(); }},
      {"a branch name that the URL lacks", [](auto& a) { a.revision = "main"; }},
      {"the revision only as the URL's last segment",
       [](auto& a) { a.sourceURL = std::string("https://hub.example/owner/model/resolve/") + kRevision; }},
      {"scheme http", [](auto& a) { a.sourceURL.replace(0, 5, "http"); }},
      {"scheme HTTPS", [](auto& a) { a.sourceURL.replace(0, 5, "HTTPS"); }},
      {"no host", [](auto& a) { a.sourceURL = std::string("https:///") + kRevision + "/f"; }},
      {"a space in the URL", [](auto& a) { a.sourceURL += " x"; }},
      {"a byte count of 0", [](auto& a) { a.byteCount = 0; }},
      {"a negative byte count", [](auto& a) { a.byteCount = -1; }},
  };
  for (const auto& [name, change] : metadataCases) {
    // Each change is applied to each of the three positions, so refusal does not depend on which
    // artifact breaks.
    for (std::size_t index = 0; index < 3; ++index) {
      auto artifacts = validSet();
      change(artifacts[index]);
      EXPECT_EQ(refusalOf(artifacts), Error::invalidArtifactMetadata) << name << " in artifact " << index;
    }
  }
  // The unchanged set is accepted, so every refusal above comes from its change.
  EXPECT_EQ(refusalOf(validSet()), std::nullopt);
}

TEST(LocalModelPinnedCatalogTest, ProductionCatalogHoldsTheThreeCommitPinnedFiles) {
  const auto& catalog = LocalModelPinnedCatalog::production();
  // The same address on each call: production() builds once and hands back the same object.
  EXPECT_EQ(&catalog, &LocalModelPinnedCatalog::production());
  EXPECT_EQ(kindsOf(catalog.artifacts),
            (std::vector{Kind::textPolish, Kind::speechRecognition, Kind::voiceActivityDetection}));
  EXPECT_EQ(kindsOf(catalog.downloadOrder()),
            (std::vector{Kind::speechRecognition, Kind::voiceActivityDetection, Kind::textPolish}));

  const std::tuple<Kind, const LocalModelProductionPin*, const char*, std::int64_t> pins[] = {
      {Kind::speechRecognition, &LocalModelProductionPins::speechRecognition(),
       "https://huggingface.co/ggerganov/whisper.cpp/resolve/", 574041195},
      {Kind::voiceActivityDetection, &LocalModelProductionPins::voiceActivityDetection(),
       "https://huggingface.co/ggml-org/whisper-vad/resolve/", 885098},
      {Kind::textPolish, &LocalModelProductionPins::textPolish(),
       "https://huggingface.co/litert-community/gemma-4-E2B-it-litert-lm/resolve/", 2588147712},
  };
  for (const auto& [kind, pin, prefix, byteCount] : pins) {
    const auto artifact = catalog.artifact(kind);
    ASSERT_TRUE(artifact) << localModelArtifactKindKey(kind);
    EXPECT_EQ(*artifact, (LocalModelPinnedArtifact{kind, pin->revision, pin->sourceURL, pin->byteCount, pin->sha256}));
    EXPECT_EQ(artifact->byteCount, byteCount);
    // Pinned to a commit, never a branch: the URL's revision segment is the pin's revision.
    EXPECT_EQ(artifact->sourceURL.rfind(std::string(prefix) + artifact->revision + "/", 0), 0u) << artifact->sourceURL;
    EXPECT_EQ(artifact->revision.size(), 40u);
    // Forty lower-case hexadecimal digits: the shape of a commit id, which a branch name like
    // "main" lacks.
    EXPECT_EQ(artifact->revision.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace murmurel
