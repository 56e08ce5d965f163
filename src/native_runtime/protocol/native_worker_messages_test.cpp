// Golden documents of the worker protocol: what must decode and to what, what must
// be refused, and that every record survives a write and a read.

#include "native_runtime/protocol/native_worker_messages.h"

#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "native_runtime/protocol/native_runtime_payload_codec.h"

namespace murmurel {
namespace {

using Codec = NativeRuntimePayloadCodec;

// Used as both an inode and lifecycleEpoch, so any path that stores these integers as double would
// round them to 2^53 and break the equality checks.
constexpr std::uint64_t kAbove2To53 = 9007199254740993ULL;  // 2^53 + 1: a double cannot hold it

// Builds an aggregate in the wire order device, inode, byteCount, sha256, changeTimeSeconds,
// changeTimeNanoseconds. The sha256 is 64 copies of `digit`, which matches the std::string(64,
// ...) text in kIdentityA to kIdentityC.
NativeModelArtifactIdentity identity(std::uint64_t device, std::uint64_t inode, char digit) {
  return {device, inode, 1234, std::string(64, digit), 1700000000, 999999999};
}

// The three entries line up with speechRecognition, voiceActivityDetection and textPolish in
// kIdentities. The first takes the largest uint64 device and the above-2^53 inode to stress
// integer width.
NativeModelArtifactIdentitySet identities() {
  return {identity(std::numeric_limits<std::uint64_t>::max(), kAbove2To53, 'a'), identity(2049, 7, 'b'),
          identity(2049, 8, 'c')};
}

// Mirrors kConfiguration field for field. The lifecycle ID is parsed from upper-case text, and a
// lower-case document must decode equal to it.
NativeModelRuntimeConfiguration configuration() {
  NativeModelRuntimeConfiguration c;
  c.appBuild = "42";
  c.expectedWorkerBuild = "42";
  c.catalogFingerprint = "catalog-7";
  c.lifecycleID = *Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  c.lifecycleEpoch = kAbove2To53;
  c.speechModelPath = "/models/speech.bin";
  c.vadModelPath = "/models/vad.bin";
  c.polishModelPath = "/models/polish.litertlm";
  c.artifactIdentities = identities();
  return c;
}

// Positional fields are state, whisperLoaded, polishAvailable, workerRestartCount and handshake.
// The handshake is built with worker build "42", which matches "workerBuild":"42" in kHandshake.
NativeRuntimeHealth health() {
  return {NativeRuntimeState::ready, true, true, 3,
          NativeRuntimeHandshakePayload::forConfiguration(configuration(), "42", identities())};
}

NativePromptContext promptContext() {
  return {{"Kubernetes", "Zoë"}, {{"teh", "the"}}, {{"sig", "Best regards, Ana"}}};
}

// An eager request with sequence 0 checks that a zero sequence stays present and is not treated as
// absent.
NativeTranscriptionRequest transcriptionRequest() {
  return {"1A2B3C4D", "S1", NativeASRRequestKind::eager, 0, Codec::encodeSamples(std::vector<float>{1.0f, -0.5f}),
          16000, promptContext()};
}

// Values follow the header order, then the timings: whisperMs 311, leadingSilenceMs 40, waitMs 12,
// budgetMs 250 and budgetExceeded false. 0.125 is exact in binary, so it decodes equal.
NativeTranscriptionResponse transcriptionResponse() {
  return {false, "busy", "hello", "en", 0.125f, 311, 40, 12, 250, false};
}

NativePolishRequest polishRequest() { return {"77AA88BB", "hello world", "default", "simplified", 4000, promptContext()}; }

// ---------------------------------------------------------------------------------
// Documents that must decode, and what they decode to.

template <typename Record>
struct Golden {
  const char* name;
  std::string document;
  Record expected;
};

// Decodes each document through the codec and compares with ==, so every field counts. A throw is
// reported per case instead of ending the loop.
template <typename Record>
void expectGolden(const std::vector<Golden<Record>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_TRUE(Codec::decode<Record>(c.document) == c.expected);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "refused: " << error.what() << "\n" << c.document;
    }
  }
}

// The device is 2^64-1, so decoding must keep the full unsigned 64-bit range.
const std::string kIdentityA =
    R"({"device":18446744073709551615,"inode":9007199254740993,"byteCount":1234,"sha256":")" + std::string(64, 'a') +
    R"(","changeTimeSeconds":1700000000,"changeTimeNanoseconds":999999999})";
const std::string kIdentityB = R"({"device":2049,"inode":7,"byteCount":1234,"sha256":")" + std::string(64, 'b') +
                               R"(","changeTimeSeconds":1700000000,"changeTimeNanoseconds":999999999})";
const std::string kIdentityC = R"({"device":2049,"inode":8,"byteCount":1234,"sha256":")" + std::string(64, 'c') +
                               R"(","changeTimeSeconds":1700000000,"changeTimeNanoseconds":999999999})";
