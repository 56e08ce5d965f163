#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmurel {

// Standard base64 (RFC 4648 alphabet) with padding and no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Appends the encoding of `bytes` to `out` (one reservation, no temporary).
void base64EncodeAppend(std::span<const std::uint8_t> bytes, std::string& out);
// Strict: rejects characters outside the alphabet, missing padding, whitespace and
// non-zero trailing bits are tolerated only as the standard allows.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace murmurel
