/*
 * Converts the state folder's records between structs and canonical JSON bytes, computes and
 * checks body digests, names the folder's entries and hashes file identities. Writing builds an
 * nlohmann object for each struct through the toJson overloads and hands it to the shared
 * canonical writer. Reading parses strictly into one object, then walks it with the per-type
 * readers. Every failure on either side leaves as the single malformedState error: a JSON shape
 * error, a library exception, a bad UUID or an unknown state-file value. A digest is recomputed by
 * encoding a body again, so it only ever reflects the fields the structs hold.
 */
#include "local_model/storage/local_model_state_documents.h"

#include <algorithm>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sha256.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/storage/local_model_managed_storage_types.h"
#include "local_model/storage/local_model_storage_json.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;

// The deepest document (layout → body → envelopeIdentities → array → identity →
// directory) nests six levels; anything far deeper is no document of ours.
constexpr int kMaximumNesting = 16;

// Every failure in this file turns into this one error, so a caller cannot tell a truncated
// document from a wrong type or a bad UUID.
[[noreturn]] void malformed() { throw LocalModelManagedStorageError::malformedState(); }

// --- Writing -----------------------------------------------------------------------

std::string canonicalBytes(const Json& value) {
  // The canonical writer's failure surfaces here as malformedState; in the tests it is raised by a
  // catalog fingerprint whose bytes are not UTF-8.
  try {
    return local_model_storage::canonicalJsonBytes(value);
  } catch (const json::JsonWriteError&) {
    malformed();
  }
}

// The written key order does not come from this list: nlohmann's default object keeps its keys
// sorted, whatever order they are given in.
Json toJson(const LocalModelStateFileIdentity& identity) {
  return Json{{"device", identity.device}, {"inode", identity.inode}};
}

Json toJson(const LocalModelStateEnvelopeIdentity& identity) {
  return Json{{"directory", toJson(identity.directory)},
              {"payload", toJson(identity.payload)},
              {"manifest", toJson(identity.manifest)}};
}

// Destinations keep the vector's order and are written by raw value; nothing here sorts or counts
// them, so a reordered or short list encodes as given.
Json toJson(const LocalModelStateLayoutInitialization& initialization) {
  Json destinations = Json::array();
  for (const auto file : initialization.destinations) destinations.push_back(toString(file));
  return Json{{"version", initialization.version},
              {"layoutID", initialization.layoutID.toString()},
              {"destinations", std::move(destinations)}};
}

// Each array is written in its stored order. make() sorts it, while a decoded body keeps the order
// it was read in, so re-encoding reproduces the text that was read.
Json toJson(const LocalModelStateLayoutBody& body) {
  Json identities = Json::object();
  for (const auto& [key, envelopes] : body.envelopeIdentities) {
    Json list = Json::array();
    for (const auto& envelope : envelopes) list.push_back(toJson(envelope));
    identities[key] = std::move(list);
  }
  return Json{{"version", body.version},
              {"layoutID", body.layoutID.toString()},
              {"envelopeIdentities", std::move(identities)}};
}

Json toJson(const LocalModelStateLayoutDocument& document) {
  return Json{{"body", toJson(document.body)}, {"digest", document.digest}};
}

// Only these nine fields go in unconditionally; with every optional absent, as in a sequence-0
// body, the object has exactly these nine keys.
Json toJson(const LocalModelStateEnvelopeBody& body) {
  Json object{{"version", body.version},
              {"layoutID", body.layoutID.toString()},
              {"destination", toString(body.destination)},
              {"operationID", body.operationID.toString()},
              {"sequence", body.sequence},
              {"envelopeIdentity", toJson(body.envelopeIdentity)},
              {"hasValue", body.hasValue},
              {"byteCount", body.byteCount},
              {"payloadSHA256", body.payloadSHA256}};
  // Each optional adds its key only when engaged. The reader maps null to absent, so a stored null
  // disappears on re-encoding and the digest of the null-free body still matches.
  if (body.predecessorDigest) object["predecessorDigest"] = *body.predecessorDigest;
  if (body.predecessorEnvelopeIdentity) object["predecessorEnvelopeIdentity"] = toJson(*body.predecessorEnvelopeIdentity);
  if (body.lifecycleID) object["lifecycleID"] = body.lifecycleID->toString();
  if (body.lifecycleEpoch) object["lifecycleEpoch"] = *body.lifecycleEpoch;
  if (body.catalogFingerprint) object["catalogFingerprint"] = *body.catalogFingerprint;
  return object;
}

