/*
 * UTF-8 validation, repair, trimming, grapheme counting and canonical comparison, using ICU for
 * character properties, segmentation and normalization. isValidUtf8 and graphemeCount walk the
 * bytes with the hand-written sequenceLength. trim, repairUtf8 and firstScalar decode with ICU's
 * U8_NEXT and U8_PREV, which return a negative code point for ill-formed bytes. graphemeCount
 * splits the text at bad bytes and counts each well-formed run, either by hand when the run is
 * ASCII or with a break iterator kept per thread. NFC work goes through ICU's NFC normalizer and
 * is skipped for ASCII or invalid input.
 */
#include "base/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace murmurel {
namespace {

// Length of the well-formed UTF-8 sequence at the start of [p, end), or 0 when the
// bytes there are not one (stray continuation, overlong form, surrogate, beyond
// U+10FFFF or truncated).
std::size_t sequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  const std::size_t available = static_cast<std::size_t>(end - p);
  // Reading past `available` counts as a failed check, which makes a truncated sequence give 0.
  auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < available && p[i] >= low && p[i] <= high;
  };
  // 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms; for example,
  // "\xc0\xaf" gives 0.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // For example, "\xe0\x80\xaf" fails because 0x80 is below 0xA0.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// One character break iterator per thread: opening one loads rule data, and the log
// counts the characters of many short strings.
class CharacterBreaks {
 public:
  ~CharacterBreaks() {
    if (iterator_ != nullptr) ubrk_close(iterator_);
  }

  // Grapheme clusters of well-formed UTF-8, or kFailed when ICU cannot segment it.
  std::size_t count(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    if (iterator_ == nullptr) {
      iterator_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
      if (U_FAILURE(status)) {
        // The iterator is reset to null so that the next call tries to open it again.
        iterator_ = nullptr;
        return kFailed;
      }
    }
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return kFailed;
    ubrk_setUText(iterator_, text, &status);
    std::size_t clusters = 0;
    if (U_SUCCESS(status)) {
      // Each boundary after the first one ends a cluster; for example, "e" plus a combining mark
      // plus "x" has boundaries at 0, 3 and 4, which gives 2.
      ubrk_first(iterator_);
      while (ubrk_next(iterator_) != UBRK_DONE) ++clusters;
    }
    // Detach before closing the text so the iterator never points at freed memory.
    UErrorCode ignored = U_ZERO_ERROR;
    ubrk_setText(iterator_, nullptr, 0, &ignored);
    utext_close(text);
    return U_SUCCESS(status) ? clusters : kFailed;
  }

  // The largest size_t, which no real count of a string can reach.
  static constexpr std::size_t kFailed = static_cast<std::size_t>(-1);

 private:
  UBreakIterator* iterator_ = nullptr;
};

std::size_t codePointCount(std::string_view utf8) {
  std::size_t count = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx). The count is only meaningful for
  // well-formed input, which is the only kind passed here.
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

// Clusters of a well-formed run.
std::size_t clustersOfValidRun(std::string_view run, bool ascii) {
  if (run.empty()) return 0;
  if (ascii) {
    // In ASCII only CR LF joins two characters into one cluster.
    std::size_t count = run.size();
    // For example, "a\r\nb" is 4 bytes minus 1 CR LF pair, which gives 3.
    for (std::size_t i = 0; i + 1 < run.size(); ++i) count -= run[i] == '\r' && run[i + 1] == '\n';
    return count;
  }
  // Each thread gets its own iterator, because an iterator holds per-text state and several
  // threads may count at the same time.
  thread_local CharacterBreaks breaks;
  const std::size_t clusters = breaks.count(run);
  return clusters == CharacterBreaks::kFailed ? codePointCount(run) : clusters;
}

bool isTrimmedSpace(UChar32 c, bool newlinesToo) {
  // Tab is a control character, not category Zs, so it needs its own check.
  if (c == 0x09) return true;
  const std::int8_t type = u_charType(c);
  if (type == U_SPACE_SEPARATOR) return true;
  if (!newlinesToo) return false;
  return type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR || (c >= 0x0A && c <= 0x0D) || c == 0x85;
}

