#pragma once

// A file of seeded random bytes for the model-file benchmarks, written once in their
// set-up; its SHA-256 becomes the pin the benchmark verifies against.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "base/sha256.h"

namespace murmurel::bench {

// Creates `path` (it must not exist) with `byteCount` bytes, synced, and returns their
// lower-case hexadecimal SHA-256.
inline std::string writeRandomFile(const std::filesystem::path& path, std::size_t byteCount) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path.string());
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> chunk((std::size_t{1} << 20) / sizeof(std::uint64_t));
  Sha256 digest;
  for (std::size_t written = 0; written < byteCount; written += chunk.size() * sizeof(std::uint64_t)) {
    for (auto& word : chunk) word = random();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
    const std::size_t size = chunk.size() * sizeof(std::uint64_t);
    digest.update({bytes, size});
    if (::write(fd, bytes, size) != static_cast<ssize_t>(size)) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "write " + path.string());
    }
  }
  ::fsync(fd);
  ::close(fd);
  return toLowerHex(digest.finish());
}

}  // namespace murmurel::bench
