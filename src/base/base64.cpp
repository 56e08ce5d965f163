#include "base/base64.h"

#include <array>
#include <cstring>

namespace murmurel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sample payloads run to tens of megabytes, so both directions work from tables:
// encoding emits two characters per 12 bits, decoding ORs pre-shifted 6-bit values and
// checks one accumulated flag for characters outside the alphabet at the end.
struct EncodeTable {
  std::array<char, 2 * 4096> pairs{};
  constexpr EncodeTable() {
    for (int i = 0; i < 4096; ++i) {
      pairs[2 * i] = kAlphabet[i >> 6];
      pairs[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};

constexpr std::uint32_t kBad = 0x01000000;

struct DecodeTables {
  std::array<std::uint32_t, 256> shifted[4]{};
  constexpr DecodeTables() {
    for (auto& table : shifted) table.fill(kBad);
    for (std::uint32_t v = 0; v < 64; ++v) {
      const auto c = static_cast<unsigned char>(kAlphabet[v]);
      shifted[0][c] = v << 18;
      shifted[1][c] = v << 12;
      shifted[2][c] = v << 6;
      shifted[3][c] = v;
    }
  }
};

constexpr EncodeTable kEncode;
constexpr DecodeTables kDecode;

std::size_t encodedSize(std::size_t byteCount) { return (byteCount + 2) / 3 * 4; }

void encodeInto(const std::uint8_t* in, std::size_t count, char* out) {
  const char* pairs = kEncode.pairs.data();
  std::size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, pairs + 2 * (n >> 12), 2);
    std::memcpy(out + 2, pairs + 2 * (n & 0xFFF), 2);
    out += 4;
  }
  const std::size_t rest = count - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{in[i]} << 16;
    out[0] = kAlphabet[n >> 18];
    out[1] = kAlphabet[(n >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out[0] = kAlphabet[n >> 18];
    out[1] = kAlphabet[(n >> 12) & 63];
    out[2] = kAlphabet[(n >> 6) & 63];
    out[3] = '=';
  }
}

std::uint32_t decodeQuad(const unsigned char* q) {
  return kDecode.shifted[0][q[0]] | kDecode.shifted[1][q[1]] | kDecode.shifted[2][q[2]] | kDecode.shifted[3][q[3]];
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64EncodeAppend(bytes, out);
  return out;
}

void base64EncodeAppend(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + encodedSize(bytes.size()));
  encodeInto(bytes.data(), bytes.size(), out.data() + start);
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t quads = text.size() / 4;
  std::size_t padding = 0;
  if (in[text.size() - 1] == '=') padding = in[text.size() - 2] == '=' ? 2 : 1;

  std::vector<std::uint8_t> out(quads * 3 - padding);
  std::uint8_t* dst = out.data();
  std::uint32_t flags = 0;
  // Every quad but the last holds no padding; '=' there decodes as a bad character.
  for (std::size_t q = 0; q + 1 < quads; ++q) {
    const std::uint32_t n = decodeQuad(in + 4 * q);
    flags |= n;
    dst[0] = static_cast<std::uint8_t>(n >> 16);
    dst[1] = static_cast<std::uint8_t>(n >> 8);
    dst[2] = static_cast<std::uint8_t>(n);
    dst += 3;
  }

  unsigned char last[4];
  std::memcpy(last, in + 4 * (quads - 1), 4);
  // Padding stands in for zero bits; anything after a '=' must be '=' too, which the
  // length arithmetic above already ensures for the two allowed shapes ("x=" and "==").
  if (padding >= 1) last[3] = 'A';
  if (padding == 2) last[2] = 'A';
  const std::uint32_t n = decodeQuad(last);
  flags |= n;
  if (flags & kBad) return std::nullopt;

  dst[0] = static_cast<std::uint8_t>(n >> 16);
  if (padding < 2) dst[1] = static_cast<std::uint8_t>(n >> 8);
  if (padding < 1) dst[2] = static_cast<std::uint8_t>(n);
  return out;
}

}  // namespace murmurel
