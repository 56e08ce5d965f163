/*
 * Converts repository state documents to and from JSON bytes. Encoding builds an nlohmann object
 * for each type through toJson overloads that nest into one another, then passes it to
 * canonicalJsonBytes. Decoding parses with the payload byte limit and a nesting depth of 16, then
 * walks the object with the matching from-function. Missing or mistyped fields throw
 * JsonShapeError, and library exceptions raised during the walk are rethrown as that same type.
 * Optional members are left out when absent on write and accepted as missing on read.
 */
#include "local_model/storage/local_model_repository_state.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "local_model/storage/local_model_state_documents.h"
#include "local_model/storage/local_model_storage_json.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;

// The deepest document (state → legacyRetirement → generationFiles → file) nests four
// levels; anything far deeper is no document of ours.
constexpr int kRepositoryStateNesting = 16;

// --- Writing -----------------------------------------------------------------------

Json toJson(const LocalModelManifestArtifact& artifact) {
  // These six keys are exactly the ones manifestArtifactFrom requires back, with device and inode
  // unsigned and the rest signed.
  return Json{{"sha256", artifact.sha256},
              {"device", artifact.device},
              {"inode", artifact.inode},
              {"byteCount", artifact.byteCount},
              {"changeTimeSeconds", artifact.changeTimeSeconds},
              {"changeTimeNanoseconds", artifact.changeTimeNanoseconds}};
}

Json toJson(const LocalModelGenerationManifest& manifest) {
  // Starts as an empty object, so a manifest with no artifacts still writes "artifacts": {}.
  // manifestFrom requires this key as an object, and a default null would fail there.
  Json artifacts = Json::object();
  for (const auto& [key, artifact] : manifest.artifacts) artifacts[key] = toJson(artifact);
  // The UUID is written as text and read back through Uuid::parse in requireStateUuid.
  return Json{{"version", manifest.version},
              {"generationID", manifest.generationID.toString()},
              {"catalogFingerprint", manifest.catalogFingerprint},
              {"artifacts", std::move(artifacts)}};
}

Json toJson(const LocalModelPendingCandidate& pending) {
  // The list is written in the caller's order; pendingFrom sorts it on read, so an unsorted list
  // comes back sorted.
  return Json{{"version", pending.version},
              {"generationID", pending.generationID.toString()},
              {"catalogFingerprint", pending.catalogFingerprint},
              {"artifactSHA256", pending.artifactSHA256}};
}

Json toJson(const LocalModelActiveSelector& selector) {
  return Json{{"version", selector.version},
              {"generationID", selector.generationID.toString()},
              {"catalogFingerprint", selector.catalogFingerprint}};
}

Json toJson(const LocalModelLegacyFileIdentity& identity) {
  return Json{{"device", identity.device}, {"inode", identity.inode}, {"byteCount", identity.byteCount}};
}

Json toJson(const LocalModelLegacyDirectoryIdentity& identity) {
  return Json{{"device", identity.device}, {"inode", identity.inode}};
}

Json toJson(const std::map<std::string, LocalModelLegacyFileIdentity>& files) {
  // An empty map still gives an object, which retirementFrom requires for both rootFiles and
  // generationFiles.
  Json object = Json::object();
  for (const auto& [name, identity] : files) object[name] = toJson(identity);
  return object;
}

Json toJson(const LocalModelLegacyRepositoryRetirement& retirement) {
  Json object{{"rootFiles", toJson(retirement.rootFiles)}, {"generationFiles", toJson(retirement.generationFiles)}};
  // The key is omitted when absent, and retirementFrom reads a missing key as no directory.
  if (retirement.generationsDirectory) object["generationsDirectory"] = toJson(*retirement.generationsDirectory);
  return object;
}

Json toJson(const LocalModelRepositoryState& state) {
  // retiredArtifactSHA256 is written even when empty, because stateFrom requires it.
  Json object{{"version", state.version}, {"retiredArtifactSHA256", state.retiredArtifactSHA256}};
  // active, pending and legacyRetirement appear only when set; stateFrom reads each through
  // optionalObject.
  if (state.active) object["active"] = toJson(*state.active);
  if (state.pending) object["pending"] = toJson(*state.pending);
  if (state.legacyRetirement) object["legacyRetirement"] = toJson(*state.legacyRetirement);
  return object;
}

// --- Reading -----------------------------------------------------------------------

void requireObjectValue(const Json& value) {
  if (!value.is_object()) throw json::JsonShapeError("expected a JSON object");
}

Uuid requireStateUuid(const Json& object, std::string_view key) {
  const auto parsed = Uuid::parse(json::requireString(object, key));
  // A string that does not parse throws with the key named, for example "generationID" is not a
  // UUID.
  if (!parsed) throw json::JsonShapeError("\"" + std::string(key) + "\" is not a UUID");
  return *parsed;
}

