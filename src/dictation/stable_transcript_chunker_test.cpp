/*
 * Tests the chunker with its default configuration: 2 agreeing snapshots, a minimum of 80
 * characters and a maximum of 360. A table of snapshot sequences is checked against the chunks of
 * the final update. Separate tests cover successive chunks, invalidation, canonically equivalent
 * accents and invalid UTF-8. The helpers build texts whose character counts are known, so each
 * case lands just on or just off a boundary.
 */
#include "dictation/stable_transcript_chunker.h"

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace murmurel {
namespace {

// `count` characters of words: four letters and a space, so that a space is never far
// from any cut.
std::string words(std::size_t count) {
  std::string text;
  while (text.size() < count) text += text.size() % 5 == 4 ? ' ' : 'w';
  return text;
}

// The text is all ASCII, so its byte length equals its character count.
std::string letters(std::size_t count, char letter = 'a') { return std::string(count, letter); }

// `count` characters of several scalars each: a ZWJ family emoji and an e with a
// combining acute in turn.
std::string clusters(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // Each iteration adds exactly one grapheme cluster made of several bytes, so `count` counts
    // characters, not bytes.
    text += i % 2 == 0 ? "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9" : "e\xCC\x81";
  }
  return text;
}

// `text` with the character at 1-based position `at` replaced by `mark`.
std::string withAt(std::string text, std::size_t at, const std::string& mark) {
  // The position is a byte offset, so it matches the character position only while the text before
  // it is single-byte. Every caller passes ASCII letters. Replacing with "\r\n" adds a byte but no
  // character.
  return text.replace(at - 1, 1, mark);
}

struct ChunkCase {
  std::string name;
  std::vector<std::string> snapshots;
  // Only the update returned for the last snapshot is compared; earlier updates are overwritten at
  // the loop below.
  std::vector<std::string> chunks;  // of the last snapshot
  bool invalidated = false;
};

// Makes gtest print the case name rather than the raw struct bytes.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ChunkBoundaries : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkBoundaries, CommitWhatTwoSnapshotsAgreeOn) {
  const ChunkCase& c = GetParam();
  StableTranscriptChunker chunker;
  StableTranscriptChunkerUpdate update;
  // Each case uses a fresh default chunker, so the history starts empty.
  for (const std::string& snapshot : c.snapshots) update = chunker.observeSnapshot(snapshot);

  std::vector<std::string> texts;
  for (const StableTranscriptChunk& chunk : update.chunks) {
    // observeSnapshot never marks a chunk final.
    EXPECT_FALSE(chunk.isFinal);
    texts.push_back(chunk.text);
  }
  EXPECT_EQ(texts, c.chunks);
  EXPECT_EQ(update.invalidated, c.invalidated);
}

// This is 99 'a's, a '.', three spaces and 100 'b's, 203 characters in all. The mark at index 99
// gives cut 100, and the spaces extend it to 103.
const std::string kSentence100 = letters(99) + ".   " + letters(100, 'b');

// In OnlyTheAgreedPrefixCounts, the second snapshot has 'Z' at character 99, so only 98 characters
// agree, which is under the minimum. In TheLastMarkWithinTheMaximumWins, cuts at 90 and 300 both
// clear 80, and the later one is kept. In the emoji cases, 78 clusters plus '.' make 79 characters
// and no chunk, while 79 clusters plus '.' make 80.
INSTANTIATE_TEST_SUITE_P(
    Table, ChunkBoundaries,
    ::testing::Values(
        ChunkCase{"OneSnapshotIsNeverStable", {letters(500)}, {}},
        ChunkCase{"SeventyNineAgreedCharactersAreTooFew", {withAt(letters(79), 79, "."), withAt(letters(79), 79, ".")}, {}},
        ChunkCase{"AMarkAtCharacterEightyEndsAChunk",
                  {withAt(letters(120), 80, "."), withAt(letters(120), 80, ".")},
                  {withAt(letters(80), 80, ".")}},
        ChunkCase{"AMarkWithinTheFirstSeventyNineNeverEndsAChunk",
                  {withAt(letters(200), 79, "!"), withAt(letters(200), 79, "!")},
                  {}},
        ChunkCase{"TheCutTakesTheSpacesAfterTheMark",
                  {kSentence100, kSentence100},
                  {withAt(letters(100), 100, ".") + "   "}},
        ChunkCase{"TheLastMarkWithinTheMaximumWins",
                  {withAt(withAt(letters(400), 90, "?"), 300, ";"), withAt(withAt(letters(400), 90, "?"), 300, ";")},
                  {withAt(withAt(letters(300), 90, "?"), 300, ";")}},
        ChunkCase{"AMarkBeyondTheMaximumDoesNotCount",
                  {withAt(letters(500), 361, "."), withAt(letters(500), 361, ".")},
                  {letters(360)}},
        ChunkCase{"ThreeHundredCharactersWithoutMarksWaitForMore", {words(300), words(300)}, {}},
        ChunkCase{"FiveHundredWithoutMarksOrSpacesCutHardAt360", {letters(500), letters(500)}, {letters(360)}},
        ChunkCase{"FiveHundredWithASpaceAt300CutAfterIt",
                  {withAt(letters(500), 300, " "), withAt(letters(500), 300, " ")},
                  {withAt(letters(300), 300, " ")}},
        ChunkCase{"ASpaceThatLeavesTooLittleIsNoCut",
                  {withAt(letters(500), 40, " "), withAt(letters(500), 40, " ")},
                  {withAt(letters(360), 40, " ")}},
        ChunkCase{"ALineFeedIsASentenceMark",
                  {withAt(letters(200), 100, "\n"), withAt(letters(200), 100, "\n")},
                  {withAt(letters(100), 100, "\n")}},
        ChunkCase{"CarriageReturnLineFeedIsOneCharacterAndNoMark",
                  {withAt(letters(200), 100, "\r\n"), withAt(letters(200), 100, "\r\n")},
                  {}},
        ChunkCase{"OnlyTheAgreedPrefixCounts",
                  {withAt(letters(200), 100, ".") + "x", withAt(letters(99), 99, "Z") + letters(150)},
                  {}},
        ChunkCase{"EmojiAndCombiningMarksAreOneCharacterEach",
                  {clusters(78) + "." + letters(50), clusters(78) + "." + letters(50)},
                  {}},
        ChunkCase{"EightyMultiScalarCharactersMakeAChunk",
                  {clusters(79) + "." + letters(50), clusters(79) + "." + letters(50)},
                  {clusters(79) + "."}},
        ChunkCase{"ABlankSnapshotIsIgnored", {letters(500), " \n\t ", letters(500)}, {letters(360)}},
        ChunkCase{"ASnapshotContradictingTheCommittedTextInvalidatesIt",
                  {letters(500), letters(500), letters(400, 'b')},
                  {},
                  true}),
    [](const auto& info) { return info.param.name; });

