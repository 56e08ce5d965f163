/*
 * Turns a series of growing transcript snapshots into committed chunks. observeSnapshot splits
 * each snapshot into grapheme clusters and keeps only the newest `requiredStableSnapshots` of
 * them. It takes the prefix they all share and asks nextChunkBoundary where the next chunk after
 * committedPrefix_ ends. It then appends that chunk to committedPrefix_. committedPrefix_ and
 * recentSnapshots_ carry state between calls. A snapshot that does not begin with the committed
 * text clears both and reports invalidation.
 */
#include "dictation/stable_transcript_chunker.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "base/grapheme_clusters.h"
#include "base/unicode.h"

namespace murmurel {
namespace {

using Characters = std::vector<std::string_view>;

// The byte comparison is a shortcut. Clusters that differ in bytes still match when they are
// canonically equivalent.
bool sameCharacter(std::string_view a, std::string_view b) { return a == b || canonicallyEquivalent(a, b); }

// Number of leading characters `a` and `b` share.
std::size_t commonPrefixLength(const Characters& a, const Characters& b) {
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < limit && sameCharacter(a[i], b[i])) ++i;
  return i;
}

bool beginsWith(const Characters& text, const Characters& prefix) {
  // The size test comes first, so a prefix longer than the text never counts as matched.
  return prefix.size() <= text.size() && commonPrefixLength(text, prefix) == prefix.size();
}

std::string joined(const Characters& characters, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) text += characters[i];
  return text;
}

bool isSentenceMark(std::string_view character) {
  // CR LF forms a single grapheme cluster, so it equals neither "\n" nor "\r" and is not a mark.
  static constexpr std::array<std::string_view, 7> kMarks = {".", "!", "?", "\n", "\r", ";", ":"};
  return std::find(kMarks.begin(), kMarks.end(), character) != kMarks.end();
}

// Where the next chunk of `stable` ends, as a character position, given the committed
// characters at its start.
std::optional<std::size_t> nextChunkBoundary(const Characters& stable, std::size_t committed, std::size_t minimum,
                                             std::size_t maximum) {
  const std::size_t count = stable.size();
  // The first test keeps the unsigned subtraction from wrapping. With fewer than `minimum`
  // characters past the committed ones, no chunk is possible yet.
  if (count < committed || count - committed < minimum) return std::nullopt;
  const std::size_t start = committed;
  const std::size_t limit = std::min(start + maximum, count);

  // Later sentence ends override earlier ones.
  std::optional<std::size_t> sentenceCut;
  for (std::size_t i = start; i < limit; ++i) {
    if (!isSentenceMark(stable[i])) continue;
    std::size_t cut = i + 1;
    // A mark that would leave a chunk under the minimum is skipped, but later marks are still
    // tried. With minimum 80 and committed 0, a mark at index 78 gives cut 79 and is skipped,
    // while one at index 79 gives cut 80 and counts.
    if (cut - start < minimum) continue;
    while (cut < limit && isWhitespaceCharacter(stable[cut])) ++cut;
    sentenceCut = cut;
  }
  if (sentenceCut) return sentenceCut;

  // Without a sentence end, wait until a full chunk agrees before cutting at a space.
  if (count - committed < maximum) return std::nullopt;
  for (std::size_t cut = limit; cut > start; --cut) {
    // Scans backwards so the latest space leaving at least `minimum` characters wins.
    if (isWhitespaceCharacter(stable[cut - 1]) && cut - start >= minimum) return cut;
  }
  // No usable space exists, so the cut falls hard at exactly the maximum.
  return limit;
}

// Negative configuration values act as 0.
std::size_t nonNegative(std::int64_t value) { return value > 0 ? static_cast<std::size_t>(value) : 0; }

}  // namespace

StableTranscriptChunkerUpdate StableTranscriptChunker::observeSnapshot(const std::string& snapshot) {
  // A blank snapshot is dropped before it reaches the history, so it cannot break agreement
  // between its neighbours.
  if (trimWhitespaceAndNewlines(snapshot).empty()) return StableTranscriptChunkerUpdate::empty();

  const Characters snapshotCharacters = graphemeClusters(snapshot);
  const Characters committed = graphemeClusters(committedPrefix_);
  if (!committed.empty() && !beginsWith(snapshotCharacters, committed)) {
    committedPrefix_.clear();
    // The history restarts with this snapshot alone. With the default of 2, one more agreeing
    // snapshot is enough to commit.
    recentSnapshots_.assign(1, snapshot);
    return StableTranscriptChunkerUpdate{{}, true};
  }

  const std::size_t required = nonNegative(configuration_.requiredStableSnapshots);
  recentSnapshots_.push_back(snapshot);
  // Drops the oldest entries so at most `required` remain.
  if (recentSnapshots_.size() > required) {
    recentSnapshots_.erase(recentSnapshots_.begin(),
                           recentSnapshots_.begin() + static_cast<std::ptrdiff_t>(recentSnapshots_.size() - required));
  }
  // A requirement of 0 never commits anything.
  if (recentSnapshots_.size() != required || required == 0) return StableTranscriptChunkerUpdate::empty();

  const Characters first = graphemeClusters(recentSnapshots_.front());
  std::size_t stableLength = first.size();
  // Each snapshot is compared against the oldest one. The loop stops early once nothing is shared.
  for (std::size_t i = 1; i < recentSnapshots_.size() && stableLength > 0; ++i) {
    const Characters other = graphemeClusters(recentSnapshots_[i]);
    stableLength = std::min(stableLength, commonPrefixLength(first, other));
  }
  // The stable text keeps the oldest snapshot's spelling, so that is what gets committed.
  const Characters stable(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(stableLength));
  if (!beginsWith(stable, committed)) return StableTranscriptChunkerUpdate::empty();

  const std::optional<std::size_t> boundary =
      nextChunkBoundary(stable, committed.size(), nonNegative(configuration_.minimumChunkCharacters),
                        nonNegative(configuration_.maximumChunkCharacters));
  if (!boundary) return StableTranscriptChunkerUpdate::empty();

  std::string newText = joined(stable, committed.size(), *boundary);
  // A whitespace-only chunk is not emitted, and committedPrefix_ stays as it was.
  if (trimWhitespaceAndNewlines(newText).empty()) return StableTranscriptChunkerUpdate::empty();
  committedPrefix_ = joined(stable, 0, *boundary);
  return StableTranscriptChunkerUpdate{{StableTranscriptChunk{std::move(newText), false}}, false};
}

}  // namespace murmurel
