/*
 * Checks the state documents against their byte format and their reader rules. The first test asks
 * an independent Python encoder, run as python3 through /bin/sh in a temporary folder, for the
 * expected bytes and digests of five documents and compares them byte for byte. Later tests pin
 * key order, the ordering of layout arrays, round trips, what a reader keeps and how that shows in
 * the digest, and entry names. A parameterised suite feeds broken variants of one valid envelope
 * and requires exactly malformedState. The last two tests cover layout and initialization refusals
 * and a fingerprint that cannot be written.
 */
#include "local_model/storage/local_model_state_documents.h"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;
using File = LocalModelManagedStateFile;

// The unsigned 64-bit maximum, used to put sequences, epochs, devices and inodes at the edge where
// a signed or floating-point path would fail.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An encoder written independently of ours: Python's json module with sorted keys and
// compact separators, "/" escaped, plus hashlib. It builds each document from plain
// field values itself (key names, omitted optionals, identity order, upper-case UUIDs),
// so a fault in how we assemble a document shows as well as one in how we write it.
constexpr const char* kOracle = R"PY(
import hashlib, json, sys

def enc(value):
    return json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False).replace('/', '\\/')

def ident(pair):
    return {"device": pair[0], "inode": pair[1]}

def envelope_identity(triple):
    return {"directory": ident(triple[0]), "payload": ident(triple[1]), "manifest": ident(triple[2])}

def layout_body(case):
    identities = {}
    for key, triples in case["sets"].items():
        ordered = sorted(triples, key=lambda t: (t[0][0], t[0][1]))
        identities[key] = [envelope_identity(t) for t in ordered]
    return {"version": case["version"], "layoutID": case["layoutID"].upper(), "envelopeIdentities": identities}

def envelope_body(case):
    body = {}
    for key, value in case["fields"].items():
        if value is None:
            continue
        if key in ("layoutID", "operationID", "lifecycleID"):
            value = value.upper()
        if key in ("envelopeIdentity", "predecessorEnvelopeIdentity"):
            value = envelope_identity(value)
        body[key] = value
    return body

out = []
for case in json.load(sys.stdin):
    kind = case["kind"]
    body = None
    if kind == "initialization":
        doc = {"destinations": case["destinations"], "layoutID": case["layoutID"].upper(), "version": case["version"]}
    elif kind == "layout":
        body = layout_body(case)
        doc = {"body": body, "digest": hashlib.sha256(enc(body).encode()).hexdigest()}
    elif kind == "envelope":
        body = envelope_body(case)
        digest = hashlib.sha256(enc(body).encode()).hexdigest() if case["signed"] else ""
        doc = {"body": body, "digest": digest}
    data = enc(doc).encode()
    out.append({"hex": data.hex(), "bodyDigest": hashlib.sha256(enc(body).encode()).hexdigest() if body is not None else None})
print(json.dumps(out))
)PY";

// One oracle answer: the document bytes decoded from hex, and the body's digest, left empty for
// the initialization, which has no body.
struct OracleAnswer {
  std::string bytes;
  std::string bodyDigest;
};

// Turns each pair of hex digits into one byte, e.g. "2f" into '/'. The oracle sends hex so that
// non-ASCII and control bytes cross its JSON answer untouched.
std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Writes the script and the cases into a temporary folder, runs python3 with stdin and stdout
// redirected to files, and reads one answer per case in case order. A non-zero exit records a
// failure and returns no answers, and the caller's size assertion then stops the test.
std::vector<OracleAnswer> askOracle(const Json& cases) {
  testing::TempDir dir;
  const auto script = dir.path() / "oracle.py";
  const auto input = dir.path() / "cases.json";
  const auto output = dir.path() / "answers.json";
  std::ofstream(script) << kOracle;
  std::ofstream(input) << cases.dump();
  const std::string command =
      "python3 '" + script.string() + "' < '" + input.string() + "' > '" + output.string() + "'";
  testing::ChildProcess oracle({"/bin/sh", "-c", command});
  oracle.readUntil();
  if (oracle.wait() != 0) {
    ADD_FAILURE() << "the python3 oracle failed: " << command;
    return {};
  }
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  std::vector<OracleAnswer> answers;
  for (const auto& answer : Json::parse(text.str())) {
    answers.push_back({fromHex(answer["hex"].get<std::string>()),
                       answer["bodyDigest"].is_null() ? "" : answer["bodyDigest"].get<std::string>()});
  }
  return answers;
}

