#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace murmurel {

// The counters of chunked polish that travel with every polish-step result. The
// default value is a dictation without chunked polish.
struct ChunkedPolishMetrics {
  bool attempted = false;
  bool used = false;
  std::int64_t chunkCount = 0;            // chunk results that were joined
  std::int64_t backgroundChunkCount = 0;  // chunk records created during recording
  std::int64_t queuedCharCount = 0;       // characters of chunk text queued for polish
  std::int64_t invalidationCount = 0;     // times the committed chunk text was invalidated
  std::optional<std::int64_t> postReleaseWaitMs;
  std::optional<std::string> fallbackReason;

  bool operator==(const ChunkedPolishMetrics&) const = default;
};

}  // namespace murmurel
