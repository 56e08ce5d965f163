/*
 * Converts activation records to and from the flat documents that are stored as JSON. An
 * activation record is broken into plain fields and kind-keyed maps, then written as canonical
 * JSON bytes. Decoding runs the reverse: a strict parse with a byte and nesting limit, then a read
 * of each field by its required type. Only record() turns a decoded document back into a record,
 * and it returns nothing when any part of the document cannot be read. The generation document is
 * a separate, smaller document with just version, lifecycle id and epoch.
 */
#include "local_model/repository/local_model_activation_proof_documents.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/enum_names.h"
#include "base/json.h"
#include "local_model/storage/local_model_state_documents.h"
#include "local_model/storage/local_model_storage_json.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;

// record → verifiedArtifacts → kind → identity is three levels; far deeper is no
// document of ours.
constexpr int kMaximumNesting = 8;

// Maps each location kind to the word stored in JSON; the static_assert below requires the table
// to cover the enumeration.
constexpr auto kArtifactSetLocationKindNames = std::to_array<EnumName<LocalModelArtifactSetLocationDocument::Kind>>({
    {LocalModelArtifactSetLocationDocument::Kind::managed, "managed"},
    {LocalModelArtifactSetLocationDocument::Kind::legacy, "legacy"},
});
static_assert(coversDenseEnumeration(kArtifactSetLocationKindNames));

Json toJson(const LocalModelArtifactSetLocationDocument& document) {
  // A kind with no name in the table is written as "legacy".
  Json object{{"kind", nameOf(kArtifactSetLocationKindNames, document.kind, "legacy")}};
  // No generation id means no "generationID" key at all, never a null value.
  if (document.generationID) object["generationID"] = document.generationID->toString();
  return object;
}

Json toJson(const LocalModelArtifactFileIdentityDocument& document) {
  Json object{{"device", document.device},
              {"inode", document.inode},
              {"byteCount", document.byteCount},
              {"sha256", document.sha256}};
  // The change times are written only when present; record() reads a missing one as 0.
  if (document.changeTimeSeconds) object["changeTimeSeconds"] = *document.changeTimeSeconds;
  if (document.changeTimeNanoseconds) object["changeTimeNanoseconds"] = *document.changeTimeNanoseconds;
  return object;
}

Uuid requireUuid(const Json& object, std::string_view key) {
  const auto parsed = Uuid::parse(json::requireString(object, key));
  // The string is required first; text that does not parse as a UUID fails with the key's name in
  // the message.
  if (!parsed) throw json::JsonShapeError("\"" + std::string(key) + "\" is not a UUID");
  return *parsed;
}

LocalModelArtifactSetLocationDocument locationFrom(const Json& object) {
  if (!object.is_object()) throw json::JsonShapeError("expected a JSON object");
  LocalModelArtifactSetLocationDocument document;
  // A "kind" that is not one of the table's names fails the whole decode.
  const auto kind = enumFromName(kArtifactSetLocationKindNames, json::requireString(object, "kind"));
  if (!kind) throw json::JsonShapeError("\"kind\" is no location kind");
  document.kind = *kind;
  // The id is read only when the key is present, so a legacy location without one decodes; which
  // kind may carry an id is checked later by location().
  if (json::optionalString(object, "generationID")) document.generationID = requireUuid(object, "generationID");
  return document;
}

LocalModelArtifactFileIdentityDocument identityFrom(const Json& object) {
  if (!object.is_object()) throw json::JsonShapeError("expected a JSON object");
  LocalModelArtifactFileIdentityDocument document;
  document.device = json::requireUInt64(object, "device");
  document.inode = json::requireUInt64(object, "inode");
  // device and inode are read as unsigned 64-bit numbers, byteCount as signed.
  document.byteCount = json::requireInt64(object, "byteCount");
  document.sha256 = json::requireString(object, "sha256");
  document.changeTimeSeconds = json::optionalInt64(object, "changeTimeSeconds");
  document.changeTimeNanoseconds = json::optionalInt64(object, "changeTimeNanoseconds");
  return document;
}

Json parse(std::string_view bytes) {
  // Rejects input over the state payload limit or nested deeper than kMaximumNesting, before any
  // field is read.
  return local_model_storage::parseStrictJsonObject(bytes, kLocalModelStatePayloadByteLimit, kMaximumNesting);
}

