/*
 * Tests pin down how the eager transcription cache behaves, through its public calls only.
 * Sessions are opened with generation tokens. A store is refused when its session is stale,
 * foreign, never opened or closed. Open sessions and tombstones are pruned at fixed caps. The
 * reuse decision weighs a stored eager result against the final audio. Each test builds a fresh
 * cache. The helpers make entries with a chosen sequence, coverage, text and no-speech
 * probability, and sample vectors whose covered part is loud and whose tail has a chosen level.
 */
#include "dictation/eager_transcription_cache.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/test_support/dictation_test_support.h"

namespace murmurel {
namespace {

using Entry = EagerTranscriptionCache::Entry;
using testing::kNaN;

// The defaults pass every reuse check in the table below: fingerprint "fp", real text and a
// no-speech probability of 0.1. Tests change only the field a case is about.
Entry entryFor(const std::string& sessionId, std::int64_t sequence, std::int64_t covered = 32000,
               std::string text = "hello there", float noSpeechProb = 0.1f, std::string fingerprint = "fp") {
  Entry entry;
  entry.sessionId = sessionId;
  entry.sequence = sequence;
  entry.coveredSampleCount = covered;
  // At 16 kHz a millisecond is 16 samples, so the default 32000 covered samples give 2000 ms.
  entry.audioMs = covered / 16;
  entry.promptFingerprint = std::move(fingerprint);
  entry.transcription.text = std::move(text);
  entry.transcription.noSpeechProb = noSpeechProb;
  entry.transcription.asrSource = NativeASRSource::eagerReused;
  return entry;
}

std::string sessionName(int i) { return "s" + std::to_string(i); }

TEST(EagerTranscriptionCacheSessions, OpenCloseAndReopen) {
  EagerTranscriptionCache cache;
  // Generations are counted across the whole cache, not per id: "a" gets 1 and the next new
  // session, "b", gets 2.
  const auto first = cache.beginSession("a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1);
  // Beginning a session that is still open returns the same token rather than a new generation.
  EXPECT_EQ(cache.beginSession("a"), first);
  EXPECT_EQ(cache.beginSession("b")->generation, 2);

  EXPECT_TRUE(cache.closeSession("a"));
  // A second close reports false because the id is already a tombstone.
  EXPECT_FALSE(cache.closeSession("a"));
  // While its tombstone lasts, a closed id cannot be opened again. The 513th-tombstone test shows
  // that a forgotten id can.
  EXPECT_EQ(cache.beginSession("a"), std::nullopt);
  EXPECT_TRUE(cache.isSessionFinalized("a"));

  // Never seen: newly tombstoned, so true, and closed for good.
  EXPECT_TRUE(cache.closeSession("never"));
  EXPECT_EQ(cache.beginSession("never"), std::nullopt);
}

TEST(EagerTranscriptionCacheSessions, StoreRefusals) {
  EagerTranscriptionCache cache;
  const auto token = *cache.beginSession("a");
  EXPECT_TRUE(cache.store(entryFor("a", 2), token));
  // Sequences must rise strictly within a session: an equal or lower sequence is refused and the
  // stored entry stays.
  EXPECT_FALSE(cache.store(entryFor("a", 2), token)) << "same sequence";
  EXPECT_FALSE(cache.store(entryFor("a", 1), token)) << "older sequence";
  EXPECT_TRUE(cache.store(entryFor("a", 3, 48000), token));
  EXPECT_EQ(cache.entry("a")->sequence, 3);

  EXPECT_FALSE(cache.store(entryFor("b", 9), token)) << "entry of another session";
  // A token is a plain pair of id and generation. Building one by hand with the next generation
  // shows that the generation must match, not just the id.
  EXPECT_FALSE(cache.store(entryFor("a", 9), {"a", token.generation + 1})) << "token of another generation";
  EXPECT_FALSE(cache.store(entryFor("u", 1), {"u", 1})) << "session never opened";

  // Closing a session drops its entry as well. A result that arrives later under the old token is
  // refused, so nothing is left cached.
  cache.closeSession("a");
  EXPECT_EQ(cache.entry("a"), std::nullopt);
  EXPECT_FALSE(cache.store(entryFor("a", 10), token)) << "late result for a closed session";
  EXPECT_EQ(cache.entryCount(), 0u);
}

TEST(EagerTranscriptionCacheSessions, ClearEntryLeavesTheSessionOpen) {
  EagerTranscriptionCache cache;
  const auto token = *cache.beginSession("a");
  cache.store(entryFor("a", 1), token);
  cache.clearEntry("a");
  EXPECT_EQ(cache.entry("a"), std::nullopt);
  // After clearEntry the session accepts sequence 1 again. The sequence check compares against the
  // stored entry, not against a remembered highest value.
  EXPECT_TRUE(cache.store(entryFor("a", 1), token));
}

// With the default cap of 16 open sessions, opening a 17th closes the session opened first. The
// pruned session becomes a tombstone, its entry goes and its token stops working. Only 15 entries
// remain because "s16" has stored nothing.
TEST(EagerTranscriptionCachePruning, SeventeenthSessionClosesTheOldestOpening) {
  EagerTranscriptionCache cache;
  std::vector<EagerTranscriptionCache::SessionToken> tokens;
  for (int i = 0; i < 16; ++i) {
    tokens.push_back(*cache.beginSession(sessionName(i)));
    ASSERT_TRUE(cache.store(entryFor(sessionName(i), 1), tokens.back()));
  }
  // Re-asking for an open session neither makes a new generation nor prunes.
  EXPECT_EQ(cache.beginSession(sessionName(0)), tokens[0]);
  EXPECT_EQ(cache.entryCount(), 16u);

  cache.beginSession("s16");
  EXPECT_TRUE(cache.isSessionFinalized("s0"));
  EXPECT_EQ(cache.entry("s0"), std::nullopt);
  EXPECT_FALSE(cache.store(entryFor("s0", 2), tokens[0]));
  EXPECT_FALSE(cache.isSessionFinalized("s1"));
  EXPECT_EQ(cache.entryCount(), 15u);
}

TEST(EagerTranscriptionCachePruning, TrimDropsTheLeastRecentlyStoredEntry) {
  // A cache allowing more open sessions than entries shows the second guard alone.
  EagerTranscriptionCache cache(/*maxSessions=*/2, /*maxFinalizedTombstones=*/512);
  const auto a = *cache.beginSession("a");
  const auto b = *cache.beginSession("b");
  cache.store(entryFor("a", 1), a);
  cache.store(entryFor("b", 1), b);
  cache.store(entryFor("a", 2), a);         // "a" is now the most recent
  // The entry of "a" was stored last, yet "a" is the session closed: opening order, not storing
  // order, picks the session to prune. "b" keeps its entry, and storing for "c" brings the count
  // back to 2.
  const auto c = *cache.beginSession("c");  // closes "a", the oldest opening
  EXPECT_EQ(cache.entry("a"), std::nullopt);
  cache.store(entryFor("c", 1), c);
  EXPECT_EQ(cache.entryCount(), 2u);
  EXPECT_TRUE(cache.entry("b"));
}

// With the default cap of 512 tombstones, closing a 513th id forgets the oldest tombstone. That id
// then counts as never seen.
TEST(EagerTranscriptionCachePruning, The513thTombstoneForgetsTheOldest) {
  EagerTranscriptionCache cache;
  for (int i = 0; i < 512; ++i) cache.closeSession(sessionName(i));
  EXPECT_TRUE(cache.isSessionFinalized("s0"));
  cache.closeSession("s512");
  EXPECT_FALSE(cache.isSessionFinalized("s0"));
  EXPECT_TRUE(cache.isSessionFinalized("s1"));
  // The optional token converts to true, so a forgotten id can be opened afresh.
  EXPECT_TRUE(cache.beginSession("s0")) << "a forgotten id is unknown again";
}

TEST(EagerTranscriptionCachePruning, PrunedOpenSessionsCountAsTombstones) {
  // Tombstones made by pruning an open session count against the same cap as explicit closes. With
  // one open session and two tombstones, opening "d" leaves "b" and "c" as tombstones and forgets
  // "a".
  EagerTranscriptionCache cache(/*maxSessions=*/1, /*maxFinalizedTombstones=*/2);
  cache.beginSession("a");
  cache.beginSession("b");  // tombstones "a"
  cache.beginSession("c");  // tombstones "b"
  cache.beginSession("d");  // tombstones "c", forgets "a"
  EXPECT_FALSE(cache.isSessionFinalized("a"));
  EXPECT_TRUE(cache.isSessionFinalized("b"));
  EXPECT_TRUE(cache.isSessionFinalized("c"));
}

// One row of the reuse table. name becomes the test's suffix, reason is the exact text expected,
// and measured says whether gapMs and tailRMS must be filled in.
struct ReuseCase {
  std::string name;
  Entry stored;
  std::vector<float> finalSamples;
  std::string fingerprint;
  bool shouldReuse;
  std::string reason;
  bool measured;
};

// gtest prints a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const ReuseCase& c, std::ostream* out) { *out << c.name; }

// covered samples at 0.4 stand for the speech already transcribed, followed by tail samples at
// level. A tail of 4800 samples is 300 ms.
std::vector<float> silentTail(std::size_t covered, std::size_t tail, float level = 0.0f) {
  std::vector<float> samples(covered, 0.4f);
  samples.insert(samples.end(), tail, level);
  return samples;
}

class ReuseDecisionTable : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(ReuseDecisionTable, Decides) {
  const ReuseCase& c = GetParam();
  EagerTranscriptionCache cache;
  cache.store(c.stored, *cache.beginSession("a"));
  const auto decision = cache.reusableResult("a", c.finalSamples, c.fingerprint);
  EXPECT_EQ(decision.reason, c.reason);
  EXPECT_EQ(decision.shouldReuse, c.shouldReuse);
  // The decision carries the entry only when it says reuse.
  EXPECT_EQ(decision.entry.has_value(), c.shouldReuse);
  EXPECT_EQ(decision.gapMs.has_value(), c.measured);
  EXPECT_EQ(decision.tailRMS.has_value(), c.measured);
  // Deciding changes nothing (sequence and text stand for the entry: a NaN is unequal).
  ASSERT_TRUE(cache.entry("a"));
  EXPECT_EQ(cache.entry("a")->sequence, c.stored.sequence);
  EXPECT_EQ(cache.entry("a")->transcription.text, c.stored.transcription.text);
}

// Each case is traced against the default entry of 32000 covered samples. A 4800-sample tail (300
// ms) is reused and 4801 is too long. A probability of exactly 0.6 still counts as speech, while
// anything above it or NaN does not. Whitespace-only text counts as no speech. Refusals for the
// fingerprint or for no speech come back without gap or tail figures. A coverage larger than the
// recording is refused with figures.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReuseDecisionTable,
    ::testing::Values(
        ReuseCase{"silent_tail", entryFor("a", 1), silentTail(32000, 4800), "fp", true, "tail silent", true},
        ReuseCase{"tail_too_long", entryFor("a", 1), silentTail(32000, 4801), "fp", false, "tail too long", true},
        ReuseCase{"loud_tail", entryFor("a", 1), silentTail(32000, 100, 0.3f), "fp", false, "tail not silent", true},
        ReuseCase{"changed_custom_words", entryFor("a", 1), silentTail(32000, 0), "other", false,
                  "prompt fingerprint mismatch", false},
        ReuseCase{"blank_text", entryFor("a", 1, 32000, " \t "), silentTail(32000, 0), "fp", false,
                  "eager result has no speech", false},
        ReuseCase{"only_line_breaks", entryFor("a", 1, 32000, "\n\r\n"), silentTail(32000, 0), "fp", false,
                  "eager result has no speech", false},
        ReuseCase{"no_speech_probability_above_0_6", entryFor("a", 1, 32000, "hi", 0.6000001f), silentTail(32000, 0),
                  "fp", false, "eager result has no speech", false},
        ReuseCase{"probability_of_exactly_0_6_is_speech", entryFor("a", 1, 32000, "hi", 0.6f), silentTail(32000, 0),
                  "fp", true, "tail silent", true},
        ReuseCase{"nan_probability_is_no_speech", entryFor("a", 1, 32000, "hi", kNaN), silentTail(32000, 0), "fp",
                  false, "eager result has no speech", false},
        ReuseCase{"coverage_beyond_the_recording", entryFor("a", 1, 40000), silentTail(32000, 0), "fp", false,
                  "eager coverage exceeds final audio", true}),
    [](const ::testing::TestParamInfo<ReuseCase>& info) { return info.param.name; });

TEST(EagerTranscriptionCacheReuse, MeasurementsOfTheDecision) {
  EagerTranscriptionCache cache;
  cache.store(entryFor("a", 1), *cache.beginSession("a"));
  // 36800 − 32000 = 4800 samples of tail, measured as a gap of 300 ms with an RMS of 0.
  const auto silent = cache.reusableResult("a", std::vector<float>(36800, 0.0f), "fp");
  EXPECT_TRUE(silent.shouldReuse);
  EXPECT_EQ(silent.gapMs, 300);
  EXPECT_EQ(silent.tailRMS, 0.0f);

  // One sample more, 300.0625 ms, is already refused, so the limit is not applied to a gap rounded
  // down to 300.
  const auto tooLong = cache.reusableResult("a", std::vector<float>(36801, 0.0f), "fp");
  EXPECT_EQ(tooLong.reason, "tail too long");

  // The recording is 160 samples short of the coverage, reported as a gap of −10 ms. With no tail
  // to measure, the RMS is +infinity.
  const auto beyond = cache.reusableResult("a", std::vector<float>(31840, 0.0f), "fp");
  EXPECT_EQ(beyond.reason, "eager coverage exceeds final audio");
  EXPECT_EQ(beyond.gapMs, -10);
  EXPECT_EQ(beyond.tailRMS, std::numeric_limits<float>::infinity());

  // An id with no stored entry is refused before any samples are looked at.
  EXPECT_EQ(cache.reusableResult("nobody", {}, "fp").reason, "no eager result for session");
}

}  // namespace
}  // namespace murmurel
