/*
 * Checks the repository document coder: the exact bytes written for an empty and a full state,
 * that decoding and re-encoding give those bytes back, which loose inputs still read and as what,
 * which malformed ones throw json::JsonShapeError, that older-layout files read and write as
 * documents on their own, and how a manifest finds an artifact by kind. fullState supplies the one
 * fully populated state that both the round-trip test and the older-layout test compare against.
 */
#include "local_model/storage/local_model_repository_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json.h"

namespace murmurel {
namespace {

// Each digest repeats one hex letter, so they sort as A < B < C; the tests use that order to tell
// a list the reader sorts from a list that is kept as given.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

// Dereferences the parse result without checking it, so only well-formed UUID text may be passed
// here.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

// Every optional and every map is filled so that the round trip touches each field, with integers
// at the edges: 2^64-1 and 2^53+1 for the speech file's device and inode, (2^63)+5 for a legacy
// device beyond the signed range, a byte count of 2588147712 beyond the 32-bit signed range, and a
// negative change time.
LocalModelRepositoryState fullState() {
  LocalModelRepositoryState state;
  LocalModelGenerationManifest active;
  active.generationID = uuid("0A1B2C3D-0000-4000-8000-00000000000A");
  active.catalogFingerprint = kDigestC;
  // Device and inode numbers use all 64 bits; a detour through a double would lose them.
  active.artifacts["speech"] = {kDigestA, std::numeric_limits<std::uint64_t>::max(), (1ULL << 53) + 1, 574041195,
                                1700000000, 999999999};
  // A change time of -1 shows that the signed fields keep their sign through writing and reading.
  active.artifacts["vad"] = {kDigestB, 66305, 12, 885098, -1, 0};
  active.artifacts["polish"] = {kDigestC, 66305, 13, 2588147712, 1700000001, 1};
  state.active = active;
  state.pending = LocalModelPendingCandidate{2, uuid("0A1B2C3D-0000-4000-8000-00000000000B"), kDigestC,
                                             {kDigestA, kDigestB}};
  // B before A: the expected bytes keep this order and the decoded state equals it, so the retired
  // list is sorted neither on writing nor on reading, unlike the pending list.
  state.retiredArtifactSHA256 = {kDigestB, kDigestA};
  LocalModelLegacyRepositoryRetirement retirement;
  // (2^63)+5 is written as 9223372036854775813, which is above the largest signed 64-bit value.
  retirement.rootFiles["active.json"] = {(1ULL << 63) + 5, 7, 120};
  retirement.rootFiles["pending.json"] = {1, 8, 0};
  retirement.generationFiles["0a1b2c3d-0000-4000-8000-00000000000a.json"] = {1, 9, 400};
  retirement.generationsDirectory = LocalModelLegacyDirectoryIdentity{1, 10};
  state.legacyRetirement = retirement;
  return state;
}

// The version and the empty retired list are written even at their defaults, while the three
// absent optionals are left out, which gives exactly 40 bytes.
TEST(LocalModelRepositoryStateTest, TheEmptyStateIsTheFortyByteDocumentAndReadsBackEqual) {
  const LocalModelRepositoryState empty;
  const std::string bytes = encodeLocalModelRepositoryDocument(empty);
  EXPECT_EQ(bytes, R"({"retiredArtifactSHA256":[],"version":2})");
  EXPECT_EQ(bytes.size(), 40u);
  EXPECT_EQ(decodeLocalModelRepositoryDocument<LocalModelRepositoryState>(bytes), empty);
}

// Keys are sorted at every level (active, legacyRetirement, pending, retiredArtifactSHA256,
// version at the top; polish, speech, vad in the map), UUIDs come out in upper case, and the large
// integers appear as exact decimals.
TEST(LocalModelRepositoryStateTest, AFullStateIsWrittenWithSortedKeysAndRoundTripsExactly) {
  const LocalModelRepositoryState state = fullState();
  const std::string bytes = encodeLocalModelRepositoryDocument(state);
  const std::string a = kDigestA, b = kDigestB, c = kDigestC;
  EXPECT_EQ(bytes,
            R"({"active":{"artifacts":{"polish":{"byteCount":2588147712,"changeTimeNanoseconds":1,)"
            R"("changeTimeSeconds":1700000001,"device":66305,"inode":13,"sha256":")" + c + R"("},)"
            R"("speech":{"byteCount":574041195,"changeTimeNanoseconds":999999999,"changeTimeSeconds":1700000000,)"
            R"("device":18446744073709551615,"inode":9007199254740993,"sha256":")" + a + R"("},)"
            R"("vad":{"byteCount":885098,"changeTimeNanoseconds":0,"changeTimeSeconds":-1,"device":66305,)"
            R"("inode":12,"sha256":")" + b + R"("}},"catalogFingerprint":")" + c +
                R"(","generationID":"0A1B2C3D-0000-4000-8000-00000000000A","version":2},)"
                R"("legacyRetirement":{"generationFiles":{"0a1b2c3d-0000-4000-8000-00000000000a.json":)"
                R"({"byteCount":400,"device":1,"inode":9}},"generationsDirectory":{"device":1,"inode":10},)"
                R"("rootFiles":{"active.json":{"byteCount":120,"device":9223372036854775813,"inode":7},)"
                R"("pending.json":{"byteCount":0,"device":1,"inode":8}}},)"
                R"("pending":{"artifactSHA256":[")" + a + R"(",")" + b + R"("],"catalogFingerprint":")" + c +
                R"(","generationID":"0A1B2C3D-0000-4000-8000-00000000000B","version":2},)"
                R"("retiredArtifactSHA256":[")" + b + R"(",")" + a + R"("],"version":2})");
  const auto decoded = decodeLocalModelRepositoryDocument<LocalModelRepositoryState>(bytes);
  EXPECT_EQ(decoded, state);
  // Encoding the decoded value yields the same bytes, so the written form of a state does not
  // change across a read.
  EXPECT_EQ(encodeLocalModelRepositoryDocument(decoded), bytes);
}