// The oracle takes a file identity as a [device, inode] pair and an envelope identity as a triple
// of pairs, in directory, payload, manifest order.
Json pairJson(const LocalModelStateFileIdentity& identity) { return Json::array({identity.device, identity.inode}); }

Json tripleJson(const LocalModelStateEnvelopeIdentity& identity) {
  return Json::array({pairJson(identity.directory), pairJson(identity.payload), pairJson(identity.manifest)});
}

// Payload and manifest follow the folder on the same device, at inode + 1 and + 2. For example,
// (2049, 131073) gives 131074 and 131075, the values in the expected text below, and (kMax, kMax -
// 2) ends exactly at kMax.
LocalModelStateEnvelopeIdentity envelopeIdentity(std::uint64_t device, std::uint64_t inode) {
  return {{device, inode}, {device, inode + 1}, {device, inode + 2}};
}

// Parses a fixture UUID text; the fixtures are written in lower case so that the upper-case output
// is visible.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// The initial body of an envelope and its first successor: every optional absent in the
// one, present in the other.
LocalModelStateEnvelopeBody initialBody() {
  // Sequence 0, hasValue false and byteCount 0 come from the struct's defaults; no optional is
  // set.
  LocalModelStateEnvelopeBody body;
  body.layoutID = uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  body.destination = File::generation;
  body.operationID = uuid("ffffffff-0000-4000-8000-00000000abcd");
  body.envelopeIdentity = envelopeIdentity(2049, 131073);
  body.payloadSHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  return body;
}

LocalModelStateEnvelopeBody successorBody() {
  LocalModelStateEnvelopeBody body = initialBody();
  body.destination = File::activationProof;
  // Every unsigned field goes to kMax, the manifest inode of the predecessor identity included,
  // and byteCount equals the payload limit, so each number is written at its widest.
  body.sequence = kMax;
  body.predecessorDigest = std::string(64, 'a');
  body.predecessorEnvelopeIdentity = envelopeIdentity(kMax, kMax - 2);
  body.lifecycleID = uuid("12345678-9abc-4def-8123-456789abcdef");
  body.lifecycleEpoch = kMax;
  // The one text that may need escaping: slash, quote, backslash, control bytes,
  // non-ASCII and the line separators that some encoders escape.
  body.catalogFingerprint = "a/b\"c\\d\n\x01\x7f é ü \u2028 \u2029 /";
  body.hasValue = true;
  body.byteCount = 1048576;
  return body;
}

// Absent optionals are passed as JSON null, which the oracle's envelope_body skips. UUIDs go in as
// toString gives them, and the oracle upper-cases them itself, so it builds its own body from
// plain values.
Json envelopeCase(const LocalModelStateEnvelopeBody& body, bool signedDocument) {
  Json fields{{"version", body.version},
              {"layoutID", body.layoutID.toString()},
              {"destination", toString(body.destination)},
              {"operationID", body.operationID.toString()},
              {"sequence", body.sequence},
              {"predecessorDigest", body.predecessorDigest ? Json(*body.predecessorDigest) : Json()},
              {"predecessorEnvelopeIdentity",
               body.predecessorEnvelopeIdentity ? tripleJson(*body.predecessorEnvelopeIdentity) : Json()},
              {"envelopeIdentity", tripleJson(body.envelopeIdentity)},
              {"lifecycleID", body.lifecycleID ? Json(body.lifecycleID->toString()) : Json()},
              {"lifecycleEpoch", body.lifecycleEpoch ? Json(*body.lifecycleEpoch) : Json()},
              {"catalogFingerprint", body.catalogFingerprint ? Json(*body.catalogFingerprint) : Json()},
              {"hasValue", body.hasValue},
              {"byteCount", body.byteCount},
              {"payloadSHA256", body.payloadSHA256}};
  return Json{{"kind", "envelope"}, {"fields", fields}, {"signed", signedDocument}};
}

