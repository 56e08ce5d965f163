#pragma once

#include <cstdint>
#include <optional>

namespace murmurel {

// Decides when the next eager snapshot of a recording is due. All counts are 16 kHz
// samples: the first snapshot at 2 s of audio, then one every 3 s more.
struct EagerTranscriptionScheduler {
  struct Snapshot {
    std::int64_t sequence;
    std::int64_t audioMs;
    bool operator==(const Snapshot&) const = default;
  };

  std::int64_t sampleRate = 16000;
  std::int64_t minimumSnapshotSamples = 32000;
  std::int64_t snapshotIntervalSamples = 48000;
  std::int64_t lastScheduledSampleCount = 0;  // 0: no snapshot yet
  std::int64_t sequence = 0;                  // of the last snapshot; the first is 1

  void reset() {
    lastScheduledSampleCount = 0;
    sequence = 0;
  }

  // Due or not with `availableSamples` (16 kHz) recorded; a due snapshot takes its
  // sequence number whether or not it is sent.
  std::optional<Snapshot> nextSnapshot(std::int64_t availableSamples);

  // The 16 kHz length of `deviceSamples` captured at `deviceRate`: what the capture's
  // resampler makes of them.
  static std::int64_t sixteenKilohertzCount(std::int64_t deviceSamples, double deviceRate);
};

}  // namespace murmurel
