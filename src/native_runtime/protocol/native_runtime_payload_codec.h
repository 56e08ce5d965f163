#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/protocol/native_worker_messages.h"

namespace murmurel {

// Packs audio samples for a transcription request and writes and reads the documents
// of the worker protocol. Stateless: every function may run on any thread at once.
class NativeRuntimePayloadCodec {
 public:
  // A document larger than the transport's largest frame cannot have come over it.
  static constexpr std::size_t kMaxDocumentBytes = 64u * 1024u * 1024u;
  // The deepest document of the protocol (an initialize reply: response, health,
  // handshake, identity set, identity) nests five levels; the rest leaves room for
  // fields a newer peer may add.
  static constexpr std::size_t kMaxDocumentDepth = 8;

  // The samples' IEEE-754 binary32 bit patterns, unchanged (NaN and infinities
  // included), four bytes each, least significant byte first, no header.
  static std::vector<std::uint8_t> encodeSamples(std::span<const float> samples);

  // The inverse of encodeSamples. A payload that does not hold whole samples throws
  // NativeRuntimeException(invalidSamplePayload): a partial sample never reaches an engine.
  static std::vector<float> decodeSamples(std::span<const std::uint8_t> payload);

  // One compact JSON object. Throws json::JsonWriteError when the record holds a NaN or
  // an infinity, or text that is not UTF-8, or when the peer could not read it back
  // (see decode); callers rely on such an encode failing.
  template <typename Record>
  static std::string encode(const Record& record);

  // Reads one document of at most kMaxDocumentBytes, nested at most kMaxDocumentDepth
  // levels; both are checked before any value is built, so a hostile peer's document
  // costs one pass over its bytes. Any failure throws NativeRuntimeException(invalidPayload) and
  // nothing else escapes, except that a transcription request whose audio payload does
  // not hold whole samples (and is otherwise valid) throws invalidSamplePayload.
  template <typename Record>
  static Record decode(std::string_view document);
};

// Every record the codec writes and reads, each named once: the header declares and
// the codec's source instantiates encode and decode for each entry of this one list.
#define MURMUREL_NATIVE_CODEC_RECORDS(X) \
  X(NativeInitializeRequest)             \
  X(NativeInitializeResponse)            \
  X(NativeShutdownRequest)               \
  X(NativeShutdownResponse)              \
  X(NativeTranscriptionRequest)          \
  X(NativeTranscriptionResponse)         \
  X(NativePolishRequest)                 \
  X(NativePolishResponse)                \
  X(NativePromptContext)                 \
  X(NativeStyleCorrection)               \
  X(NativeShortcut)                      \
  X(NativeModelArtifactIdentity)         \
  X(NativeModelArtifactIdentitySet)      \
  X(NativeModelRuntimeConfiguration)     \
  X(NativeRuntimeHandshakePayload)       \
  X(NativeRuntimeHealth)                 \
  X(NativeFailure)

#define MURMUREL_NATIVE_CODEC_DECLARE(Record)                                           \
  extern template std::string NativeRuntimePayloadCodec::encode<Record>(const Record&); \
  extern template Record NativeRuntimePayloadCodec::decode<Record>(std::string_view);
MURMUREL_NATIVE_CODEC_RECORDS(MURMUREL_NATIVE_CODEC_DECLARE)
#undef MURMUREL_NATIVE_CODEC_DECLARE

}  // namespace murmurel