// Each case is text the reader accepts although it is not what the writer would produce, paired
// with the state it must read as.
TEST(LocalModelRepositoryStateTest, ReadingIsLenientOnlyWhereTheFormatAllowsIt) {
  const std::string a = kDigestA, b = kDigestB;
  struct Case {
    const char* what;
    std::string text;
    LocalModelRepositoryState expected;
  };
  LocalModelRepositoryState withPending;
  // Version 1 and the fingerprint "f" are accepted: reading checks shapes, not values.
  withPending.pending = LocalModelPendingCandidate{1, uuid("0A1B2C3D-0000-4000-8000-00000000000B"), "f", {}};
  LocalModelRepositoryState withSortedPending = withPending;
  // Input B, A, B is expected back as A, B, B: sorted, with the duplicate kept.
  withSortedPending.pending->artifactSHA256 = {a, b, b};
  // Leaves the pending object open so each case appends its own tail; its UUID is lower case while
  // the expected one was parsed from upper case.
  const std::string pendingHead = R"({"retiredArtifactSHA256":[],"version":2,"pending":{"version":1,)"
                                  R"("generationID":"0a1b2c3d-0000-4000-8000-00000000000b","catalogFingerprint":"f")";
  const std::vector<Case> cases = {
      {"a null optional reads as absent", R"({"active":null,"legacyRetirement":null,"retiredArtifactSHA256":[],"version":2})",
       LocalModelRepositoryState{}},
      {"unknown keys are ignored", R"({"retiredArtifactSHA256":[],"version":2,"future":{"x":[1,2]}})",
       LocalModelRepositoryState{}},
      {"a pending record without its list has an empty one, a lower-case UUID reads as the same UUID",
       pendingHead + "}}", withPending},
      {"a null list reads as empty", pendingHead + R"(,"artifactSHA256":null}})", withPending},
      {"the list is sorted on reading and duplicates are kept",
       pendingHead + R"(,"artifactSHA256":[")" + b + R"(",")" + a + R"(",")" + b + R"("],"extra":true}})",
       withSortedPending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeLocalModelRepositoryDocument<LocalModelRepositoryState>(c.text), c.expected);
  }
}

