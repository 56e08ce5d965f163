/*
 * Checks the RIFF and WAVE tags, then walks the chunks in order. The "fmt " chunk must come first
 * and match the one accepted format. The first "data" chunk after it is converted to floats and
 * returned; running out of chunks throws.
 */
#pragma once

// Test helper: reads a 16-bit PCM mono 16 kHz WAV file. Walks the RIFF chunks
// instead of assuming a 44-byte header, because real files carry extra chunks
// (LIST, fact, ...) before the samples.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace murmurel::testing {

inline std::vector<float> readPcm16MonoWav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // If the file cannot be opened, the byte vector is empty and the size check below throws "not a
  // WAV file".
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
  };
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  auto tagIs = [&](std::size_t at, const char* tag) { return std::memcmp(&bytes[at], tag, 4) == 0; };

  if (bytes.size() < 12 || !tagIs(0, "RIFF") || !tagIs(8, "WAVE")) throw std::runtime_error("not a WAV file");
  bool formatSeen = false;
  // The loop needs 8 bytes for a chunk header, and the size check below keeps every later read
  // inside the buffer.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::size_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (body + size > bytes.size()) throw std::runtime_error("truncated WAV chunk");
    if (tagIs(at, "fmt ")) {
      // These are the standard fmt offsets: format tag at 0, channels at 2, sample rate at 4 and
      // bits per sample at 14.
      if (size < 16 || u16(body) != 1 || u16(body + 2) != 1 || u32(body + 4) != 16000 || u16(body + 14) != 16) {
        throw std::runtime_error("not 16-bit PCM mono 16 kHz");
      }
      formatSeen = true;
    } else if (tagIs(at, "data")) {
      if (!formatSeen) throw std::runtime_error("data before fmt");
      std::vector<float> samples(size / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        // Each little-endian pair is read as a signed value and divided by 32768, so −32768 maps
        // to −1.0 and 32767 to just under 1.0. An odd trailing byte is dropped by size / 2.
        samples[i] = static_cast<float>(static_cast<std::int16_t>(u16(body + 2 * i))) / 32768.0f;
      }
      return samples;
    }
    // RIFF pads odd-sized chunks to even length. A chunk of size 5 is followed by the next header
    // at body + 6.
    at = body + size + (size & 1);
  }
  throw std::runtime_error("no data chunk");
}

}  // namespace murmurel::testing
