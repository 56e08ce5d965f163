#include "worker/engines/polish_text_rules.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_map>
#include <unordered_set>

#include "worker/engines/polish_chinese_converter.h"
#include "worker/engines/polish_text_tokens.h"

namespace murmurel {

namespace {

using Tokens = std::vector<PolishToken>;
using Kind = PolishTokenKind;
using Origin = PolishTokenOrigin;

// ---------------------------------------------------------------------------------
// Token predicates

bool isBlank(const PolishToken& t) { return t.kind == Kind::space || t.kind == Kind::lineBreak; }

bool isMarkIn(const PolishToken& t, std::initializer_list<std::u32string_view> marks) {
  if (t.kind != Kind::punctuation) return false;
  for (auto mark : marks) {
    if (t.text == mark) return true;
  }
  return false;
}

bool isComma(const PolishToken& t) { return isMarkIn(t, {U",", U"，", U"、"}); }
bool isSoftStop(const PolishToken& t) { return isMarkIn(t, {U",", U";", U":", U"，", U"；", U"：", U"、"}); }
bool isHardStop(const PolishToken& t) { return isMarkIn(t, {U".", U"!", U"?", U"。", U"！", U"？"}); }
bool isEllipsis(const PolishToken& t) {
  return t.kind == Kind::punctuation && (t.text == U"…" || (t.text.size() >= 2 && t.text[0] == U'.'));
}
bool isHyphen(const PolishToken& t) { return isMarkIn(t, {U"-", U"\u2010"}); }
// Marks that take no space before them.
bool isClosing(const PolishToken& t) {
  return isMarkIn(t, {U")", U"]", U"}", U"\u201D", U"\u2019", U"\u00BB", U"%", U"\u300D", U"\u300F", U"\u3011",
                      U"\u3009", U"\u300B", U"\uFF09"});
}
// Marks that take no space after them.
bool isOpening(const PolishToken& t) {
  return isMarkIn(t, {U"(", U"[", U"{", U"\u201C", U"\u2018", U"\u00AB", U"\u300C", U"\u300E", U"\u3010",
                      U"\u3008", U"\u300A", U"\uFF08"});
}
bool isQuote(const PolishToken& t) { return isMarkIn(t, {U"\"", U"'"}); }

bool isEditableWord(const PolishToken& t) {
  return t.kind == Kind::word && (t.origin == Origin::spoken || t.origin == Origin::corrected);
}
bool isSpokenWord(const PolishToken& t) { return t.kind == Kind::word && t.origin == Origin::spoken; }

bool startsWithLetter(const PolishToken& t) {
  return (t.kind == Kind::word || t.kind == Kind::literal) && !t.unspaced && !t.text.empty() &&
         isPolishLetter(t.text.front());
}
bool endsWithLetter(const PolishToken& t) {
  return (t.kind == Kind::word || t.kind == Kind::literal) && !t.unspaced && !t.text.empty() &&
         isPolishLetter(t.text.back());
}
bool endsUnspaced(const PolishToken& t) {
  if (t.text.empty()) return false;
  return t.unspaced || isHanCharacter(t.text.back()) || isKanaCharacter(t.text.back());
}

PolishToken makeMark(std::u32string_view text) {
  PolishToken token;
  token.kind = Kind::punctuation;
  token.text.assign(text);
  token.key.assign(text);
  return token;
}

PolishToken makeSpace() {
  PolishToken token;
  token.kind = Kind::space;
  token.text = U" ";
  return token;
}

std::size_t wordsIn(const PolishToken& t) {
  if (t.kind == Kind::word) return 1;
  if (t.kind == Kind::literal) return countPolishWords(t.text);
  return 0;
}

// Merges neighbouring blanks (a line break wins over a space), drops blanks at both
// ends and spaces that removals left between characters of an unspaced script.
Tokens collapseBlanks(Tokens tokens, PolishStopCheck& stop) {
  Tokens out;
  out.reserve(tokens.size());
  for (auto& t : tokens) {
    stop.poll();
    if (isBlank(t)) {
      if (out.empty()) continue;
      PolishToken& back = out.back();
      if (isBlank(back)) {
        if (t.kind == Kind::lineBreak && (back.kind == Kind::space || t.text.size() > back.text.size())) {
          back = std::move(t);
        }
        continue;
      }
      out.push_back(std::move(t));
      continue;
    }
    if (out.size() >= 2 && out.back().kind == Kind::space) {
      const PolishToken& before = out[out.size() - 2];
      const bool bothUnspacedLetters = before.kind == Kind::word && before.unspaced && t.kind == Kind::word && t.unspaced;
      const bool fullWidthMark = (before.kind == Kind::punctuation && before.unspaced) ||
                                 (t.kind == Kind::punctuation && t.unspaced);
      if (bothUnspacedLetters || fullWidthMark) out.pop_back();
    }
    out.push_back(std::move(t));
  }
  if (!out.empty() && isBlank(out.back())) out.pop_back();
  return out;
}

// ---------------------------------------------------------------------------------
// Chinese script

enum class ChineseScript { simplified, traditional };

class ChineseStep {
 public:
  ChineseStep(const std::optional<std::string>& rawValue, const PolishChineseConverter* converter,
              const std::u32string& text)
      : converter_(converter) {
    if (converter == nullptr || !rawValue) return;
    if (*rawValue == kPolishSimplifiedRawValue) {
      script_ = ChineseScript::simplified;
    } else if (*rawValue == kPolishTraditionalRawValue) {
      script_ = ChineseScript::traditional;
    } else {
      return;
    }
    bool han = false;
    for (char32_t c : text) {
      // Kana means Japanese, whose kanji must not be rewritten as Chinese.
      if (isKanaCharacter(c)) return;
      han = han || isHanCharacter(c);
    }
    active_ = han;
  }