LocalModelManifestArtifact manifestArtifactFrom(const Json& object) {
  requireObjectValue(object);
  LocalModelManifestArtifact artifact;
  artifact.sha256 = json::requireString(object, "sha256");
  artifact.device = json::requireUInt64(object, "device");
  artifact.inode = json::requireUInt64(object, "inode");
  artifact.byteCount = json::requireInt64(object, "byteCount");
  artifact.changeTimeSeconds = json::requireInt64(object, "changeTimeSeconds");
  artifact.changeTimeNanoseconds = json::requireInt64(object, "changeTimeNanoseconds");
  return artifact;
}

LocalModelGenerationManifest manifestFrom(const Json& object) {
  requireObjectValue(object);
  LocalModelGenerationManifest manifest;
  manifest.version = json::requireInt64(object, "version");
  manifest.generationID = requireStateUuid(object, "generationID");
  manifest.catalogFingerprint = json::requireString(object, "catalogFingerprint");
  // Every member of "artifacts" must itself be an object, or manifestArtifactFrom throws.
  for (const auto& [key, artifact] : json::requireObject(object, "artifacts").items()) {
    manifest.artifacts.emplace(key, manifestArtifactFrom(artifact));
  }
  return manifest;
}

LocalModelPendingCandidate pendingFrom(const Json& object) {
  requireObjectValue(object);
  LocalModelPendingCandidate pending;
  pending.version = json::requireInt64(object, "version");
  pending.generationID = requireStateUuid(object, "generationID");
  pending.catalogFingerprint = json::requireString(object, "catalogFingerprint");
  const auto found = object.find("artifactSHA256");
  // A missing key and an explicit null both leave the list empty; any other value must be an array
  // of strings.
  if (found != object.end() && !found->is_null()) {
    pending.artifactSHA256 = json::requireStringArray(object, "artifactSHA256");
  }
  // Byte order is code-point order for UTF-8 text.
  std::sort(pending.artifactSHA256.begin(), pending.artifactSHA256.end());
  return pending;
}

LocalModelActiveSelector selectorFrom(const Json& object) {
  requireObjectValue(object);
  // Elements of a braced list are evaluated left to right, so a document lacking several fields
  // reports version first.
  return {json::requireInt64(object, "version"), requireStateUuid(object, "generationID"),
          json::requireString(object, "catalogFingerprint")};
}

LocalModelLegacyFileIdentity legacyFileFrom(const Json& object) {
  requireObjectValue(object);
  return {json::requireUInt64(object, "device"), json::requireUInt64(object, "inode"),
          json::requireInt64(object, "byteCount")};
}

LocalModelLegacyDirectoryIdentity legacyDirectoryFrom(const Json& object) {
  requireObjectValue(object);
  return {json::requireUInt64(object, "device"), json::requireUInt64(object, "inode")};
}

std::map<std::string, LocalModelLegacyFileIdentity> legacyFilesFrom(const Json& object) {
  std::map<std::string, LocalModelLegacyFileIdentity> files;
  // No object check here; both callers pass the result of json::requireObject, and each member
  // must be an object.
  for (const auto& [name, identity] : object.items()) files.emplace(name, legacyFileFrom(identity));
  return files;
}

LocalModelLegacyRepositoryRetirement retirementFrom(const Json& object) {
  requireObjectValue(object);
  LocalModelLegacyRepositoryRetirement retirement;
  retirement.rootFiles = legacyFilesFrom(json::requireObject(object, "rootFiles"));
  retirement.generationFiles = legacyFilesFrom(json::requireObject(object, "generationFiles"));
  if (const Json* directory = json::optionalObject(object, "generationsDirectory")) {
    retirement.generationsDirectory = legacyDirectoryFrom(*directory);
  }
  return retirement;
}

LocalModelRepositoryState stateFrom(const Json& object) {
  // No object check here; the only caller passes the result of parseStrictJsonObject.
  LocalModelRepositoryState state;
  state.version = json::requireInt64(object, "version");
  if (const Json* active = json::optionalObject(object, "active")) state.active = manifestFrom(*active);
  if (const Json* pending = json::optionalObject(object, "pending")) state.pending = pendingFrom(*pending);
  // Required even when empty, and kept in stored order, unlike the pending list, which is sorted.
  state.retiredArtifactSHA256 = json::requireStringArray(object, "retiredArtifactSHA256");
  if (const Json* retirement = json::optionalObject(object, "legacyRetirement")) {
    state.legacyRetirement = retirementFrom(*retirement);
  }
  return state;
}

template <typename Document, typename Read>
Document decodeStateDocument(std::string_view bytes, Read read) {
  // Parse errors are thrown outside the try and pass through unchanged; only errors from the walk
  // are converted.
  const Json object =
      local_model_storage::parseStrictJsonObject(bytes, kLocalModelStatePayloadByteLimit, kRepositoryStateNesting);
  try {
    return read(object);
  } catch (const Json::exception& error) {
    throw json::JsonShapeError(error.what());
  }
}

}  // namespace

