#pragma once

#include <cstdint>
#include <optional>

namespace murmurel {

// What one recognition pass took, as the worker measured it. The worker's response
// carries it, the dictation's transcription result keeps it and the session metrics
// log it: a new figure is added here and to the two places that name it on the wire
// and in the metrics' keys.
struct AsrTimings {
  std::int64_t whisperMs = 0;  // voice detection and recognition
  // Silence before the first speech the voice detector found; absent when it found none
  // or did not run.
  std::optional<std::int64_t> leadingSilenceMs;
  std::int64_t waitMs = 0;       // the request's wait for the speech engine
  std::int64_t budgetMs = 0;     // the final budget that wait is measured against
  bool budgetExceeded = false;   // final requests only: waitMs > budgetMs

  bool operator==(const AsrTimings&) const = default;
};

}  // namespace murmurel
