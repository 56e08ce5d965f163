/*
 * Provides the text helpers that crash diagnostics use. They split lines at every Unicode newline,
 * compare text after ICU case folding, and cut UTF-8 to a count of user-perceived characters or to
 * a byte budget without splitting a character. Further helpers replace substrings, parse JSON
 * within size and depth limits, and read a regular file up to a byte bound without following a
 * link or blocking. Segmentation reuses one ICU break iterator per thread, and each
 * CharacterBoundaries binds it to one text until destroyed, so two such objects must not be alive
 * at once on one thread.
 */
#include "diagnostics/diagnostic_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include "base/json.h"

namespace murmurel::diagnostic_text {
namespace {

// Length of the newline character at text[i], or 0 when there is none.
std::size_t newlineLength(std::string_view text, std::size_t i) {
  // LF, VT, FF and CR each count as a one-byte newline, NEL (C2 85) as two bytes, and the line and
  // paragraph separators (E2 80 A8/A9) as three. A CR LF pair is therefore two newlines: "a\r\nb"
  // splits into "a", "" and "b". The index checks keep the look-ahead inside the text.
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto last = static_cast<unsigned char>(text[i + 2]);
    if (last == 0xA8 || last == 0xA9) return 3;
  }
  return 0;
}

// A character break iterator over one UTF-8 text. ICU reports boundaries as byte
// offsets into that text. One iterator per thread: opening one loads rule data.
class CharacterBoundaries {
 public:
  // The iterator is opened once per thread and kept until the thread ends. If opening it or
  // binding the text fails, get() returns null and callers fall back to counting code points.
  explicit CharacterBoundaries(std::string_view utf8) {
    thread_local struct Holder {
      ~Holder() {
        if (iterator != nullptr) ubrk_close(iterator);
      }
      UBreakIterator* iterator = nullptr;
    } holder;
    UErrorCode status = U_ZERO_ERROR;
    if (holder.iterator == nullptr) {
      holder.iterator = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
      if (U_FAILURE(status)) {
        holder.iterator = nullptr;
        return;
      }
    }
    // The UText refers to the caller's bytes, so `utf8` must outlive this object.
    text_ = utext_openUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) {
      text_ = nullptr;
      return;
    }
    ubrk_setUText(holder.iterator, text_, &status);
    if (U_SUCCESS(status)) iterator_ = holder.iterator;
  }

  ~CharacterBoundaries() {
    if (iterator_ != nullptr) {
      // Detach before closing the text so the iterator never points at freed memory.
      UErrorCode ignored = U_ZERO_ERROR;
      ubrk_setText(iterator_, nullptr, 0, &ignored);
    }
    if (text_ != nullptr) utext_close(text_);
  }

  CharacterBoundaries(const CharacterBoundaries&) = delete;
  CharacterBoundaries& operator=(const CharacterBoundaries&) = delete;

  UBreakIterator* get() const { return iterator_; }

 private:
  UText* text_ = nullptr;
  UBreakIterator* iterator_ = nullptr;
};

// Code point boundaries stand in when ICU cannot segment the text.
std::size_t previousCodePointBoundary(std::string_view utf8, std::size_t offset) {
  std::size_t i = offset;
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) break;
  }
  return i;
}

}  // namespace

