/*
 * Tests the SHA-256 helpers against the standard test vectors and for piece-by-piece feeding,
 * reuse after finish(), hashing of files and descriptors across read-chunk boundaries, error codes
 * for paths that cannot be read, and hex formatting. The tests that touch the filesystem write
 * into a testing::TempDir they create themselves.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <system_error>

#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

// Views the characters as bytes without copying, so the span is valid only while the viewed text
// lives.
std::span<const std::uint8_t> byteSpanOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, MatchesTheStandardVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [message, hex] : cases) EXPECT_EQ(sha256Hex(byteSpanOf(message)), hex) << message;
}

TEST(Sha256, IncrementalUpdatesInUnevenPiecesGiveTheSameDigest) {
  // One million 'a', fed in pieces that straddle the 64-byte block boundary.
  const std::string block(997, 'a');
  Sha256 hash;
  std::size_t fed = 0;
  while (fed < 1'000'000) {
    // 997 is not a multiple of 64, so each piece begins at a different offset within a block; 1003
    // pieces of 997 make 999'991 bytes, which leaves a last piece of 9.
    const std::size_t n = std::min<std::size_t>(block.size(), 1'000'000 - fed);
    hash.update(byteSpanOf(std::string_view(block).substr(0, n)));
    fed += n;
  }
  EXPECT_EQ(toLowerHex(hash.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The object is ready for a new message after finish().
  hash.update(byteSpanOf("abc"));
  EXPECT_EQ(toLowerHex(hash.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, HashesFilesAndDescriptorsAcrossReadChunks) {
  testing::TempDir dir;
  // Just over two 1 MiB reads, so the last read is short.
  std::string content(2 * 1024 * 1024 + 3, '\0');
  // The fixed seed 11 gives the same content on every run, so a failure can be reproduced.
  std::mt19937 random(11);
  for (char& c : content) c = static_cast<char>(random());
  const fs::path file = dir.path() / "model.bin";
  std::ofstream(file, std::ios::binary) << content;

  const std::string expected = sha256Hex(byteSpanOf(content));
  EXPECT_EQ(sha256HexOfFile(file), expected);

  // A descriptor is read from where it stands, and is left open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Starting 10 bytes in checks that the descriptor is hashed from its current offset and not
  // rewound.
  ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
  EXPECT_EQ(sha256HexOfDescriptor(fd), sha256Hex(byteSpanOf(std::string_view(content).substr(10))));
  // A successful seek after hashing shows that sha256HexOfDescriptor left the descriptor open.
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(sha256HexOfDescriptor(fd), expected);
  EXPECT_EQ(::close(fd), 0);

  std::ofstream(dir.path() / "empty");
  EXPECT_EQ(sha256HexOfFile(dir.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, ReportsFilesThatCannotBeRead) {
  testing::TempDir dir;
  const std::pair<fs::path, int> cases[] = {
      {dir.path() / "missing", ENOENT},
      {dir.path(), EISDIR},  // opens, but read() fails
  };
  for (const auto& [path, code] : cases) {
    try {
      sha256HexOfFile(path);
      ADD_FAILURE() << "no error for " << path;
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), code) << path;
    }
  }
  // Descriptor -1 makes read fail with EBADF, which must come back as std::system_error.
  EXPECT_THROW(sha256HexOfDescriptor(-1), std::system_error);
}

TEST(Sha256, WritesLowerCaseHex) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(toLowerHex(bytes), "000fa0ff");
  EXPECT_EQ(toLowerHex({}), "");
}

}  // namespace
}  // namespace murmurel
