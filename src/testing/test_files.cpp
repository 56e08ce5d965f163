/*
 * Whole-file read and write helpers for tests. readLines splits what readFile returns, and every
 * writeFile overload ends in the string_view version, the mode overload then setting permissions
 * afterwards.
 */
#include "testing/test_files.h"

#include <fstream>
#include <stdexcept>

namespace murmurel::testing {

std::string readFile(const std::filesystem::path& path, std::size_t maximumBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string content;
  char buffer[64 * 1024];
  // The loop goes on after a full 64 KiB chunk, or after a short last read that still got bytes.
  // For a 100 KiB file it gets 65536 bytes, then 36864 with failbit set, then stops when gcount is
  // 0.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    const auto count = static_cast<std::size_t>(in.gcount());
    // The limit is checked before appending, so memory never grows past it; a file of exactly
    // `maximumBytes` is accepted.
    if (content.size() + count > maximumBytes) {
      throw std::runtime_error(path.string() + " holds more than " + std::to_string(maximumBytes) + " bytes");
    }
    content.append(buffer, count);
  }
  return content;
}

std::vector<std::string> readLines(const std::filesystem::path& path, std::size_t maximumBytes) {
  const std::string content = readFile(path, maximumBytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // For example, "a\n\nb" gives "a", "", "b", while "a\n" gives only "a", with no empty line after
  // the final newline.
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so checking the stream after close also catches errors of that
  // last write.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void writeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  writeFile(path, bytes);
  // This replaces all permission bits with `mode`, so the process umask applied at creation has no
  // effect on the result.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

}  // namespace murmurel::testing