template <typename Read>
auto decodeWith(std::string_view bytes, Read read) {
  // Errors from parsing are thrown outside the try, so they are not converted.
  const Json object = parse(bytes);
  try {
    return read(object);
  } catch (const Json::exception& error) {
    // A type or access error from nlohmann inside a reader becomes a JsonShapeError, so a caller
    // deals with a single error type for bad shape.
    throw json::JsonShapeError(error.what());
  }
}

}  // namespace

LocalModelArtifactSetLocationDocument LocalModelArtifactSetLocationDocument::from(
    const LocalModelArtifactSetLocation& location) {
  // A location that has a generation id becomes managed with that id; any other becomes legacy
  // with none.
  if (const auto id = location.generationID()) return {Kind::managed, *id};
  return {Kind::legacy, std::nullopt};
}

// Returns nothing for a contradictory pair: managed without an id, or legacy with one.
std::optional<LocalModelArtifactSetLocation> LocalModelArtifactSetLocationDocument::location() const {
  switch (kind) {
    case Kind::managed:
      if (generationID) return LocalModelArtifactSetLocation::managed(*generationID);
      return std::nullopt;
    case Kind::legacy:
      if (generationID) return std::nullopt;
      return LocalModelArtifactSetLocation::legacy();
  }
  // Reached only for a kind value outside the enumeration.
  return std::nullopt;
}

LocalModelActivationRecordDocument::LocalModelActivationRecordDocument(const LocalModelActivationRecord& record)
    : catalogFingerprint(record.proof.catalogFingerprint),
      lifecycleID(record.proof.generation.lifecycleID),
      epoch(record.proof.generation.epoch),
      protocolVersion(record.proof.runtimeHandshake.protocolVersion),
      appBuild(record.proof.runtimeHandshake.appBuild),
      workerBuild(record.proof.runtimeHandshake.workerBuild) {
  // Evidence is stored as its string form under the kind's key, and read back with the matching
  // parsers in record().
  for (const auto& [kind, evidence] : record.evidence.artifacts) {
    artifacts.emplace(localModelArtifactKindKey(kind), toString(evidence));
  }
  // Without a verified artifact set, both artifactSetLocation and verifiedArtifacts stay empty.
  // record() then returns nothing for such a document.
  if (const auto& verified = record.evidence.verifiedArtifactSet) {
    artifactSetLocation = LocalModelArtifactSetLocationDocument::from(verified->location);
    verifiedArtifacts.emplace();
    for (const auto& [kind, identity] : verified->artifacts) {
      verifiedArtifacts->emplace(localModelArtifactKindKey(kind),
                                 LocalModelArtifactFileIdentityDocument{identity.device, identity.inode,
                                                                        identity.byteCount, identity.sha256,
                                                                        identity.changeTimeSeconds,
                                                                        identity.changeTimeNanoseconds});
    }
  }
}

// Checks run in order: version, a non-empty fingerprint, a readable location, then a verified set.
// The first that fails returns nothing.
std::optional<LocalModelActivationRecord> LocalModelActivationRecordDocument::record() const {
  if (version != kLocalModelActivationRecordDocumentVersion) return std::nullopt;
  if (catalogFingerprint.empty()) return std::nullopt;
  if (!artifactSetLocation) return std::nullopt;
  const auto location = artifactSetLocation->location();
  if (!location) return std::nullopt;
  if (!verifiedArtifacts) return std::nullopt;

  std::map<LocalModelArtifactKind, LocalModelArtifactEvidence> evidenceByKind;
  for (const auto& [key, word] : artifacts) {
    const auto kind = localModelArtifactKindFromKey(key);
    const auto evidence = localModelArtifactEvidenceFromString(word);
    // An entry this version cannot read makes the whole record unusable; skipping it
    // would let a partial verdict pass for a complete one.
    if (!kind || !evidence) return std::nullopt;
    evidenceByKind.emplace(*kind, *evidence);
  }
  LocalModelVerifiedArtifactSet verifiedSet{*location, {}};
  for (const auto& [key, identity] : *verifiedArtifacts) {
    const auto kind = localModelArtifactKindFromKey(key);
    // An unknown kind key among the verified artifacts also voids the whole record.
    if (!kind) return std::nullopt;
    verifiedSet.artifacts.emplace(
        *kind, LocalModelArtifactFileIdentity{identity.device, identity.inode, identity.byteCount, identity.sha256,
                                              identity.changeTimeSeconds.value_or(0),
                                              identity.changeTimeNanoseconds.value_or(0)});
  }

  // The proof's parts come straight from the document fields.
  LocalModelActivationProof proof{catalogFingerprint, {lifecycleID, epoch}, {protocolVersion, appBuild, workerBuild}};
  LocalModelTrustEvidence evidence;
  // The evidence repeats the fingerprint, location and proof, so it is complete when taken alone.
  evidence.catalogFingerprint = catalogFingerprint;
  evidence.artifacts = std::move(evidenceByKind);
  evidence.artifactSetLocation = *location;
  evidence.verifiedArtifactSet = std::move(verifiedSet);
  evidence.activationProof = proof;
  return LocalModelActivationRecord{std::move(proof), std::move(evidence)};
}