// The result always has at least one element: empty text gives one empty line, and a trailing
// newline gives a trailing empty line, so "a\n" gives "a" and "".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = newlineLength(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += length;
    start = i;
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::u16string foldCase(std::string_view utf8) {
  if (utf8.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Each UTF-8 byte yields at most one UTF-16 unit (a four-byte sequence yields two), so
  // utf8.size() units are enough. Invalid bytes become U+FFFD.
  std::u16string wide(utf8.size(), u'\0');
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  wide.resize(static_cast<std::size_t>(length));

  status = U_ZERO_ERROR;
  // The first call only measures the folded length and reports a buffer overflow, so the status is
  // reset before filling. If folding fails, the text is compared unfolded.
  const int32_t needed = u_strFoldCase(nullptr, 0, wide.data(), length, U_FOLD_CASE_DEFAULT, &status);
  std::u16string folded(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  u_strFoldCase(folded.data(), needed, wide.data(), length, U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return wide;
  return folded;
}

bool containsFolded(const std::u16string& foldedText, const std::u16string& foldedNeedle) {
  // An empty needle never matches, unlike std::u16string::find.
  if (foldedNeedle.empty()) return false;
  return foldedText.find(foldedNeedle) != std::u16string::npos;
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
  return containsFolded(foldCase(text), foldCase(needle));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

bool isBlankOfSpacesAndTabs(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// Returns the longest prefix of at most `count` characters. Through ICU, "e" followed by a
// combining acute accent is one character, so a count of 1 takes 3 bytes. The fallback counts code
// points instead.
std::string_view prefixOfCharacters(std::string_view utf8, std::size_t count) {
  if (count >= utf8.size()) {
    // No text has more characters than bytes.
    return utf8;
  }
  CharacterBoundaries boundaries(utf8);
  if (boundaries.get() == nullptr) {
    std::size_t offset = 0;
    for (std::size_t taken = 0; taken < count && offset < utf8.size(); ++taken) {
      ++offset;
      while (offset < utf8.size() && (static_cast<unsigned char>(utf8[offset]) & 0xC0) == 0x80) ++offset;
    }
    return utf8.substr(0, offset);
  }
  // Fewer boundaries than `count` leave `boundary` at the end of the text, so the whole text is
  // returned.
  int32_t boundary = ubrk_first(boundaries.get());
  for (std::size_t taken = 0; taken < count; ++taken) {
    const int32_t next = ubrk_next(boundaries.get());
    if (next == UBRK_DONE) break;
    boundary = next;
  }
  return utf8.substr(0, static_cast<std::size_t>(boundary));
}

// Walks back from the end, adding whole characters while the suffix still fits. For "aéé" (5
// bytes) and maxBytes 4, the boundaries 3 and 1 fit (2 and 4 bytes) and 0 does not, so the result
// is "éé". If the last character alone is too large, the result is empty.
std::string_view suffixWithinUTF8Bytes(std::string_view utf8, std::size_t maxBytes) {
  if (utf8.size() <= maxBytes) return utf8;
  CharacterBoundaries boundaries(utf8);
  std::size_t start = utf8.size();
  if (boundaries.get() == nullptr) {
    while (start > 0) {
      const std::size_t previous = previousCodePointBoundary(utf8, start);
      if (utf8.size() - previous > maxBytes) break;
      start = previous;
    }
    return utf8.substr(start);
  }
  ubrk_last(boundaries.get());
  for (;;) {
    const int32_t previous = ubrk_previous(boundaries.get());
    if (previous == UBRK_DONE) break;
    if (utf8.size() - static_cast<std::size_t>(previous) > maxBytes) break;
    start = static_cast<std::size_t>(previous);
  }
  return utf8.substr(start);
}

// Matches do not overlap and are found left to right, and inserted text is never searched again.
// An empty `from` returns the text unchanged.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string result;
  result.reserve(text.size());
  std::size_t position = 0;
  for (;;) {
    const std::size_t found = text.find(from, position);
    if (found == std::string_view::npos) break;
    result.append(text.substr(position, found - position));
    result.append(to);
    position = found + from.size();
  }
  result.append(text.substr(position));
  return result;
}

// Only JsonShapeError becomes nullopt; other exceptions pass to the caller.
std::optional<nlohmann::json> parseJsonWithin(std::string_view text, std::size_t maxBytes, std::size_t maxDepth) {
  // Size and nesting are both measured before the parser builds anything.
  try {
    return json::parse(text, json::JsonLimits{maxBytes, maxDepth});
  } catch (const json::JsonShapeError&) {
    return std::nullopt;
  }
}

std::optional<std::string> readRegularFileWithin(const std::filesystem::path& path, std::size_t maxBytes) {
  // O_NOFOLLOW makes opening a link fail, and O_NONBLOCK keeps opening a FIFO from waiting for a
  // writer. fstat then rejects anything that is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maxBytes) return std::nullopt;
  std::string content(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  for (;;) {
    // One byte of room past the stat size tells a file that grew since.
    if (filled == content.size()) {
      if (content.size() >= maxBytes + 1) return std::nullopt;
      // The buffer grows in 64 KiB steps, but never past maxBytes + 1. For example, with maxBytes
      // 65,536 and a stat size of 100, the buffer becomes 65,537 bytes, so any byte past the bound
      // shows up in `filled`.
      content.resize(std::min<std::size_t>(maxBytes + 1, content.size() + 64 * 1024));
    }
    const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > maxBytes) return std::nullopt;
  }
  // Shrinks to the bytes actually read, which can be fewer than the stat size if the file shrank.
  content.resize(filled);
  return content;
}

}  // namespace murmurel::diagnostic_text
