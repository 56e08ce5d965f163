#include "base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/huge_pages.h"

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

std::uint64_t loadBigEndian64(const std::uint8_t* p) {
  std::uint64_t value;
  std::memcpy(&value, p, 8);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  return value;
}

void storeBigEndian64(std::uint8_t* p, std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  std::memcpy(p, &value, 8);
}

void encodeInto(const std::uint8_t* in, std::size_t count, char* out) {
  const char* pairs = kEncode.pairs.data();
  std::size_t i = 0;
  // Six bytes per step from one 8-byte load; the load may look two bytes ahead, so the
  // loop stops while 8 bytes remain readable.
  for (; i + 8 <= count; i += 6) {
    const std::uint64_t v = loadBigEndian64(in + i);
    const auto first = static_cast<std::uint32_t>(v >> 40);
    const auto second = static_cast<std::uint32_t>(v >> 16) & 0xFFFFFF;
    std::memcpy(out, pairs + 2 * (first >> 12), 2);
    std::memcpy(out + 2, pairs + 2 * (first & 0xFFF), 2);
    std::memcpy(out + 4, pairs + 2 * (second >> 12), 2);
    std::memcpy(out + 6, pairs + 2 * (second & 0xFFF), 2);
    out += 8;
  }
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
  const std::size_t size = encodedSize(bytes.size());
  out.reserve(start + size);
  adviseHugePages(out.data() + start, out.capacity() - start);
  out.resize(start + size);
  encodeInto(bytes.data(), bytes.size(), out.data() + start);
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t quads = text.size() / 4;
  std::size_t padding = 0;
  if (in[text.size() - 1] == '=') padding = in[text.size() - 2] == '=' ? 2 : 1;

  std::vector<std::uint8_t> out;
  out.reserve(quads * 3 - padding);
  adviseHugePages(out.data(), out.capacity());
  out.resize(quads * 3 - padding);
  std::uint8_t* dst = out.data();
  std::uint32_t flags = 0;
  // Every quad but the last holds no padding; '=' there decodes as a bad character.
  // Two quads per step, stored as one 8-byte write of which 6 bytes count; the loop
  // stops early enough that the 2 extra bytes always land inside the buffer, where a
  // later step overwrites them.
  std::size_t q = 0;
  for (; q + 3 < quads; q += 2) {
    const std::uint32_t a = decodeQuad(in + 4 * q);
    const std::uint32_t b = decodeQuad(in + 4 * q + 4);
    flags |= a | b;
    storeBigEndian64(dst, (std::uint64_t{a} << 40) | (std::uint64_t{b & 0xFFFFFF} << 16));
    dst += 6;
  }
  for (; q + 1 < quads; ++q) {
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
