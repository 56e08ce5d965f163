/*
 * Keeps one eager transcription per dictation session behind a single mutex and decides, when the
 * recording ends, whether that transcription can stand in for the final one. beginSession hands
 * out a token whose generation only grows. store accepts an entry only with the current token of
 * an open session and a higher sequence. closeSession and over-capacity pruning both drop the
 * entry and leave a tombstone, so later results for that id are refused until the tombstone is
 * pruned. reusableResult copies the entry under the lock, then checks it and runs the tail
 * analysis without the lock.
 */
#include "dictation/eager_transcription_cache.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "dictation/audio_tail_analyzer.h"

namespace murmurel {
namespace {

// A transcription whose no-speech probability is above this counts as silence.
constexpr float kNoSpeechThreshold = 0.6f;

bool holdsSpeech(const TranscriptionResult& transcription) {
  // Written so that a NaN probability counts as no speech.
  return !trimWhitespaceAndNewlines(transcription.text).empty() && transcription.noSpeechProb <= kNoSpeechThreshold;
}

}  // namespace

EagerTranscriptionCache::EagerTranscriptionCache(std::size_t maxSessions, std::size_t maxFinalizedTombstones)
    : maxSessions_(maxSessions), maxFinalizedTombstones_(maxFinalizedTombstones) {}

std::optional<EagerTranscriptionCache::SessionToken> EagerTranscriptionCache::beginSession(
    const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  // Reopening an open session returns its existing generation, so tokens already handed out stay
  // valid.
  if (auto open = activeSessionGenerations_.find(sessionId); open != activeSessionGenerations_.end()) {
    return SessionToken{sessionId, open->second};
  }
  // A tombstoned id stays refused until pruneFinalizedSessionTombstonesLocked forgets it; after
  // that the same id would open with a new generation.
  if (finalizedSessionIds_.contains(sessionId)) return std::nullopt;
  // Pre-increment makes the first generation 1, so a default token's generation of 0 never matches
  // an open session.
  const std::int64_t generation = ++nextGeneration_;
  activeSessionGenerations_.emplace(sessionId, generation);
  // This pruning runs on each new opening, and it also trims tombstones even when no session is
  // closed.
  pruneActiveSessionStateIfNeededLocked();
  return SessionToken{sessionId, generation};
}

bool EagerTranscriptionCache::closeSession(const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  // Closing an id that was never opened still tombstones it, so results arriving for it later are
  // refused as well.
  const bool wasOpen = activeSessionGenerations_.erase(sessionId) > 0;
  clearEntryLocked(sessionId);
  const bool newlyTombstoned = tombstoneLocked(sessionId);
  if (newlyTombstoned) pruneFinalizedSessionTombstonesLocked();
  return newlyTombstoned || wasOpen;
}

bool EagerTranscriptionCache::store(const Entry& entry, const SessionToken& token) {
  std::lock_guard lock(mutex_);
  if (entry.sessionId != token.sessionId) return false;
  const auto open = activeSessionGenerations_.find(token.sessionId);
  if (open == activeSessionGenerations_.end() || open->second != token.generation) return false;
  if (finalizedSessionIds_.contains(token.sessionId)) return false;
  // An equal sequence is refused too: with 3 stored, an incoming 3 returns false, and only 4 or
  // higher replaces it.
  if (auto stored = entriesBySession_.find(entry.sessionId);
      stored != entriesBySession_.end() && stored->second.sequence >= entry.sequence) {
    return false;
  }
  entriesBySession_.insert_or_assign(entry.sessionId, entry);
  // Moving the id to the back keeps sessionOrder_ least recently stored first, which
  // trimToCapacityIfNeededLocked relies on.
  std::erase(sessionOrder_, entry.sessionId);
  sessionOrder_.push_back(entry.sessionId);
  trimToCapacityIfNeededLocked();
  return true;
}

EagerTranscriptionCache::ReuseDecision EagerTranscriptionCache::reusableResult(
    const std::string& sessionId, std::span<const float> finalSamples, const std::string& promptFingerprint) const {
  std::optional<Entry> stored = entry(sessionId);
  // The tail is measured outside the lock: a long recording's tail takes a while.
  if (!stored) return ReuseDecision{false, std::nullopt, "no eager result for session", std::nullopt, std::nullopt};
  if (stored->sessionId != sessionId) {
    return ReuseDecision{false, std::nullopt, "session mismatch", std::nullopt, std::nullopt};
  }
  if (stored->promptFingerprint != promptFingerprint) {
    return ReuseDecision{false, std::nullopt, "prompt fingerprint mismatch", std::nullopt, std::nullopt};
  }
  if (!holdsSpeech(stored->transcription)) {
    return ReuseDecision{false, std::nullopt, "eager result has no speech", std::nullopt, std::nullopt};
  }
  // The tail limit of 300 ms at 16000 samples per second comes to 4800 samples after the covered
  // count.
  const AudioTailDecision tail = AudioTailAnalyzer::evaluateTail(finalSamples, stored->coveredSampleCount, kSampleRate,
                                                                 kMaxTailMs, kSilenceThreshold);
  // The analyser's reason, gap and RMS are reported even when reuse is refused; the entry is
  // attached only when reuse is allowed.
  ReuseDecision decision{tail.shouldReuse, std::nullopt, tail.reason, tail.gapMs, tail.tailRMS};
  if (tail.shouldReuse) decision.entry = std::move(stored);
  return decision;
}

void EagerTranscriptionCache::clearEntry(const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  clearEntryLocked(sessionId);
}

bool EagerTranscriptionCache::isSessionFinalized(const std::string& sessionId) const {
  std::lock_guard lock(mutex_);
  return finalizedSessionIds_.contains(sessionId);
}

std::optional<EagerTranscriptionCache::Entry> EagerTranscriptionCache::entry(const std::string& sessionId) const {
  std::lock_guard lock(mutex_);
  const auto stored = entriesBySession_.find(sessionId);
  if (stored == entriesBySession_.end()) return std::nullopt;
  return stored->second;
}

std::size_t EagerTranscriptionCache::entryCount() const {
  std::lock_guard lock(mutex_);
  return entriesBySession_.size();
}

void EagerTranscriptionCache::clearEntryLocked(const std::string& sessionId) {
  entriesBySession_.erase(sessionId);
  if (auto found = std::find(sessionOrder_.begin(), sessionOrder_.end(), sessionId); found != sessionOrder_.end()) {
    sessionOrder_.erase(found);
  }
}

bool EagerTranscriptionCache::tombstoneLocked(const std::string& sessionId) {
  // insert reports a duplicate as false, so finalizedSessionOrder_ never holds an id twice and
  // each id is pruned once.
  if (!finalizedSessionIds_.insert(sessionId).second) return false;
  finalizedSessionOrder_.push_back(sessionId);
  return true;
}

void EagerTranscriptionCache::pruneActiveSessionStateIfNeededLocked() {
  if (activeSessionGenerations_.size() > maxSessions_) {
    std::vector<std::pair<std::int64_t, std::string>> byGeneration;
    byGeneration.reserve(activeSessionGenerations_.size());
    for (const auto& [sessionId, generation] : activeSessionGenerations_)
      byGeneration.emplace_back(generation, sessionId);
    // Pairs sort by generation first, so the oldest openings lead; with maxSessions_ 16 and 17
    // open, only the lowest generation is closed and tombstoned.
    std::sort(byGeneration.begin(), byGeneration.end());
    const std::size_t excess = byGeneration.size() - maxSessions_;
    for (std::size_t i = 0; i < excess; ++i) {
      const std::string& sessionId = byGeneration[i].second;
      activeSessionGenerations_.erase(sessionId);
      clearEntryLocked(sessionId);
      tombstoneLocked(sessionId);
    }
  }
  pruneFinalizedSessionTombstonesLocked();
}

void EagerTranscriptionCache::pruneFinalizedSessionTombstonesLocked() {
  while (finalizedSessionOrder_.size() > maxFinalizedTombstones_) {
    finalizedSessionIds_.erase(finalizedSessionOrder_.front());
    finalizedSessionOrder_.pop_front();
  }
}

// Evicts the least recently stored entries only; their sessions stay open and may store again with
// the same token.
void EagerTranscriptionCache::trimToCapacityIfNeededLocked() {
  while (sessionOrder_.size() > maxSessions_) {
    entriesBySession_.erase(sessionOrder_.front());
    sessionOrder_.pop_front();
  }
}

}  // namespace murmurel