  bool active() const { return active_; }

  std::u32string convert(const std::u32string& text, PolishStopCheck& stop) const {
    if (!active_) return text;
    // OpenCC cannot be interrupted, so a long text goes through in pieces cut after
    // punctuation or white space, where no phrase of the dictionaries spans the cut.
    constexpr std::size_t kPiece = 4096;
    std::u32string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
      stop.check();
      std::size_t end = std::min(text.size(), start + kPiece);
      while (end < text.size() && !isCutPoint(text[end - 1])) ++end;
      const std::u32string_view piece(text.data() + start, end - start);
      if (std::any_of(piece.begin(), piece.end(), isHanCharacter)) {
        const std::string utf8 = encodeUtf8(piece);
        const std::string converted =
            script_ == ChineseScript::traditional ? converter_->toTraditional(utf8) : converter_->toSimplified(utf8);
        std::u32string decoded;
        decodeUtf8(converted, decoded);
        out += decoded;
      } else {
        out += piece;
      }
      start = end;
    }
    return out;
  }

 private:
  static bool isCutPoint(char32_t c) {
    switch (c) {
      case U'\u3002': case U'\uFF01': case U'\uFF1F': case U'\uFF0C': case U'\uFF1B': case U'\u3001':
      case U'.': case U',': case U'!': case U'?': case U' ': case U'\n':
        return true;
      default:
        return false;
    }
  }

  const PolishChineseConverter* converter_;
  ChineseScript script_ = ChineseScript::simplified;
  bool active_ = false;
};

// ---------------------------------------------------------------------------------
// Vocabulary patterns

struct Pattern {
  std::vector<std::u32string> keys;
  // Whether the text must have a space before keys[i] (i > 0): "ice cream" does not
  // match "icecream", and ".NET" does not match the end of one sentence and the
  // start of the next.
  std::vector<bool> spaceBefore;
  Tokens replacement;
  std::size_t order = 0;
};

bool isMatchable(const PolishToken& t) {
  return (t.kind == Kind::word || t.kind == Kind::punctuation) && t.origin == Origin::spoken;
}

class PatternSet {
 public:
  void add(Pattern pattern) {
    pattern.order = patterns_.size();
    byFirstKey_[pattern.keys.front()].push_back(patterns_.size());
    patterns_.push_back(std::move(pattern));
  }

  // Longest first, so "New York City" wins over "New York"; among equals the user's order.
  void finish() {
    for (auto& [key, indices] : byFirstKey_) {
      std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
        return patterns_[a].keys.size() > patterns_[b].keys.size();
      });
    }
  }

  Tokens apply(Tokens tokens, PolishStopCheck& stop) const {
    if (patterns_.empty()) return tokens;
    Tokens out;
    out.reserve(tokens.size());
    std::size_t i = 0;
    while (i < tokens.size()) {
      stop.poll();
      if (isMatchable(tokens[i])) {
        if (auto found = byFirstKey_.find(tokens[i].key); found != byFirstKey_.end()) {
          bool replaced = false;
          for (std::size_t index : found->second) {
            const Pattern& pattern = patterns_[index];
            if (auto end = matchAt(tokens, i, pattern)) {
              out.insert(out.end(), pattern.replacement.begin(), pattern.replacement.end());
              i = *end;
              replaced = true;
              break;
            }
          }
          if (replaced) continue;
        }
      }
      out.push_back(std::move(tokens[i]));
      ++i;
    }
    return out;
  }

 private:
  static std::optional<std::size_t> matchAt(const Tokens& tokens, std::size_t i, const Pattern& pattern) {
    std::size_t j = i;
    for (std::size_t k = 0; k < pattern.keys.size(); ++k) {
      if (k > 0) {
        const bool spaced = j < tokens.size() && tokens[j].kind == Kind::space;
        if (spaced != pattern.spaceBefore[k]) return std::nullopt;
        if (spaced) ++j;
      }
      if (j >= tokens.size() || !isMatchable(tokens[j]) || tokens[j].key != pattern.keys[k]) return std::nullopt;
      ++j;
    }
    return j;
  }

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

