/*
 * Checks the pre-tokenizer on cases covering contractions, whitespace runs, non-ASCII letters, and
 * letters mixed with digits. It also checks that encode takes the longest vocabulary match, keeps
 * the lowest id of a duplicate, and never uses ids from the end-of-text id up.
 */
#include "worker/engines/whisper_tokenizer.h"

#include <gtest/gtest.h>

namespace murmurel {
namespace {

TEST(WhisperTokenizerTest, PreTokenizesLikeTheByteLevelPattern) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"I'm here, it's 2024!", {"I", "'m", " here", ",", " it", "'s", " 2024", "!"}},
      {"a   b", {"a", "  ", " b"}},  // the run gives its last space to the word
      {"a\nb", {"a", "\n", "b"}},
      {"end  ", {"end", "  "}},
      {"Grüße 東京", {"Grüße", " 東京"}},
      {"x'S", {"x", "'", "S"}},
      {"k8s --force", {"k", "8", "s", " --", "force"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whisperPreTokenize(c.text), c.pieces) << c.text;
  }
}

TEST(WhisperTokenizerTest, CoversEachPieceWithTheLongestVocabularyEntries) {
  std::vector<std::string> vocabulary;
  // Ids 0 to 255 are the single bytes, so every byte has a fallback token and expected ids can be
  // written as characters.
  for (int i = 0; i < 256; ++i) vocabulary.emplace_back(1, static_cast<char>(i));
  vocabulary.push_back(" Kub");        // 256
  vocabulary.push_back(" Kuber");      // 257
  vocabulary.push_back("netes");       // 258
  vocabulary.push_back(" Kuber");      // 259, duplicate: 257 wins
  vocabulary.push_back("<|special|>"); // 260, at or above the end-of-text id: never used
  const WhisperTokenizer tokenizer(vocabulary, 260);
  EXPECT_EQ(tokenizer.encode(" Kubernetes"), (std::vector<int32_t>{257, 258}));
  // " Kuber" does not fit " Kubx", so " Kub" (256) is taken and 'x' falls back to its own byte.
  EXPECT_EQ(tokenizer.encode(" Kubx"), (std::vector<int32_t>{256, 'x'}));
  // Id 260 lies outside the text range, so the special string is spelled byte by byte.
  EXPECT_EQ(tokenizer.encode("<|special|>"), (std::vector<int32_t>{'<', '|', 's', 'p', 'e', 'c', 'i', 'a', 'l', '|', '>'}));
  EXPECT_TRUE(tokenizer.encode("").empty());
}

}  // namespace
}  // namespace murmurel