const std::string kIdentities = R"({"speechRecognition":)" + kIdentityA + R"(,"voiceActivityDetection":)" +
                                kIdentityB + R"(,"textPolish":)" + kIdentityC + "}";
// Leaves out lifecycleID and artifactIdentities so that cases can vary those two and reuse the
// rest.
const std::string kConfigurationFields =
    R"("protocolVersion":1,"appBuild":"42","expectedWorkerBuild":"42","catalogFingerprint":"catalog-7",)"
    R"("lifecycleEpoch":9007199254740993,"speechModelPath":"/models/speech.bin",)"
    R"("vadModelPath":"/models/vad.bin","polishModelPath":"/models/polish.litertlm")";
const std::string kConfiguration = "{" + kConfigurationFields +
                                   R"(,"lifecycleID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","artifactIdentities":)" +
                                   kIdentities + "}";
// The handshake names the worker side "workerBuild", whereas the configuration has
// "expectedWorkerBuild".
const std::string kHandshake =
    R"({"protocolVersion":1,"appBuild":"42","workerBuild":"42","catalogFingerprint":"catalog-7",)"
    R"("lifecycleID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","lifecycleEpoch":9007199254740993,"artifactIdentities":)" +
    kIdentities + "}";
const std::string kHealth =
    R"({"state":"ready","whisperLoaded":true,"polishAvailable":true,"workerRestartCount":3,"handshake":)" +
    kHandshake + "}";
const std::string kPromptContext =
    R"({"customWords":["Kubernetes","Zo\u00eb"],"styleCorrections":[{"incorrectForm":"teh","correctForm":"the"}],)"
    R"("shortcuts":[{"trigger":"sig","expansion":"Best regards, Ana"}]})";
// Three empty lists are a complete and valid vocabulary, and they decode equal to a default
// NativePromptContext.
const std::string kEmptyPromptContext = R"({"customWords":[],"styleCorrections":[],"shortcuts":[]})";

TEST(NativeWorkerMessagesGoldenTest, InitializeRequestsDecode) {
  NativeInitializeRequest bare{"0E9A4D3C-1C5B-4A8E-9F00-5D6A7B8C9D0E", std::nullopt};
  NativeInitializeRequest full{"0E9A4D3C-1C5B-4A8E-9F00-5D6A7B8C9D0E", configuration()};
  NativeModelRuntimeConfiguration withoutIdentities = configuration();
  withoutIdentities.artifactIdentities.reset();
  // A missing and a null configuration decode alike. The last case adds spaces and unknown keys,
  // which must be ignored at the top level and inside the configuration.
  expectGolden<NativeInitializeRequest>({
      {"no configuration", R"({"requestId":"0E9A4D3C-1C5B-4A8E-9F00-5D6A7B8C9D0E"})", bare},
      {"null configuration", R"({"configuration":null,"requestId":"0E9A4D3C-1C5B-4A8E-9F00-5D6A7B8C9D0E"})", bare},
      {"full configuration",
       R"({"requestId":"0E9A4D3C-1C5B-4A8E-9F00-5D6A7B8C9D0E","configuration":)" + kConfiguration + "}", full},
      {"lower-case lifecycle id is the same id",
       R"({"requestId":"0E9A4D3C-1C5B-4A8E-9F00-5D6A7B8C9D0E","configuration":{)" + kConfigurationFields +
           R"(,"lifecycleID":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","artifactIdentities":)" + kIdentities + "}}",
       full},
      {"identities null",
       R"({"requestId":"0E9A4D3C-1C5B-4A8E-9F00-5D6A7B8C9D0E","configuration":{)" + kConfigurationFields +
           R"(,"lifecycleID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","artifactIdentities":null}})",
       {"0E9A4D3C-1C5B-4A8E-9F00-5D6A7B8C9D0E", withoutIdentities}},
      {"unknown keys at every level are ignored",
       R"( { "future" : {"x":[1,2,{"y":null}]}, "requestId" : "0E9A4D3C-1C5B-4A8E-9F00-5D6A7B8C9D0E",)"
       R"( "configuration": {"extra":true,)" +
           kConfigurationFields + R"(,"lifecycleID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","artifactIdentities":)" +
           kIdentities + "} } ",
       full},
  });
}

