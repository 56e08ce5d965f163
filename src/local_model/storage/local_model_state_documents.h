#pragma once

// The documents of the state folder: the layout's initialization record, the ready
// layout and each envelope's manifest. Their bytes are fixed: sorted keys, compact, "/"
// written as "\/", UUIDs in upper case, absent optionals left out, exact 64-bit
// integers. A body's digest is the lower-case hexadecimal SHA-256 of the body encoded
// alone, and a reader verifies it by encoding the decoded body again, so a key it does
// not know inside a body breaks the digest.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "local_model/vocabulary/local_model_operation_handle.h"

namespace murmurel {

inline constexpr std::int64_t kLocalModelStateLayoutVersion = 4;

// Read limits of the three documents and of an envelope's payload.
inline constexpr std::size_t kLocalModelStateLayoutInitializationByteLimit = 4096;
inline constexpr std::size_t kLocalModelStateLayoutByteLimit = 8192;
inline constexpr std::size_t kLocalModelStateManifestByteLimit = 4096;
inline constexpr std::size_t kLocalModelStatePayloadByteLimit = 1048576;

// The identity of one file or folder as fstat reports it. Ordered by device, then inode.
struct LocalModelStateFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  auto operator<=>(const LocalModelStateFileIdentity&) const = default;
};

// The identities of one envelope folder and the two files inside it.
struct LocalModelStateEnvelopeIdentity {
  LocalModelStateFileIdentity directory;
  LocalModelStateFileIdentity payload;
  LocalModelStateFileIdentity manifest;

  auto operator<=>(const LocalModelStateEnvelopeIdentity&) const = default;
};

// One entry of the state folder or of an envelope folder, by name.
struct LocalModelStateEntryID {
  std::string fileName;

  // "." + the state file's file name + ".active" / ".inactive".
  static LocalModelStateEntryID activeEnvelope(LocalModelManagedStateFile file);
  static LocalModelStateEntryID inactiveEnvelope(LocalModelManagedStateFile file);

  static LocalModelStateEntryID layoutInitializing();    // ".murmurel-state-layout-v4.initializing"
  static LocalModelStateEntryID layoutReadyCandidate();  // ".murmurel-state-layout-v4.ready.candidate"
  static LocalModelStateEntryID layoutReady();           // ".murmurel-state-layout-v4.ready"
  static LocalModelStateEntryID payload();               // "payload"
  static LocalModelStateEntryID manifest();              // "manifest.json"

  bool operator==(const LocalModelStateEntryID&) const = default;
};

// ".murmurel-state-layout-v4.initializing": written once when the layout is created.
struct LocalModelStateLayoutInitialization {
  std::int64_t version = kLocalModelStateLayoutVersion;
  Uuid layoutID;
  std::vector<LocalModelManagedStateFile> destinations;

  bool operator==(const LocalModelStateLayoutInitialization&) const = default;
};

// The layout proper. The keys of envelopeIdentities are state files' raw values; as
// read they are data and kept whatever they are.
struct LocalModelStateLayoutBody {
  std::int64_t version = kLocalModelStateLayoutVersion;
  Uuid layoutID;
  std::map<std::string, std::vector<LocalModelStateEnvelopeIdentity>> envelopeIdentities;

  // From the in-memory form: each set becomes an array sorted by the envelope folder's
  // identity (device, then inode, unsigned), so one layout always encodes to one text.
  static LocalModelStateLayoutBody make(
      const Uuid& layoutID, std::int64_t version,
      const std::map<LocalModelManagedStateFile, std::set<LocalModelStateEnvelopeIdentity>>& envelopeIdentities);

  bool operator==(const LocalModelStateLayoutBody&) const = default;
};

// ".murmurel-state-layout-v4.ready" (and its candidate).
struct LocalModelStateLayoutDocument {
  LocalModelStateLayoutBody body;
  std::string digest;

  bool operator==(const LocalModelStateLayoutDocument&) const = default;
};

// What one envelope holds. The optionals are absent exactly as the chain rules say
// (sequence 0 has no predecessor and no authority).
struct LocalModelStateEnvelopeBody {
  std::int64_t version = kLocalModelStateLayoutVersion;
  Uuid layoutID;
  LocalModelManagedStateFile destination = LocalModelManagedStateFile::generation;
  Uuid operationID;
  std::uint64_t sequence = 0;
  std::optional<std::string> predecessorDigest;
  std::optional<LocalModelStateEnvelopeIdentity> predecessorEnvelopeIdentity;
  LocalModelStateEnvelopeIdentity envelopeIdentity;
  std::optional<Uuid> lifecycleID;
  std::optional<std::uint64_t> lifecycleEpoch;
  std::optional<std::string> catalogFingerprint;
  bool hasValue = false;
  std::int64_t byteCount = 0;
  std::string payloadSHA256;

