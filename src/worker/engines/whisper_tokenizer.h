#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace murmurel {

// Splits text the way the byte-level tokenizer of Whisper models does before it looks
// pieces up: contractions, runs of letters, digits or other symbols (each with an
// optional leading space), and whitespace.
std::vector<std::string> whisperPreTokenize(std::string_view text);

// Turns our own text (the prompt) into text token ids: each piece is covered greedily
// from the left by the longest byte string in the vocabulary. The model file carries no
// merge table, so this is the best the vocabulary alone allows.
class WhisperTokenizer {
 public:
  // Only ids below `textTokenEnd` (the end-of-text id) are text.
  WhisperTokenizer(const std::vector<std::string>& vocabulary, int32_t textTokenEnd);

  std::vector<int32_t> encode(std::string_view text) const;

 private:
  std::unordered_map<std::string, int32_t> ids_;
  size_t longest_ = 0;
};

}  // namespace murmurel