// Text of an entry of the prompt context; nothing for one that is not valid UTF-8.
std::optional<std::u32string> entryText(std::string_view utf8) {
  std::u32string decoded;
  if (!decodeUtf8(utf8, decoded)) return std::nullopt;
  return preparePolishText(std::move(decoded));
}

// Keys of the words and marks of the transcript; a pattern whose first key is not
// among them can never match and is not built.
using TextKeys = std::unordered_set<std::u32string>;

bool fillKeys(const std::u32string& text, const ChineseStep& chinese, const TextKeys& textKeys, PolishStopCheck& stop,
              Pattern& pattern) {
  const Tokens tokens = tokenizePolishText(chinese.convert(text, stop), stop);
  bool pendingSpace = false;
  for (const auto& t : tokens) {
    if (isBlank(t)) {
      pendingSpace = true;
      continue;
    }
    pattern.keys.push_back(t.key);
    pattern.spaceBefore.push_back(pendingSpace);
    pendingSpace = false;
  }
  return !pattern.keys.empty() && textKeys.contains(pattern.keys.front());
}

std::u32string trimmed(const std::u32string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  auto white = [](char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0x3000 || c == 0xA0; };
  while (begin < end && white(text[begin])) ++begin;
  while (end > begin && white(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

PolishToken makeLiteral(std::u32string text, Origin origin) {
  PolishToken token;
  token.kind = Kind::literal;
  token.text = std::move(text);
  token.origin = origin;
  return token;
}

Vocabulary compileVocabulary(const PolishTextInput& input, const ChineseStep& chinese, const Tokens& tokens,
                             PolishStopCheck& stop) {
  Vocabulary vocabulary;
  if (input.shortcuts.empty() && input.styleCorrections.empty() && input.customWords.empty()) return vocabulary;
  TextKeys textKeys;
  for (const auto& t : tokens) {
    stop.poll();
    if (!isBlank(t)) textKeys.insert(t.key);
  }
  for (const auto& shortcut : input.shortcuts) {
    stop.poll();
    const auto trigger = entryText(shortcut.trigger);
    std::u32string expansion;
    if (!trigger || !decodeUtf8(shortcut.expansion, expansion)) continue;
    Pattern pattern;
    if (!fillKeys(*trigger, chinese, textKeys, stop, pattern)) continue;
    // The expansion is pasted exactly as the user typed it, line breaks and all.
    if (!expansion.empty()) pattern.replacement.push_back(makeLiteral(std::move(expansion), Origin::expansion));
    vocabulary.shortcuts.add(std::move(pattern));
  }
  for (const auto& correction : input.styleCorrections) {
    stop.poll();
    const auto incorrect = entryText(correction.incorrectForm);
    const auto correct = entryText(correction.correctForm);
    if (!incorrect || !correct) continue;
    Pattern pattern;
    if (!fillKeys(*incorrect, chinese, textKeys, stop, pattern)) continue;
    pattern.replacement = tokenizePolishText(*correct, stop);
    for (auto& t : pattern.replacement) t.origin = Origin::corrected;
    vocabulary.styleCorrections.add(std::move(pattern));
  }
  for (const auto& word : input.customWords) {
    stop.poll();
    const auto text = entryText(word);
    if (!text) continue;
    std::u32string spelling = trimmed(*text);
    Pattern pattern;
    if (spelling.empty() || !fillKeys(spelling, chinese, textKeys, stop, pattern)) continue;
    if (pattern.keys.size() == 1) vocabulary.customWordKeys.insert(pattern.keys.front());
    pattern.replacement.push_back(makeLiteral(std::move(spelling), Origin::customWord));
    vocabulary.customWords.add(std::move(pattern));
  }
  vocabulary.shortcuts.finish();
  vocabulary.styleCorrections.finish();
  vocabulary.customWords.finish();
  return vocabulary;
}

// ---------------------------------------------------------------------------------
// Fillers and stutters

bool isFiller(const std::u32string& key) {
  // Hesitation sounds only. "like", "you know" and "er" (a German pronoun) carry
  // meaning too often to be dropped by rule.
  static const std::unordered_set<std::u32string> kFillers = {
      U"um", U"umm", U"ummm", U"uh", U"uhh", U"uhhh", U"uhm", U"uhmm", U"erm", U"ehm",
      U"hmm", U"hmmm", U"hm", U"mm", U"mmm", U"\u55EF" /* 嗯 */, U"\u5443" /* 呃 */};
  return kFillers.contains(key);
}

Tokens removeFillers(Tokens tokens, const Vocabulary& vocabulary, PolishStopCheck& stop) {
  Tokens out;
  out.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    stop.poll();
    const PolishToken& t = tokens[i];
    if (isSpokenWord(t) && isFiller(t.key) && !vocabulary.customWordKeys.contains(t.key)) {
      // "um," and "um..." lose their mark with them.
      if (i + 1 < tokens.size() && (isComma(tokens[i + 1]) || isEllipsis(tokens[i + 1]))) ++i;
      continue;
    }
    out.push_back(std::move(tokens[i]));
  }
  return collapseBlanks(std::move(out), stop);
}

bool mayStutter(const PolishToken& t) {
  // Doubled on purpose often enough: "that that", "had had", "bye bye". Chinese
  // reduplication (谢谢, 看看) is never a stutter.
  static const std::unordered_set<std::u32string> kDoubledOnPurpose = {U"that", U"had", U"bye"};
  return isSpokenWord(t) && !t.unspaced && isPolishLetter(t.text.front()) && !kDoubledOnPurpose.contains(t.key);
}

Tokens removeStutters(Tokens tokens, PolishStopCheck& stop) {
  Tokens out;
  out.reserve(tokens.size());
  const std::size_t n = tokens.size();
  std::size_t i = 0;
  while (i < n) {
    stop.poll();
    const PolishToken& t = tokens[i];
    if (!mayStutter(t)) {
      out.push_back(std::move(tokens[i]));
      ++i;
      continue;
    }
    // A broken-off start: "th- the", "I-I". Without a space only a single repeated
    // letter counts, because "so-so" and "re-read" are words.
    if (i + 2 < n && isHyphen(tokens[i + 1])) {
      std::size_t k = i + 2;
      const bool spaced = tokens[k].kind == Kind::space;
      if (spaced) ++k;
      if (k < n && isSpokenWord(tokens[k]) && !tokens[k].unspaced) {
        const std::u32string& next = tokens[k].key;
        const bool fragment = spaced ? next.compare(0, t.key.size(), t.key) == 0
                                     : (next == t.key && t.key.size() == 1);
        if (fragment) {
          i = k;
          continue;
        }
      }
    }
    // Repeats: "the the", "I, I", "we... we". The first one stays.
    std::size_t j = i + 1;
    for (;;) {
      std::size_t k = j;
      if (k < n && (isComma(tokens[k]) || isEllipsis(tokens[k]))) ++k;
      if (k < n && tokens[k].kind == Kind::space) ++k;
      if (k == j || k >= n || !isSpokenWord(tokens[k]) || tokens[k].key != t.key) break;
      j = k + 1;
    }
    out.push_back(std::move(tokens[i]));
    i = j;
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Punctuation and spacing

Tokens tidyPunctuation(Tokens tokens, PolishStopCheck& stop) {
  Tokens out;
  out.reserve(tokens.size() + 8);
  auto lastSolid = [&]() -> std::optional<std::size_t> {
    for (std::size_t k = out.size(); k > 0; --k) {
      if (!isBlank(out[k - 1])) return k - 1;
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    stop.poll();
    PolishToken& t = tokens[i];
    if (t.kind == Kind::punctuation) {
      const bool soft = isSoftStop(t);
      const bool hard = isHardStop(t);
      if (soft || hard) {
        const auto previous = lastSolid();
        const bool lineStart = !previous || out.back().kind == Kind::lineBreak;
        // A comma left at the start of a line by a removed filler.
        if (soft && lineStart) continue;
        if (previous && (isSoftStop(out[*previous]) || isHardStop(out[*previous]))) {
          // ", ," and ". ," keep the first; ", ." keeps the full stop; "?!" stays,
          // but ". ." (a filler was between them) does not.
          if (soft) continue;
          if (isSoftStop(out[*previous])) {
            out.resize(*previous);
            out.push_back(std::move(t));
            continue;
          }
          if (*previous + 1 != out.size()) continue;
        }
      }
      // A mark that leans on the next word (".bashrc") keeps the space before it.
      const bool attachedToNext = i + 1 < tokens.size() && !isBlank(tokens[i + 1]) &&
                                  tokens[i + 1].kind != Kind::punctuation && t.text == U".";
      if ((soft || hard || isClosing(t) || isEllipsis(t)) && !attachedToNext) {
        while (!out.empty() && out.back().kind == Kind::space) out.pop_back();
      }
      out.push_back(std::move(t));
      continue;
    }
    if (t.kind == Kind::space && !out.empty() && isOpening(out.back())) continue;
    out.push_back(std::move(t));
  }
  // "red,green" becomes "red, green"; digits ("3,000") and code-like text are left.
  Tokens spaced;
  spaced.reserve(out.size() + 8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    spaced.push_back(std::move(out[i]));
    const PolishToken& t = spaced.back();
    if (isMarkIn(t, {U",", U";"}) && t.origin != Origin::expansion && spaced.size() >= 2 &&
        endsWithLetter(spaced[spaced.size() - 2]) && i + 1 < out.size() && startsWithLetter(out[i + 1])) {
      spaced.push_back(makeSpace());
    }
  }
  return collapseBlanks(std::move(spaced), stop);
}

// ---------------------------------------------------------------------------------
// Capitals and the final full stop

bool endsSentence(const Tokens& tokens, std::size_t i) {
  const PolishToken& t = tokens[i];
  if (!isHardStop(t)) return false;
  if (t.text != U"." || i == 0) return true;
  const PolishToken& before = tokens[i - 1];
  if (before.kind != Kind::word) return true;
  static const std::unordered_set<std::u32string> kAbbreviations = {U"mr", U"mrs", U"ms", U"dr", U"prof",
                                                                    U"sr", U"jr", U"st", U"vs"};
  if (kAbbreviations.contains(before.key)) return false;
  // "e.g.", "p.m.", "U.S." and initials such as "J. K."
  if (before.text.size() == 1 && isPolishLetter(before.text.front())) return false;
  return true;
}

bool isPronounI(const Tokens& tokens, std::size_t i) {
  if (tokens[i].text != U"i") return false;
  const bool beforeOk = i == 0 || isBlank(tokens[i - 1]) || isOpening(tokens[i - 1]) || isQuote(tokens[i - 1]);
  if (!beforeOk) return false;
  if (i + 1 == tokens.size()) return true;
  const PolishToken& next = tokens[i + 1];
  if (isBlank(next) || isClosing(next) || isQuote(next) || isSoftStop(next) || isMarkIn(next, {U"!", U"?"})) return true;
  // "i." ends a sentence, "i.e." is an abbreviation.
  if (isMarkIn(next, {U"."})) return i + 2 == tokens.size() || isBlank(tokens[i + 2]);
  return false;
}

void capitalise(Tokens& tokens, PolishStopCheck& stop) {
  bool sentenceStart = true;
  bool stopPending = false;  // a full stop waiting for the space that confirms it
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    stop.poll();
    PolishToken& t = tokens[i];
    switch (t.kind) {
      case Kind::space:
        if (stopPending) sentenceStart = true;
        stopPending = false;
        break;
      case Kind::lineBreak:
        sentenceStart = true;
        stopPending = false;
        break;
      case Kind::punctuation:
        if (endsSentence(tokens, i)) {
          if (t.unspaced) {
            sentenceStart = true;
          } else {
            stopPending = true;
          }
        } else if (!isClosing(t) && !isOpening(t) && !isQuote(t)) {
          stopPending = false;
        }
        break;
      case Kind::word:
        if (stopPending) {
          // "3.5", "example.com": no space, no new sentence.
          stopPending = false;
          sentenceStart = false;
        }
        if (isEditableWord(t) && !t.unspaced) {
          if (isPronounI(tokens, i)) {
            t.text = U"I";
          } else if (sentenceStart && isPolishLowercase(t.text.front())) {
            t.text.front() = polishTitlecase(t.text.front());
          }
        }
        sentenceStart = false;
        break;
      case Kind::literal:
        sentenceStart = false;
        stopPending = false;
        break;
    }
  }
}

void ensureFinalStop(Tokens& tokens) {
  if (tokens.empty()) return;
  const PolishToken& last = tokens.back();
  // An expansion ends the text exactly as the user wrote it (a signature, an address).
  if (last.kind == Kind::literal && last.origin == Origin::expansion) return;
  if (last.kind == Kind::word || last.kind == Kind::literal) {
    // A custom word such as "Yahoo!" brings its own mark.
    if (last.kind == Kind::literal && !last.text.empty() && isHardStop(makeMark(last.text.substr(last.text.size() - 1)))) {
      return;
    }
    tokens.push_back(makeMark(endsUnspaced(last) ? U"\u3002" : U"."));
    return;
  }
  if (last.kind != Kind::punctuation) return;
  if (isHardStop(last) || isEllipsis(last)) return;
  if (isSoftStop(last)) {
    const bool unspaced = last.unspaced || (tokens.size() >= 2 && endsUnspaced(tokens[tokens.size() - 2]));
    tokens.back() = makeMark(unspaced ? U"\u3002" : U".");
    return;
  }
  if (!isClosing(last) && !isQuote(last)) return;  // a symbol or an emoji: leave it
  std::size_t k = tokens.size() - 1;
  while (k > 0 && (isClosing(tokens[k]) || isQuote(tokens[k]))) --k;
  const PolishToken& inner = tokens[k];
  if (isHardStop(inner) || isEllipsis(inner)) return;
  tokens.push_back(makeMark(endsUnspaced(inner) ? U"\u3002" : U"."));
}

// ---------------------------------------------------------------------------------
// E-mail layout

enum class SectionRole { greeting, body, signOff, name };

struct Section {
  SectionRole role;
  Tokens tokens;
};

using Phrase = std::vector<std::u32string>;

// A phrase of spoken words separated by single spaces, starting at tokens[i].
std::optional<std::size_t> matchPhrase(const Tokens& tokens, std::size_t i, const Phrase& phrase) {
  std::size_t j = i;
  for (std::size_t k = 0; k < phrase.size(); ++k) {
    if (k > 0) {
      if (j >= tokens.size() || tokens[j].kind != Kind::space) return std::nullopt;
      ++j;
    }
    if (j >= tokens.size() || !isEditableWord(tokens[j]) || tokens[j].key != phrase[k]) return std::nullopt;
    ++j;
  }
  return j;
}

std::vector<Phrase> longestFirst(std::vector<Phrase> phrases) {
  std::stable_sort(phrases.begin(), phrases.end(), [](const Phrase& a, const Phrase& b) { return a.size() > b.size(); });
  return phrases;
}

const std::vector<Phrase>& greetingPhrases() {
  static const std::vector<Phrase> phrases = longestFirst({
      {U"hi"}, {U"hello"}, {U"hey"}, {U"dear"}, {U"greetings"},
      {U"good", U"morning"}, {U"good", U"afternoon"}, {U"good", U"evening"},
      {U"hi", U"all"}, {U"hi", U"everyone"}, {U"hi", U"team"}, {U"hi", U"there"}, {U"hi", U"guys"},
      {U"hello", U"all"}, {U"hello", U"everyone"}, {U"hello", U"team"}, {U"hello", U"there"},
      {U"hey", U"all"}, {U"hey", U"everyone"}, {U"hey", U"team"}, {U"hey", U"there"}, {U"hey", U"guys"},
      {U"dear", U"all"}, {U"dear", U"team"}, {U"dear", U"sir"}, {U"dear", U"madam"},
      {U"dear", U"sir", U"or", U"madam"}, {U"to", U"whom", U"it", U"may", U"concern"},
  });
  return phrases;
}

struct SignOffPhrase {
  Phrase words;
  // Ambiguous phrases ("thanks", "best") count only as a sentence of their own.
  bool ambiguous;
};

const std::vector<SignOffPhrase>& signOffPhrases() {
  static const std::vector<SignOffPhrase> phrases = [] {
    std::vector<SignOffPhrase> list = {
        {{U"best", U"regards"}, false}, {{U"kind", U"regards"}, false}, {{U"warm", U"regards"}, false},
        {{U"warmest", U"regards"}, false}, {{U"kindest", U"regards"}, false}, {{U"best", U"wishes"}, false},
        {{U"yours", U"sincerely"}, false}, {{U"sincerely", U"yours"}, false}, {{U"yours", U"truly"}, false},
        {{U"yours", U"faithfully"}, false}, {{U"many", U"thanks"}, false}, {{U"with", U"best", U"regards"}, false},
        {{U"with", U"kind", U"regards"}, false},
        {{U"thanks"}, true}, {{U"thank", U"you"}, true}, {{U"thanks", U"again"}, true},
        {{U"thanks", U"so", U"much"}, true}, {{U"thank", U"you", U"so", U"much"}, true}, {{U"cheers"}, true},
        {{U"best"}, true}, {{U"regards"}, true}, {{U"sincerely"}, true}, {{U"all", U"the", U"best"}, true},
        {{U"talk", U"soon"}, true}, {{U"speak", U"soon"}, true}, {{U"take", U"care"}, true}, {{U"warmly"}, true},
    };
    std::stable_sort(list.begin(), list.end(),
                     [](const SignOffPhrase& a, const SignOffPhrase& b) { return a.words.size() > b.words.size(); });
    return list;
  }();
  return phrases;
}

bool isNameWord(const PolishToken& t) {
  if (t.kind == Kind::literal) return t.origin == Origin::customWord;
  return t.kind == Kind::word && !t.unspaced && isPolishUppercase(t.text.front()) && t.key != U"i";
}

bool isTitleAbbreviation(const PolishToken& t) {
  static const std::unordered_set<std::u32string> kTitles = {U"mr", U"mrs", U"ms", U"dr", U"prof"};
  return t.kind == Kind::word && kTitles.contains(t.key);
}

struct Greeting {
  std::size_t end;        // tokens [0, end) are the greeting
  std::size_t bodyStart;  // after the mark that closed it
};

std::optional<Greeting> findGreeting(const Tokens& tokens) {
  const std::size_t n = tokens.size();
  for (const Phrase& phrase : greetingPhrases()) {
    const auto phraseEnd = matchPhrase(tokens, 0, phrase);
    if (!phraseEnd) continue;
    // Up to three capitalised words name the addressee: "Hi Anna", "Dear Dr. Lee".
    std::size_t k = *phraseEnd;
    std::size_t names = 0;
    while (names < 3 && k + 1 < n && tokens[k].kind == Kind::space && isNameWord(tokens[k + 1])) {
      k += 2;
      if (k < n && isMarkIn(tokens[k], {U"."}) && isTitleAbbreviation(tokens[k - 1])) ++k;
      ++names;
    }
    if (phrase == Phrase{U"dear"} && names == 0) return std::nullopt;
    if (k == n || isBlank(tokens[k])) return Greeting{k, k};
    if (isMarkIn(tokens[k], {U",", U".", U"!", U":", U";", U"\u2014", U"\uFF0C", U"\uFF01"})) return Greeting{k, k + 1};
    return std::nullopt;  // "Hi-fi", "Hey's"
  }
  return std::nullopt;
}

struct SignOff {
  std::size_t start;
  std::size_t phraseEnd;
  std::size_t nameStart;
  std::size_t nameEnd;
};

std::optional<SignOff> findSignOff(const Tokens& tokens, std::size_t from) {
  const std::size_t n = tokens.size();
  // A sign-off of four words, a mark and three names fits in the last 20 tokens.
  const std::size_t lowest = std::max(from, n > 20 ? n - 20 : std::size_t{0});
  for (std::size_t s = n; s-- > lowest;) {
    if (!isEditableWord(tokens[s])) continue;
    std::size_t before = s;
    while (before > from && tokens[before - 1].kind == Kind::space) --before;
    const bool sentenceStart = before == from || tokens[before - 1].kind == Kind::lineBreak ||
                               endsSentence(tokens, before - 1);
    for (const SignOffPhrase& phrase : signOffPhrases()) {
      const auto phraseEnd = matchPhrase(tokens, s, phrase.words);
      if (!phraseEnd) continue;
      if (phrase.ambiguous && !sentenceStart) continue;
      std::size_t k = *phraseEnd;
      const bool marked = k < n && isMarkIn(tokens[k], {U",", U".", U"!", U"\uFF0C"});
      if (marked) ++k;
      // "Thanks for everything." is a sentence, "Thanks, Anna" a sign-off.
      if (phrase.ambiguous && !marked && k < n && !isBlank(tokens[k])) continue;
      while (k < n && isBlank(tokens[k])) ++k;
      const std::size_t nameStart = k;
      std::size_t nameEnd = k;
      std::size_t names = 0;
      while (names < 3 && k < n && isNameWord(tokens[k])) {
        ++names;
        ++k;
        nameEnd = k;
        if (k + 1 < n && tokens[k].kind == Kind::space && isNameWord(tokens[k + 1])) ++k;
      }
      std::size_t rest = nameEnd;
      if (names > 0 && rest < n && isMarkIn(tokens[rest], {U".", U"!"})) ++rest;
      if (rest != n) continue;
      return SignOff{s, *phraseEnd, nameStart, nameEnd};
    }
  }
  return std::nullopt;
}

Tokens slice(Tokens& tokens, std::size_t begin, std::size_t end, PolishStopCheck& stop) {
  Tokens part(std::make_move_iterator(tokens.begin() + static_cast<std::ptrdiff_t>(begin)),
              std::make_move_iterator(tokens.begin() + static_cast<std::ptrdiff_t>(end)));
  return collapseBlanks(std::move(part), stop);
}

std::vector<Section> layOutEmail(Tokens tokens, PolishStopCheck& stop) {
  const auto greeting = findGreeting(tokens);
  const std::size_t bodyStart = greeting ? greeting->bodyStart : 0;
  const auto signOff = findSignOff(tokens, bodyStart);
  std::vector<Section> sections;
  if (greeting) {
    Tokens line = slice(tokens, 0, greeting->end, stop);
    line.push_back(makeMark(U","));
    sections.push_back({SectionRole::greeting, std::move(line)});
  }
  Tokens body = slice(tokens, bodyStart, signOff ? signOff->start : tokens.size(), stop);
  if (!body.empty() || !greeting) sections.push_back({SectionRole::body, std::move(body)});
  if (signOff) {
    Tokens line = slice(tokens, signOff->start, signOff->phraseEnd, stop);
    line.push_back(makeMark(U","));
    sections.push_back({SectionRole::signOff, std::move(line)});
    Tokens name = slice(tokens, signOff->nameStart, signOff->nameEnd, stop);
    if (!name.empty()) sections.push_back({SectionRole::name, std::move(name)});
  }
  return sections;
}

std::u32string renderSections(const std::vector<Section>& sections) {
  std::u32string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += sections[i].role == SectionRole::name ? U"\n" : U"\n\n";
    out += renderPolishTokens(sections[i].tokens);
  }
  return out;
}

}  // namespace

PolishTextRulesResult applyPolishTextRules(std::stop_token stop, const PolishTextInput& input,
                                           const PolishChineseConverter* converter,
                                           const std::function<void()>& progress) {
  PolishStopCheck check(std::move(stop), &progress);
  check.check();

  std::u32string decoded;
  if (!decodeUtf8(input.text, decoded, &check)) {
    // Rules over a damaged transcript would only dress up the damage.
    return {encodeUtf8(decoded), std::string(kPolishFallbackInvalidUtf8)};
  }
  std::u32string text = preparePolishText(std::move(decoded), &check);
  const ChineseStep chinese(input.chineseVariantRawValue, converter, text);
  text = chinese.convert(text, check);
  check.check();

  Tokens tokens = tokenizePolishText(text, check);
  std::size_t inputWords = 0;
  std::size_t inputContentWords = 0;
  for (const auto& t : tokens) {
    check.poll();
    if (t.kind != Kind::word) continue;
    ++inputWords;
    if (!isFiller(t.key)) ++inputContentWords;
  }
  check.check();

  const Vocabulary vocabulary = compileVocabulary(input, chinese, tokens, check);
  check.check();
  tokens = removeFillers(std::move(tokens), vocabulary, check);
  tokens = removeStutters(std::move(tokens), check);
  check.check();
  tokens = vocabulary.shortcuts.apply(std::move(tokens), check);
  tokens = vocabulary.styleCorrections.apply(std::move(tokens), check);
  tokens = vocabulary.customWords.apply(std::move(tokens), check);
  check.check();
  tokens = tidyPunctuation(std::move(tokens), check);
  check.check();

  std::vector<Section> sections;
  if (input.modeRawValue == kPolishEmailModeRawValue) {
    sections = layOutEmail(std::move(tokens), check);
  } else {
    sections.push_back({SectionRole::body, std::move(tokens)});
  }
  std::size_t outputWords = 0;
  for (auto& section : sections) {
    if (section.role != SectionRole::name) capitalise(section.tokens, check);
    if (section.role == SectionRole::body) ensureFinalStop(section.tokens);
    for (const auto& t : section.tokens) outputWords += wordsIn(t);
  }
  check.check();

  PolishTextRulesResult result;
  result.text = encodeUtf8(renderSections(sections));
  if (inputWords > 0 && outputWords == 0) {
    result.fallbackReason = std::string(kPolishFallbackEmptyOutput);
  } else if (inputContentWords >= 4 && outputWords * 2 < inputContentWords) {
    result.fallbackReason = std::string(kPolishFallbackLostWords);
  }
  return result;
}

}  // namespace murmurel