  bool operator==(const LocalModelStateEnvelopeBody&) const = default;
};

// "manifest.json". The digest is empty in a prepared manifest not yet authorised.
struct LocalModelStateEnvelopeDocument {
  LocalModelStateEnvelopeBody body;
  std::string digest;

  bool operator==(const LocalModelStateEnvelopeDocument&) const = default;
};

// The validated ready layout: all three state files, each with two distinct envelopes.
struct LocalModelStateLayout {
  Uuid layoutID;
  std::map<LocalModelManagedStateFile, std::set<LocalModelStateEnvelopeIdentity>> envelopeIdentities;

  bool operator==(const LocalModelStateLayout&) const = default;
};

// The canonical bytes. Throws malformedState only for a text field that is not UTF-8.
std::string encodeLocalModelStateDocument(const LocalModelStateFileIdentity& value);
std::string encodeLocalModelStateDocument(const LocalModelStateEnvelopeIdentity& value);
std::string encodeLocalModelStateDocument(const LocalModelStateLayoutInitialization& value);
std::string encodeLocalModelStateDocument(const LocalModelStateLayoutBody& value);
std::string encodeLocalModelStateDocument(const LocalModelStateLayoutDocument& value);
std::string encodeLocalModelStateDocument(const LocalModelStateEnvelopeBody& value);
std::string encodeLocalModelStateDocument(const LocalModelStateEnvelopeDocument& value);

// The digest of a body: SHA-256 of its canonical bytes, lower-case hexadecimal.
std::string localModelStateDigest(const LocalModelStateLayoutBody& body);
std::string localModelStateDigest(const LocalModelStateEnvelopeBody& body);
// The stored digest equals the recomputed one as exact text (an upper-case digest never
// matches, nor does the empty digest of a prepared manifest).
bool localModelStateDigestMatches(const LocalModelStateLayoutDocument& document);
bool localModelStateDigestMatches(const LocalModelStateEnvelopeDocument& document);

// Strict readers. Anything that is not exactly one document of the type throws
// malformedState: broken or truncated JSON, text that is not UTF-8, a key twice in one
// object, nesting deeper than any document has, more bytes than the largest document
// may hold, a missing required key or a null one, a wrong JSON type, a number that is
// fractional, negative where unsigned or beyond 64 bits, a text that is no UUID where
// one is required, an unknown state-file raw value. Unknown keys are ignored; a null
// optional reads as absent. Digests are not checked here.
template <typename Document>
Document decodeLocalModelStateDocument(std::string_view bytes);
// The documents there are; each reader is declared before any use of it.
template <>
LocalModelStateFileIdentity decodeLocalModelStateDocument<LocalModelStateFileIdentity>(std::string_view bytes);
template <>
LocalModelStateEnvelopeIdentity decodeLocalModelStateDocument<LocalModelStateEnvelopeIdentity>(std::string_view bytes);
template <>
LocalModelStateLayoutInitialization decodeLocalModelStateDocument<LocalModelStateLayoutInitialization>(std::string_view bytes);
template <>
LocalModelStateLayoutBody decodeLocalModelStateDocument<LocalModelStateLayoutBody>(std::string_view bytes);
template <>
LocalModelStateLayoutDocument decodeLocalModelStateDocument<LocalModelStateLayoutDocument>(std::string_view bytes);
template <>
LocalModelStateEnvelopeBody decodeLocalModelStateDocument<LocalModelStateEnvelopeBody>(std::string_view bytes);
template <>
LocalModelStateEnvelopeDocument decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(std::string_view bytes);

}  // namespace murmurel

template <>
struct std::hash<murmurel::LocalModelStateFileIdentity> {
  std::size_t operator()(const murmurel::LocalModelStateFileIdentity& identity) const noexcept;
};

template <>
struct std::hash<murmurel::LocalModelStateEnvelopeIdentity> {
  std::size_t operator()(const murmurel::LocalModelStateEnvelopeIdentity& identity) const noexcept;
};

template <>
struct std::hash<murmurel::LocalModelStateEntryID> {
  std::size_t operator()(const murmurel::LocalModelStateEntryID& entry) const noexcept {
    return std::hash<std::string>{}(entry.fileName);
  }
};
