/*
 * Tests the worker protocol codec: little-endian binary32 sample packing, the base64 audio field
 * of a transcription request, and the request reader's fast path that finds the audio string in
 * the raw text, which must accept and refuse exactly what the plain tree reader does. Further
 * tests pin which of the two errors a decode throws, the size and depth limits, every truncation,
 * random damage, and a three-second round trip.
 */
#include "native_runtime/protocol/native_runtime_payload_codec.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"

namespace murmurel {
namespace {

using Codec = NativeRuntimePayloadCodec;
using Bytes = std::vector<std::uint8_t>;

// Answers the case a failed decode throws; a document that decodes records a test failure and
// answers workerUnavailable, which no caller expects, so the caller's comparison fails too.
NativeRuntimeError decodeError(std::string_view document) {
  try {
    (void)Codec::decode<NativeTranscriptionRequest>(document);
  } catch (const NativeRuntimeException& error) {
    return error.error();
  }
  ADD_FAILURE() << "decoded: " << document.substr(0, 200);
  return NativeRuntimeError::workerUnavailable;
}

// A final request with no sequence, sample rate 16000, and a prompt context holding a non-ASCII
// word, so the writer must carry UTF-8.
NativeTranscriptionRequest request(std::vector<float> samples) {
  return {"5D41402A", "9B2C1F0E", NativeASRRequestKind::final, std::nullopt, Codec::encodeSamples(samples), 16000,
          {{"Zoë"}, {{"teh", "the"}}, {}}};
}

TEST(NativeRuntimePayloadCodecTest, SamplesAreLittleEndianBinary32OnTheWire) {
  const float quietNaN = std::bit_cast<float>(0x7FC00001u);  // a payload bit must survive too
  // Each expected group is one sample's four bytes, least significant first, whatever the host's
  // byte order.
  const std::vector<float> samples = {1.0f, -0.5f, -0.0f, std::numeric_limits<float>::infinity(), quietNaN,
                                      std::bit_cast<float>(0x00000001u)};
  const Bytes expected = {
      0x00, 0x00, 0x80, 0x3F,  // 1.0
      0x00, 0x00, 0x00, 0xBF,  // -0.5
      0x00, 0x00, 0x00, 0x80,  // -0.0
      0x00, 0x00, 0x80, 0x7F,  // +infinity
      0x01, 0x00, 0xC0, 0x7F,  // NaN with payload 1
      0x01, 0x00, 0x00, 0x00,  // smallest subnormal
  };
  EXPECT_EQ(Codec::encodeSamples(samples), expected);

  const std::vector<float> back = Codec::decodeSamples(expected);
  ASSERT_EQ(back.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Compared as bit patterns, since NaN never equals itself and -0.0 equals 0.0 as floats.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(samples[i])) << i;
  }
  EXPECT_TRUE(Codec::encodeSamples({}).empty());
  EXPECT_TRUE(Codec::decodeSamples({}).empty());
}

TEST(NativeRuntimePayloadCodecTest, RequestCarriesThePayloadAsStandardBase64) {
  const auto tree = nlohmann::json::parse(Codec::encode(request({1.0f, -0.5f})));
  // Two samples are eight bytes; 8 bytes make three base64 groups, so twelve characters ending in
  // one pad.
  EXPECT_EQ(tree.at("audioSampleData"), "AACAPwAAAL8=");
  EXPECT_EQ(tree.at("kind"), "final");
  EXPECT_EQ(tree.at("sampleRate"), 16000);
  EXPECT_FALSE(tree.contains("sequence"));

  const auto empty = nlohmann::json::parse(Codec::encode(request({})));
  // With no samples the direct writer still writes the key with an empty string before the other
  // fields.
  EXPECT_EQ(empty.at("audioSampleData"), "");
}

TEST(NativeRuntimePayloadCodecTest, PartialSamplesAreRefused) {
  for (std::size_t size : {1u, 2u, 3u, 5u, 7u}) {
    EXPECT_THROW(
        {
          try {
            (void)Codec::decodeSamples(Bytes(size, 0));
          } catch (const NativeRuntimeException& error) {
            // Every byte count that is not a multiple of four is refused as invalidSamplePayload,
            // then rethrown for EXPECT_THROW.
            EXPECT_EQ(error.error(), NativeRuntimeError::invalidSamplePayload);
            throw;
          }
        },
        NativeRuntimeException)
        << size;
  }

  // Six bytes: one sample and a half. Refused when the document is otherwise valid,
  // but a document that is broken elsewhere stays an invalid payload.
  const std::string sixBytes =
      R"({"requestId":"R","sessionId":"S","kind":"final","audioSampleData":"AACAPwAA","sampleRate":16000,)"
      R"("promptContext":{"customWords":[],"styleCorrections":[],"shortcuts":[]}})";
  EXPECT_EQ(decodeError(sixBytes), NativeRuntimeError::invalidSamplePayload);
  std::string sixBytesNoRate = sixBytes;
  sixBytesNoRate.replace(sixBytesNoRate.find("\"sampleRate\":16000,"), 19, "");
  // Without the required sampleRate the document itself is invalid, and that wins over the partial
  // audio.
  EXPECT_EQ(decodeError(sixBytesNoRate), NativeRuntimeError::invalidPayload);
  std::string sixBytesEscaped = sixBytes;  // the escaped form takes the plain road: same answer
  sixBytesEscaped.replace(sixBytesEscaped.find("AACAPwAA"), 8, R"(AACAPw\u0041A)");
  EXPECT_EQ(decodeError(sixBytesEscaped), NativeRuntimeError::invalidSamplePayload);
}

// The request reader finds the audio string in the raw text; whatever it meets, it must
// answer exactly what reading the whole tree answers.
TEST(NativeRuntimePayloadCodecTest, RequestReaderAgreesWithTheTreeReader) {
  // A custom word holding an escaped quote and a closing brace: the scanner must step over it as
  // string content, not end the object there.
  const std::string context = R"("promptContext":{"customWords":["a\"}b"],"styleCorrections":[],"shortcuts":[]})";
  // Each entry makes AudioFieldLocator either find the right top-level string or answer nothing:
  // audio after the other keys, surrounding whitespace, decoy keys, escapes, a repeated key, and
  // breakage a scanner that only delimits numbers and literals could miss.
  const std::vector<std::string> documents = {
      Codec::encode(request({0.25f, -1.0f, 3.0f})),
      R"({"requestId":"R","sessionId":"S","kind":"eager","sequence":7,"sampleRate":16000,)" + context +
          R"(,"audioSampleData":"+/+/AAAA"})",
      " \t\r\n{ \"audioSampleData\" : \"AAAAAA==\" , \"requestId\":\"R\",\"sessionId\":\"S\",\"kind\":\"final\","
      "\"sampleRate\":1," + context + " } \n",
      // Decoys: the key inside a string, inside a nested object, inside an array.
      R"({"note":"\"audioSampleData\":\"AAAA\"","nested":{"audioSampleData":"////"},"list":[{"audioSampleData":1}],)"
      R"("requestId":"R","sessionId":"S","kind":"final","audioSampleData":"AACAPw==","sampleRate":1,)" + context + "}",
      // The key written with an escape, and the value with escapes.
      R"({"audio\u0053ampleData":"AACAPw==","requestId":"R","sessionId":"S","kind":"final","sampleRate":1,)" + context +
          "}",
      R"({"audioSampleData":"AACA\/w==","requestId":"R","sessionId":"S","kind":"final","sampleRate":1,)" + context + "}",
      // The key twice.
      R"({"audioSampleData":"AAAAAA==","audioSampleData":"AACAPw==","requestId":"R","sessionId":"S",)"
      R"("kind":"final","sampleRate":1,)" + context + "}",
      // Broken in ways the scanner might step over.
      R"({"audioSampleData":"AACAPw==","requestId":"R","sessionId":"S","kind":"final","sampleRate":1,)" + context +
          "} x",
      R"({"audioSampleData":"AACAPw==","requestId":"R","sessionId":"S","kind":"final","sampleRate":01,)" + context +
          "}",
      R"({"audioSampleData":"AACAPw==","requestId":"R","sessionId":"S","kind":"final","sampleRate":1,)" + context +
          ",}",
      R"({"audioSampleData":"AACAPw==","requestId":"R","sessionId":"S","kind":"final","sampleRate":1,"x":[}],)" +
          context + "}",
      R"({"audioSampleData":"AACAPw==" "requestId":"R","sessionId":"S","kind":"final","sampleRate":1,)" + context +
          "}",
      R"({"audioSampleData":"AAC)" "\x01" R"(APw==","requestId":"R","sessionId":"S","kind":"final","sampleRate":1,)" +
          context + "}",
      R"({"audioSampleData":AACAPw==,"requestId":"R","sessionId":"S","kind":"final","sampleRate":1,)" + context + "}",
      R"({"audioSampleData":"AACAPw==","requestId":"R","sessionId":"S","kind":"final","sampleRate":1,)" + context,
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    std::optional<NativeTranscriptionRequest> viaTree;
    try {
      viaTree = NativeTranscriptionRequest::fromJson(json::parseObject(document));
    } catch (const std::exception&) {
    }
    // decode refuses partial samples while fromJson accepts them, so such a tree answer counts as
    // a refusal.
    if (viaTree && viaTree->audioSampleData.size() % 4 != 0) viaTree.reset();
    try {
      const auto decoded = Codec::decode<NativeTranscriptionRequest>(document);
      // A document only decode accepts would mean the scanner stepped over something the parser
      // refuses.
      ASSERT_TRUE(viaTree.has_value()) << "the tree reader refuses this";
      EXPECT_TRUE(decoded == *viaTree);
    } catch (const NativeRuntimeException& error) {
      EXPECT_FALSE(viaTree.has_value()) << "refused with " << toString(error.error());
    }
  }
}