TEST(LocalModelStateDocuments, EncodingsMatchAnIndependentEncoderByteForByte) {
  // Five cases, answered in this order: the initialization, the layout, the initial envelope
  // signed, the initial envelope prepared, and the successor signed.
  const Uuid layoutID = uuid("c0ffee00-1234-4abc-9def-00000000beef");
  const LocalModelStateLayoutInitialization initialization{
      4, layoutID, {File::generation, File::activationProof, File::artifactRepository}};

  // Devices and inodes at the unsigned 64-bit edge, given in an order that is not the
  // written one.
  const std::map<File, std::set<LocalModelStateEnvelopeIdentity>> sets{
      {File::generation, {envelopeIdentity(kMax, 5), envelopeIdentity(1, kMax - 3)}},
      {File::activationProof, {envelopeIdentity(1ULL << 63, 7), envelopeIdentity((1ULL << 63) - 1, 9)}},
      {File::artifactRepository, {envelopeIdentity(3, 12), envelopeIdentity(3, 11)}},
  };
  const auto layoutBody = LocalModelStateLayoutBody::make(layoutID, 4, sets);
  const LocalModelStateLayoutDocument layout{layoutBody, localModelStateDigest(layoutBody)};
  // The sets are handed over in set order; the oracle sorts each list by folder identity on its
  // own, so the ordering done by make() is checked against an independent sort.
  Json layoutCase{{"kind", "layout"}, {"version", 4}, {"layoutID", layoutID.toString()}, {"sets", Json::object()}};
  for (const auto& [file, identities] : sets) {
    for (const auto& identity : identities) layoutCase["sets"][std::string(toString(file))].push_back(tripleJson(identity));
  }

  const auto initial = initialBody();
  const auto successor = successorBody();
  const LocalModelStateEnvelopeDocument initialCanonical{initial, localModelStateDigest(initial)};
  const LocalModelStateEnvelopeDocument initialPrepared{initial, ""};
  const LocalModelStateEnvelopeDocument successorCanonical{successor, localModelStateDigest(successor)};

  const Json cases = Json::array({
      {{"kind", "initialization"},
       {"version", 4},
       {"layoutID", layoutID.toString()},
       {"destinations", {"generation", "activationProof", "artifactRepository"}}},
      layoutCase,
      envelopeCase(initial, true),
      envelopeCase(initial, false),
      envelopeCase(successor, true),
  });
  const auto answers = askOracle(cases);
  // If the oracle failed, its empty answer list stops the test here, before any index is read.
  ASSERT_EQ(answers.size(), 5u);

  const std::string initializationBytes = encodeLocalModelStateDocument(initialization);
  EXPECT_EQ(initializationBytes, answers[0].bytes);
  // 132 bytes is the length of the literal below, which pins the initialization's exact text
  // independently of the oracle.
  EXPECT_EQ(initializationBytes.size(), 132u);
  EXPECT_EQ(initializationBytes,
            R"({"destinations":["generation","activationProof","artifactRepository"],)"
            R"("layoutID":"C0FFEE00-1234-4ABC-9DEF-00000000BEEF","version":4})");

  EXPECT_EQ(encodeLocalModelStateDocument(layout), answers[1].bytes);
  EXPECT_EQ(layout.digest, answers[1].bodyDigest);
  // Even with devices and inodes near 2^64, a three-file layout stays under the byte limit its
  // reader enforces.
  EXPECT_LT(encodeLocalModelStateDocument(layout).size(), kLocalModelStateLayoutByteLimit);

  EXPECT_EQ(encodeLocalModelStateDocument(initialCanonical), answers[2].bytes);
  EXPECT_EQ(initialCanonical.digest, answers[2].bodyDigest);
  EXPECT_EQ(encodeLocalModelStateDocument(initialPrepared), answers[3].bytes);
  // A prepared manifest keeps the digest key with an empty text rather than leaving it out.
  EXPECT_NE(encodeLocalModelStateDocument(initialPrepared).find(R"("digest":"")"), std::string::npos);
  EXPECT_EQ(encodeLocalModelStateDocument(successorCanonical), answers[4].bytes);
  EXPECT_EQ(successorCanonical.digest, answers[4].bodyDigest);
  // The fingerprint's slash appears as \/ in the bytes both encoders produced.
  EXPECT_NE(answers[4].bytes.find(R"(a\/b)"), std::string::npos);
}