TEST(StableTranscriptChunker, CommitsSuccessiveChunksAsTheTranscriptGrows) {
  StableTranscriptChunker chunker;
  const std::string first = withAt(letters(150), 100, ".");
  chunker.observeSnapshot(first);
  ASSERT_EQ(chunker.observeSnapshot(first).chunks.size(), 1u);
  EXPECT_EQ(chunker.committedPrefix(), first.substr(0, 100));

  // The next chunk counts its minimum from the committed text on.
  const std::string grown = withAt(first + letters(100, 'c'), 170, ".");
  // The window holds `first` and `grown`, and their agreed prefix is all 150 characters of
  // `first`. That leaves 50 characters past the committed 100, under the minimum.
  EXPECT_TRUE(chunker.observeSnapshot(grown).chunks.empty()) << "70 new characters are below the minimum";
  const std::string longer = withAt(grown + letters(100, 'd'), 250, "?");
  // This first call commits nothing. `grown` and `longer` differ at character 250, and the '.' at
  // 170 would leave only 70 characters.
  chunker.observeSnapshot(longer);
  // With two copies of `longer`, the '?' gives cut 250, which is 150 characters past the committed
  // ones.
  const StableTranscriptChunkerUpdate update = chunker.observeSnapshot(longer);
  ASSERT_EQ(update.chunks.size(), 1u);
  EXPECT_EQ(update.chunks[0].text, longer.substr(100, 150));
  EXPECT_EQ(chunker.committedPrefix(), longer.substr(0, 250));
}

TEST(StableTranscriptChunker, AnInvalidationStartsOverFromTheContradictingSnapshot) {
  StableTranscriptChunker chunker;
  chunker.observeSnapshot(letters(500));
  chunker.observeSnapshot(letters(500));
  ASSERT_EQ(chunker.committedPrefix(), letters(360));

  const std::string revised = letters(500, 'b');
  // The 'b' text does not begin with the 360 committed 'a's, so the call reports invalidation with
  // no chunks.
  EXPECT_EQ(chunker.observeSnapshot(revised), (StableTranscriptChunkerUpdate{{}, true}));
  EXPECT_EQ(chunker.committedPrefix(), "");
  // The contradicting snapshot is kept as the sole history entry.
  EXPECT_EQ(chunker.recentSnapshots(), std::vector<std::string>{revised});
  // One more agreeing snapshot commits from the start of the revised text.
  EXPECT_EQ(chunker.observeSnapshot(revised).chunks, (std::vector<StableTranscriptChunk>{{letters(360, 'b'), false}}));
}

TEST(StableTranscriptChunker, ComposedAndDecomposedAccentsAgree) {
  StableTranscriptChunker chunker;
  const std::string composed = "caf\xC3\xA9 " + withAt(letters(200), 100, ".");
  const std::string decomposed = "cafe\xCC\x81 " + withAt(letters(200), 100, ".");
  chunker.observeSnapshot(composed);
  // The two snapshots differ only in how one accented character is encoded, so they agree
  // character by character.
  const StableTranscriptChunkerUpdate first = chunker.observeSnapshot(decomposed);
  ASSERT_EQ(first.chunks.size(), 1u);
  // The committed text comes from the older, composed snapshot. It runs through the first '.'.
  EXPECT_EQ(first.chunks[0].text, composed.substr(0, composed.find('.') + 1));

  // The committed text is the composed form; a decomposed snapshot still begins with it.
  EXPECT_FALSE(chunker.observeSnapshot(decomposed + letters(100, 'z')).invalidated);
}

TEST(StableTranscriptChunker, InvalidUtf8NeitherCrashesNorInvalidates) {
  StableTranscriptChunker chunker;
  const std::string broken = "\xFF\xFE" + letters(500) + "\xC3";
  chunker.observeSnapshot(broken);
  // The test expects one chunk from the 500 letters, whatever clusters the stray bytes at either
  // end become.
  const StableTranscriptChunkerUpdate update = chunker.observeSnapshot(broken);
  ASSERT_EQ(update.chunks.size(), 1u);
  // The committed text ends within the letters, so appending text after the trailing stray byte
  // keeps it as a prefix.
  EXPECT_FALSE(chunker.observeSnapshot(broken + "more").invalidated);
}

}  // namespace
}  // namespace murmurel
