/*
 * Checks the encoding and the two-step reading of the activation-proof documents. A sample record,
 * whose identities sit at the edges of their fields, is encoded and parsed back into nlohmann
 * JSON. Each table case edits a fresh copy, dumps it and asks readingOf which of three outcomes
 * the bytes give: a record, no record, or a decode failure. Round trips check what the record
 * document keeps and what it rebuilds, and the four kind and id pairs of the location document are
 * checked directly.
 */
#include "local_model/repository/local_model_activation_proof_documents.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;
using Kind = LocalModelArtifactKind;

// The two ids differ only in their last digit, so the expected text can tell the lifecycle from
// the generation, and both are spelled in upper case as the encoder writes them.
const Uuid kLifecycle = *Uuid::parse("0A1B2C3D-0000-4000-8000-00000000000A");
const Uuid kGeneration = *Uuid::parse("0A1B2C3D-0000-4000-8000-00000000000B");

// Speech and vad are verified and polish is invalid, so the stored artifacts map carries both
// evidence words. The verified set still holds an identity for all three kinds. The same location
// is used for the evidence and for the verified set.
LocalModelActivationRecord sampleRecord(LocalModelArtifactSetLocation location) {
  LocalModelActivationProof proof{std::string(64, 'f'), {kLifecycle, 7}, {3, "app-41", "worker-41"}};
  LocalModelVerifiedArtifactSet verified{location, {}};
  // The fields are device, inode, byte count, hash, change seconds and change nanoseconds. A
  // device near the top of uint64 and nanoseconds of 999,999,999 check that large values survive
  // the text unchanged.
  verified.artifacts[Kind::speechRecognition] = {0xFFFF'FFFF'FFFF'FFF0u, 11, 1000, std::string(64, 'a'),
                                                 1'700'000'000, 999'999'999};
  verified.artifacts[Kind::voiceActivityDetection] = {1, 12, 20, std::string(64, 'b'), 1, 0};
  verified.artifacts[Kind::textPolish] = {1, 13, 30, std::string(64, 'c'), -1, 5};
  LocalModelTrustEvidence evidence;
  evidence.catalogFingerprint = proof.catalogFingerprint;
  evidence.artifacts = {{Kind::speechRecognition, LocalModelArtifactEvidence::verified},
                        {Kind::voiceActivityDetection, LocalModelArtifactEvidence::verified},
                        {Kind::textPolish, LocalModelArtifactEvidence::invalid}};
  evidence.artifactSetLocation = location;
  evidence.verifiedArtifactSet = verified;
  evidence.activationProof = proof;
  return {proof, evidence};
}

// The stored text of a sample record, to be edited by a test case.
Json sampleJson() {
  // The sample is managed with a generation id, so a case only has to rewrite the kind to "legacy"
  // to get a legacy location that has an id.
  return Json::parse(encodeLocalModelActivationDocument(
      LocalModelActivationRecordDocument(sampleRecord(LocalModelArtifactSetLocation::managed(kGeneration)))));
}

// "record", "no record" or "decode fails".
std::string readingOf(const std::string& bytes) {
  // Only JsonShapeError becomes "decode fails"; any other exception escapes and fails the test.
  try {
    return decodeLocalModelActivationRecordDocument(bytes).record() ? "record" : "no record";
  } catch (const json::JsonShapeError&) {
    return "decode fails";
  }
}

TEST(ActivationDocuments, TheGenerationDocumentIsCompactSortedAndUpperCaseAndReadsBackInAnyCase) {
  // An epoch of uint64 max must be written and read back exactly, not through a double.
  const LocalModelGenerationDocument document{1, kLifecycle, 18'446'744'073'709'551'615u};
  const auto bytes = encodeLocalModelActivationDocument(document);
  EXPECT_EQ(bytes, R"({"epoch":18446744073709551615,"lifecycleID":"0A1B2C3D-0000-4000-8000-00000000000A","version":1})");
  EXPECT_EQ(decodeLocalModelGenerationDocument(bytes), document);
  // Decoding ignores case in the UUID and ignores unknown keys. It keeps a foreign version, here
  // 5, as read, because the generation document has no record step to refuse it.
  EXPECT_EQ(decodeLocalModelGenerationDocument(
                R"({"epoch":2,"lifecycleID":"0a1b2c3d-0000-4000-8000-00000000000a","version":5,"x":[]})"),
            (LocalModelGenerationDocument{5, kLifecycle, 2}));

  // In order: a negative epoch, an unparsable UUID, a missing lifecycleID, a fractional epoch, an
  // array instead of an object, and truncated JSON.
  for (const char* bad : {R"({"epoch":-1,"lifecycleID":"0A1B2C3D-0000-4000-8000-00000000000A","version":1})",
                          R"({"epoch":1,"lifecycleID":"not a uuid","version":1})",
                          R"({"epoch":1,"version":1})", R"({"epoch":1.5,"lifecycleID":"0A1B2C3D-0000-4000-8000-00000000000A","version":1})",
                          "[]", "{"}) {
    EXPECT_THROW(decodeLocalModelGenerationDocument(bad), json::JsonShapeError) << bad;
  }
}

// The document keeps only the proof, the verdicts and the verified set. The location, fingerprint
// and proof of the evidence come back rebuilt from those, and anything else comes back empty.
TEST(ActivationDocuments, ARecordWrittenAndReadBackKeepsItsProofAndVerifiedSetAndRebuildsTheRest) {
  for (const auto location : {LocalModelArtifactSetLocation::managed(kGeneration), LocalModelArtifactSetLocation::legacy()}) {
    auto written = sampleRecord(location);
    // What the document does not keep comes back rebuilt, whatever it held.
    written.evidence.catalogFingerprint = "other";
    written.evidence.artifactSetLocation = std::nullopt;
    written.evidence.activationProof = std::nullopt;
    written.evidence.recoveryIntent = LocalModelRecoveryIntent::resume;

    const auto bytes = encodeLocalModelActivationDocument(LocalModelActivationRecordDocument(written));
    const auto read = decodeLocalModelActivationRecordDocument(bytes).record();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->proof, written.proof);
    EXPECT_EQ(read->evidence.verifiedArtifactSet, written.evidence.verifiedArtifactSet);
    EXPECT_EQ(read->evidence.artifacts, written.evidence.artifacts);
    // The evidence fingerprint was set to "other" above; the read one equals the proof's, which
    // shows it is rebuilt from the proof.
    EXPECT_EQ(read->evidence.catalogFingerprint, written.proof.catalogFingerprint);
    EXPECT_EQ(read->evidence.artifactSetLocation, location);
    EXPECT_EQ(read->evidence.activationProof, written.proof);
    EXPECT_EQ(read->evidence.recoveryIntent, std::nullopt);

    const Json stored = Json::parse(bytes);
    if (location.isManaged()) {
      EXPECT_EQ(stored["artifactSetLocation"], Json::parse(R"({"kind":"managed","generationID":"0A1B2C3D-0000-4000-8000-00000000000B"})"));
    } else {
      EXPECT_EQ(stored["artifactSetLocation"], Json::parse(R"({"kind":"legacy"})"));
    }
    // Kinds are stored under the short keys speech, vad and polish. The map is compared as JSON,
    // so this line does not check key order.
    EXPECT_EQ(stored["artifacts"], Json::parse(R"({"polish":"invalid","speech":"verified","vad":"verified"})"));
    EXPECT_EQ(stored["verifiedArtifacts"]["speech"]["device"].get<std::uint64_t>(), 0xFFFF'FFFF'FFFF'FFF0u);
    EXPECT_EQ(stored["verifiedArtifacts"]["polish"]["changeTimeSeconds"], -1);
  }
}

// Without a verified set there is nothing to write the location from, so both keys are left out
// and the record step refuses the result.
TEST(ActivationDocuments, ARecordWithoutAVerifiedSetIsWrittenWithoutLocationAndReadsAsNoRecord) {
  auto record = sampleRecord(LocalModelArtifactSetLocation::legacy());
  record.evidence.verifiedArtifactSet = std::nullopt;
  const auto bytes = encodeLocalModelActivationDocument(LocalModelActivationRecordDocument(record));
  const Json stored = Json::parse(bytes);
  EXPECT_FALSE(stored.contains("artifactSetLocation"));
  EXPECT_FALSE(stored.contains("verifiedArtifacts"));
  EXPECT_EQ(readingOf(bytes), "no record");
}

TEST(ActivationDocuments, ShapesThatCannotStandForARecordGiveNoneAndBrokenDocumentsFailToDecode) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* expected;
  };
  // Unknown evidence words or kind keys give "no record", but an unknown location kind gives
  // "decode fails". Evidence words are matched case-sensitively, while UUIDs are not. An empty
  // artifacts map still gives a record.
  const std::vector<Case> cases = {
      {"unchanged", [](Json&) {}, "record"},
      {"unknown extra keys", [](Json& j) { j["future"] = {{"a", 1}}; j["verifiedArtifacts"]["vad"]["x"] = 1; }, "record"},
      {"version 1", [](Json& j) { j["version"] = 1; }, "no record"},
      {"version 3", [](Json& j) { j["version"] = 3; }, "no record"},
      {"empty fingerprint", [](Json& j) { j["catalogFingerprint"] = ""; }, "no record"},
      {"location missing", [](Json& j) { j.erase("artifactSetLocation"); }, "no record"},
      {"location null", [](Json& j) { j["artifactSetLocation"] = nullptr; }, "no record"},
      {"managed without id", [](Json& j) { j["artifactSetLocation"].erase("generationID"); }, "no record"},
      {"legacy with id", [](Json& j) { j["artifactSetLocation"]["kind"] = "legacy"; }, "no record"},
      {"verified artifacts missing", [](Json& j) { j.erase("verifiedArtifacts"); }, "no record"},
      {"unknown kind key", [](Json& j) { j["artifacts"]["whisper"] = "verified"; }, "no record"},
      {"unknown evidence word", [](Json& j) { j["artifacts"]["vad"] = "ok"; }, "no record"},
      {"evidence word in other case", [](Json& j) { j["artifacts"]["vad"] = "Verified"; }, "no record"},
      {"unknown verified key", [](Json& j) { j["verifiedArtifacts"]["Speech"] = j["verifiedArtifacts"]["speech"]; }, "no record"},
      {"empty artifacts", [](Json& j) { j["artifacts"] = Json::object(); }, "record"},
      {"location kind Managed", [](Json& j) { j["artifactSetLocation"]["kind"] = "Managed"; }, "decode fails"},
      {"location id not a uuid", [](Json& j) { j["artifactSetLocation"]["generationID"] = "x"; }, "decode fails"},
      {"protocol version -1", [](Json& j) { j["protocolVersion"] = -1; }, "decode fails"},
      {"protocol version 2^32", [](Json& j) { j["protocolVersion"] = 4294967296LL; }, "decode fails"},
      {"artifacts missing", [](Json& j) { j.erase("artifacts"); }, "decode fails"},
      {"artifact word not text", [](Json& j) { j["artifacts"]["vad"] = 1; }, "decode fails"},
      {"app build missing", [](Json& j) { j.erase("appBuild"); }, "decode fails"},
      {"lifecycle id lower case", [](Json& j) { j["lifecycleID"] = "0a1b2c3d-0000-4000-8000-00000000000a"; }, "record"},
      {"identity without inode", [](Json& j) { j["verifiedArtifacts"]["vad"].erase("inode"); }, "decode fails"},
      {"negative device", [](Json& j) { j["verifiedArtifacts"]["vad"]["device"] = -1; }, "decode fails"},
      {"epoch fractional", [](Json& j) { j["epoch"] = 1.5; }, "decode fails"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so no edit carries over into the next case.
    Json document = sampleJson();
    c.edit(document);
    EXPECT_EQ(readingOf(document.dump()), c.expected) << c.name;
  }
  EXPECT_EQ(readingOf("not json"), "decode fails");
  // Over two million bytes of leading space, 2,097,152 plus the two of the empty object, for the
  // payload size bound the header names.
  EXPECT_EQ(readingOf(std::string(1 << 21, ' ') + "{}"), "decode fails");
  // Ten thousand nested arrays, for the nesting bound rather than any key check.
  EXPECT_EQ(readingOf(std::string(10'000, '[') + std::string(10'000, ']')), "decode fails");
}

// A missing key and a null value both read as zero, and the identity's other fields are
// unaffected.
TEST(ActivationDocuments, MissingChangeTimesReadAsZero) {
  Json document = sampleJson();
  document["verifiedArtifacts"]["vad"].erase("changeTimeSeconds");
  document["verifiedArtifacts"]["vad"]["changeTimeNanoseconds"] = nullptr;
  const auto record = decodeLocalModelActivationRecordDocument(document.dump()).record();
  ASSERT_TRUE(record);
  const auto& vad = record->evidence.verifiedArtifactSet->artifacts.at(Kind::voiceActivityDetection);
  EXPECT_EQ(vad.changeTimeSeconds, 0);
  EXPECT_EQ(vad.changeTimeNanoseconds, 0);
  EXPECT_EQ(vad.inode, 12u);
}

// Only managed with an id and legacy without one have a location; the two mixed pairs have none.
TEST(ActivationDocuments, ALocationDocumentHasALocationOnlyForManagedWithAnIdOrLegacyWithout) {
  using D = LocalModelArtifactSetLocationDocument;
  EXPECT_EQ((D{D::Kind::managed, kGeneration}.location()), LocalModelArtifactSetLocation::managed(kGeneration));
  EXPECT_EQ((D{D::Kind::managed, std::nullopt}.location()), std::nullopt);
  EXPECT_EQ((D{D::Kind::legacy, std::nullopt}.location()), LocalModelArtifactSetLocation::legacy());
  EXPECT_EQ((D{D::Kind::legacy, kGeneration}.location()), std::nullopt);
}

}  // namespace
}  // namespace murmurel
