#pragma once

// Test helpers of the model store's primitives: scratch folders on a chosen kind of
// volume, fixtures made with plain calls, and outcomes as the texts the store reports.

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/storage/local_model_storage_descriptor.h"
#include "testing/test_files.h"

namespace murmurel::testing {

// A user id the tests' processes never run as (nobody).
inline constexpr uid_t kOtherUser = 65534;

// A SHA-256 in its hex form: 64 times `digit`.
inline std::string hashOf(char digit) { return std::string(64, digit); }

// A SHA-256 in its hex form, of no file the tests write.
inline const std::string kDigest = hashOf('a');

template <typename T>
std::vector<T> concatenated(std::vector<T> first, const std::vector<T>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

enum class StorageVolume { ext4, tmpfs };

inline const char* toString(StorageVolume volume) { return volume == StorageVolume::ext4 ? "ext4" : "tmpfs"; }
inline void PrintTo(StorageVolume volume, std::ostream* out) { *out << toString(volume); }

// A private folder on the kind of volume asked for, removed with its content at the end;
// absent (with the reason in `skipReason`) when this machine has no such volume at hand.
class ScratchFolder {
 public:
  static std::optional<ScratchFolder> on(StorageVolume volume, std::string* skipReason) {
    const std::filesystem::path base =
        volume == StorageVolume::ext4 ? std::filesystem::temp_directory_path() : std::filesystem::path("/dev/shm");
    struct statfs info {};
    if (::statfs(base.c_str(), &info) != 0) {
      *skipReason = base.string() + " cannot be examined: " + std::strerror(errno);
      return std::nullopt;
    }
    const auto expected = volume == StorageVolume::ext4 ? EXT4_SUPER_MAGIC : TMPFS_MAGIC;
    if (static_cast<unsigned long>(info.f_type) != static_cast<unsigned long>(expected)) {
      *skipReason = base.string() + " is not " + toString(volume) + " on this machine";
      return std::nullopt;
    }
    std::string pattern = (base / "murmurel-storage-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      *skipReason = "no scratch folder under " + base.string() + ": " + std::strerror(errno);
      return std::nullopt;
    }
    return ScratchFolder(pattern);
  }
  // On the first of `volumes` this machine has at hand; the last one's reason otherwise.
  static std::optional<ScratchFolder> onFirstOf(std::initializer_list<StorageVolume> volumes,
                                                std::string* skipReason) {
    for (const StorageVolume volume : volumes) {
      if (auto folder = on(volume, skipReason)) return folder;
    }
    return std::nullopt;
  }

  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchFolder& operator=(ScratchFolder&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Opens a folder of the test as the store would hold it.
inline LocalModelStorageDirectoryDescriptor openTestFolder(const std::filesystem::path& path,
                                                           FileSystem& fileSystem = FileSystem::standard()) {
  const int fd = fileSystem.openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(-fd, std::generic_category(), "open " + path.string());
  return LocalModelStorageDirectoryDescriptor(fileSystem, fd);
}

inline mode_t permissionsOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

// "ok", or the description of the storage error the call threw.
template <typename Call>
std::string outcomeOf(Call call) {
  try {
    call();
    return "ok";
  } catch (const LocalModelManagedStorageError& error) {
    return error.description();
  } catch (const std::exception& error) {
    return std::string("unexpected exception: ") + error.what();
  }
}

// What the call answered, or the description of the storage error it threw.
template <typename Call>
std::string resultOf(Call call) {
  try {
    return call();
  } catch (const LocalModelManagedStorageError& error) {
    return error.description();
  } catch (const std::exception& error) {
    return std::string("unexpected exception: ") + error.what();
  }
}

}  // namespace murmurel::testing