std::string encodeLocalModelActivationDocument(const LocalModelGenerationDocument& document) {
  return local_model_storage::canonicalJsonBytes(
      Json{{"version", document.version}, {"lifecycleID", document.lifecycleID.toString()}, {"epoch", document.epoch}});
}

std::string encodeLocalModelActivationDocument(const LocalModelActivationRecordDocument& document) {
  // "artifacts" is always written, as an empty object when there are none, because the decoder
  // requires it.
  Json artifacts = Json::object();
  for (const auto& [key, word] : document.artifacts) artifacts[key] = word;
  Json object{{"version", document.version},
              {"catalogFingerprint", document.catalogFingerprint},
              {"lifecycleID", document.lifecycleID.toString()},
              {"epoch", document.epoch},
              {"protocolVersion", document.protocolVersion},
              {"appBuild", document.appBuild},
              {"workerBuild", document.workerBuild},
              {"artifacts", std::move(artifacts)}};
  // The location and the verified artifacts are written only when present, which matches the
  // optional reads in the decoder.
  if (document.artifactSetLocation) object["artifactSetLocation"] = toJson(*document.artifactSetLocation);
  if (document.verifiedArtifacts) {
    Json verified = Json::object();
    for (const auto& [key, identity] : *document.verifiedArtifacts) verified[key] = toJson(identity);
    object["verifiedArtifacts"] = std::move(verified);
  }
  return local_model_storage::canonicalJsonBytes(object);
}

LocalModelGenerationDocument decodeLocalModelGenerationDocument(std::string_view bytes) {
  return decodeWith(bytes, [](const Json& object) {
    // The generation document needs exactly a version, a lifecycle UUID and an unsigned epoch; any
    // missing or mistyped field throws.
    return LocalModelGenerationDocument{json::requireInt64(object, "version"), requireUuid(object, "lifecycleID"),
                                        json::requireUInt64(object, "epoch")};
  });
}

LocalModelActivationRecordDocument decodeLocalModelActivationRecordDocument(std::string_view bytes) {
  return decodeWith(bytes, [](const Json& object) {
    LocalModelActivationRecordDocument document;
    document.version = json::requireInt64(object, "version");
    document.catalogFingerprint = json::requireString(object, "catalogFingerprint");
    document.lifecycleID = requireUuid(object, "lifecycleID");
    document.epoch = json::requireUInt64(object, "epoch");
    // The protocol version must fit in 32 unsigned bits.
    document.protocolVersion = json::requireUInt32(object, "protocolVersion");
    document.appBuild = json::requireString(object, "appBuild");
    document.workerBuild = json::requireString(object, "workerBuild");
    for (const auto& [key, word] : json::requireObject(object, "artifacts").items()) {
      // Every evidence value must be text; a single other value fails the whole decode.
      if (!word.is_string()) throw json::JsonShapeError("\"artifacts\" holds a value that is not text");
      document.artifacts.emplace(key, word.get<std::string>());
    }
    // An absent location or verified set leaves the field empty; record() then returns nothing for
    // the document.
    if (const Json* location = json::optionalObject(object, "artifactSetLocation")) {
      document.artifactSetLocation = locationFrom(*location);
    }
    if (const Json* verified = json::optionalObject(object, "verifiedArtifacts")) {
      document.verifiedArtifacts.emplace();
      for (const auto& [key, identity] : verified->items()) {
        // Each verified entry must be an object with the identity fields, or the decode fails.
        document.verifiedArtifacts->emplace(key, identityFrom(identity));
      }
    }
    return document;
  });
}

}  // namespace murmurel
