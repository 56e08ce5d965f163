/*
 * Reads a small file whole, checking its size with fstat before reading and again while bytes
 * arrive, and gives back nothing on any failure.
 */
#include "base/bounded_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include "base/file_system.h"

namespace murmurel {

std::optional<std::string> readFileWithin(FileSystem& fileSystem, const std::filesystem::path& path,
                                          std::size_t maxBytes) {
  const int opened = fileSystem.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (opened < 0) return std::nullopt;
  // UniqueFd closes the descriptor on every path out of this function.
  UniqueFd fd(fileSystem, opened);
  std::optional<std::string> content;
  struct stat info {};
  if (fileSystem.fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) <= maxBytes) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[4096];
    while (true) {
      const ssize_t n = fileSystem.read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Breaking here leaves `content` empty, so a file that grew past the bound yields nothing.
        if (bytes.size() > maxBytes) break;  // it grew past the bound while being read
        continue;
      }
      // The file system retries EINTR itself.
      if (n == 0) content = std::move(bytes);
      break;
    }
  }
  return content;
}

}  // namespace murmurel
