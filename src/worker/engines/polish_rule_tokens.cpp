/*
 * Builds the small tokens the rule steps insert (a punctuation mark whose key equals its text, a
 * single space), counts the words a token stands for, and tidies blanks after a step has removed
 * tokens. collapseBlanks walks the tokens once and keeps at most one blank between solid tokens.
 * It prefers a line break over a space and lets no blank survive at either end.
 */
#include "worker/engines/polish_rule_steps.h"

namespace murmurel::polish_rules {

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

Tokens collapseBlanks(Tokens tokens, PolishStopCheck& stop) {
  Tokens out;
  out.reserve(tokens.size());
  for (auto& t : tokens) {
    stop.poll();
    if (isBlank(t)) {
      if (out.empty()) continue;
      PolishToken& back = out.back();
      if (isBlank(back)) {
        // A line break replaces a space, and a longer line break (two newlines over one) replaces
        // a shorter one; in every other case the first blank stays and this one is dropped.
        if (t.kind == Kind::lineBreak && (back.kind == Kind::space || t.text.size() > back.text.size())) {
          back = std::move(t);
        }
        continue;
      }
      out.push_back(std::move(t));
      continue;
    }
    // Drops a single space between two unspaced words or beside an unspaced mark, so a space left
    // between two characters by a removed filler goes.
    if (out.size() >= 2 && out.back().kind == Kind::space) {
      const PolishToken& before = out[out.size() - 2];
      const bool bothUnspacedLetters = before.kind == Kind::word && before.unspaced && t.kind == Kind::word && t.unspaced;
      const bool fullWidthMark = (before.kind == Kind::punctuation && before.unspaced) ||
                                 (t.kind == Kind::punctuation && t.unspaced);
      if (bothUnspacedLetters || fullWidthMark) out.pop_back();
    }
    out.push_back(std::move(t));
  }
  // Leading blanks never enter because of the out.empty() check above; only a trailing one can
  // remain here.
  if (!out.empty() && isBlank(out.back())) out.pop_back();
  return out;
}

}  // namespace murmurel::polish_rules
