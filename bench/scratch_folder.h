#pragma once

// The private folders the benchmarks put their files in. The benchmarks are one
// program (and one translation unit), so they share these instead of each keeping a
// copy; the test helpers of src/testing are not used because they come only with the
// tests, and some benchmarks need their folder on tmpfs.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace murmurel::bench {

// tmpfs where the machine has one (/dev/shm), else the temporary folder: for benchmarks
// that must measure the code and not the disk.
inline std::filesystem::path memoryBackedFolder() {
  return std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                   : std::filesystem::temp_directory_path();
}

// A new folder "<prefix>-XXXXXX" under `parent` ($TMPDIR, default /tmp, unless given),
// removed with its content on destruction.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::filesystem::path& parent = std::filesystem::temp_directory_path(),
                         std::string_view prefix = "murmurel-bench") {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace murmurel::bench
