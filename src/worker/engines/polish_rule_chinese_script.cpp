#include "worker/engines/polish_rule_steps.h"

#include <algorithm>

#include "worker/engines/polish_chinese_converter.h"

namespace murmurel::polish_rules {
namespace {

bool isCutPoint(char32_t c) {
  switch (c) {
    case U'\u3002': case U'\uFF01': case U'\uFF1F': case U'\uFF0C': case U'\uFF1B': case U'\u3001':
    case U'.': case U',': case U'!': case U'?': case U' ': case U'\n':
      return true;
    default:
      return false;
  }
}

}  // namespace

ChineseStep::ChineseStep(const std::optional<std::string>& rawValue, const PolishChineseConverter* converter,
                         const std::u32string& text)
    : converter_(converter) {
  if (converter == nullptr || !rawValue) return;
  const std::optional<ChineseVariant> variant = chineseVariantFromString(*rawValue);
  if (!variant) return;
  variant_ = *variant;
  bool han = false;
  for (char32_t c : text) {
    // Kana means Japanese, whose kanji must not be rewritten as Chinese.
    if (isKanaCharacter(c)) return;
    han = han || isHanCharacter(c);
  }
  active_ = han;
}

std::u32string ChineseStep::convert(const std::u32string& text, PolishStopCheck& stop) const {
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
          variant_ == ChineseVariant::traditional ? converter_->toTraditional(utf8) : converter_->toSimplified(utf8);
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

}  // namespace murmurel::polish_rules