TEST(NativeRuntimePayloadCodecTest, EveryTruncationIsRefused) {
  const std::string document = Codec::encode(request({0.5f, 0.25f}));
  // Every proper prefix, the empty one included, is refused as invalidPayload, never
  // invalidSamplePayload, since no cut leaves a valid document.
  for (std::size_t length = 0; length < document.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(decodeError(document.substr(0, length)), NativeRuntimeError::invalidPayload);
  }
}

TEST(NativeRuntimePayloadCodecTest, OversizedDocumentsAreRefusedUnread) {
  std::string huge = Codec::encode(request({}));
  // Spaces after the opening brace keep the JSON valid but exceed kMaxDocumentBytes, so only the
  // size check can refuse it.
  huge.insert(1, std::string(Codec::kMaxDocumentBytes, ' '));  // valid JSON, just too big
  EXPECT_EQ(decodeError(huge), NativeRuntimeError::invalidPayload);
}

TEST(NativeRuntimePayloadCodecTest, NestingBeyondTheProtocolsDepthIsRefused) {
  auto withUnknownKey = [](std::size_t levels) {
    return R"({"deep":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"requestId":"R"})";
  };
  // An unknown key may nest as deep as the limit allows, counting the document itself.
  EXPECT_EQ(Codec::decode<NativeShutdownRequest>(withUnknownKey(Codec::kMaxDocumentDepth - 1)).requestId, "R");
  EXPECT_EQ(decodeError(withUnknownKey(Codec::kMaxDocumentDepth)), NativeRuntimeError::invalidPayload);
  // The bomb of a misbehaving peer, on both roads of the request reader.
  EXPECT_EQ(decodeError(std::string(1 << 20, '[')), NativeRuntimeError::invalidPayload);
  EXPECT_EQ(decodeError(R"({"audioSampleData":"","x":)" + std::string(1 << 20, '[')),
            NativeRuntimeError::invalidPayload);

  // The deepest document of the protocol is written and read within the limit.
  NativeModelArtifactIdentity identity;
  identity.sha256 = std::string(64, 'a');
  NativeRuntimeHandshakePayload handshake;
  handshake.appBuild = "1";
  handshake.workerBuild = "1";
  handshake.catalogFingerprint = "f";
  handshake.artifactIdentities = NativeModelArtifactIdentitySet{identity, identity, identity};
  const NativeInitializeResponse response{
      NativeRuntimeHealth{NativeRuntimeState::ready, true, true, 0, handshake}};
  // The deepest protocol document must pass both the writer's and the reader's depth checks and
  // read back equal.
  EXPECT_EQ(Codec::decode<NativeInitializeResponse>(Codec::encode(response)), response);
}

