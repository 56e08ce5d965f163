#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dictation/transcription_result.h"

namespace murmurel {

// The newest eager transcription of each dictation, and the decision whether it may
// stand in for the final transcription when the recording ends.
//
// Eager results can come back late, after their dictation ended or was cancelled. Each
// opened session gets a generation, and a closed session leaves a tombstone, so that a
// result for a closed session, for an older opening of the session or with an older
// snapshot sequence than the stored one is refused. Bounded: at most `maxSessions` open
// sessions (the oldest opening is closed first) and entries, and `maxFinalizedTombstones`
// tombstones (the oldest is forgotten first; session ids are fresh random ids, so a
// forgotten one does not come back).
//
// An actor: every operation is atomic under one mutex.
class EagerTranscriptionCache {
 public:
  struct Entry {
    std::string sessionId;
    std::int64_t sequence = 0;            // the snapshot's number within the session, from 1
    std::int64_t coveredSampleCount = 0;  // 16 kHz samples the snapshot held
    std::int64_t audioMs = 0;
    std::string promptFingerprint;  // of the custom words the snapshot was transcribed with
    TranscriptionResult transcription;

    bool operator==(const Entry&) const = default;
  };

  // Handed out when a session opens; must accompany every store.
  struct SessionToken {
    std::string sessionId;
    std::int64_t generation = 0;

    bool operator==(const SessionToken&) const = default;
  };

  struct ReuseDecision {
    bool shouldReuse = false;
    std::optional<Entry> entry;  // only when shouldReuse
    std::string reason;
    // Present when the tail was analysed.
    std::optional<std::int64_t> gapMs;
    std::optional<float> tailRMS;
  };

  static constexpr std::int64_t kSampleRate = 16000;
  static constexpr std::int64_t kMaxTailMs = 300;
  static constexpr float kSilenceThreshold = 0.01f;

  explicit EagerTranscriptionCache(std::size_t maxSessions = 16, std::size_t maxFinalizedTombstones = 512);

  // The session's token: its existing one when open, a new generation when unknown,
  // none when it was closed.
  std::optional<SessionToken> beginSession(const std::string& sessionId);
  // Drops the session's entry and tombstones it. True when it was open or is newly
  // tombstoned; false when it was closed already.
  bool closeSession(const std::string& sessionId);
  // False, changing nothing, unless the token is the session's current one, the session
  // is open and the entry's sequence is newer than the stored one.
  bool store(const Entry& entry, const SessionToken& token);
  // Whether the stored entry was made with `promptFingerprint`, holds speech, and the
  // final audio after it is a silent tail of at most 300 ms. Changes nothing.
  ReuseDecision reusableResult(const std::string& sessionId, std::span<const float> finalSamples,
                               const std::string& promptFingerprint) const;
  // Removes the session's entry; leaves it open or closed.
  void clearEntry(const std::string& sessionId);

  // For the eager probe, which takes no snapshot of a closed session.
  bool isSessionFinalized(const std::string& sessionId) const;
  // For inspection.
  std::optional<Entry> entry(const std::string& sessionId) const;
  std::size_t entryCount() const;

 private:
  void clearEntryLocked(const std::string& sessionId);
  // True when the id was not tombstoned before.
  bool tombstoneLocked(const std::string& sessionId);
  void pruneActiveSessionStateIfNeededLocked();
  void pruneFinalizedSessionTombstonesLocked();
  void trimToCapacityIfNeededLocked();

  const std::size_t maxSessions_;
  const std::size_t maxFinalizedTombstones_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entriesBySession_;
  std::deque<std::string> sessionOrder_;  // least recently stored first
  std::unordered_map<std::string, std::int64_t> activeSessionGenerations_;
  std::unordered_set<std::string> finalizedSessionIds_;
  std::deque<std::string> finalizedSessionOrder_;  // oldest tombstone first
  std::int64_t nextGeneration_ = 0;
};

}  // namespace murmurel