// Each text must throw json::JsonShapeError; SCOPED_TRACE names the rule a failing case breaks.
TEST(LocalModelRepositoryStateTest, ADocumentThatBreaksItsShapeIsRefused) {
  const std::string manifest =
      R"({"version":2,"generationID":"0A1B2C3D-0000-4000-8000-00000000000A","catalogFingerprint":"f","artifacts":{"vad":)";
  const std::string artifactTail = R"(,"inode":1,"byteCount":1,"changeTimeSeconds":1,"changeTimeNanoseconds":1}}})";
  // Splices a device number's text into an otherwise well-shaped state, so only that number
  // decides acceptance; the sha256 value "x" passes because its form is not checked.
  const auto withActive = [&](const std::string& device) {
    return R"({"retiredArtifactSHA256":[],"version":2,"active":)" + manifest + R"({"sha256":"x","device":)" +
           device + artifactTail + "}";
  };
  // Forty nested arrays under an unknown key: the depth limit applies even to a value the reader
  // would otherwise ignore.
  std::string deep = R"({"retiredArtifactSHA256":[],"version":2,"x":)";
  for (int i = 0; i < 40; ++i) deep += "[";
  for (int i = 0; i < 40; ++i) deep += "]";
  deep += "}";
  // One retired entry of 1048576 bytes pushes the document past the payload limit whatever the
  // rest holds.
  std::string huge = R"({"retiredArtifactSHA256":[")" + std::string(1048576, 'a') + R"("],"version":2})";

  const std::vector<std::pair<const char*, std::string>> refused = {
      {"no retired list", R"({"version":2})"},
      {"a null retired list", R"({"retiredArtifactSHA256":null,"version":2})"},
      {"a version that is text", R"({"retiredArtifactSHA256":[],"version":"2"})"},
      {"a fractional version", R"({"retiredArtifactSHA256":[],"version":2.5})"},
      {"a retired entry that is no text", R"({"retiredArtifactSHA256":[1],"version":2})"},
      {"an active manifest that is no object", R"({"retiredArtifactSHA256":[],"version":2,"active":[]})"},
      {"a device number below zero", withActive("-1")},
      {"a device number beyond 64 bits", withActive("18446744073709551616")},
      {"a device number with a fraction", withActive("1.0")},
      {"a generation id that is no UUID",
       R"({"retiredArtifactSHA256":[],"version":2,"pending":{"version":2,"generationID":"nope","catalogFingerprint":"f"}})"},
      {"a key given twice", R"({"retiredArtifactSHA256":[],"version":2,"version":3})"},
      {"nesting far deeper than any document", deep},
      {"more bytes than a state payload holds", huge},
      {"an array at the top", R"([])"},
      {"trailing bytes", R"({"retiredArtifactSHA256":[],"version":2} x)"},
      {"truncated", R"({"retiredArtifactSHA256":[],"vers)"},
      {"text that is not UTF-8", "{\"retiredArtifactSHA256\":[\"\xff\"],\"version\":2}"},
  };
  for (const auto& [what, text] : refused) {
    SCOPED_TRACE(what);
    EXPECT_THROW(decodeLocalModelRepositoryDocument<LocalModelRepositoryState>(text), json::JsonShapeError);
  }
}

// The older layout's selector and a pending record read or write as documents on their own, and a
// manifest survives a round trip outside the state; a selector without catalogFingerprint is
// refused.
TEST(LocalModelRepositoryStateTest, TheOlderLayoutFilesReadOnTheirOwn) {
  const auto selector = decodeLocalModelRepositoryDocument<LocalModelActiveSelector>(
      R"({"version":1,"generationID":"0a1b2c3d-0000-4000-8000-00000000000a","catalogFingerprint":"f"})");
  EXPECT_EQ(selector, (LocalModelActiveSelector{1, uuid("0A1B2C3D-0000-4000-8000-00000000000A"), "f"}));
  EXPECT_THROW(decodeLocalModelRepositoryDocument<LocalModelActiveSelector>(
                   R"({"version":1,"generationID":"0a1b2c3d-0000-4000-8000-00000000000a"})"),
               json::JsonShapeError);

  const LocalModelPendingCandidate pending{2, uuid("0A1B2C3D-0000-4000-8000-00000000000B"), "f", {kDigestA}};
  EXPECT_EQ(encodeLocalModelRepositoryDocument(pending),
            R"({"artifactSHA256":[")" + kDigestA +
                R"("],"catalogFingerprint":"f","generationID":"0A1B2C3D-0000-4000-8000-00000000000B","version":2})");

  const auto manifest = decodeLocalModelRepositoryDocument<LocalModelGenerationManifest>(
      encodeLocalModelRepositoryDocument(*fullState().active));
  EXPECT_EQ(manifest, *fullState().active);
}

// Lookup uses the kind's key only: voiceActivityDetection finds the entry under "vad", not the one
// stored under its enum name, and kinds with no entry give no value.
TEST(LocalModelRepositoryStateTest, AManifestFindsEachKindUnderItsOwnKeyOnly) {
  LocalModelGenerationManifest manifest;
  manifest.artifacts["vad"] = {kDigestB, 1, 2, 3, 4, 5};
  manifest.artifacts["voiceActivityDetection"] = {kDigestA, 1, 2, 3, 4, 5};
  ASSERT_TRUE(manifest.artifact(LocalModelArtifactKind::voiceActivityDetection).has_value());
  EXPECT_EQ(manifest.artifact(LocalModelArtifactKind::voiceActivityDetection)->sha256, kDigestB);
  EXPECT_FALSE(manifest.artifact(LocalModelArtifactKind::textPolish).has_value());
  EXPECT_FALSE(manifest.artifact(LocalModelArtifactKind::speechRecognition).has_value());
}

}  // namespace
}  // namespace murmurel