TEST(LocalModelStateDocuments, EnvelopeBodyKeysAreWrittenInByteOrderWithAbsentOptionalsLeftOut) {
  // Nested identity keys are sorted too: manifest comes before payload inside envelopeIdentity.
  EXPECT_EQ(encodeLocalModelStateDocument(initialBody()),
            R"({"byteCount":0,"destination":"generation",)"
            R"("envelopeIdentity":{"directory":{"device":2049,"inode":131073},)"
            R"("manifest":{"device":2049,"inode":131075},"payload":{"device":2049,"inode":131074}},)"
            R"("hasValue":false,"layoutID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",)"
            R"("operationID":"FFFFFFFF-0000-4000-8000-00000000ABCD",)"
            R"("payloadSHA256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("sequence":0,"version":4})");

  const std::string successor = encodeLocalModelStateDocument(successorBody());
  std::vector<std::size_t> positions;
  // The expected byte order of all fourteen keys; lifecycleEpoch precedes lifecycleID because 'E'
  // sorts before 'I'. Each search includes the opening quote and the colon, so envelopeIdentity is
  // not found inside predecessorEnvelopeIdentity.
  for (const char* key : {"byteCount", "catalogFingerprint", "destination", "envelopeIdentity", "hasValue", "layoutID",
                          "lifecycleEpoch", "lifecycleID", "operationID", "payloadSHA256", "predecessorDigest",
                          "predecessorEnvelopeIdentity", "sequence", "version"}) {
    positions.push_back(successor.find("\"" + std::string(key) + "\":"));
    ASSERT_NE(positions.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  // The epoch is written as the exact integer 2^64 - 1, not as a rounded floating-point number.
  EXPECT_NE(successor.find(R"("lifecycleEpoch":18446744073709551615)"), std::string::npos);
}

TEST(LocalModelStateDocuments, LayoutArraysFollowTheFolderIdentityWhateverTheSetOrder) {
  const Uuid layoutID = Uuid::random();
  // Same directory device, inodes differing; a device above 2^63 sorts after a smaller
  // one (an unsigned comparison); payload and manifest identities never decide.
  const LocalModelStateEnvelopeIdentity high{{(1ULL << 63) + 1, 1}, {0, 0}, {0, 0}};
  // The payload and manifest identities run against the expected order: low carries kMax, high
  // carries zeros, so a sort on them instead of on the folder would put high first.
  const LocalModelStateEnvelopeIdentity low{{5, 900}, {kMax, kMax}, {kMax, kMax}};
  const LocalModelStateEnvelopeIdentity lowerInode{{5, 899}, {kMax, kMax}, {kMax, kMax}};

  const auto a = LocalModelStateLayoutBody::make(layoutID, 4, {{File::generation, {high, low}}});
  // The same two identities, given in the opposite order, must give the same text and the same
  // digest.
  const auto b = LocalModelStateLayoutBody::make(layoutID, 4, {{File::generation, {low, high}}});
  EXPECT_EQ(encodeLocalModelStateDocument(a), encodeLocalModelStateDocument(b));
  EXPECT_EQ(localModelStateDigest(a), localModelStateDigest(b));
  ASSERT_EQ(a.envelopeIdentities.at("generation").size(), 2u);
  EXPECT_EQ(a.envelopeIdentities.at("generation")[0], low);
  // (2^63 + 1, 1) sorts after (5, 900) only under an unsigned comparison; read as signed, that
  // device would be negative and come first.
  EXPECT_EQ(a.envelopeIdentities.at("generation")[1], high);

  const auto c = LocalModelStateLayoutBody::make(layoutID, 4, {{File::artifactRepository, {low, lowerInode}}});
  // Same device 5, so inode 899 comes before 900.
  EXPECT_EQ(c.envelopeIdentities.at("artifactRepository")[0], lowerInode);

  // Keys are raw values, written in byte order.
  const auto all = LocalModelStateLayoutBody::make(
      layoutID, 4, {{File::generation, {low}}, {File::activationProof, {low}}, {File::artifactRepository, {low}}});
  const std::string text = encodeLocalModelStateDocument(all);
  // activationProof precedes artifactRepository at the second byte ('c' before 'r'), and both
  // precede generation.
  EXPECT_LT(text.find("\"activationProof\""), text.find("\"artifactRepository\""));
  EXPECT_LT(text.find("\"artifactRepository\""), text.find("\"generation\""));
}

TEST(LocalModelStateDocuments, EveryDocumentSurvivesARoundTrip) {
  const auto successor = successorBody();
  const LocalModelStateEnvelopeDocument envelope{successor, localModelStateDigest(successor)};
  EXPECT_EQ(decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(encodeLocalModelStateDocument(envelope)),
            envelope);
  EXPECT_EQ(decodeLocalModelStateDocument<LocalModelStateEnvelopeBody>(encodeLocalModelStateDocument(initialBody())),
            initialBody());

  // (0, 0) is written before (kMax, kMax - 2), and the decoded array must match that order.
  const auto body = LocalModelStateLayoutBody::make(
      Uuid::random(), 4, {{File::generation, {envelopeIdentity(kMax, kMax - 2), envelopeIdentity(0, 0)}}});
  const LocalModelStateLayoutDocument layout{body, localModelStateDigest(body)};
  const auto decoded = decodeLocalModelStateDocument<LocalModelStateLayoutDocument>(encodeLocalModelStateDocument(layout));
  EXPECT_EQ(decoded, layout);
  EXPECT_TRUE(localModelStateDigestMatches(decoded));

  // Version 5 and a single destination round-trip unchanged, because the reader enforces neither.
  const LocalModelStateLayoutInitialization initialization{5, Uuid::random(), {File::artifactRepository}};
  EXPECT_EQ(decodeLocalModelStateDocument<LocalModelStateLayoutInitialization>(
                encodeLocalModelStateDocument(initialization)),
            initialization);
}

// What a reader keeps and what re-encoding does to it.
TEST(LocalModelStateDocuments, ReaderRulesAndTheirEffectOnTheDigest) {
  const auto body = initialBody();
  const std::string bodyText = encodeLocalModelStateDocument(body);
  const std::string digest = localModelStateDigest(body);
  // Wraps a body text into a manifest document with whatever digest is given.
  const auto withBody = [&](const std::string& text, const std::string& storedDigest) {
    return R"({"body":)" + text + R"(,"digest":")" + storedDigest + "\"}";
  };
  // Puts a member directly after the body's opening brace, e.g. {"aaa":1,"byteCount":0,...};
  // substr(1) drops the original brace.
  const auto insertIntoBody = [&](const std::string& member) { return "{" + member + "," + bodyText.substr(1); };

  // A key beside body and digest: decodes and verifies.
  const auto extraOutside = decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(
      R"({"comment":"x","body":)" + bodyText + R"(,"digest":")" + digest + "\"}");
  // The extra key sits beside the body, outside what the digest covers, so the recomputed digest
  // is unaffected.
  EXPECT_TRUE(localModelStateDigestMatches(extraOutside));

  // A writer that knows a key we do not signs it with the body; our re-encoding drops
  // the key, so the digest breaks, also for a key inside a nested identity.
  const std::string extended = insertIntoBody(R"("aaa":1)");
  // The digest is taken over the extended text itself, which is right for a writer that knows aaa.
  // The decoded body is the same as before, and the recomputation leaves aaa out.
  const auto extraInBody = decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(
      withBody(extended, sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(extended.data()), extended.size()))));
  EXPECT_EQ(extraInBody.body, body);
  EXPECT_FALSE(localModelStateDigestMatches(extraInBody));
  std::string nested = bodyText;
  // 13 is the length of "directory":{, so zone becomes the first key of the folder identity.
  nested.replace(nested.find(R"("directory":{)"), 13, R"("directory":{"zone":3,)");
  EXPECT_FALSE(localModelStateDigestMatches(decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(
      withBody(nested, sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(nested.data()), nested.size()))))));

  // Null optionals read as absent and vanish from the re-encoded body.
  const auto nulls = decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(withBody(
      insertIntoBody(R"("predecessorDigest":null,"lifecycleID":null,"lifecycleEpoch":null,)"
                     R"("catalogFingerprint":null,"predecessorEnvelopeIdentity":null)"),
      digest));
  EXPECT_EQ(nulls.body, body);
  // The original digest is reused: once the nulls read as absent, re-encoding gives the text
  // without them.
  EXPECT_TRUE(localModelStateDigestMatches(nulls));

  // UUIDs read in any case and are written back in upper case.
  std::string lower = bodyText;
  // 36 is the length of the UUID text. The original digest still matches because the lower-case
  // UUID is written back in upper case.
  lower.replace(lower.find("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), 36, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  const auto lowerUuid = decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(withBody(lower, digest));
  EXPECT_EQ(lowerUuid.body.layoutID, body.layoutID);
  EXPECT_TRUE(localModelStateDigestMatches(lowerUuid));

  // The digest is compared as text: upper case and the prepared empty digest never match.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(localModelStateDigestMatches(
      decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(withBody(bodyText, upper))));
  EXPECT_FALSE(localModelStateDigestMatches(
      decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(withBody(bodyText, ""))));

  // In a layout the keys of envelopeIdentities are data: an unknown one is kept.
  const auto layoutBody = LocalModelStateLayoutBody::make(Uuid::random(), 4, {{File::generation, {envelopeIdentity(1, 2)}}});
  std::string layoutText = encodeLocalModelStateDocument(layoutBody);
  // 13 is the length of ]},"layoutID". The edit adds zzz as the last key of envelopeIdentities,
  // where byte order puts it after generation, so the edited text is already canonical and must
  // re-encode identically.
  layoutText.replace(layoutText.find(R"(]},"layoutID")"), 13, R"(],"zzz":[]},"layoutID")");
  const auto strangeKey = decodeLocalModelStateDocument<LocalModelStateLayoutBody>(layoutText);
  EXPECT_EQ(strangeKey.envelopeIdentities.count("zzz"), 1u);
  EXPECT_EQ(encodeLocalModelStateDocument(strangeKey), layoutText);
}

