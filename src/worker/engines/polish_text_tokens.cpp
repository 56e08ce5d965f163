/*
 * Supplies the code-point layer under the polish rules. It provides strict UTF-8 decoding and
 * encoding, control-character removal with NFC normalisation, case-folded match keys, script tests
 * built on ICU, and the tokenizer that splits text into word, punctuation, space and line-break
 * tokens. Text is decoded once into a u32string, prepared, and tokenized. Rendering later just
 * concatenates the token texts, so any whitespace the tokenizer drops does not come back. Loops
 * poll an optional PolishStopCheck, whose check() also reports progress.
 */
#include "worker/engines/polish_text_tokens.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>

#include "base/cancellation.h"

namespace murmurel {

namespace {

// Stands in for each invalid decoded sequence, and for out-of-range or surrogate values when
// encoding.
constexpr char32_t kReplacement = 0xFFFD;

bool inRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Besides LF and CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR, vertical tab and form feed also
// count as line breaks.
bool isNewline(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0x0B ||
         c == 0x0C;
}

// Tab and the newline controls are listed explicitly, so preparePolishText keeps them even though
// they are control characters.
bool isWhite(char32_t c) { return c == U'\t' || isNewline(c) || u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Covers the CJK symbols block without the Han characters in it, plus the fullwidth ASCII
// punctuation ranges. The fullwidth digits (FF10–FF19) and letters lying between those ranges are
// skipped.
bool isFullWidthPunctuation(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F && !isHanCharacter(c)) || (c >= 0xFF01 && c <= 0xFF0F) ||
         (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
}

// Han and kana are tokenized one character at a time and count as one word each, since that
// writing has no spaces between words.
bool isUnspacedLetter(char32_t c) { return isHanCharacter(c) || isKanaCharacter(c); }

// Letters, marks, numbers and connector punctuation such as "_", so "word77777" stays one token
// and a combining accent stays with its letter.
bool isWordCharacter(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_PC_MASK)) != 0;
}

// ICU's normaliser works on UTF-16. Example: U+1F44D minus 0x10000 is 0xF44D, which gives 0xD800 +
// 0x3D = 0xD83D and 0xDC00 + 0x04D = 0xDC4D.
std::u16string toUtf16(std::u32string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// An unpaired surrogate is copied as it is; encodeUtf8 later turns it into U+FFFD.
std::u32string fromUtf16(std::u16string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

// Returns the text unchanged whenever ICU fails, so normalisation can never lose text.
std::u32string toNfc(std::u32string text) {
  // Text below U+0300 holds no combining mark and nothing that composes.
  bool mayCompose = false;
  for (char32_t c : text) {
    if (c >= 0x300) {
      mayCompose = true;
      break;
    }
  }
  if (!mayCompose) return text;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return text;
  const std::u16string utf16 = toUtf16(text);
  const auto* source = reinterpret_cast<const UChar*>(utf16.data());
  const auto length = static_cast<int32_t>(utf16.size());
  if (unorm2_isNormalized(nfc, source, length, &status) && U_SUCCESS(status)) return text;
  status = U_ZERO_ERROR;
  // NFC output can be longer than its input, hence the 16 spare units. On overflow, ICU reports
  // the needed length in written, and the second call uses exactly that size.
  std::u16string normalized(utf16.size() + 16, u'\0');
  int32_t written = unorm2_normalize(nfc, source, length, reinterpret_cast<UChar*>(normalized.data()),
                                     static_cast<int32_t>(normalized.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    normalized.assign(static_cast<std::size_t>(written), u'\0');
    written = unorm2_normalize(nfc, source, length, reinterpret_cast<UChar*>(normalized.data()),
                               static_cast<int32_t>(normalized.size()), &status);
  }
  if (U_FAILURE(status)) return text;
  normalized.resize(static_cast<std::size_t>(written));
  return fromUtf16(normalized);
}

}  // namespace

// Always fills out with the whole text, one U+FFFD per invalid part, and returns false if any part
// was invalid. This lets the caller hand back a readable transcript together with the fallback
// reason.
bool decodeUtf8(std::string_view bytes, std::u32string& out, PolishStopCheck* stop) {
  out.clear();
  out.reserve(bytes.size());
  bool valid = true;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (stop != nullptr) stop->poll();
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t c = 0;
    // C0 and C1 lead bytes could only start overlong encodings, so they fall to the invalid branch
    // together with continuation bytes and F5–FF.
    if (inRange(b0, 0xC2, 0xDF)) {
      length = 2;
      c = b0 & 0x1F;
    } else if (inRange(b0, 0xE0, 0xEF)) {
      length = 3;
      c = b0 & 0x0F;
      // Requiring A0 or more after E0, and 90 or more after F0, rules out overlong three- and
      // four-byte forms.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (inRange(b0, 0xF0, 0xF4)) {
      length = 4;
      c = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out.push_back(kReplacement);
      valid = false;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 1; k < length; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      const auto b = static_cast<unsigned char>(bytes[j]);
      // Only the second byte has the narrowed range; every later byte must be 80–BF.
      const bool fits = k == 1 ? inRange(b, lo, hi) : inRange(b, 0x80, 0xBF);
      if (!fits) {
        ok = false;
        break;
      }
      c = (c << 6) | (b & 0x3F);
    }
    if (!ok) {
      out.push_back(kReplacement);
      valid = false;
      // Example: "\xC3 " stops at the space, which j still points to, so the space is decoded
      // next. A truncated "\xE2\x82" at the end becomes one replacement for both bytes.
      i = j;  // the maximal subpart read so far is one replacement
      continue;
    }
    out.push_back(c);
    i = j;
  }
  return valid;
}

// Example: U+00E9 is below 0x800, so it becomes 0xC0 | 0x03 and 0x80 | 0x29, which is the bytes C3
// A9.
std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The progress callback runs before the cancellation test, so it is called even on the check that
// throws.
void PolishStopCheck::check() {
  if (progress_ != nullptr && *progress_) (*progress_)();
  throwIfCancelled(token_);
}

bool isPolishLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
bool isPolishLowercase(char32_t c) { return u_islower(static_cast<UChar32>(c)); }
// Titlecase letters count as uppercase. polishTitlecase maps to titlecase rather than uppercase,
// so a digraph like ǆ becomes ǅ.
bool isPolishUppercase(char32_t c) { return u_isupper(static_cast<UChar32>(c)) || u_istitle(static_cast<UChar32>(c)); }
char32_t polishTitlecase(char32_t c) { return static_cast<char32_t>(u_totitle(static_cast<UChar32>(c))); }

// The code point must be in the Han script and also be a word character. isFullWidthPunctuation
// relies on this to tell Han characters in the CJK symbols block apart from punctuation.
bool isHanCharacter(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_HAN && U_SUCCESS(status) &&
         isWordCharacter(c);
}

bool isKanaCharacter(char32_t c) {
  if (c == 0x30FC) return true;  // the prolonged sound mark belongs to no script
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_SUCCESS(status) && (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA);
}

// Drops control characters except the whitespace ones, so \x01 and NUL go while \t and \n stay.
// NFC then joins "e" and U+0301 into "é", so the text can match a custom word such as "Café".
std::u32string preparePolishText(std::u32string text, PolishStopCheck* stop) {
  std::u32string kept;
  kept.reserve(text.size());
  for (char32_t c : text) {
    if (stop != nullptr) stop->poll();
    if (u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR && !isWhite(c)) continue;
    kept.push_back(c);
  }
  return toNfc(std::move(kept));
}

// Folds each code point on its own with simple case folding, so the key has exactly as many code
// points as the text, for example "CAT" becomes "cat".
std::u32string polishMatchKey(std::u32string_view text) {
  std::u32string key;
  key.reserve(text.size());
  for (char32_t c : text) {
    // Transcripts and typed words disagree about apostrophes; both count as one.
    if (c == 0x2019) c = U'\'';
    key.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)));
  }
  return key;
}

