/*
 * Splits a dictated email into greeting, body, sign-off and name sections and renders them with
 * blank lines between. A greeting is looked for only at token 0. A sign-off is searched backwards,
 * only after the greeting and among the last 20 tokens, and must reach the end of the text
 * together with its name. layOutEmail moves each disjoint token range into its own section through
 * slice, which collapses blanks. It then gives the greeting and sign-off lines a trailing comma,
 * replacing any mark the user spoke. renderSections puts a single line break before the name and
 * blank lines elsewhere.
 */
#include "worker/engines/polish_rule_steps.h"

#include <algorithm>
#include <iterator>

namespace murmurel::polish_rules {
namespace {

using Phrase = std::vector<std::u32string>;

// A phrase of spoken words separated by single spaces, starting at tokens[i].
std::optional<std::size_t> matchPhrase(const Tokens& tokens, std::size_t i, const Phrase& phrase) {
  // Returns the index just past the last matched word. Words must be editable, their keys must
  // equal the phrase's, and exactly one space token must separate them.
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
  // Stable and longest first, so "hi there" is tried before "hi" and "dear sir or madam" before
  // "dear sir". Phrases of equal length keep their listed order.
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

// A custom-word literal always counts as a name. A plain word counts only when it is spaced,
// starts uppercase, and is not the pronoun "i".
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
    // Trace of "Dear Dr. Lee,": after "dear", k=1. Space and "Dr" give k=3. The "." after a title
    // gives k=4. Space and "Lee" give k=6. The "," at 6 then yields Greeting{6, 7}.
    while (names < 3 && k + 1 < n && tokens[k].kind == Kind::space && isNameWord(tokens[k + 1])) {
      k += 2;
      if (k < n && isMarkIn(tokens[k], {U"."}) && isTitleAbbreviation(tokens[k - 1])) ++k;
      ++names;
    }
    // A bare "dear" needs at least one name to count as a greeting.
    if (phrase == Phrase{U"dear"} && names == 0) return std::nullopt;
    if (k == n || isBlank(tokens[k])) return Greeting{k, k};
    // `end` stops before the spoken mark, so layOutEmail's comma replaces it.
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
  // Scans from the last token backwards. In "best regards", "regards" alone fails because it is
  // not a sentence start. The scan then moves to "best", where "best regards" is tried before
  // "best".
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
      // Takes up to three names, each separated from the next by one space. nameEnd stays just
      // past the last name taken.
      while (names < 3 && k < n && isNameWord(tokens[k])) {
        ++names;
        ++k;
        nameEnd = k;
        if (k + 1 < n && tokens[k].kind == Kind::space && isNameWord(tokens[k + 1])) ++k;
      }
      std::size_t rest = nameEnd;
      if (names > 0 && rest < n && isMarkIn(tokens[rest], {U".", U"!"})) ++rest;
      // One "." or "!" may follow the names. Anything else left over means this is not a sign-off,
      // and the search goes on.
      if (rest != n) continue;
      return SignOff{s, *phraseEnd, nameStart, nameEnd};
    }
  }
  return std::nullopt;
}

// The tokens are moved out, so each range must be sliced only once. The four ranges layOutEmail
// takes never overlap.
Tokens slice(Tokens& tokens, std::size_t begin, std::size_t end, PolishStopCheck& stop) {
  Tokens part(std::make_move_iterator(tokens.begin() + static_cast<std::ptrdiff_t>(begin)),
              std::make_move_iterator(tokens.begin() + static_cast<std::ptrdiff_t>(end)));
  return collapseBlanks(std::move(part), stop);
}

}  // namespace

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
  // An empty body is dropped only after a greeting. Without a greeting, a body section is always
  // present, even if it is empty.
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
    // The name goes on the line directly under the sign-off. Every other section is set off by a
    // blank line.
    if (i > 0) out += sections[i].role == SectionRole::name ? U"\n" : U"\n\n";
    out += renderPolishTokens(sections[i].tokens);
  }
  return out;
}

}  // namespace murmurel::polish_rules
