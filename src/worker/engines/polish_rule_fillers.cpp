#include "worker/engines/polish_rule_steps.h"

namespace murmurel::polish_rules {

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

namespace {

bool mayStutter(const PolishToken& t) {
  // Doubled on purpose often enough: "that that", "had had", "bye bye". Chinese
  // reduplication (谢谢, 看看) is never a stutter.
  static const std::unordered_set<std::u32string> kDoubledOnPurpose = {U"that", U"had", U"bye"};
  return isSpokenWord(t) && !t.unspaced && isPolishLetter(t.text.front()) && !kDoubledOnPurpose.contains(t.key);
}

}  // namespace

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

}  // namespace murmurel::polish_rules
