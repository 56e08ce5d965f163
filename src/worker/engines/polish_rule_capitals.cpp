/*
 * Applies sentence capitalisation and a closing full stop to a token list. endsSentence decides
 * whether a hard stop really ends a sentence; a "." after a listed abbreviation or a single letter
 * does not. capitalise makes one pass with two flags. `stopPending` holds a spaced sentence end
 * until a space confirms it. `sentenceStart` then titlecases the next editable word.
 * ensureFinalStop appends, replaces or keeps the text's last mark. It uses U+3002 (the ideographic
 * full stop) after text that ends unspaced.
 */
#include "worker/engines/polish_rule_steps.h"

namespace murmurel::polish_rules {

// Precondition: i < tokens.size(). A hard stop other than "." always ends a sentence.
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

namespace {

// Only a lone lowercase "i" qualifies. It must be at the start or after a blank, an opening mark
// or a quote. After it must come the end, a blank, a closing mark, a quote, a soft stop, "!" or
// "?".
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

}  // namespace

void capitalise(Tokens& tokens, PolishStopCheck& stop) {
  bool sentenceStart = true;
  bool stopPending = false;  // a full stop waiting for the space that confirms it
  // Trace of "ok. then": "." sets stopPending, the space turns it into sentenceStart, and "then"
  // becomes "Then". In "3.5", the word "5" arrives while the stop is still pending and cancels it.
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
          // An unspaced sentence end needs no space to confirm it.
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
        // Unspaced and non-editable words are never changed, but they still end the sentence start
        // below.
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
    // The mark is U+3002 after text that ends unspaced, and "." otherwise.
    tokens.push_back(makeMark(endsUnspaced(last) ? U"\u3002" : U"."));
    return;
  }
  if (last.kind != Kind::punctuation) return;
  if (isHardStop(last) || isEllipsis(last)) return;
  // A trailing soft stop is replaced rather than followed: "hello," becomes "hello.".
  if (isSoftStop(last)) {
    const bool unspaced = last.unspaced || (tokens.size() >= 2 && endsUnspaced(tokens[tokens.size() - 2]));
    tokens.back() = makeMark(unspaced ? U"\u3002" : U".");
    return;
  }
  if (!isClosing(last) && !isQuote(last)) return;  // a symbol or an emoji: leave it
  // Steps back over closing marks and quotes to the mark or word they wrap. "(done.)" stays as it
  // is, while a quoted word ending the text gets "." after the quote. The walk stops at index 0.
  std::size_t k = tokens.size() - 1;
  while (k > 0 && (isClosing(tokens[k]) || isQuote(tokens[k]))) --k;
  const PolishToken& inner = tokens[k];
  if (isHardStop(inner) || isEllipsis(inner)) return;
  tokens.push_back(makeMark(endsUnspaced(inner) ? U"\u3002" : U"."));
}

}  // namespace murmurel::polish_rules
