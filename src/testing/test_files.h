#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmurel::testing {

// More than any file a test writes or makes the code under test write; a larger one is
// a fault of the code, which the read reports instead of pulling it into memory.
inline constexpr std::size_t kTestFileReadLimit = 64 * 1024 * 1024;

// The file's bytes; empty when it cannot be read. Throws when it holds more than
// `maximumBytes`.
std::string readFile(const std::filesystem::path& path, std::size_t maximumBytes = kTestFileReadLimit);

// The file's lines without their "\n"; none when it cannot be read. Throws when it
// holds more than `maximumBytes`.
std::vector<std::string> readLines(const std::filesystem::path& path, std::size_t maximumBytes = kTestFileReadLimit);

// Replaces the file's content with `bytes`, making its folder first where missing;
// throws when it cannot be written, so that a test's set-up never fails unseen.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The same, then gives the file exactly the permission bits `mode` (e.g. 0600).
void writeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace murmurel::testing