TEST(LocalModelStateDocuments, EntryNamesOfTheStateArea) {
  const std::vector<std::tuple<File, std::string, std::string>> expected{
      {File::generation, ".generation.json.active", ".generation.json.inactive"},
      {File::activationProof, ".activation-proof.json.active", ".activation-proof.json.inactive"},
      {File::artifactRepository, ".artifact-repository.json.active", ".artifact-repository.json.inactive"},
  };
  for (const auto& [file, active, inactive] : expected) {
    // The folder names use each state file's file name, with its dots and hyphens; the check below
    // shows the envelope naming its destination by raw value instead.
    EXPECT_EQ(LocalModelStateEntryID::activeEnvelope(file).fileName, active);
    EXPECT_EQ(LocalModelStateEntryID::inactiveEnvelope(file).fileName, inactive);
  }
  // The envelope names the destination by raw value, the folder by file name.
  auto body = initialBody();
  body.destination = File::generation;
  EXPECT_NE(encodeLocalModelStateDocument(body).find(R"("destination":"generation")"), std::string::npos);
}

struct RefusedDocument {
  const char* name;
  std::string bytes;
};

// Gives gtest the case name to print instead of the raw bytes.
void PrintTo(const RefusedDocument& document, std::ostream* out) { *out << document.name; }