TEST(NativeWorkerMessagesGoldenTest, HealthRepliesDecode) {
  NativeRuntimeHealth degraded{NativeRuntimeState::degradedPolish, true, false, 0, std::nullopt};
  // 9223372036854775807 is the largest int64, so the restart count must accept the full signed
  // range.
  NativeRuntimeHealth restarting{NativeRuntimeState::restarting, false, false, 9223372036854775807LL, std::nullopt};
  // The copy of health() takes a handshake without identities and with worker build "unknown", to
  // match the last document.
  NativeRuntimeHealth withoutIdentities = health();
  withoutIdentities.handshake->artifactIdentities.reset();
  withoutIdentities.handshake->workerBuild = "unknown";
  expectGolden<NativeInitializeResponse>({
      {"full health", R"({"health":)" + kHealth + "}", {health()}},
      {"no handshake",
       R"({"health":{"state":"degradedPolish","whisperLoaded":true,"polishAvailable":false,"workerRestartCount":0}})",
       {degraded}},
      {"null handshake",
       R"({"health":{"handshake":null,"state":"degradedPolish","whisperLoaded":true,"polishAvailable":false,)"
       R"("workerRestartCount":0}})",
       {degraded}},
      {"states no operation enters, and the largest count",
       R"({"health":{"state":"restarting","whisperLoaded":false,"polishAvailable":false,)"
       R"("workerRestartCount":9223372036854775807}})",
       {restarting}},
      {"handshake without identities",
       R"({"health":{"state":"ready","whisperLoaded":true,"polishAvailable":true,"workerRestartCount":3,)"
       R"("handshake":{"protocolVersion":1,"appBuild":"42","workerBuild":"unknown","catalogFingerprint":"catalog-7",)"
       R"("lifecycleID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","lifecycleEpoch":9007199254740993}}})",
       {withoutIdentities}},
  });
  // Shutdown replies carry health in the same form as initialize replies, here without a
  // handshake.
  expectGolden<NativeShutdownResponse>({
      {"clean shutdown",
       R"({"clean":true,"health":{"state":"shutdown","whisperLoaded":false,"polishAvailable":false,)"
       R"("workerRestartCount":0}})",
       {true, {NativeRuntimeState::shutdown, false, false, 0, std::nullopt}}},
  });
}

TEST(NativeWorkerMessagesGoldenTest, TranscriptionMessagesDecode) {
  NativeTranscriptionRequest finalRequest = transcriptionRequest();
  finalRequest.kind = NativeASRRequestKind::final;
  // Final documents carry no sequence, so the expected record must have none either.
  finalRequest.sequence.reset();
  NativeTranscriptionRequest silent = finalRequest;
  // An empty audio string must give no bytes, and a default prompt context must equal the
  // empty-list form.
  silent.audioSampleData.clear();
  silent.promptContext = {};
  NativeTranscriptionRequest allOnes = finalRequest;
  // Four 0xFF bytes pair with "/////w==". The JSON "\/" escapes in that case must unescape before
  // base64 decoding.
  allOnes.audioSampleData = {0xFF, 0xFF, 0xFF, 0xFF};
  // The shared tail of the request documents; each case supplies the fields before it.
  const std::string context = R"(,"sampleRate":16000,"promptContext":)" + kPromptContext + "}";
  // The decoy case matters because the codec reads the samples without building a tree. Only the
  // top-level key may count, not the same text inside a string or a nested object.
  expectGolden<NativeTranscriptionRequest>({
      {"eager with sequence 0",
       R"({"requestId":"1A2B3C4D","sessionId":"S1","kind":"eager","sequence":0,"audioSampleData":"AACAPwAAAL8=")" +
           context,
       transcriptionRequest()},
      {"final without sequence",
       R"({"requestId":"1A2B3C4D","sessionId":"S1","kind":"final","audioSampleData":"AACAPwAAAL8=")" + context,
       finalRequest},
      {"null sequence",
       R"({"requestId":"1A2B3C4D","sessionId":"S1","kind":"final","sequence":null,"audioSampleData":"AACAPwAAAL8=")" +
           context,
       finalRequest},
      {"no samples, empty vocabulary",
       R"({"requestId":"1A2B3C4D","sessionId":"S1","kind":"final","audioSampleData":"","sampleRate":16000,)"
       R"("promptContext":)" + kEmptyPromptContext + "}",
       silent},
      {"audio first, decoys in other strings and objects",
       R"({"audioSampleData":"AACAPwAAAL8=","x":"\"audioSampleData\":\"AAAA\"","requestId":"1A2B3C4D",)"
       R"("sessionId":"S1","kind":"final","y":{"audioSampleData":"AAAA"})" +
           context,
       finalRequest},
      {"escaped slashes in the base64",
       R"({"requestId":"1A2B3C4D","sessionId":"S1","kind":"final","audioSampleData":"\/\/\/\/\/w==")" + context,
       allOnes},
  });

  // A response with both optionals cleared and probability 1.0, matching a document that writes 1
  // as an integer and null for skippedReason.
  NativeTranscriptionResponse bare = transcriptionResponse();
  bare.accepted = true;
  bare.skippedReason.reset();
  bare.asr.leadingSilenceMs.reset();
  bare.noSpeechProb = 1.0f;
  expectGolden<NativeTranscriptionResponse>({
      {"all fields",
       R"({"accepted":false,"skippedReason":"busy","text":"hello","language":"en","noSpeechProb":0.125,)"
       R"("whisperMs":311,"leadingSilenceMs":40,"asrWaitMs":12,"asrBudgetMs":250,"asrBudgetExceeded":false})",
       transcriptionResponse()},
      {"optionals missing or null, probability written as an integer",
       R"({"accepted":true,"skippedReason":null,"text":"hello","language":"en","noSpeechProb":1,)"
       R"("whisperMs":311,"asrWaitMs":12,"asrBudgetMs":250,"asrBudgetExceeded":false})",
       bare},
  });
}

