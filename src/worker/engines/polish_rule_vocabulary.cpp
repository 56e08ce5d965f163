/*
 * Compiles the user's shortcuts, style corrections and custom words into pattern sets and replaces
 * the runs of tokens that match them. compileVocabulary tokenises each entry like the transcript,
 * through the Chinese step. It keeps only entries whose first key occurs in the transcript, and
 * add() indexes each pattern by that key. finish() must run before apply() so that longer patterns
 * are tried first. apply() walks the tokens once, tries the candidates for each matchable token's
 * key and splices in the first match's replacement.
 */
#include "worker/engines/polish_rule_steps.h"

#include <algorithm>

namespace murmurel::polish_rules {
namespace {

// Replacement tokens carry the expansion, corrected or customWord origin, so nothing a pattern set
// put in is matched again by this or a later set.
bool isMatchable(const PolishToken& t) {
  return (t.kind == Kind::word || t.kind == Kind::punctuation) && t.origin == Origin::spoken;
}

// Text of an entry of the prompt context; nothing for one that is not valid UTF-8.
std::optional<std::u32string> entryText(std::string_view utf8) {
  std::u32string decoded;
  if (!decodeUtf8(utf8, decoded)) return std::nullopt;
  return preparePolishText(std::move(decoded));
}

// Keys of the words and marks of the transcript; a pattern whose first key is not
// among them can never match and is not built.
using TextKeys = std::unordered_set<std::u32string>;

// For "ice cream" this gives keys {ice, cream} and spaceBefore {false, true}; any run of blanks
// counts as one space. Returns false when the entry has no keys or its first key is absent from
// the transcript, so such a pattern is never added.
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
  // Besides ASCII whitespace, this also strips the ideographic space U+3000 and the no-break space
  // U+00A0.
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

}  // namespace

// Callers must pass a pattern with at least one key; fillKeys guarantees this. Indices are
// appended in insertion order, which finish() keeps among patterns of equal length.
void PatternSet::add(Pattern pattern) {
  pattern.order = patterns_.size();
  byFirstKey_[pattern.keys.front()].push_back(patterns_.size());
  patterns_.push_back(std::move(pattern));
}

void PatternSet::finish() {
  for (auto& [key, indices] : byFirstKey_) {
    // A stable sort on length alone leaves patterns of equal length in the order the user gave
    // them.
    std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
      return patterns_[a].keys.size() > patterns_[b].keys.size();
    });
  }
}

// A token with no candidate, or whose candidates all fail, is moved through unchanged. On a match,
// i jumps past every matched token and the replacement is copied, so the pattern can match again
// later in the text.
Tokens PatternSet::apply(Tokens tokens, PolishStopCheck& stop) const {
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

// Returns the index just past the match. Example: keys {., NET} with spaceBefore {false, false}
// fail on ". NET", because a space token sits between the two. A line break between keys fails the
// key check itself.
std::optional<std::size_t> PatternSet::matchAt(const Tokens& tokens, std::size_t i, const Pattern& pattern) {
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

Vocabulary compileVocabulary(const PolishTextInput& input, const ChineseStep& chinese, const Tokens& tokens,
                             PolishStopCheck& stop) {
  Vocabulary vocabulary;
  // Without any entries the transcript is not even scanned for keys.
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
    // An entry that is not valid UTF-8 is skipped. The expansion is only decoded, not prepared
    // like the trigger.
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
    // The correct form is not run through the Chinese step. Its tokens are marked corrected:
    // isEditableWord still admits them, while isSpokenWord and pattern matching do not.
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
    // Only single-key custom words go into customWordKeys; removeFillers consults that set.
    if (pattern.keys.size() == 1) vocabulary.customWordKeys.insert(pattern.keys.front());
    pattern.replacement.push_back(makeLiteral(std::move(spelling), Origin::customWord));
    vocabulary.customWords.add(std::move(pattern));
  }
  // All adds are done, so every set is sorted once before use.
  vocabulary.shortcuts.finish();
  vocabulary.styleCorrections.finish();
  vocabulary.customWords.finish();
  return vocabulary;
}

}  // namespace murmurel::polish_rules