std::vector<PolishToken> tokenizePolishText(std::u32string_view text, PolishStopCheck& stop) {
  std::vector<PolishToken> tokens;
  // A rough guess of about one token per three code points; the vector still grows as needed.
  tokens.reserve(text.size() / 3 + 1);
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto push = [&](PolishTokenKind kind, std::u32string_view piece, bool unspaced) {
    PolishToken token;
    token.kind = kind;
    token.text.assign(piece);
    // Only word and punctuation tokens get keys; space and line-break tokens are never matched.
    if (kind == PolishTokenKind::word || kind == PolishTokenKind::punctuation) token.key = polishMatchKey(piece);
    token.unspaced = unspaced;
    tokens.push_back(std::move(token));
  };
  while (i < n) {
    stop.poll();
    const char32_t c = text[i];
    if (isWhite(c)) {
      std::size_t j = i;
      std::size_t newlines = 0;
      while (j < n && isWhite(text[j])) {
        const char32_t w = text[j];
        // The CR of a CR LF pair is skipped and only the LF is counted, so "\r\n" is a single
        // break.
        if (w == U'\r' && j + 1 < n && text[j + 1] == U'\n') {
          // CR LF is one line break
        } else if (isNewline(w)) {
          ++newlines;
        }
        ++j;
      }
      // Whitespace at the start or end of the text is dropped, which is why " \n\t " becomes an
      // empty string.
      const bool atEdge = tokens.empty() || j == n;
      bool dropped = atEdge;
      // Only runs without line breaks can be dropped inside the text. Example: the space in "我 今天"
      // goes because it lies between Han letters, and the space in "忙 ，" goes because full-width
      // punctuation follows. The space in "我用 iPhone" stays.
      if (!dropped && newlines == 0) {
        const PolishToken& before = tokens.back();
        const char32_t after = text[j];
        const bool beforeUnspaced = before.unspaced;
        const bool beforeFullWidth = before.kind == PolishTokenKind::punctuation && before.unspaced;
        dropped = beforeFullWidth || isFullWidthPunctuation(after) ||
                  (beforeUnspaced && isUnspacedLetter(after));
      }
      if (!dropped) {
        if (newlines == 0) {
          push(PolishTokenKind::space, U" ", false);
        } else {
          // One newline stays a line break; two or more, such as "\n\n\n", become a single "\n\n"
          // paragraph break.
          push(PolishTokenKind::lineBreak, newlines >= 2 ? U"\n\n" : U"\n", false);
        }
      }
      i = j;
      continue;
    }
    if (isUnspacedLetter(c)) {
      push(PolishTokenKind::word, text.substr(i, 1), true);
      ++i;
      continue;
    }
    if (isWordCharacter(c)) {
      std::size_t j = i + 1;
      while (j < n && isWordCharacter(text[j]) && !isUnspacedLetter(text[j])) ++j;
      push(PolishTokenKind::word, text.substr(i, j - i), false);
      i = j;
      continue;
    }
    // A run of dots becomes one token, so "..." stays a single ellipsis.
    if (c == U'.') {
      std::size_t j = i + 1;
      while (j < n && text[j] == U'.') ++j;
      push(PolishTokenKind::punctuation, text.substr(i, j - i), false);
      i = j;
      continue;
    }
    // Anything else becomes a one-code-point punctuation token, for example "," or "👍", since an
    // emoji is not a word character. Only full-width marks are flagged as unspaced.
    push(PolishTokenKind::punctuation, text.substr(i, 1), isFullWidthPunctuation(c));
    ++i;
  }
  return tokens;
}

std::u32string renderPolishTokens(const std::vector<PolishToken>& tokens) {
  std::size_t size = 0;
  for (const auto& token : tokens) size += token.text.size();
  std::u32string out;
  out.reserve(size);
  for (const auto& token : tokens) out += token.text;
  return out;
}

// Each Han or kana character counts as one word, and each run of other word characters counts as
// one. Example: "我用 iPhone" counts 1 + 1 + 1 = 3.
std::size_t countPolishWords(std::u32string_view text) {
  std::size_t count = 0;
  bool inWord = false;
  for (char32_t c : text) {
    if (isUnspacedLetter(c)) {
      ++count;
      inWord = false;
    } else if (isWordCharacter(c)) {
      if (!inWord) ++count;
      inWord = true;
    } else {
      inWord = false;
    }
  }
  return count;
}

}  // namespace murmurel