LocalModelManifestArtifact LocalModelManifestArtifact::from(const LocalModelArtifactFileIdentity& identity) {
  // The two structs order their fields differently, sha256 first here and fourth in the identity.
  // identity() reverses the mapping, so from(x).identity() gives back x's fields.
  return {identity.sha256,    identity.device,           identity.inode,
          identity.byteCount, identity.changeTimeSeconds, identity.changeTimeNanoseconds};
}

LocalModelArtifactFileIdentity LocalModelManifestArtifact::identity() const {
  return {device, inode, byteCount, sha256, changeTimeSeconds, changeTimeNanoseconds};
}

std::optional<LocalModelManifestArtifact> LocalModelGenerationManifest::artifact(LocalModelArtifactKind kind) const {
  // Looks up the kind by its string key; an absent kind gives nullopt, and a found artifact is
  // returned by value.
  const auto found = artifacts.find(std::string(localModelArtifactKindKey(kind)));
  if (found == artifacts.end()) return std::nullopt;
  return found->second;
}

std::string encodeLocalModelRepositoryDocument(const LocalModelManifestArtifact& value) {
  // Each overload serializes its own toJson tree, so a sub-document such as a single artifact can
  // also be encoded standalone.
  return local_model_storage::canonicalJsonBytes(toJson(value));
}
std::string encodeLocalModelRepositoryDocument(const LocalModelGenerationManifest& value) {
  return local_model_storage::canonicalJsonBytes(toJson(value));
}
std::string encodeLocalModelRepositoryDocument(const LocalModelPendingCandidate& value) {
  return local_model_storage::canonicalJsonBytes(toJson(value));
}
std::string encodeLocalModelRepositoryDocument(const LocalModelActiveSelector& value) {
  return local_model_storage::canonicalJsonBytes(toJson(value));
}
std::string encodeLocalModelRepositoryDocument(const LocalModelLegacyFileIdentity& value) {
  return local_model_storage::canonicalJsonBytes(toJson(value));
}
std::string encodeLocalModelRepositoryDocument(const LocalModelLegacyDirectoryIdentity& value) {
  return local_model_storage::canonicalJsonBytes(toJson(value));
}
std::string encodeLocalModelRepositoryDocument(const LocalModelLegacyRepositoryRetirement& value) {
  return local_model_storage::canonicalJsonBytes(toJson(value));
}
std::string encodeLocalModelRepositoryDocument(const LocalModelRepositoryState& value) {
  return local_model_storage::canonicalJsonBytes(toJson(value));
}

template <>
LocalModelManifestArtifact decodeLocalModelRepositoryDocument<LocalModelManifestArtifact>(std::string_view bytes) {
  // Each specialization pairs a type with its from-function; a type with no specialization here
  // has no definition in this file.
  return decodeStateDocument<LocalModelManifestArtifact>(bytes, manifestArtifactFrom);
}
template <>
LocalModelGenerationManifest decodeLocalModelRepositoryDocument<LocalModelGenerationManifest>(std::string_view bytes) {
  return decodeStateDocument<LocalModelGenerationManifest>(bytes, manifestFrom);
}
template <>
LocalModelPendingCandidate decodeLocalModelRepositoryDocument<LocalModelPendingCandidate>(std::string_view bytes) {
  return decodeStateDocument<LocalModelPendingCandidate>(bytes, pendingFrom);
}
template <>
LocalModelActiveSelector decodeLocalModelRepositoryDocument<LocalModelActiveSelector>(std::string_view bytes) {
  return decodeStateDocument<LocalModelActiveSelector>(bytes, selectorFrom);
}
template <>
LocalModelLegacyFileIdentity decodeLocalModelRepositoryDocument<LocalModelLegacyFileIdentity>(std::string_view bytes) {
  return decodeStateDocument<LocalModelLegacyFileIdentity>(bytes, legacyFileFrom);
}
template <>
LocalModelLegacyDirectoryIdentity decodeLocalModelRepositoryDocument<LocalModelLegacyDirectoryIdentity>(
    std::string_view bytes) {
  return decodeStateDocument<LocalModelLegacyDirectoryIdentity>(bytes, legacyDirectoryFrom);
}
template <>
LocalModelLegacyRepositoryRetirement decodeLocalModelRepositoryDocument<LocalModelLegacyRepositoryRetirement>(
    std::string_view bytes) {
  return decodeStateDocument<LocalModelLegacyRepositoryRetirement>(bytes, retirementFrom);
}
template <>
LocalModelRepositoryState decodeLocalModelRepositoryDocument<LocalModelRepositoryState>(std::string_view bytes) {
  // The top-level state document, whose optional members may each be absent.
  return decodeStateDocument<LocalModelRepositoryState>(bytes, stateFrom);
}

}  // namespace murmurel