TEST(NativeWorkerMessagesGoldenTest, PolishAndShutdownMessagesDecode) {
  NativePolishRequest withoutVariant = polishRequest();
  withoutVariant.chineseVariantRawValue.reset();
  expectGolden<NativePolishRequest>({
      {"all fields",
       R"({"requestId":"77AA88BB","text":"hello world","modeRawValue":"default","chineseVariantRawValue":"simplified",)"
       R"("polishTimeoutMs":4000,"promptContext":)" + kPromptContext + "}",
       polishRequest()},
      {"no Chinese variant",
       R"({"requestId":"77AA88BB","text":"hello world","modeRawValue":"default","polishTimeoutMs":4000,)"
       R"("promptContext":)" + kPromptContext + "}",
       withoutVariant},
  });
  // An llmMs of -1 decodes, so no sign check applies to it. Unknown keys such as "tokens" are
  // ignored.
  expectGolden<NativePolishResponse>({
      {"plain", R"({"text":"Hello, world.","llmMs":812})", {"Hello, world.", 812, std::nullopt}},
      {"null fallback and an unknown key", R"({"text":"Hi","llmMs":-1,"fallbackReason":null,"tokens":[1,2]})",
       {"Hi", -1, std::nullopt}},
      {"rejected output", R"({"text":"Hi","llmMs":3,"fallbackReason":"length_ratio"})", {"Hi", 3, "length_ratio"}},
  });
  expectGolden<NativeShutdownRequest>({
      {"request", R"({"requestId":"5C3B2A19-0000-4000-8000-000000000001"})",
       {"5C3B2A19-0000-4000-8000-000000000001"}},
  });
  // The failure record uses "code" for the NativeRuntimeError text and "message" for the detail;
  // the constructor takes them as error, then message.
  expectGolden<NativeFailure>({
      {"failure record", R"({"message":"XPC_ERROR_CONNECTION_INVALID","code":"workerUnavailable"})",
       NativeFailure(NativeRuntimeError::workerUnavailable, "XPC_ERROR_CONNECTION_INVALID")},
  });
}

// ---------------------------------------------------------------------------------
// Documents that must be refused with invalidPayload.

struct Refused {
  const char* name;
  std::string document;
  // Erases the record type so that cases of different types can sit in one list.
  std::function<void(std::string_view)> decode;
};

template <typename Record>
std::function<void(std::string_view)> as() {
  // The decoded value is discarded, since a refusal case checks only whether decoding throws.
  return [](std::string_view document) { (void)Codec::decode<Record>(document); };
}

// Audio and kind are spliced in raw, so callers include their own quotes. `extra` goes before the
// closing brace and must start with a comma.
std::string transcriptionWith(std::string_view audio, std::string_view kind = "\"final\"",
                              std::string_view extra = "") {
  return R"({"requestId":"R","sessionId":"S","kind":)" + std::string(kind) + R"(,"audioSampleData":)" +
         std::string(audio) + R"(,"sampleRate":16000,"promptContext":)" + kEmptyPromptContext +
         std::string(extra) + "}";
}

// The probability is spliced in raw, so it can be a bare word such as NaN or a quoted string.
std::string responseWith(std::string_view probability) {
  return R"({"accepted":true,"text":"","language":"en","noSpeechProb":)" + std::string(probability) +
         R"(,"whisperMs":1,"asrWaitMs":0,"asrBudgetMs":0,"asrBudgetExceeded":false})";
}

std::string healthWith(std::string_view state, std::string_view count = "0") {
  return R"({"health":{"state":)" + std::string(state) + R"(,"whisperLoaded":true,"polishAvailable":true,)" +
         R"("workerRestartCount":)" + std::string(count) + "}}";
}

// Each identity uses sha256 "a", and the check at 702 shows that decoding accepts it, so the
// digest length is not checked when reading.
std::string configurationWith(std::string_view lifecycleId, std::string_view version = "1",
                              std::string_view device = "1") {
  return R"({"requestId":"R","configuration":{"protocolVersion":)" + std::string(version) +
         R"(,"appBuild":"42","expectedWorkerBuild":"42","catalogFingerprint":"c","lifecycleID":)" +
         std::string(lifecycleId) +
         R"(,"lifecycleEpoch":1,"speechModelPath":"/s","vadModelPath":"/v","polishModelPath":"/p",)"
         R"("artifactIdentities":{"speechRecognition":{"device":)" +
         std::string(device) +
         R"(,"inode":1,"byteCount":1,"sha256":"a","changeTimeSeconds":1,"changeTimeNanoseconds":1},)"
         R"("voiceActivityDetection":{"device":1,"inode":1,"byteCount":1,"sha256":"a","changeTimeSeconds":1,)"
         R"("changeTimeNanoseconds":1},"textPolish":{"device":1,"inode":1,"byteCount":1,"sha256":"a",)"
         R"("changeTimeSeconds":1,"changeTimeNanoseconds":1}}}})";
}