class LocalModelStateDocumentRefusals : public ::testing::TestWithParam<RefusedDocument> {};

std::string validEnvelope() {
  // The successor is used so that every optional key, the é and each kMax number exist in the text
  // for the edits below to find.
  const auto body = successorBody();
  return encodeLocalModelStateDocument(LocalModelStateEnvelopeDocument{body, localModelStateDigest(body)});
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // Throws when the fixture text is not found, so a change in the encoding fails these cases
  // loudly instead of leaving the valid document unedited.
  if (at == std::string::npos) throw std::logic_error("fixture text not found: " + from);
  return text.replace(at, from.size(), to);
}

std::vector<RefusedDocument> refusedDocuments() {
  const std::string valid = validEnvelope();
  // 3000 unclosed brackets go far past the nesting limit of 16.
  std::string deep = R"({"body":)";
  for (int i = 0; i < 3000; ++i) deep += "[";
  // huge adds 9000 bytes, beyond the 8192-byte limit. nestedWithinLimitOfBytes is 8000 bytes,
  // under that limit yet 4000 deep, so only the nesting check refuses it. sequenceBeyond64Bits is
  // 2^64, and signedBeyond64Bits puts 2^63 in a signed field. optionalOfWrongType makes
  // predecessorDigest a number and moves its text to a key x, so the JSON stays well formed.
  return {
      {"empty", ""},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"oneByteShort", valid.substr(0, valid.size() - 1)},
      {"trailingBytes", valid + " x"},
      {"twoDocuments", valid + valid},
      {"topLevelArray", "[" + valid + "]"},
      {"huge", replaced(valid, R"("digest":")", R"("padding":")" + std::string(9000, 'p') + R"(","digest":")")},
      {"deeplyNested", deep},
      {"nestedWithinLimitOfBytes", std::string(4000, '[') + std::string(4000, ']')},
      {"duplicateTopLevelKey", replaced(valid, R"("digest":)", R"("digest":"","digest":)")},
      {"duplicateBodyKey", replaced(valid, R"("sequence":)", R"("sequence":1,"sequence":)")},
      {"duplicateNestedKey", replaced(valid, R"("directory":{"device":)", R"("directory":{"device":1,"device":)")},
      {"invalidUtf8", replaced(valid, "é", "\xff")},
      {"overlongUtf8", replaced(valid, "é", "\xc0\xaf")},
      {"truncatedUtf8", replaced(valid, "é", "\xc3")},
      {"loneSurrogate", replaced(valid, "é", "\\ud800")},
      {"sequenceBeyond64Bits", replaced(valid, R"("sequence":18446744073709551615)", R"("sequence":18446744073709551616)")},
      {"deviceFarBeyond64Bits", replaced(valid, R"("device":2049)", R"("device":123456789012345678901234567890)")},
      {"negativeUnsigned", replaced(valid, R"("sequence":18446744073709551615)", R"("sequence":-1)")},
      {"fractionalUnsigned", replaced(valid, R"("lifecycleEpoch":18446744073709551615)", R"("lifecycleEpoch":1.5)")},
      {"exponentInteger", replaced(valid, R"("version":4)", R"("version":4e0)")},
      {"signedBeyond64Bits", replaced(valid, R"("byteCount":1048576)", R"("byteCount":9223372036854775808)")},
      {"missingRequiredKey", replaced(valid, R"("hasValue":true,)", "")},
      {"nullRequiredKey", replaced(valid, R"("hasValue":true)", R"("hasValue":null)")},
      {"missingDigest", replaced(valid, R"(,"digest":")", R"(,"digestX":")")},
      {"boolAsString", replaced(valid, R"("hasValue":true)", R"("hasValue":"true")")},
      {"numberAsString", replaced(valid, R"("version":4)", R"("version":"4")")},
      {"notAUuid", replaced(valid, "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4")},
      {"uuidAsNumber", replaced(valid, R"("layoutID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D")", R"("layoutID":7)")},
      {"unknownDestination", replaced(valid, R"("destination":"activationProof")", R"("destination":"ActivationProof")")},
      {"identityNotAnObject", replaced(valid, R"("payload":{"device":2049,"inode":131074})", R"("payload":[2049,131074])")},
      {"optionalOfWrongType", replaced(valid, R"("predecessorDigest":")", R"("predecessorDigest":5,"x":")")},
  };
}