Json toJson(const LocalModelStateEnvelopeDocument& document) {
  return Json{{"body", toJson(document.body)}, {"digest", document.digest}};
}

// --- Reading -----------------------------------------------------------------------

Json parseStrict(std::string_view bytes) {
  // Every document type is parsed under the layout's byte limit and kMaximumNesting, not under a
  // limit of its own type; whatever the strict parser rejects leaves as malformedState.
  try {
    return local_model_storage::parseStrictJsonObject(bytes, kLocalModelStateLayoutByteLimit, kMaximumNesting);
  } catch (const json::JsonShapeError&) {
    malformed();
  }
}

const Json* present(const Json& object, std::string_view key) {
  // Missing and null are treated alike here; both give nullptr, which is what lets a null optional
  // read as absent.
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

Uuid requireUuid(const Json& object, std::string_view key) {
  // The key must hold a string and Uuid::parse must accept it; a number, or a text one character
  // short, throws malformedState either way.
  const auto parsed = Uuid::parse(json::requireString(object, key));
  if (!parsed) malformed();
  return *parsed;
}

LocalModelManagedStateFile stateFile(const std::string& rawValue) {
  // The raw value must match exactly, so a differently cased name such as ActivationProof is
  // refused rather than mapped.
  const auto file = localModelManagedStateFileFromString(rawValue);
  if (!file) malformed();
  return *file;
}

LocalModelStateFileIdentity fileIdentityFrom(const Json& object) {
  if (!object.is_object()) malformed();
  return {json::requireUInt64(object, "device"), json::requireUInt64(object, "inode")};
}

LocalModelStateEnvelopeIdentity envelopeIdentityFrom(const Json& object) {
  // The elements of a layout's identity arrays reach this reader without any requireObject, so a
  // number in such an array is refused by this check.
  if (!object.is_object()) malformed();
  return {fileIdentityFrom(json::requireObject(object, "directory")),
          fileIdentityFrom(json::requireObject(object, "payload")),
          fileIdentityFrom(json::requireObject(object, "manifest"))};
}

LocalModelStateLayoutInitialization initializationFrom(const Json& object) {
  LocalModelStateLayoutInitialization initialization;
  // The version is read but not compared with kLocalModelStateLayoutVersion, and the destinations
  // are neither counted nor ordered; a version-3 record with two destinations decodes.
  initialization.version = json::requireInt64(object, "version");
  initialization.layoutID = requireUuid(object, "layoutID");
  for (const auto& rawValue : json::requireStringArray(object, "destinations")) {
    initialization.destinations.push_back(stateFile(rawValue));
  }
  return initialization;
}

LocalModelStateLayoutBody layoutBodyFrom(const Json& object) {
  if (!object.is_object()) malformed();
  LocalModelStateLayoutBody body;
  body.version = json::requireInt64(object, "version");
  body.layoutID = requireUuid(object, "layoutID");
  // Every key is kept as raw text, whether it names a known state file or not; only its value is
  // checked, and it must be an array of identity objects.
  for (const auto& [key, list] : json::requireObject(object, "envelopeIdentities").items()) {
    if (!list.is_array()) malformed();
    // operator[] creates the entry before any element is read, so an empty array still yields a
    // key and re-encodes as an empty array.
    auto& envelopes = body.envelopeIdentities[key];
    for (const auto& element : list) envelopes.push_back(envelopeIdentityFrom(element));
  }
  return body;
}

LocalModelStateEnvelopeBody envelopeBodyFrom(const Json& object) {
  // Keys this reader does not ask for are dropped without error. Because the digest is recomputed
  // from the re-encoded body, an unknown key in a signed body makes localModelStateDigestMatches
  // fail rather than this reader.
  if (!object.is_object()) malformed();
  LocalModelStateEnvelopeBody body;
  body.version = json::requireInt64(object, "version");
  body.layoutID = requireUuid(object, "layoutID");
  body.destination = stateFile(json::requireString(object, "destination"));
  body.operationID = requireUuid(object, "operationID");
  body.sequence = json::requireUInt64(object, "sequence");
  body.predecessorDigest = json::optionalString(object, "predecessorDigest");
  if (const Json* predecessor = present(object, "predecessorEnvelopeIdentity")) {
    body.predecessorEnvelopeIdentity = envelopeIdentityFrom(*predecessor);
  }
  body.envelopeIdentity = envelopeIdentityFrom(json::requireObject(object, "envelopeIdentity"));
  // Presence is tested first so that a null or missing value reads as absent, while a present
  // value of the wrong kind still throws from requireUuid or requireUInt64.
  if (present(object, "lifecycleID") != nullptr) body.lifecycleID = requireUuid(object, "lifecycleID");
  if (present(object, "lifecycleEpoch") != nullptr) body.lifecycleEpoch = json::requireUInt64(object, "lifecycleEpoch");
  body.catalogFingerprint = json::optionalString(object, "catalogFingerprint");
  body.hasValue = json::requireBool(object, "hasValue");
  body.byteCount = json::requireInt64(object, "byteCount");
  body.payloadSHA256 = json::requireString(object, "payloadSHA256");
  return body;
}

template <typename Document, typename Read>
Document decodeWith(std::string_view bytes, Read read) {
  // A parse failure already leaves parseStrict as malformedState. The two catches turn a reader's
  // shape error, and any nlohmann exception raised during the walk, into that same error;
  // malformedState thrown by the readers themselves passes through untouched.
  const Json object = parseStrict(bytes);
  try {
    return read(object);
  } catch (const json::JsonShapeError&) {
    malformed();
  } catch (const Json::exception&) {
    malformed();
  }
}

}  // namespace