TEST(NativeWorkerMessagesGoldenTest, MalformedDocumentsAreInvalidPayload) {
  const std::string goodUuid = R"("3F2504E0-4F89-11D3-9A0C-0305E82C3301")";
  // The builders above produce valid documents; make sure of that first, so every
  // refusal below is caused by the one thing each case changes.
  ASSERT_NO_THROW(as<NativeTranscriptionRequest>()(transcriptionWith(R"("AACAPw==")")));
  ASSERT_NO_THROW(as<NativeTranscriptionResponse>()(responseWith("0.5")));
  ASSERT_NO_THROW(as<NativeInitializeResponse>()(healthWith(R"("ready")")));
  // All four builders must decode unchanged first; otherwise a refusal below could come from the
  // builder rather than from the one value each case changes.
  ASSERT_NO_THROW(as<NativeInitializeRequest>()(configurationWith(goodUuid)));

  // Grouped by what goes wrong: the whole document, required keys, enumeration texts, base64,
  // floats, UUIDs and integer widths, an incomplete identity set and an unknown error code.
  const std::vector<Refused> cases = {
      // Not a document of the record at all.
      {"empty text", "", as<NativeShutdownRequest>()},
      {"whitespace only", "  \n", as<NativeShutdownRequest>()},
      {"top-level array", R"([{"requestId":"R"}])", as<NativeShutdownRequest>()},
      {"top-level null", "null", as<NativeShutdownRequest>()},
      {"truncated", R"({"requestId":"R")", as<NativeShutdownRequest>()},
      {"trailing bytes", R"({"requestId":"R"} {})", as<NativeShutdownRequest>()},
      {"invalid UTF-8", "{\"requestId\":\"\xff\xfe\"}", as<NativeShutdownRequest>()},
      {"NUL inside a string", std::string(R"({"requestId":"a)") + '\0' + R"(b"})", as<NativeShutdownRequest>()},
      // Missing, null or mistyped required keys.
      {"missing requestId", R"({"requestID":"R"})", as<NativeShutdownRequest>()},
      {"null requestId", R"({"requestId":null})", as<NativeShutdownRequest>()},
      {"numeric requestId", R"({"requestId":7})", as<NativeShutdownRequest>()},
      {"polish reply without llmMs", R"({"text":"x"})", as<NativePolishResponse>()},
      {"llmMs as text", R"({"text":"x","llmMs":"12"})", as<NativePolishResponse>()},
      {"llmMs with a fraction", R"({"text":"x","llmMs":1.5})", as<NativePolishResponse>()},
      {"llmMs beyond 64 bits", R"({"text":"x","llmMs":9223372036854775808})", as<NativePolishResponse>()},
      {"fallback reason of the wrong type", R"({"text":"x","llmMs":1,"fallbackReason":false})",
       as<NativePolishResponse>()},
      {"clean as text", R"({"clean":"true","health":{"state":"idle","whisperLoaded":false,)"
                        R"("polishAvailable":false,"workerRestartCount":0}})",
       as<NativeShutdownResponse>()},
      {"health null", R"({"health":null})", as<NativeInitializeResponse>()},
      {"health as array", R"({"health":[]})", as<NativeInitializeResponse>()},
      {"negative restart count beyond 64 bits", healthWith(R"("ready")", "-9223372036854775809"),
       as<NativeInitializeResponse>()},
      // Enumerations.
      {"unknown state", healthWith(R"("booting")"), as<NativeInitializeResponse>()},
      {"state with a capital", healthWith(R"("Ready")"), as<NativeInitializeResponse>()},
      {"state as number", healthWith("3"), as<NativeInitializeResponse>()},
      {"kind with a capital", transcriptionWith(R"("AACAPw==")", R"("Final")"), as<NativeTranscriptionRequest>()},
      {"kind in capitals", transcriptionWith(R"("AACAPw==")", R"("EAGER")"), as<NativeTranscriptionRequest>()},
      {"unknown kind", transcriptionWith(R"("AACAPw==")", R"("speculative")"), as<NativeTranscriptionRequest>()},
      // Binary data.
      {"audio missing padding", transcriptionWith(R"("AACAPw")"), as<NativeTranscriptionRequest>()},
      {"audio outside the alphabet", transcriptionWith(R"("AACA!w==")"), as<NativeTranscriptionRequest>()},
      {"audio in the URL alphabet", transcriptionWith(R"("AAC_Pw==")"), as<NativeTranscriptionRequest>()},
      {"audio with a line break", transcriptionWith(R"("AACA\nPw==")"), as<NativeTranscriptionRequest>()},
      {"audio null", transcriptionWith("null"), as<NativeTranscriptionRequest>()},
      {"audio as array", transcriptionWith("[0,0,128,63]"), as<NativeTranscriptionRequest>()},
      {"sequence as text", transcriptionWith(R"("AACAPw==")", R"("eager")", R"(,"sequence":"1")"),
       as<NativeTranscriptionRequest>()},
      {"vocabulary word not text",
       R"({"requestId":"R","text":"t","modeRawValue":"m","polishTimeoutMs":1,)"
       R"("promptContext":{"customWords":[1],"styleCorrections":[],"shortcuts":[]}})",
       as<NativePolishRequest>()},
      {"correction without its correct form",
       R"({"requestId":"R","text":"t","modeRawValue":"m","polishTimeoutMs":1,)"
       R"("promptContext":{"customWords":[],"styleCorrections":[{"incorrectForm":"a"}],"shortcuts":[]}})",
       as<NativePolishRequest>()},
      {"shortcut that is not an object",
       R"({"requestId":"R","text":"t","modeRawValue":"m","polishTimeoutMs":1,)"
       R"("promptContext":{"customWords":[],"styleCorrections":[],"shortcuts":["sig"]}})",
       as<NativePolishRequest>()},
      {"prompt context missing a list",
       R"({"requestId":"R","text":"t","modeRawValue":"m","polishTimeoutMs":1,)"
       R"("promptContext":{"customWords":[],"styleCorrections":[]}})",
       as<NativePolishRequest>()},
      // Floats.
      {"NaN probability", responseWith("NaN"), as<NativeTranscriptionResponse>()},
      {"infinite probability", responseWith("Infinity"), as<NativeTranscriptionResponse>()},
      {"probability beyond float range", responseWith("1e39"), as<NativeTranscriptionResponse>()},
      {"probability as text", responseWith(R"("0.5")"), as<NativeTranscriptionResponse>()},
      // UUIDs and integer widths of the configuration.
      {"lifecycle id not a UUID", configurationWith(R"("not-a-uuid")"), as<NativeInitializeRequest>()},
      {"lifecycle id in braces", configurationWith(R"("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}")"),
       as<NativeInitializeRequest>()},
      {"lifecycle id without hyphens", configurationWith(R"("3F2504E04F8911D39A0C0305E82C3301")"),
       as<NativeInitializeRequest>()},
      {"protocol version beyond 32 bits", configurationWith(goodUuid, "4294967296"), as<NativeInitializeRequest>()},
      {"negative protocol version", configurationWith(goodUuid, "-1"), as<NativeInitializeRequest>()},
      {"protocol version as text", configurationWith(goodUuid, R"("1")"), as<NativeInitializeRequest>()},
      {"negative device", configurationWith(goodUuid, "1", "-1"), as<NativeInitializeRequest>()},
      {"device beyond 64 bits", configurationWith(goodUuid, "1", "18446744073709551616"),
       as<NativeInitializeRequest>()},
      {"identities missing one file",
       R"({"health":{"state":"ready","whisperLoaded":true,"polishAvailable":true,"workerRestartCount":0,)"
       R"("handshake":{"protocolVersion":1,"appBuild":"a","workerBuild":"w","catalogFingerprint":"c",)"
       R"("lifecycleID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","lifecycleEpoch":1,"artifactIdentities":)"
       R"({"speechRecognition":)" + kIdentityA +
           R"(,"voiceActivityDetection":)" + kIdentityB + "}}}}",
       as<NativeInitializeResponse>()},
      {"failure with an unknown code", R"({"code":"diskFull","message":"m"})", as<NativeFailure>()},
  };
  // Each case must throw NativeRuntimeException with invalidPayload. A decode that succeeds or any
  // other exception counts as a failure.
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.decode(c.document);
      ADD_FAILURE() << "decoded: " << c.document;
    } catch (const NativeRuntimeException& error) {
      EXPECT_EQ(error.error(), NativeRuntimeError::invalidPayload);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "escaped the codec: " << error.what();
    }
  }
}

