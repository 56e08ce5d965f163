/*
 * Runs the whole rule-based clean-up of one transcript. The text is decoded to code points,
 * prepared, and converted to another Chinese script when one is asked for. It is then tokenized,
 * and the token vector passes through the filler, stutter, vocabulary and punctuation steps before
 * being laid out in sections and encoded back to UTF-8. One PolishStopCheck, built from the stop
 * token and the progress callback, is polled inside loops and checked between stages. Word counts
 * taken before and after the steps decide whether the result carries a fallback reason.
 */
#include "worker/engines/polish_text_rules.h"

#include <utility>

#include "dictation_values/polish_choices.h"
#include "worker/engines/polish_rule_steps.h"

namespace murmurel {

PolishTextRulesResult applyPolishTextRules(std::stop_token stop, const PolishTextInput& input,
                                           const PolishChineseConverter* converter,
                                           const std::function<void()>& progress) {
  // Inside the function, so that the steps' names reach no other file of a unity batch.
  using namespace polish_rules;
  PolishStopCheck check(std::move(stop), &progress);
  // This first check runs before any decoding, so a stop that was already requested throws
  // straight away.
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
  // Counted before anything is removed. Fillers are left out of the content count, so dropping
  // them cannot by itself trigger the lost-words rejection.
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
  if (powerModeFromString(input.modeRawValue) == PowerMode::email) {
    sections = layOutEmail(std::move(tokens), check);
  } else {
    sections.push_back({SectionRole::body, std::move(tokens)});
  }
  std::size_t outputWords = 0;
  for (auto& section : sections) {
    // Name sections keep their case, so a name such as "jdoe" stays as written.
    if (section.role != SectionRole::name) capitalise(section.tokens, check);
    if (section.role == SectionRole::body) ensureFinalStop(section.tokens);
    for (const auto& t : section.tokens) outputWords += wordsIn(t);
  }
  check.check();

  PolishTextRulesResult result;
  result.text = encodeUtf8(renderSections(sections));
  // Example: "no no no no no" has five content words and leaves one, and 1 * 2 < 5, so the result
  // is marked as having lost words. With fewer than four content words, only the empty-output
  // check applies.
  if (inputWords > 0 && outputWords == 0) {
    result.fallbackReason = std::string(kPolishFallbackEmptyOutput);
  } else if (inputContentWords >= 4 && outputWords * 2 < inputContentWords) {
    result.fallbackReason = std::string(kPolishFallbackLostWords);
  }
  return result;
}

}  // namespace murmurel