std::string_view trim(std::string_view utf8, bool newlinesToo) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // An ill-formed sequence (c < 0) stops the trim, so bad bytes and everything after them are
    // kept.
    if (c < 0 || !isTrimmedSpace(c, newlinesToo)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // `begin` is the lower bound, so scanning backwards never goes into the part already trimmed
    // from the front.
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !isTrimmedSpace(c, newlinesToo)) break;
    end = previous;
  }
  return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

const icu::Normalizer2* nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? instance : nullptr;
}

}  // namespace

std::string_view trimWhitespace(std::string_view utf8) { return trim(utf8, false); }

std::string_view trimWhitespaceAndNewlines(std::string_view utf8) { return trim(utf8, true); }

std::string nfcNormalized(std::string_view utf8) {
  // ASCII is its own NFC form, and most of what users type is ASCII.
  if (isAscii(utf8) || !isValidUtf8(utf8)) return std::string(utf8);
  const icu::Normalizer2* normalizer = nfc();
  if (normalizer == nullptr) return std::string(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(utf8.data(), static_cast<std::int32_t>(utf8.size()));
  // Text that is already NFC is copied as it is, without a full normalization pass.
  if (normalizer->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(utf8);
  std::string result;
  icu::StringByteSink<std::string> sink(&result, static_cast<std::int32_t>(utf8.size()));
  status = U_ZERO_ERROR;
  normalizer->normalizeUTF8(0, piece, sink, nullptr, status);
  // If normalization fails, the input is returned instead of a partial result.
  return U_SUCCESS(status) ? result : std::string(utf8);
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Two different ASCII strings are both already in NFC, so normalizing cannot make them equal.
  if (isAscii(a) && isAscii(b)) return false;
  // Invalid text compares by its bytes, and those already differed at the first check.
  if (!isValidUtf8(a) || !isValidUtf8(b)) return false;
  return nfcNormalized(a) == nfcNormalized(b);
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t length = sequenceLength(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

std::string repairUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  // ICU's U8_NEXT works with int32 offsets, so longer input cannot be walked.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("text too long to repair");
  }
  std::string out;
  // The extra room allows for growth, since each single bad byte can be replaced by the three
  // bytes of U+FFFD.
  out.reserve(bytes.size() + 8);
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      // Well-formed sequences are copied byte for byte from the input.
      out.append(bytes.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
    }
  }
  return out;
}

std::size_t graphemeCount(std::string_view utf8) {
  const auto* begin = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = begin + utf8.size();
  const auto* runStart = begin;
  bool runAscii = true;
  std::size_t count = 0;
  auto flushRun = [&](const unsigned char* runEnd) {
    count += clustersOfValidRun(
        std::string_view(reinterpret_cast<const char*>(runStart), static_cast<std::size_t>(runEnd - runStart)),
        runAscii);
  };
  for (const auto* p = begin; p < end;) {
    const std::size_t length = sequenceLength(p, end);
    if (length == 0) {
      // A bad byte is one character of its own; the text around it is counted as if
      // the byte split it in two.
      flushRun(p);
      ++count;
      ++p;
      runStart = p;
      runAscii = true;
      continue;
    }
    // Any multi-byte sequence takes the run off the ASCII path and sends it to ICU.
    runAscii = runAscii && length == 1;
    p += length;
  }
  // This flushes the last run, which is empty (and so adds 0) when the text ends in a bad byte.
  flushRun(end);
  return count;
}

std::int32_t firstScalar(std::string_view utf8) {
  if (utf8.empty()) return -1;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  std::int32_t offset = 0;
  UChar32 c;
  U8_NEXT(bytes, offset, static_cast<std::int32_t>(utf8.size()), c);
  // c is the decoded code point, or a negative value when the leading bytes are ill-formed.
  return c;
}

}  // namespace murmurel