// ---------------------------------------------------------------------------------
// Writing.

template <typename Record>
void expectRoundTrip(const Record& record) {
  // Encodes, then decodes the result. The document is printed on mismatch so that the written form
  // can be inspected.
  const std::string document = Codec::encode(record);
  EXPECT_TRUE(Codec::decode<Record>(document) == record) << document;
}

TEST(NativeWorkerMessagesTest, EveryRecordSurvivesAWriteAndARead) {
  NativeModelRuntimeConfiguration bareConfiguration = configuration();
  bareConfiguration.artifactIdentities.reset();
  NativeTranscriptionRequest finalRequest = transcriptionRequest();
  finalRequest.sequence.reset();
  NativeTranscriptionResponse accepted = transcriptionResponse();
  accepted.accepted = true;
  accepted.skippedReason.reset();
  accepted.asr.leadingSilenceMs.reset();
  accepted.noSpeechProb = 0.1f;  // not exact in binary: must come back as the same float
  NativePolishRequest noVariant = polishRequest();
  noVariant.chineseVariantRawValue.reset();

  expectRoundTrip(NativeInitializeRequest{"ID", configuration()});
  expectRoundTrip(NativeInitializeRequest{"ID", bareConfiguration});
  // Covers all three configuration shapes: with identities, with identities absent, and with no
  // configuration.
  expectRoundTrip(NativeInitializeRequest{"ID", std::nullopt});
  expectRoundTrip(NativeInitializeResponse{health()});
  // A failed state with a restart count of -1 must survive, so negative counts are written and
  // read back.
  expectRoundTrip(NativeInitializeResponse{{NativeRuntimeState::failed, false, false, -1, std::nullopt}});
  expectRoundTrip(NativeShutdownRequest{"ID"});
  expectRoundTrip(NativeShutdownResponse{true, health()});
  expectRoundTrip(transcriptionRequest());
  expectRoundTrip(finalRequest);
  // Every field empty or zero, including no samples and a sample rate of 0, must still round-trip.
  expectRoundTrip(NativeTranscriptionRequest{"", "", NativeASRRequestKind::final, std::nullopt, {}, 0, {}});
  expectRoundTrip(transcriptionResponse());
  expectRoundTrip(accepted);
  expectRoundTrip(polishRequest());
  expectRoundTrip(noVariant);
  // A quote, a backslash, a newline, a two-byte letter and a four-byte emoji must all be escaped
  // on write and restored exactly on read.
  expectRoundTrip(NativePolishResponse{"t\"e\\x\n\u00e9\U0001F600", 5, "reason"});
  expectRoundTrip(NativePolishResponse{"", 0, std::nullopt});
  expectRoundTrip(promptContext());
  expectRoundTrip(configuration());
  expectRoundTrip(*health().handshake);
  expectRoundTrip(identities());
  // An all-zero identity must round-trip as well.
  expectRoundTrip(identity(0, 0, '0'));
  expectRoundTrip(NativeFailure(NativeRuntimeError::workerUnavailable, "connectionInterrupted"));
}