LocalModelStateEntryID LocalModelStateEntryID::activeEnvelope(LocalModelManagedStateFile file) {
  // The folder name uses the state file's file name, not its raw value: generation gives
  // ".generation.json.active".
  return {"." + std::string(localModelManagedStateFileName(file)) + ".active"};
}

LocalModelStateEntryID LocalModelStateEntryID::inactiveEnvelope(LocalModelManagedStateFile file) {
  return {"." + std::string(localModelManagedStateFileName(file)) + ".inactive"};
}

// These names are literal text, so changing kLocalModelStateLayoutVersion leaves them as they are.
LocalModelStateEntryID LocalModelStateEntryID::layoutInitializing() {
  return {".murmurel-state-layout-v4.initializing"};
}

LocalModelStateEntryID LocalModelStateEntryID::layoutReadyCandidate() {
  return {".murmurel-state-layout-v4.ready.candidate"};
}

LocalModelStateEntryID LocalModelStateEntryID::layoutReady() { return {".murmurel-state-layout-v4.ready"}; }

LocalModelStateEntryID LocalModelStateEntryID::payload() { return {"payload"}; }

LocalModelStateEntryID LocalModelStateEntryID::manifest() { return {"manifest.json"}; }

LocalModelStateLayoutBody LocalModelStateLayoutBody::make(
    const Uuid& layoutID, std::int64_t version,
    const std::map<LocalModelManagedStateFile, std::set<LocalModelStateEnvelopeIdentity>>& envelopeIdentities) {
  LocalModelStateLayoutBody body;
  body.version = version;
  body.layoutID = layoutID;
  for (const auto& [file, identities] : envelopeIdentities) {
    // Each set is already ordered by the whole identity, and stable_sort on the directory alone
    // keeps that order among equal directories, so the array is fully determined; for example,
    // folders (5,900) and (5,899) come out as (5,899) then (5,900). Map keys become raw values and
    // are ordered by their bytes.
    std::vector<LocalModelStateEnvelopeIdentity> sorted(identities.begin(), identities.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return a.directory < b.directory;
    });
    body.envelopeIdentities[std::string(toString(file))] = std::move(sorted);
  }
  return body;
}

// Each overload builds the JSON object and writes it canonically; the overloads differ only in
// which toJson they pick.
std::string encodeLocalModelStateDocument(const LocalModelStateFileIdentity& value) {
  return canonicalBytes(toJson(value));
}
std::string encodeLocalModelStateDocument(const LocalModelStateEnvelopeIdentity& value) {
  return canonicalBytes(toJson(value));
}
std::string encodeLocalModelStateDocument(const LocalModelStateLayoutInitialization& value) {
  return canonicalBytes(toJson(value));
}
std::string encodeLocalModelStateDocument(const LocalModelStateLayoutBody& value) {
  return canonicalBytes(toJson(value));
}
std::string encodeLocalModelStateDocument(const LocalModelStateLayoutDocument& value) {
  return canonicalBytes(toJson(value));
}
std::string encodeLocalModelStateDocument(const LocalModelStateEnvelopeBody& value) {
  return canonicalBytes(toJson(value));
}
std::string encodeLocalModelStateDocument(const LocalModelStateEnvelopeDocument& value) {
  return canonicalBytes(toJson(value));
}

