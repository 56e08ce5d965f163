/*
 * Converts the worker's requests, replies and their nested records to and from nlohmann JSON
 * trees, and maps NativeASRSource and NativeWorkerOperation to and from their wire texts through
 * one name table each. Each toJson always writes the required fields and writes an optional field
 * only when it holds a value, so an absent optional leaves no key. Each fromJson reads required
 * fields with the json::require* helpers and optional ones with json::optional* or
 * protocol_json::optionalRecord, and nested records through protocol_json. The tests run these
 * documents through NativeRuntimePayloadCodec, where a missing, null or mistyped required key is
 * refused as invalidPayload and a null optional reads back as absent.
 */
#include "native_runtime/protocol/native_worker_messages.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/enum_names.h"
#include "base/json.h"
#include "native_runtime/protocol/native_protocol_json.h"

namespace murmurel {
namespace {

// Pairs each NativeASRSource case with its text. toString and nativeASRSourceFromString both read
// this one table, so changing a text here changes writing and reading together.
constexpr auto kNativeASRSourceNames = std::to_array<EnumName<NativeASRSource>>({
    {NativeASRSource::final, "final"},
    {NativeASRSource::eagerReused, "eagerReused"},
    {NativeASRSource::eagerSkipped, "eagerSkipped"},
});
// The build stops here if the table fails coversDenseEnumeration, so a case added to the
// enumeration needs an entry in this table.
static_assert(coversDenseEnumeration(kNativeASRSourceNames));

constexpr auto kNativeWorkerOperationNames = std::to_array<EnumName<NativeWorkerOperation>>({
    {NativeWorkerOperation::initialize, "initialize"},
    {NativeWorkerOperation::health, "health"},
    {NativeWorkerOperation::transcribeFinal, "transcribeFinal"},
    {NativeWorkerOperation::tryTranscribeEager, "tryTranscribeEager"},
    {NativeWorkerOperation::polish, "polish"},
    {NativeWorkerOperation::shutdown, "shutdown"},
});
static_assert(coversDenseEnumeration(kNativeWorkerOperationNames));

}  // namespace

// Looks the case up in the table; "final" is the fallback text passed to nameOf.
std::string_view toString(NativeASRSource source) { return nameOf(kNativeASRSourceNames, source, "final"); }

// Matches the exact text only: the tests show "EagerReused" yields nullopt, so a difference in
// case is not accepted.
std::optional<NativeASRSource> nativeASRSourceFromString(std::string_view text) {
  return enumFromName(kNativeASRSourceNames, text);
}

std::string_view toString(NativeWorkerOperation operation) {
  // Same lookup as for NativeASRSource, with "health" as the fallback text passed to nameOf.
  return nameOf(kNativeWorkerOperationNames, operation, "health");
}

// Unknown text yields nullopt; the tests show "transcribe" and "polish " (with a trailing space)
// both fail to match.
std::optional<NativeWorkerOperation> nativeWorkerOperationFromString(std::string_view text) {
  return enumFromName(kNativeWorkerOperationNames, text);
}

nlohmann::json NativeStyleCorrection::toJson() const {
  return nlohmann::json{{"incorrectForm", incorrectForm}, {"correctForm", correctForm}};
}

// Both keys are required; the tests refuse a correction that has only "incorrectForm".
NativeStyleCorrection NativeStyleCorrection::fromJson(const nlohmann::json& object) {
  return {json::requireString(object, "incorrectForm"), json::requireString(object, "correctForm")};
}

nlohmann::json NativeShortcut::toJson() const {
  return nlohmann::json{{"trigger", trigger}, {"expansion", expansion}};
}

NativeShortcut NativeShortcut::fromJson(const nlohmann::json& object) {
  return {json::requireString(object, "trigger"), json::requireString(object, "expansion")};
}

// customWords is written by nlohmann as a plain string array, while the two record lists go
// through protocol_json::writeRecordArray.
nlohmann::json NativePromptContext::toJson() const {
  return nlohmann::json{
      {"customWords", customWords},
      {"styleCorrections", protocol_json::writeRecordArray(styleCorrections)},
      {"shortcuts", protocol_json::writeRecordArray(shortcuts)},
  };
}

// All three lists are required, but any of them may be empty; the tests refuse a context missing
// "shortcuts" and refuse a word that is a number.
NativePromptContext NativePromptContext::fromJson(const nlohmann::json& object) {
  NativePromptContext context;
  context.customWords = json::requireStringArray(object, "customWords");
  context.styleCorrections = protocol_json::requireRecordArray<NativeStyleCorrection>(object, "styleCorrections");
  context.shortcuts = protocol_json::requireRecordArray<NativeShortcut>(object, "shortcuts");
  return context;
}

nlohmann::json NativeInitializeRequest::toJson() const {
  // The "configuration" key is added only when a configuration is present, so a bare request
  // becomes exactly {"requestId":...}.
  nlohmann::json object{{"requestId", requestId}};
  if (configuration) object["configuration"] = configuration->toJson();
  return object;
}

NativeInitializeRequest NativeInitializeRequest::fromJson(const nlohmann::json& object) {
  NativeInitializeRequest request;
  request.requestId = json::requireString(object, "requestId");
  // A missing key and an explicit null both give an empty optional; the tests decode both to the
  // same bare request.
  request.configuration = protocol_json::optionalRecord<NativeModelRuntimeConfiguration>(object, "configuration");
  return request;
}

// This response also carries health replies; the tests decode health documents as
// NativeInitializeResponse.
nlohmann::json NativeInitializeResponse::toJson() const { return nlohmann::json{{"health", health.toJson()}}; }

NativeInitializeResponse NativeInitializeResponse::fromJson(const nlohmann::json& object) {
  // "health" is required and must be an object; the tests refuse null and [] here.
  return {protocol_json::requireRecord<NativeRuntimeHealth>(object, "health")};
}

nlohmann::json NativeShutdownRequest::toJson() const { return nlohmann::json{{"requestId", requestId}}; }

NativeShutdownRequest NativeShutdownRequest::fromJson(const nlohmann::json& object) {
  return {json::requireString(object, "requestId")};
}

nlohmann::json NativeShutdownResponse::toJson() const {
  return nlohmann::json{{"clean", clean}, {"health", health.toJson()}};
}

NativeShutdownResponse NativeShutdownResponse::fromJson(const nlohmann::json& object) {
  NativeShutdownResponse response;
  // "clean" must be a JSON boolean; the text "true" is refused.
  response.clean = json::requireBool(object, "clean");
  response.health = protocol_json::requireRecord<NativeRuntimeHealth>(object, "health");
  return response;
}

nlohmann::json NativeTranscriptionRequest::toJson() const {
  // kind is written as the text of NativeASRRequestKind, and the samples are written as base64
  // text rather than a number array.
  nlohmann::json object{
      {"requestId", requestId},
      {"sessionId", sessionId},
      {"kind", toString(kind)},
      {"audioSampleData", base64Encode(audioSampleData)},
      {"sampleRate", sampleRate},
      {"promptContext", promptContext.toJson()},
  };
  // The sequence is written whenever present, so 0 still appears on the wire and stays distinct
  // from an absent sequence.
  if (sequence) object["sequence"] = *sequence;
  return object;
}

NativeTranscriptionRequest NativeTranscriptionRequest::fromJson(const nlohmann::json& object) {
  NativeTranscriptionRequest request;
  request.requestId = json::requireString(object, "requestId");
  request.sessionId = json::requireString(object, "sessionId");
  // The kind text goes through nativeASRRequestKindFromString; an unknown or differently cased
  // text such as "Final" or "EAGER" is refused.
  request.kind = protocol_json::requireEnum(object, "kind", nativeASRRequestKindFromString);
  // A missing sequence and "sequence":null both read as absent; a sequence given as text is
  // refused.
  request.sequence = json::optionalInt64(object, "sequence");
  // The tests show the standard alphabet with padding is required: missing padding, URL-alphabet
  // characters, line breaks, null and number arrays are refused, and "" gives an empty sample
  // vector.
  request.audioSampleData = json::requireBase64(object, "audioSampleData");
  request.sampleRate = json::requireInt64(object, "sampleRate");
  request.promptContext = protocol_json::requireRecord<NativePromptContext>(object, "promptContext");
  return request;
}

nlohmann::json NativeTranscriptionResponse::toJson() const {
  // AsrTimings is written flat into the response. Only whisperMs keeps its own name; waitMs,
  // budgetMs and budgetExceeded get an "asr" prefix on the wire.
  nlohmann::json object{
      {"accepted", accepted},
      {"text", text},
      {"language", language},
      {"noSpeechProb", noSpeechProb},
      {"whisperMs", asr.whisperMs},
      {"asrWaitMs", asr.waitMs},
      {"asrBudgetMs", asr.budgetMs},
      {"asrBudgetExceeded", asr.budgetExceeded},
  };
  if (skippedReason) object["skippedReason"] = *skippedReason;
  // Absent optionals are left out, so a response with no skippedReason and no leadingSilenceMs has
  // eight keys.
  if (asr.leadingSilenceMs) object["leadingSilenceMs"] = *asr.leadingSilenceMs;
  return object;
}

NativeTranscriptionResponse NativeTranscriptionResponse::fromJson(const nlohmann::json& object) {
  NativeTranscriptionResponse response;
  response.accepted = json::requireBool(object, "accepted");
  response.skippedReason = json::optionalString(object, "skippedReason");
  response.text = json::requireString(object, "text");
  response.language = json::requireString(object, "language");
  // An integer such as 1 is accepted as a float, while NaN, Infinity, 1e39 and quoted text are
  // refused. Writing a non-finite value fails in the codec with JsonWriteError.
  response.noSpeechProb = json::requireFloat(object, "noSpeechProb");
  // The timing keys read here must match the flattened names that toJson writes, including the
  // "asr" prefixes.
  response.asr.whisperMs = json::requireInt64(object, "whisperMs");
  response.asr.leadingSilenceMs = json::optionalInt64(object, "leadingSilenceMs");
  response.asr.waitMs = json::requireInt64(object, "asrWaitMs");
  response.asr.budgetMs = json::requireInt64(object, "asrBudgetMs");
  response.asr.budgetExceeded = json::requireBool(object, "asrBudgetExceeded");
  return response;
}

nlohmann::json NativePolishRequest::toJson() const {
  nlohmann::json object{
      {"requestId", requestId},
      {"text", text},
      {"modeRawValue", modeRawValue},
      {"polishTimeoutMs", polishTimeoutMs},
      {"promptContext", promptContext.toJson()},
  };
  // The variant key is left out when no variant is set, and missing reads back as absent.
  if (chineseVariantRawValue) object["chineseVariantRawValue"] = *chineseVariantRawValue;
  return object;
}

NativePolishRequest NativePolishRequest::fromJson(const nlohmann::json& object) {
  NativePolishRequest request;
  request.requestId = json::requireString(object, "requestId");
  request.text = json::requireString(object, "text");
  // modeRawValue and the variant are carried as raw strings and are not checked against any set of
  // values here.
  request.modeRawValue = json::requireString(object, "modeRawValue");
  request.chineseVariantRawValue = json::optionalString(object, "chineseVariantRawValue");
  request.polishTimeoutMs = json::requireInt64(object, "polishTimeoutMs");
  request.promptContext = protocol_json::requireRecord<NativePromptContext>(object, "promptContext");
  return request;
}

nlohmann::json NativePolishResponse::toJson() const {
  // llmMs is a 64-bit integer; the tests write and read 9007199254740993 exactly and accept -1.
  nlohmann::json object{{"text", text}, {"llmMs", llmMs}};
  if (fallbackReason) object["fallbackReason"] = *fallbackReason;
  return object;
}

NativePolishResponse NativePolishResponse::fromJson(const nlohmann::json& object) {
  NativePolishResponse response;
  response.text = json::requireString(object, "text");
  response.llmMs = json::requireInt64(object, "llmMs");
  // A missing key and null both read as absent, but a non-string value such as false is refused.
  response.fallbackReason = json::optionalString(object, "fallbackReason");
  return response;
}

}  // namespace murmurel