TEST(NativeWorkerMessagesTest, AbsentOptionalsAreLeftOutAndPresentOnesWritten) {
  using nlohmann::json;
  const json bareInit = json::parse(Codec::encode(NativeInitializeRequest{"ID", std::nullopt}));
  // Exactly one key: an absent configuration must not appear as null.
  EXPECT_EQ(bareInit, json({{"requestId", "ID"}}));

  NativeTranscriptionRequest request = transcriptionRequest();
  request.sequence.reset();
  EXPECT_FALSE(json::parse(Codec::encode(request)).contains("sequence"));
  request.sequence = 0;
  // Once set, a zero sequence is written as the integer 0.
  EXPECT_EQ(json::parse(Codec::encode(request)).at("sequence"), 0);

  const json degraded = json::parse(
      Codec::encode(NativeRuntimeHealth{NativeRuntimeState::degradedPolish, true, false, 0, std::nullopt}));
  // A health record without a handshake has exactly its four required keys.
  EXPECT_EQ(degraded, json({{"state", "degradedPolish"},
                            {"whisperLoaded", true},
                            {"polishAvailable", false},
                            {"workerRestartCount", 0}}));

  const json configurationTree = json::parse(Codec::encode(configuration()));
  // The protocol version must be an integer on the wire, not a float such as 1.0.
  EXPECT_TRUE(configurationTree.at("protocolVersion").is_number_integer());
  EXPECT_EQ(configurationTree.at("protocolVersion"), 1);
  EXPECT_EQ(configurationTree.at("lifecycleID"), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  // get<std::uint64_t> checks the value arrives exactly, with no rounding through double.
  EXPECT_EQ(configurationTree.at("lifecycleEpoch").get<std::uint64_t>(), kAbove2To53);
  EXPECT_EQ(configurationTree.at("artifactIdentities").at("speechRecognition").at("device").get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());

  NativeTranscriptionResponse response = transcriptionResponse();
  response.skippedReason.reset();
  response.asr.leadingSilenceMs.reset();
  const json responseTree = json::parse(Codec::encode(response));
  EXPECT_FALSE(responseTree.contains("skippedReason"));
  EXPECT_FALSE(responseTree.contains("leadingSilenceMs"));
  // Ten fields minus the two absent optionals leaves 8 keys.
  EXPECT_EQ(responseTree.size(), 8u);
}

TEST(NativeWorkerMessagesTest, DocumentsAreCompactAndExact) {
  // Output has no whitespace between tokens.
  EXPECT_EQ(Codec::encode(NativeShutdownRequest{"ABC"}), R"({"requestId":"ABC"})");
  // Keys come out sorted ("llmMs" before "text"), and 2^53+1 is printed exactly.
  EXPECT_EQ(Codec::encode(NativePolishResponse{"x", 9007199254740993LL, std::nullopt}),
            R"({"llmMs":9007199254740993,"text":"x"})");
}

// NaN and both infinities are refused on write with JsonWriteError, because JSON has no form for
// them.
TEST(NativeWorkerMessagesTest, NonFiniteFloatsCannotBeWritten) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    NativeTranscriptionResponse response = transcriptionResponse();
    response.noSpeechProb = bad;
    EXPECT_THROW(Codec::encode(response), json::JsonWriteError);
  }
}

