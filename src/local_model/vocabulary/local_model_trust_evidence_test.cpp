/*
 * Tests for the rules that decide whether trust evidence names a complete verified catalog, for
 * how artifact set locations and whole evidence values compare, and for the names of kinds and
 * verdicts. Each catalog case starts from the same complete managed evidence and changes one
 * detail. It then checks whether hasCompleteVerifiedCatalog still accepts the evidence. The order
 * test also checks that a verdict's word parses back to the same verdict and that any other string
 * is rejected.
 */
#include "local_model/vocabulary/local_model_trust_evidence.h"

#include <gtest/gtest.h>

#include <functional>

namespace murmurel {
namespace {

using Kind = LocalModelArtifactKind;
using Verdict = LocalModelArtifactEvidence;

// Builds an identity that passes every check: nonzero device and inode, a positive size and a
// 64-character lower-case hexadecimal digest. Only the inode varies, so the three kinds get
// distinct identities.
LocalModelArtifactFileIdentity identity(std::uint64_t inode) {
  return {1, inode, 1024, std::string(64, 'a'), 1700000000, 5};
}

// Baseline evidence for every case: all three kinds are verified, and the measured location equals
// the verified set's location. Activation proof and recovery intent are left empty.
LocalModelTrustEvidence completeEvidence(LocalModelArtifactSetLocation location) {
  LocalModelVerifiedArtifactSet set{location,
                                    {{Kind::speechRecognition, identity(11)},
                                     {Kind::voiceActivityDetection, identity(12)},
                                     {Kind::textPolish, identity(13)}}};
  // The fingerprint string here is not compared with anything in the catalog check.
  return {"fingerprint",
          {{Kind::speechRecognition, Verdict::verified},
           {Kind::voiceActivityDetection, Verdict::verified},
           {Kind::textPolish, Verdict::verified}},
          location,
          set,
          std::nullopt,
          std::nullopt};
}

TEST(LocalModelTrustEvidenceTest, CompleteVerifiedCatalogNeedsEveryCheckToPass) {
  const Uuid generation = Uuid::random();
  const auto managed = LocalModelArtifactSetLocation::managed(generation);
  // Value 3 is one past the three declared kinds (0 to 2 in the order test), so it stands for a
  // kind the catalog does not expect.
  const auto extraKind = static_cast<Kind>(3);
  // Dereferences verifiedArtifactSet without a check, so only cases that keep the set may call it.
  auto set = [](LocalModelTrustEvidence& e) -> auto& { return e.verifiedArtifactSet->artifacts; };

  struct Case {
    const char* name;
    std::function<void(LocalModelTrustEvidence&)> change;
    bool complete;
  };
  // Each case changes exactly one thing from the baseline. The expected flag is true only where
  // that change keeps the catalog complete.
  const Case cases[] = {
      {"complete managed set", [](auto&) {}, true},
      {"complete legacy set",
       [](auto& e) {
         // Both locations change together: a legacy set is accepted only when the measured
         // location matches it.
         e.artifactSetLocation = LocalModelArtifactSetLocation::legacy();
         e.verifiedArtifactSet->location = LocalModelArtifactSetLocation::legacy();
       },
       true},
      {"a proof and a recovery intent do not matter",
       [&](auto& e) {
         // The proof's values are arbitrary; only the presence of a proof and an intent is being
         // tested.
         e.activationProof = LocalModelActivationProof{"fingerprint", {Uuid::random(), 1}, {1, "19", "19"}};
         e.recoveryIntent = LocalModelRecoveryIntent::resume;
       },
       true},
      {"all verified but no verified set", [](auto& e) { e.verifiedArtifactSet.reset(); }, false},
      {"a kind missing from the verdicts", [](auto& e) { e.artifacts.erase(Kind::textPolish); }, false},
      {"a fourth kind among the verdicts", [&](auto& e) { e.artifacts[extraKind] = Verdict::verified; }, false},
      {"one verdict invalid", [](auto& e) { e.artifacts[Kind::speechRecognition] = Verdict::invalid; }, false},
      {"one verdict missing", [](auto& e) { e.artifacts[Kind::textPolish] = Verdict::missing; }, false},
      {"no measured location", [](auto& e) { e.artifactSetLocation.reset(); }, false},
      {"measured location of another generation",
       [](auto& e) { e.artifactSetLocation = LocalModelArtifactSetLocation::managed(Uuid::random()); }, false},
      {"measured legacy against a managed set",
       [](auto& e) { e.artifactSetLocation = LocalModelArtifactSetLocation::legacy(); }, false},
      {"a kind missing from the verified set", [&](auto& e) { set(e).erase(Kind::voiceActivityDetection); }, false},
      {"a fourth kind in the verified set", [&](auto& e) { set(e)[extraKind] = identity(14); }, false},
      {"device 0", [&](auto& e) { set(e)[Kind::textPolish].device = 0; }, false},
      {"inode 0", [&](auto& e) { set(e)[Kind::textPolish].inode = 0; }, false},
      {"empty file", [&](auto& e) { set(e)[Kind::textPolish].byteCount = 0; }, false},
      {"negative size", [&](auto& e) { set(e)[Kind::textPolish].byteCount = -1; }, false},
      {"one-byte file", [&](auto& e) { set(e)[Kind::textPolish].byteCount = 1; }, true},
      {"all hexadecimal digits",
       [&](auto& e) { set(e)[Kind::textPolish].sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"; },
       true},
      {"upper-case digit",
       [&](auto& e) { set(e)[Kind::textPolish].sha256 = std::string(63, 'a') + "A"; }, false},
      {"63 digits", [&](auto& e) { set(e)[Kind::textPolish].sha256 = std::string(63, 'a'); }, false},
      {"65 digits", [&](auto& e) { set(e)[Kind::textPolish].sha256 = std::string(65, 'a'); }, false},
      {"non-hexadecimal letter", [&](auto& e) { set(e)[Kind::textPolish].sha256 = std::string(63, 'a') + "g"; },
       false},
      {"empty digest", [&](auto& e) { set(e)[Kind::textPolish].sha256.clear(); }, false},
  };
  // SCOPED_TRACE labels any failure with the case name, because the loop body is the same for
  // every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh evidence for each case, so one case's change never leaks into the next.
    LocalModelTrustEvidence evidence = completeEvidence(managed);
    c.change(evidence);
    EXPECT_EQ(hasCompleteVerifiedCatalog(evidence), c.complete);
  }
}

TEST(LocalModelTrustEvidenceTest, LocationsAndSetsCompareByCaseAndGeneration) {
  const Uuid a = Uuid::random();
  const Uuid b = Uuid::random();
  EXPECT_EQ(LocalModelArtifactSetLocation::managed(a), LocalModelArtifactSetLocation::managed(a));
  EXPECT_NE(LocalModelArtifactSetLocation::managed(a), LocalModelArtifactSetLocation::managed(b));
  EXPECT_EQ(LocalModelArtifactSetLocation::legacy(), LocalModelArtifactSetLocation::legacy());
  // A managed location with the all-zero id is still not legacy.
  EXPECT_NE(LocalModelArtifactSetLocation::managed(Uuid{}), LocalModelArtifactSetLocation::legacy());
  // generationID() returns the id a managed location was made with and is empty for legacy.
  EXPECT_EQ(LocalModelArtifactSetLocation::managed(a).generationID(), a);
  EXPECT_FALSE(LocalModelArtifactSetLocation::legacy().generationID());

  // The same identities in sets of different generations are different sets.
  LocalModelTrustEvidence first = completeEvidence(LocalModelArtifactSetLocation::managed(a));
  LocalModelTrustEvidence second = completeEvidence(LocalModelArtifactSetLocation::managed(b));
  // The two sets hold identical identities and differ only in their location's generation.
  EXPECT_NE(first.verifiedArtifactSet, second.verifiedArtifactSet);
  EXPECT_NE(first, second);
  // Evidence compares by value: a second, independently built copy for the same generation is
  // equal.
  EXPECT_EQ(first, completeEvidence(LocalModelArtifactSetLocation::managed(a)));
}

TEST(LocalModelTrustEvidenceTest, KindAndVerdictNamesFollowTheDeclaredOrder) {
  const char* kinds[] = {"speechRecognition", "voiceActivityDetection", "textPolish"};
  // The casts rely on the enumerators taking the values 0, 1 and 2 in their declared order.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(toString(static_cast<Kind>(i)), kinds[i]);
  const char* verdicts[] = {"missing", "verified", "invalid"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(toString(static_cast<Verdict>(i)), verdicts[i]);
    // An activation record stores the verdict's word and reads it back.
    EXPECT_EQ(localModelArtifactEvidenceFromString(verdicts[i]), static_cast<Verdict>(i));
  }
  // Parsing needs an exact match. The empty string, a capital letter, a trailing space, an unknown
  // word and a kind's name all give nullopt.
  for (const char* other : {"", "Verified", "verified ", "present", "speechRecognition"}) {
    EXPECT_EQ(localModelArtifactEvidenceFromString(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace murmurel
