/*
 * Turns text into Whisper text token ids in two passes. whisperPreTokenize decodes the UTF-8 into
 * classified code points and cuts them into pieces after the byte-level split pattern. encode then
 * covers each piece greedily with the longest vocabulary byte string it finds. The constructor
 * maps byte strings to ids for text ids only and records the longest entry, which bounds the
 * search window in encode; a token never spans two pieces.
 */
#include "worker/engines/whisper_tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace murmurel {

namespace {

enum class Kind { letter, digit, space, other };

struct CodePoint {
  size_t begin;
  size_t end;
  UChar32 value;  // negative for a byte that is not valid UTF-8
  Kind kind;
};

// Whitespace is tested before letters. Anything that is neither letter, number nor space counts as
// other, and so does an invalid byte, so such bytes join symbol runs.
Kind classify(UChar32 c) {
  if (c < 0) return Kind::other;
  if (u_isUWhiteSpace(c)) return Kind::space;
  if (u_isalpha(c)) return Kind::letter;
  const int8_t type = u_charType(c);
  if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) return Kind::digit;
  return Kind::other;
}

std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> points;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c;
    // U8_NEXT moves i past one code point, or past an ill-formed sequence with a negative c, so
    // begin and end stay byte offsets into text.
    U8_NEXT(s, i, length, c);
    points.push_back({static_cast<size_t>(begin), static_cast<size_t>(i), c, classify(c)});
  }
  return points;
}

// Only lowercase suffixes at the very start of rest match, so "'S" is not a contraction and splits
// as "'" then "S".
bool isContraction(std::string_view rest, size_t& length) {
  for (std::string_view suffix : {"'re", "'ve", "'ll", "'s", "'t", "'m", "'d"}) {
    if (rest.substr(0, suffix.size()) == suffix) {
      length = suffix.size();
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> whisperPreTokenize(std::string_view text) {
  const auto points = decode(text);
  std::vector<std::string> pieces;
  size_t i = 0;
  // Takes the bytes from the first code point's begin to the last one's end, so invalid bytes stay
  // inside the piece; callers always pass to > from.
  auto emit = [&](size_t from, size_t to) {  // code point indices [from, to)
    pieces.emplace_back(text.substr(points[from].begin, points[to - 1].end - points[from].begin));
    i = to;
  };
  // Returns the index just past the run of `kind` that starts at from; from itself must have that
  // kind for the run to be non-empty.
  auto runOf = [&](size_t from, Kind kind) {
    size_t j = from;
    while (j < points.size() && points[j].kind == kind) ++j;
    return j;
  };
  while (i < points.size()) {
    size_t contraction = 0;
    if (points[i].value == '\'' && isContraction(text.substr(points[i].begin), contraction)) {
      pieces.emplace_back(text.substr(points[i].begin, contraction));
      i += contraction;  // all ASCII: one code point per byte
      continue;
    }
    // " ?\p{L}+", " ?\p{N}+", " ?[^\s\p{L}\p{N}]+"
    size_t start = i;
    // A single space joins the next run only when that run is not whitespace. In "a   b" the space
    // after "a" is followed by a space, so it goes to the whitespace branch.
    if (points[i].value == ' ' && i + 1 < points.size() && points[i + 1].kind != Kind::space) start = i + 1;
    if (points[start].kind != Kind::space) {
      // The piece runs from i, which may be the space, to the end of start's run: for " world", i
      // is at the space, start at 'w', and the piece is " world".
      emit(i, runOf(start, points[start].kind));
      continue;
    }
    // "\s+(?!\S)" then "\s+": a whitespace run gives up its last character to a
    // following word, unless the run is a single character.
    const size_t end = runOf(i, Kind::space);
    // For "a   b", the three-space run ends at 'b' and is longer than one, so "  " is emitted and
    // the last space leads " b" on the next round. At the end of text, as in "end  ", the whole
    // run stays together.
    if (end == points.size() || end - i == 1) {
      emit(i, end);
    } else {
      emit(i, end - 1);
    }
  }
  return pieces;
}

// A negative textTokenEnd counts as zero and leaves the map empty. Entries are read only up to the
// shorter of the vocabulary and the text range.
WhisperTokenizer::WhisperTokenizer(const std::vector<std::string>& vocabulary, int32_t textTokenEnd) {
  const auto count = std::min<size_t>(vocabulary.size(), static_cast<size_t>(std::max(0, textTokenEnd)));
  for (size_t id = 0; id < count; ++id) {
    const std::string& bytes = vocabulary[id];
    if (bytes.empty()) continue;
    ids_.emplace(bytes, static_cast<int32_t>(id));  // the lowest id wins for duplicates
    longest_ = std::max(longest_, bytes.size());
  }
}

std::vector<int32_t> WhisperTokenizer::encode(std::string_view text) const {
  std::vector<int32_t> tokens;
  std::string key;
  for (const auto& piece : whisperPreTokenize(text)) {
    size_t i = 0;
    while (i < piece.size()) {
      size_t length = std::min(longest_, piece.size() - i);
      // Windows shrink from min(longest_, bytes left) down to one byte. If none is in the map the
      // loop ends with length 0, which the step below turns into one byte.
      for (; length > 0; --length) {
        key.assign(piece, i, length);
        auto it = ids_.find(key);
        if (it != ids_.end()) {
          tokens.push_back(it->second);
          break;
        }
      }
      i += std::max<size_t>(length, 1);  // a byte no token covers is dropped
    }
  }
  return tokens;
}

}  // namespace murmurel