// Random damage to valid documents: the reader answers a record or invalidPayload,
// and nothing else escapes.
TEST(NativeRuntimePayloadCodecTest, DamagedDocumentsNeverEscapeTheProtocolError) {
  NativeTranscriptionRequest eager = request({0.5f, -0.25f, 1.0f});
  eager.kind = NativeASRRequestKind::eager;
  eager.sequence = 3;
  const std::string documents[] = {
      Codec::encode(eager),
      Codec::encode(NativeInitializeResponse{{NativeRuntimeState::ready, true, false, 2, std::nullopt}}),
  };
  // Structural characters, an escape, base64 characters, NUL and a byte that is not UTF-8, so
  // damage reaches both the scanner and the parser.
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', 'A', '/', ' ', '\0', '\xff', 'n'};
  std::mt19937 random(20240611);
  for (const std::string& original : documents) {
    for (int round = 0; round < 3000; ++round) {
      std::string damaged = original;
      // One to three edits each round: overwrite a byte, erase one to four bytes, or insert a
      // byte.
      const int edits = 1 + static_cast<int>(random() % 3);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = random() % damaged.size();
        switch (random() % 3) {
          case 0: damaged[at] = replacements[random() % sizeof(replacements)]; break;
          case 1: damaged.erase(at, 1 + random() % 4); break;
          default: damaged.insert(at, 1, replacements[random() % sizeof(replacements)]); break;
        }
        // Keeps damaged.size() above zero for the next modulo.
        if (damaged.empty()) damaged = "{";
      }
      try {
        // The request takes the scanner's road; the initialize reply only the plain reader.
        if (&original == &documents[0]) {
          (void)Codec::decode<NativeTranscriptionRequest>(damaged);
        } else {
          (void)Codec::decode<NativeInitializeResponse>(damaged);
        }
      } catch (const NativeRuntimeException& error) {
        // A damaged request may still parse with partial audio, so invalidSamplePayload is allowed
        // too.
        EXPECT_TRUE(error.error() == NativeRuntimeError::invalidPayload ||
                    error.error() == NativeRuntimeError::invalidSamplePayload);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "escaped: " << error.what() << " for " << damaged;
      }
    }
  }
}

TEST(NativeRuntimePayloadCodecTest, LongRecordingSurvivesTheRoundTrip) {
  // 48000 samples are 192000 bytes, which the direct writer appends as 256000 base64 characters.
  std::vector<float> samples(16000 * 3);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.01f);
  const NativeTranscriptionRequest original = request(samples);
  const std::string document = Codec::encode(original);
  // The direct writer and the tree writer produce the same document, key order aside.
  EXPECT_EQ(nlohmann::json::parse(document), original.toJson());
  const auto decoded = Codec::decode<NativeTranscriptionRequest>(document);
  EXPECT_TRUE(decoded == original);
  // The decoded payload unpacks to exactly the original floats.
  EXPECT_EQ(Codec::decodeSamples(decoded.audioSampleData), samples);
}

}  // namespace
}  // namespace murmurel
