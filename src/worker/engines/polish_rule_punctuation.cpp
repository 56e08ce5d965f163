#include "worker/engines/polish_rule_steps.h"

namespace murmurel::polish_rules {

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

}  // namespace murmurel::polish_rules
