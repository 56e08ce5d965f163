#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace murmurel {

// Polls for a stop while the rules walk a text, so that a huge request can be given
// up quickly. poll() is cheap and only really looks every few hundred calls.
class PolishStopCheck {
 public:
  PolishStopCheck(std::stop_token token, const std::function<void()>* progress)
      : token_(std::move(token)), progress_(progress) {}

  // Throws CancellationError when a stop was requested.
  void check();
  void poll() {
    if ((++polls_ & 0xFF) == 0) check();
  }

 private:
  std::stop_token token_;
  const std::function<void()>* progress_;
  unsigned polls_ = 0;
};

// Decodes UTF-8 into code points. Each maximal ill-formed subsequence becomes one
// U+FFFD (the usual replacement practice), so the result is always valid text.
// Returns false when the input was not valid UTF-8.
bool decodeUtf8(std::string_view bytes, std::u32string& out, PolishStopCheck* stop = nullptr);
std::string encodeUtf8(std::u32string_view text);

enum class PolishTokenKind { word, punctuation, space, lineBreak, literal };

// Where a token came from. Custom words and shortcut expansions are the user's own
// spelling and no later rule touches them.
enum class PolishTokenOrigin { spoken, corrected, customWord, expansion };

struct PolishToken {
  PolishTokenKind kind = PolishTokenKind::word;
  std::u32string text;
  // Case-folded text used for matching (words and punctuation).
  std::u32string key;
  // A character of a script written without spaces (Han, kana) or a full-width mark.
  bool unspaced = false;
  PolishTokenOrigin origin = PolishTokenOrigin::spoken;
};

// NFC, so that a custom word typed precomposed matches a decomposed transcript, and
// without control characters other than line breaks and tabs.
std::u32string preparePolishText(std::u32string text, PolishStopCheck* stop = nullptr);

// Words are runs of letters, marks, digits and connectors; a character of Han or kana
// is a word of its own. Every other character is a punctuation token, except that a
// run of full stops stays one token ("..."). White space becomes one space or line
// break token (two line breaks at most); it is dropped at both ends, between two
// characters of an unspaced script and next to full-width punctuation.
std::vector<PolishToken> tokenizePolishText(std::u32string_view text, PolishStopCheck& stop);

std::u32string polishMatchKey(std::u32string_view text);
std::u32string renderPolishTokens(const std::vector<PolishToken>& tokens);

// Number of words in a text: runs of word characters, each Han or kana character one.
std::size_t countPolishWords(std::u32string_view text);

bool isPolishLetter(char32_t c);
bool isPolishLowercase(char32_t c);
bool isPolishUppercase(char32_t c);
char32_t polishTitlecase(char32_t c);
bool isHanCharacter(char32_t c);
bool isKanaCharacter(char32_t c);

}  // namespace murmurel