// Requires exactly malformedState: any other storage error fails the comparison, and any other
// exception fails the test as thrown.
TEST_P(LocalModelStateDocumentRefusals, AreMalformedState) {
  try {
    (void)decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(GetParam().bytes);
    FAIL() << "decoded";
  } catch (const LocalModelManagedStorageError& error) {
    EXPECT_EQ(error, LocalModelManagedStorageError::malformedState());
  }
}

// Test names come from each case's name, which therefore must stay a valid identifier.
INSTANTIATE_TEST_SUITE_P(Envelope, LocalModelStateDocumentRefusals, ::testing::ValuesIn(refusedDocuments()),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike the suite above, these checks accept any LocalModelManagedStorageError, not
// malformedState in particular.
TEST(LocalModelStateDocuments, LayoutAndInitializationRefusals) {
  const Uuid id = uuid("c0ffee00-1234-4abc-9def-00000000beef");
  const std::string initialization = encodeLocalModelStateDocument(LocalModelStateLayoutInitialization{
      4, id, {File::generation, File::activationProof, File::artifactRepository}});
  const auto layoutBody = LocalModelStateLayoutBody::make(id, 4, {{File::generation, {envelopeIdentity(1, 2)}}});
  const std::string layout =
      encodeLocalModelStateDocument(LocalModelStateLayoutDocument{layoutBody, localModelStateDigest(layoutBody)});

  const std::vector<std::pair<std::string, std::string>> initializations{
      {"wrongCaseDestination", replaced(initialization, R"("activationProof")", R"("ActivationProof")")},
      {"destinationNotString", replaced(initialization, R"("generation")", "1")},
      {"destinationsNotArray", replaced(initialization, R"(["generation","activationProof","artifactRepository"])", R"("generation")")},
      {"noVersion", replaced(initialization, R"(,"version":4)", "")},
  };
  for (const auto& [name, bytes] : initializations) {
    EXPECT_THROW((void)decodeLocalModelStateDocument<LocalModelStateLayoutInitialization>(bytes),
                 LocalModelManagedStorageError)
        << name;
  }
  // identitiesNotArray makes generation's value an object, identityElementNotObject puts the
  // number 1 before the identity, and bodyNull sets body to null and moves the real body under x.
  const std::vector<std::pair<std::string, std::string>> layouts{
      {"identitiesNotArray", replaced(layout, R"("generation":[)", R"("generation":{"a":)")},
      {"identityElementNotObject", replaced(layout, R"("generation":[)", R"("generation":[1,)")},
      {"identitiesNotObject", replaced(layout, R"("envelopeIdentities":{)", R"("envelopeIdentities":[{)")},
      {"bodyNull", replaced(layout, R"({"body":{)", R"({"body":null,"x":{)")},
  };
  for (const auto& [name, bytes] : layouts) {
    EXPECT_THROW((void)decodeLocalModelStateDocument<LocalModelStateLayoutDocument>(bytes),
                 LocalModelManagedStorageError)
        << name;
  }
  // Wrong destinations order, counts or versions still decode: those are the layout
  // rules' business, not the reader's.
  const auto odd = decodeLocalModelStateDocument<LocalModelStateLayoutInitialization>(
      R"({"destinations":["artifactRepository","generation"],"layoutID":"C0FFEE00-1234-4ABC-9DEF-00000000BEEF","version":3})");
  // Version 3 and two destinations in the wrong order decode as given.
  EXPECT_EQ(odd.version, 3);
  EXPECT_EQ(odd.destinations.size(), 2u);
}

TEST(LocalModelStateDocuments, AFingerprintThatIsNotUtf8CannotBeWritten) {
  auto body = successorBody();
  // Two bytes that are not UTF-8 make the write fail with the storage error, raised through
  // canonicalBytes.
  body.catalogFingerprint = std::string("\xff\xfe");
  EXPECT_THROW((void)encodeLocalModelStateDocument(body), LocalModelManagedStorageError);
}

}  // namespace
}  // namespace murmurel