namespace {
std::string digestOf(const std::string& bytes) {
  // Hashes the canonical bytes exactly as they are stored, each char reinterpreted as an unsigned
  // byte.
  return sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
}  // namespace

std::string localModelStateDigest(const LocalModelStateLayoutBody& body) {
  // The digest covers the body alone, so a document's digest field never enters its own hash.
  return digestOf(encodeLocalModelStateDocument(body));
}

std::string localModelStateDigest(const LocalModelStateEnvelopeBody& body) {
  return digestOf(encodeLocalModelStateDocument(body));
}

bool localModelStateDigestMatches(const LocalModelStateLayoutDocument& document) {
  // Exact text comparison: an upper-case digest, or the empty digest of a prepared manifest, never
  // equals the lower-case recomputation.
  return document.digest == localModelStateDigest(document.body);
}

bool localModelStateDigestMatches(const LocalModelStateEnvelopeDocument& document) {
  return document.digest == localModelStateDigest(document.body);
}

template <>
LocalModelStateFileIdentity decodeLocalModelStateDocument<LocalModelStateFileIdentity>(std::string_view bytes) {
  // Each specialisation pairs decodeWith with the matching reader.
  return decodeWith<LocalModelStateFileIdentity>(bytes, fileIdentityFrom);
}

template <>
LocalModelStateEnvelopeIdentity decodeLocalModelStateDocument<LocalModelStateEnvelopeIdentity>(std::string_view bytes) {
  return decodeWith<LocalModelStateEnvelopeIdentity>(bytes, envelopeIdentityFrom);
}

template <>
LocalModelStateLayoutInitialization decodeLocalModelStateDocument<LocalModelStateLayoutInitialization>(
    std::string_view bytes) {
  return decodeWith<LocalModelStateLayoutInitialization>(bytes, initializationFrom);
}

template <>
LocalModelStateLayoutBody decodeLocalModelStateDocument<LocalModelStateLayoutBody>(std::string_view bytes) {
  return decodeWith<LocalModelStateLayoutBody>(bytes, layoutBodyFrom);
}

template <>
LocalModelStateLayoutDocument decodeLocalModelStateDocument<LocalModelStateLayoutDocument>(std::string_view bytes) {
  return decodeWith<LocalModelStateLayoutDocument>(bytes, [](const Json& object) {
    // The body must be an object and the digest a string; the digest is stored as read and is not
    // checked against the body here.
    return LocalModelStateLayoutDocument{layoutBodyFrom(json::requireObject(object, "body")),
                                         json::requireString(object, "digest")};
  });
}

template <>
LocalModelStateEnvelopeBody decodeLocalModelStateDocument<LocalModelStateEnvelopeBody>(std::string_view bytes) {
  return decodeWith<LocalModelStateEnvelopeBody>(bytes, envelopeBodyFrom);
}

template <>
LocalModelStateEnvelopeDocument decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(
    std::string_view bytes) {
  return decodeWith<LocalModelStateEnvelopeDocument>(bytes, [](const Json& object) {
    return LocalModelStateEnvelopeDocument{envelopeBodyFrom(json::requireObject(object, "body")),
                                           json::requireString(object, "digest")};
  });
}

}  // namespace murmurel

std::size_t std::hash<murmurel::LocalModelStateFileIdentity>::operator()(
    const murmurel::LocalModelStateFileIdentity& identity) const noexcept {
  // Folds the inode's hash into the device's with a fixed constant and two shifts; equal
  // identities always hash equally.
  const std::size_t device = std::hash<std::uint64_t>{}(identity.device);
  return device ^ (std::hash<std::uint64_t>{}(identity.inode) + 0x9e3779b97f4a7c15ULL + (device << 6) + (device >> 2));
}

std::size_t std::hash<murmurel::LocalModelStateEnvelopeIdentity>::operator()(
    const murmurel::LocalModelStateEnvelopeIdentity& identity) const noexcept {
  const std::hash<murmurel::LocalModelStateFileIdentity> hash;
  // Seeds from the folder identity, then folds in payload and manifest, always in that order.
  std::size_t seed = hash(identity.directory);
  for (const auto* part : {&identity.payload, &identity.manifest}) {
    seed ^= hash(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}
