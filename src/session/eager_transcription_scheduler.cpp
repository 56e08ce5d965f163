#include "session/eager_transcription_scheduler.h"

#include <cmath>

namespace murmurel {

std::optional<EagerTranscriptionScheduler::Snapshot> EagerTranscriptionScheduler::nextSnapshot(
    std::int64_t availableSamples) {
  if (availableSamples < minimumSnapshotSamples) return std::nullopt;
  if (lastScheduledSampleCount != 0 && availableSamples - lastScheduledSampleCount < snapshotIntervalSamples) {
    return std::nullopt;
  }
  ++sequence;
  lastScheduledSampleCount = availableSamples;
  const double ms = static_cast<double>(availableSamples) / static_cast<double>(sampleRate) * 1000.0;
  return Snapshot{sequence, static_cast<std::int64_t>(std::round(ms))};
}

std::int64_t EagerTranscriptionScheduler::sixteenKilohertzCount(std::int64_t deviceSamples, double deviceRate) {
  if (std::abs(deviceRate - 16000.0) <= 1.0 || deviceRate <= 0) return deviceSamples;
  return static_cast<std::int64_t>(static_cast<double>(deviceSamples) * (16000.0 / deviceRate));
}

}  // namespace murmurel
