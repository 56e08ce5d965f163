#pragma once

#include <string>
#include <string_view>

namespace murmurel {

// What precedes the insertion point of the focused field.
struct LeftContext {
  enum class Kind { character, startOfField, unknown };

  Kind kind = Kind::unknown;
  // For `character`: the one user-perceived character (grapheme cluster) before the
  // cursor, as UTF-8.
  std::string character;

  static LeftContext characterBefore(std::string character) { return {Kind::character, std::move(character)}; }
  static LeftContext startOfField() { return {Kind::startOfField, {}}; }
  static LeftContext unknown() { return {Kind::unknown, {}}; }

  bool operator==(const LeftContext&) const = default;
};

// The spacing between a dictation and the text already in front of the cursor.
namespace InsertionContext {

// Whether the character's first scalar is a CJK ideograph, kana, Hangul syllable or
// Bopomofo. CJK punctuation and full-width forms are not.
bool isCJK(std::string_view character);

// The text to insert: a space goes in front after an ordinary character, or behind
// when nothing is known of the left side; none next to white space or CJK text.
std::string spacedText(const LeftContext& left, std::string_view outputText);

// The form of the left context written to the log: its case, and for a character only
// its class ("character(whitespace)", "character(cjk)", "character(other)"). The
// character itself comes from another application's field and is never logged.
std::string describeForLog(const LeftContext& left);

}  // namespace InsertionContext
}  // namespace murmurel
