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
// Strict: refuses a length that is not a multiple of 4, any character outside the
// alphabet (whitespace included) and padding anywhere but at the end. Non-zero bits
// under the padding are accepted, as RFC 4648 permits.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace murmurel
