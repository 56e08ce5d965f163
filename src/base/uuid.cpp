/*
 * Makes random UUIDs through libuuid and converts between the 16 bytes and the 36-character
 * hyphenated text.
 */
#include "base/uuid.h"

#include <uuid/uuid.h>

namespace murmurel {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Every group between the hyphens has an even number of digits, so the digit pairs in parse never
// straddle a hyphen.
bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random() {
  Uuid uuid;
  uuid_generate_random(uuid.bytes.data());
  return uuid;
}

// The fixed length keeps text[i + 1] in range and leaves 32 digits, which fill exactly 16 bytes;
// for example "0a" becomes 0x0A.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hexValue(text[i]);
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

std::string Uuid::toString() const {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHexUpper[bytes[i] >> 4];
    text += kHexUpper[bytes[i] & 0x0F];
  }
  return text;
}

std::string makeUuidString() { return Uuid::random().toString(); }

// These 8 characters are the hex of the first 4 bytes.
std::string makeShortId() { return makeUuidString().substr(0, 8); }

}  // namespace murmurel