// Each enumeration's wire text must equal its case name and must parse back to the same case.
TEST(NativeWorkerMessagesTest, EnumerationTextsAreTheirCaseNames) {
  const std::pair<NativeRuntimeState, const char*> states[] = {
      {NativeRuntimeState::idle, "idle"},
      {NativeRuntimeState::launchingWorker, "launchingWorker"},
      {NativeRuntimeState::initializing, "initializing"},
      {NativeRuntimeState::ready, "ready"},
      {NativeRuntimeState::degradedPolish, "degradedPolish"},
      {NativeRuntimeState::restarting, "restarting"},
      {NativeRuntimeState::failed, "failed"},
      {NativeRuntimeState::shuttingDown, "shuttingDown"},
      {NativeRuntimeState::shutdown, "shutdown"},
  };
  for (const auto& [state, text] : states) {
    EXPECT_EQ(toString(state), text);
    EXPECT_EQ(nativeRuntimeStateFromString(text), state);
  }
  for (const auto& [source, text] : {std::pair{NativeASRSource::final, "final"},
                                     std::pair{NativeASRSource::eagerReused, "eagerReused"},
                                     std::pair{NativeASRSource::eagerSkipped, "eagerSkipped"}}) {
    EXPECT_EQ(toString(source), text);
    EXPECT_EQ(nativeASRSourceFromString(text), source);
  }
  for (const auto& [kind, text] :
       {std::pair{NativeASRRequestKind::eager, "eager"}, std::pair{NativeASRRequestKind::final, "final"}}) {
    EXPECT_EQ(toString(kind), text);
    EXPECT_EQ(nativeASRRequestKindFromString(text), kind);
  }
  // The method names that identify the operations on the wire.
  const std::pair<NativeWorkerOperation, const char*> operations[] = {
      {NativeWorkerOperation::initialize, "initialize"},
      {NativeWorkerOperation::health, "health"},
      {NativeWorkerOperation::transcribeFinal, "transcribeFinal"},
      {NativeWorkerOperation::tryTranscribeEager, "tryTranscribeEager"},
      {NativeWorkerOperation::polish, "polish"},
      {NativeWorkerOperation::shutdown, "shutdown"},
  };
  for (const auto& [operation, text] : operations) {
    EXPECT_EQ(toString(operation), text);
    EXPECT_EQ(nativeWorkerOperationFromString(text), operation);
  }
  // Parsing is exact: a change of case, a shorter name or a trailing space all yield nullopt.
  EXPECT_EQ(nativeASRSourceFromString("EagerReused"), std::nullopt);
  EXPECT_EQ(nativeASRRequestKindFromString("Final"), std::nullopt);
  EXPECT_EQ(nativeRuntimeStateFromString("Idle"), std::nullopt);
  EXPECT_EQ(nativeWorkerOperationFromString("transcribe"), std::nullopt);
  EXPECT_EQ(nativeWorkerOperationFromString("polish "), std::nullopt);
}

TEST(NativeWorkerMessagesTest, RecordsCompareOverEveryField) {
  // Each change alone must make a request differ, absent against present included.
  const NativeTranscriptionRequest base = transcriptionRequest();
  // Ten changes, one per field or nested field. Clearing the sequence and setting it to 1 both
  // differ from 0, which covers absent against present.
  const std::vector<std::function<void(NativeTranscriptionRequest&)>> changes = {
      [](auto& r) { r.requestId += "x"; },
      [](auto& r) { r.sessionId += "x"; },
      [](auto& r) { r.kind = NativeASRRequestKind::final; },
      [](auto& r) { r.sequence.reset(); },
      [](auto& r) { r.sequence = 1; },
      [](auto& r) { r.audioSampleData.back() ^= 1; },
      [](auto& r) { r.sampleRate = 8000; },
      [](auto& r) { r.promptContext.customWords.pop_back(); },
      [](auto& r) { r.promptContext.styleCorrections[0].correctForm = "The"; },
      [](auto& r) { r.promptContext.shortcuts[0].trigger = "Sig"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    NativeTranscriptionRequest changed = base;
    changes[i](changed);
    EXPECT_FALSE(changed == base) << "change " << i;
  }
  NativeTranscriptionResponse response = transcriptionResponse();
  NativeTranscriptionResponse negativeZero = response;
  response.noSpeechProb = 0.0f;
  negativeZero.noSpeechProb = -0.0f;
  // The check passes because the defaulted equality compares floats with ==, under which 0.0f and
  // -0.0f are equal.
  EXPECT_TRUE(response == negativeZero);  // numeric equality, not bits
  NativePolishResponse polish{"a", 1, std::nullopt};
  // An empty fallback reason is present and differs from an absent one.
  EXPECT_FALSE(polish == (NativePolishResponse{"a", 1, ""}));
}

}  // namespace
}  // namespace murmurel
