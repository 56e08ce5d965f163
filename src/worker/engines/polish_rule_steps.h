#pragma once

// The steps of the rule-based clean-up of polish_text_rules.h, one file each; this
// header is what they share. Only the polish engine includes it.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dictation_values/polish_choices.h"
#include "worker/engines/polish_text_rules.h"
#include "worker/engines/polish_text_tokens.h"

namespace murmurel {

class PolishChineseConverter;

namespace polish_rules {

using Tokens = std::vector<PolishToken>;
using Kind = PolishTokenKind;
using Origin = PolishTokenOrigin;

// ---------------------------------------------------------------------------------
// Token predicates (inline: every step calls them in its inner loop)

inline bool isBlank(const PolishToken& t) { return t.kind == Kind::space || t.kind == Kind::lineBreak; }

inline bool isMarkIn(const PolishToken& t, std::initializer_list<std::u32string_view> marks) {
  if (t.kind != Kind::punctuation) return false;
  for (auto mark : marks) {
    if (t.text == mark) return true;
  }
  return false;
}

inline bool isComma(const PolishToken& t) { return isMarkIn(t, {U",", U"，", U"、"}); }
inline bool isSoftStop(const PolishToken& t) { return isMarkIn(t, {U",", U";", U":", U"，", U"；", U"：", U"、"}); }
inline bool isHardStop(const PolishToken& t) { return isMarkIn(t, {U".", U"!", U"?", U"。", U"！", U"？"}); }
inline bool isEllipsis(const PolishToken& t) {
  return t.kind == Kind::punctuation && (t.text == U"…" || (t.text.size() >= 2 && t.text[0] == U'.'));
}
inline bool isHyphen(const PolishToken& t) { return isMarkIn(t, {U"-", U"\u2010"}); }
// Marks that take no space before them.
inline bool isClosing(const PolishToken& t) {
  return isMarkIn(t, {U")", U"]", U"}", U"\u201D", U"\u2019", U"\u00BB", U"%", U"\u300D", U"\u300F", U"\u3011",
                      U"\u3009", U"\u300B", U"\uFF09"});
}
// Marks that take no space after them.
inline bool isOpening(const PolishToken& t) {
  return isMarkIn(t, {U"(", U"[", U"{", U"\u201C", U"\u2018", U"\u00AB", U"\u300C", U"\u300E", U"\u3010",
                      U"\u3008", U"\u300A", U"\uFF08"});
}
inline bool isQuote(const PolishToken& t) { return isMarkIn(t, {U"\"", U"'"}); }

inline bool isEditableWord(const PolishToken& t) {
  return t.kind == Kind::word && (t.origin == Origin::spoken || t.origin == Origin::corrected);
}
inline bool isSpokenWord(const PolishToken& t) { return t.kind == Kind::word && t.origin == Origin::spoken; }

inline bool startsWithLetter(const PolishToken& t) {
  return (t.kind == Kind::word || t.kind == Kind::literal) && !t.unspaced && !t.text.empty() &&
         isPolishLetter(t.text.front());
}
inline bool endsWithLetter(const PolishToken& t) {
  return (t.kind == Kind::word || t.kind == Kind::literal) && !t.unspaced && !t.text.empty() &&
         isPolishLetter(t.text.back());
}
inline bool endsUnspaced(const PolishToken& t) {
  if (t.text.empty()) return false;
  return t.unspaced || isHanCharacter(t.text.back()) || isKanaCharacter(t.text.back());
}

PolishToken makeMark(std::u32string_view text);
PolishToken makeSpace();
std::size_t wordsIn(const PolishToken& t);
// Merges neighbouring blanks (a line break wins over a space), drops blanks at both
// ends and spaces that removals left between characters of an unspaced script.
Tokens collapseBlanks(Tokens tokens, PolishStopCheck& stop);

// ---------------------------------------------------------------------------------
// Chinese script (polish_rule_chinese_script.cpp)

// Rewrites Han characters in the script the user chose; inactive without a converter,
// without a choice, for a text without Han and for Japanese.
class ChineseStep {
 public:
  ChineseStep(const std::optional<std::string>& rawValue, const PolishChineseConverter* converter,
              const std::u32string& text);

  bool active() const { return active_; }
  std::u32string convert(const std::u32string& text, PolishStopCheck& stop) const;

 private:
  const PolishChineseConverter* converter_;
  ChineseVariant variant_ = ChineseVariant::simplified;
  bool active_ = false;
};

// ---------------------------------------------------------------------------------
// Vocabulary patterns (polish_rule_vocabulary.cpp)

struct Pattern {
  std::vector<std::u32string> keys;
  // Whether the text must have a space before keys[i] (i > 0): "ice cream" does not
  // match "icecream", and ".NET" does not match the end of one sentence and the
  // start of the next.
  std::vector<bool> spaceBefore;
  Tokens replacement;
  std::size_t order = 0;
};

class PatternSet {
 public:
  void add(Pattern pattern);
  // Longest first, so "New York City" wins over "New York"; among equals the user's order.
  void finish();
  Tokens apply(Tokens tokens, PolishStopCheck& stop) const;

 private:
  static std::optional<std::size_t> matchAt(const Tokens& tokens, std::size_t i, const Pattern& pattern);

  std::vector<Pattern> patterns_;
  std::unordered_map<std::u32string, std::vector<std::size_t>> byFirstKey_;
};

struct Vocabulary {
  PatternSet shortcuts;
  PatternSet styleCorrections;
  PatternSet customWords;
  // Single-word custom words; a filler the user listed as a word stays.
  std::unordered_set<std::u32string> customWordKeys;
};

// Shortcuts, style corrections and custom words of the request, compiled against the
// keys of the transcript's tokens.
Vocabulary compileVocabulary(const PolishTextInput& input, const ChineseStep& chinese, const Tokens& tokens,
                             PolishStopCheck& stop);

// ---------------------------------------------------------------------------------
// Fillers and stutters (polish_rule_fillers.cpp)

bool isFiller(const std::u32string& key);
Tokens removeFillers(Tokens tokens, const Vocabulary& vocabulary, PolishStopCheck& stop);
Tokens removeStutters(Tokens tokens, PolishStopCheck& stop);

// ---------------------------------------------------------------------------------
// Punctuation and spacing (polish_rule_punctuation.cpp)

Tokens tidyPunctuation(Tokens tokens, PolishStopCheck& stop);

// ---------------------------------------------------------------------------------
// Capitals and the final full stop (polish_rule_capitals.cpp)

bool endsSentence(const Tokens& tokens, std::size_t i);
void capitalise(Tokens& tokens, PolishStopCheck& stop);
void ensureFinalStop(Tokens& tokens);

// ---------------------------------------------------------------------------------
// E-mail layout (polish_rule_email.cpp)

enum class SectionRole { greeting, body, signOff, name };

struct Section {
  SectionRole role;
  Tokens tokens;
};

std::vector<Section> layOutEmail(Tokens tokens, PolishStopCheck& stop);
std::u32string renderSections(const std::vector<Section>& sections);

}  // namespace polish_rules
}  // namespace murmurel
