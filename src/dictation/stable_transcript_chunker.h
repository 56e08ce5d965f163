#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace murmurel {

struct StableTranscriptChunk {
  std::string text;
  bool isFinal = false;

  bool operator==(const StableTranscriptChunk&) const = default;
};

struct StableTranscriptChunkerUpdate {
  std::vector<StableTranscriptChunk> chunks;  // in text order
  bool invalidated = false;

  static StableTranscriptChunkerUpdate empty() { return {}; }
  bool operator==(const StableTranscriptChunkerUpdate&) const = default;
};

// Follows the growing transcripts of one recording, each a snapshot of everything said
// so far in which later words may still change, and commits the text that the last
// snapshots agree on in chunks: cut after the last sentence mark that leaves a chunk
// of at least the minimum, else (once a full maximum agrees) after the last space, else
// after exactly the maximum. A snapshot that contradicts the committed text starts
// over from it.
//
// Characters are user-perceived characters (CR LF is one, and no sentence mark), and
// two texts agree when they are canonically equivalent character by character, so a
// recogniser that switches between composed and decomposed accents does not reset it.
class StableTranscriptChunker {
 public:
  struct Configuration {
    std::int64_t requiredStableSnapshots = 2;
    std::int64_t minimumChunkCharacters = 80;
    std::int64_t maximumChunkCharacters = 360;

    bool operator==(const Configuration&) const = default;
  };

  StableTranscriptChunker() = default;
  explicit StableTranscriptChunker(Configuration configuration) : configuration_(configuration) {}

  StableTranscriptChunkerUpdate observeSnapshot(const std::string& snapshot);

  const Configuration& configuration() const { return configuration_; }
  const std::string& committedPrefix() const { return committedPrefix_; }
  const std::vector<std::string>& recentSnapshots() const { return recentSnapshots_; }

 private:
  Configuration configuration_;
  std::string committedPrefix_;
  std::vector<std::string> recentSnapshots_;  // oldest first
};

}  // namespace murmurel
