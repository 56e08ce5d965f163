#include "local_model/provisioning/local_model_cache_invalidator.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>  // RENAME_NOREPLACE
#include <exception>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "local_model/storage/local_model_managed_storage_error.h"

namespace murmurel {
namespace {

using StorageError = LocalModelManagedStorageError;
using StorageOperation = LocalModelStorageOperation;

constexpr std::string_view kCurrentPrefix = ".LiteRTLM.repair-v2-";
constexpr std::string_view kPredecessorPrefix = ".LiteRTLM.repair-";
constexpr int kDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

[[noreturn]] void throwPosixFailure(StorageOperation operation, int negatedErrno) {
  throw StorageError::posixFailure(operation, -negatedErrno);
}

std::string_view trimmedOfSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string lowerHex(std::uint64_t value) {
  char buffer[16];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  return std::string(buffer, end);
}

// Only the form we write: lower-case digits, no leading zero, no sign.
std::optional<std::uint64_t> canonicalHex(std::string_view text) {
  if (text.empty() || text.size() > 16 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

bool isCanonicalLowerUuid(std::string_view text) {
  if (text.size() != 36) return false;
  const auto parsed = Uuid::parse(text);
  if (!parsed) return false;
  std::string canonical = parsed->toString();
  std::transform(canonical.begin(), canonical.end(), canonical.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return canonical == text;
}

bool hasIdentity(const struct stat& status, std::uint64_t device, std::uint64_t inode) {
  return static_cast<std::uint64_t>(status.st_dev) == device && static_cast<std::uint64_t>(status.st_ino) == inode;
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One run over the cache folder: the file system, the effective user and the steps.
class CacheRun {
 public:
  explicit CacheRun(FileSystem& fileSystem) : fs_(fileSystem), user_(::geteuid()) {}

  UniqueFd openRoot(const std::filesystem::path& path) {
    const int fd = fs_.openAt(AT_FDCWD, path.c_str(), kDirectoryFlags);
    if (fd == -ENOENT) return {};
    if (fd < 0) {
      throwIfLink(AT_FDCWD, path.c_str(), fd);
      throwPosixFailure(StorageOperation::openPolishCacheRoot, fd);
    }
    UniqueFd directory(fs_, fd);
    validateOpened(directory.get());
    return directory;
  }

  // The named folder beneath `parent`, checked; nothing when absent and `mayBeAbsent`.
  UniqueFd openDirectory(int parent, const std::string& name, bool mayBeAbsent = false) {
    const int fd = fs_.openAt(parent, name.c_str(), kDirectoryFlags);
    if (fd == -ENOENT && mayBeAbsent) return {};
    if (fd < 0) {
      throwIfLink(parent, name.c_str(), fd);
      throwPosixFailure(StorageOperation::openPolishCacheDirectory, fd);
    }
    UniqueFd directory(fs_, fd);
    validateOpened(directory.get());
    return directory;
  }

  // Linux refuses a link at the last component of a no-follow directory open with
  // ELOOP or with ENOTDIR, which a plain file gives as well: the entry itself tells.
  void throwIfLink(int parent, const char* name, int openResult) {
    if (openResult != -ELOOP && openResult != -ENOTDIR) return;
    struct stat status {};
    if (fs_.fstatAt(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
      throw StorageError::symbolicLinkDetected();
    }
  }

  struct stat statusOf(int fd) {
    struct stat status {};
    if (const int result = fs_.fstat(fd, &status); result < 0) throwPosixFailure(StorageOperation::statPolishCacheDirectory, result);
    return status;
  }

  void validateOpened(int fd) { validateDirectory(statusOf(fd)); }

  void validateDirectory(const struct stat& status) const {
    if (S_ISLNK(status.st_mode)) throw StorageError::symbolicLinkDetected();
    if (!S_ISDIR(status.st_mode)) throw StorageError::unexpectedFileType();
    if (status.st_uid != user_) throw StorageError::ownershipMismatch();
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw StorageError::unsafePermissions();
  }

  // The entries' names in ascending order, without "." and "..".
  std::vector<std::string> entryNames(int directory) {
    const int fd = fs_.openAt(directory, ".", kDirectoryFlags);
    if (fd < 0) throwPosixFailure(StorageOperation::enumeratePolishCache, fd);
    DIR* stream = nullptr;
    if (const int result = fs_.fdopendir(fd, &stream); result < 0) {
      fs_.close(fd);
      throwPosixFailure(StorageOperation::enumeratePolishCache, result);
    }
    std::vector<std::string> names;
    int failure = 0;
    for (;;) {
      struct dirent* entry = nullptr;
      failure = fs_.readdir(stream, &entry);
      if (failure < 0 || entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    fs_.closedir(stream);
    if (failure < 0) throwPosixFailure(StorageOperation::enumeratePolishCache, failure);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The entry's own status (a link is not followed); -errno on failure.
  int statEntry(int parent, const std::string& name, struct stat& status) {
    return fs_.fstatAt(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
  }

  void sync(int directory, StorageOperation operation) {
    if (const int result = fs_.fsync(directory); result < 0) throwPosixFailure(operation, result);
  }

  int renameExclusive(int directory, const std::string& from, const std::string& to) {
    return fs_.renameAt2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE);
  }

  void reconcileInterruptedRepairs(int app) {
    bool removed = false;
    for (const std::string& name : entryNames(app)) {
      const auto identity = LocalModelCacheInvalidator::repairQuarantineIdentity(name);
      if (!identity) continue;
      struct stat status {};
      if (const int result = statEntry(app, name, status); result < 0) {
        throwPosixFailure(StorageOperation::statInterruptedPolishRepair, result);
      }
      if (status.st_uid != user_) throw StorageError::ownershipMismatch();
      if (!hasIdentity(status, identity->device, identity->inode)) throw StorageError::pathIdentityChanged();
      removeEntry(app, name, status);
      removed = true;
    }
    if (removed) sync(app, StorageOperation::syncInterruptedPolishRepairs);
    reconcilePredecessorRepairs(app);
  }

  void reconcilePredecessorRepairs(int app) {
    bool upgraded = false;
    for (const std::string& name : entryNames(app)) {
      if (!LocalModelCacheInvalidator::isPredecessorQuarantineName(name)) continue;
      struct stat status {};
      if (const int result = statEntry(app, name, status); result < 0) {
        if (result == -ENOENT) continue;
        throwPosixFailure(StorageOperation::statPredecessorPolishRepair, result);
      }
      // Something else that happens to carry the name is not ours to judge.
      if (!S_ISDIR(status.st_mode) || status.st_uid != user_ || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) continue;
      upgradeAndRemovePredecessor(app, name, status);
      upgraded = true;
    }
    if (upgraded) sync(app, StorageOperation::syncPredecessorPolishRepairs);
  }

  void upgradeAndRemovePredecessor(int app, const std::string& name, const struct stat& status) {
    const std::string upgraded = LocalModelCacheInvalidator::repairQuarantineName(status, Uuid::random());
    if (const int result = renameExclusive(app, name, upgraded); result < 0) {
      throwPosixFailure(StorageOperation::upgradePredecessorPolishRepair, result);
    }
    try {
      sync(app, StorageOperation::upgradePredecessorPolishRepair);
      UniqueFd moved = openDirectory(app, upgraded);
      if (!sameEntry(statusOf(moved.get()), status)) throw StorageError::pathIdentityChanged();
      removeContents(std::move(moved));
      if (const int result = fs_.unlinkAt(app, upgraded.c_str(), AT_REMOVEDIR); result < 0) {
        throwPosixFailure(StorageOperation::removePredecessorPolishRepair, result);
      }
    } catch (...) {
      // Back under the old name, to be tried again by the next run; what fails here
      // leaves a current-form name, which the next run finishes just as well.
      if (renameExclusive(app, upgraded, name) == 0) fs_.fsync(app);
      throw;
    }
  }

  void quarantineAndRemoveCache(int app, const std::function<void()>& beforeQuarantineRename) {
    const std::string live(LocalModelCacheInvalidator::kCacheName);
    struct stat status {};
    if (const int result = statEntry(app, live, status); result < 0) {
      if (result == -ENOENT) return;
      throwPosixFailure(StorageOperation::statPolishCache, result);
    }
    validateDirectory(status);
    const std::string quarantined = LocalModelCacheInvalidator::repairQuarantineName(status, Uuid::random());
    if (beforeQuarantineRename) beforeQuarantineRename();
    if (const int result = renameExclusive(app, live, quarantined); result < 0) {
      throwPosixFailure(StorageOperation::quarantinePolishCache, result);
    }
    sync(app, StorageOperation::syncQuarantinedPolishCache);

    // Whatever now carries the quarantine name must be the folder examined above; if it
    // is not (or cannot even be opened as a folder), it goes back under the live name,
    // so that no quarantine is left whose name does not match what it holds (the next
    // run would refuse it, and so every later run).
    const int movedFd = fs_.openAt(app, quarantined.c_str(), kDirectoryFlags);
    UniqueFd moved = movedFd >= 0 ? UniqueFd(fs_, movedFd) : UniqueFd();
    struct stat movedStatus {};
    if (!moved || fs_.fstat(moved.get(), &movedStatus) < 0 || !sameEntry(movedStatus, status)) {
      moved.close();
      if (renameExclusive(app, quarantined, live) == 0) sync(app, StorageOperation::syncRolledBackPolishCache);
      throw StorageError::pathIdentityChanged();
    }
    validateDirectory(movedStatus);
    removeContents(std::move(moved));
    if (const int result = fs_.unlinkAt(app, quarantined.c_str(), AT_REMOVEDIR); result < 0) {
      throwPosixFailure(StorageOperation::removePolishCache, result);
    }
    sync(app, StorageOperation::syncPolishCacheParent);
  }

  // Removes one entry of `parent` whose status was just read.
  void removeEntry(int parent, const std::string& name, const struct stat& status) {
    if (S_ISDIR(status.st_mode)) {
      UniqueFd directory = openDirectory(parent, name);
      if (!sameEntry(statusOf(directory.get()), status)) throw StorageError::pathIdentityChanged();
      removeContents(std::move(directory));
      if (const int result = fs_.unlinkAt(parent, name.c_str(), AT_REMOVEDIR); result < 0) {
        throwPosixFailure(StorageOperation::removePolishCacheDirectory, result);
      }
      return;
    }
    unlinkNonDirectory(parent, name, status);
  }

  // Files, links, pipes, sockets and device nodes go by their name alone: opening a pipe
  // could block and a device could act, and a link is never followed.
  void unlinkNonDirectory(int parent, const std::string& name, const struct stat& status) {
    switch (status.st_mode & S_IFMT) {
      case S_IFREG:
      case S_IFLNK:
      case S_IFIFO:
      case S_IFSOCK:
      case S_IFCHR:
      case S_IFBLK:
        break;
      default:
        throw StorageError::unexpectedFileType();
    }
    if (const int result = fs_.unlinkAt(parent, name.c_str(), 0); result < 0) {
      throwPosixFailure(StorageOperation::removePolishCacheEntry, result);
    }
  }

  // Empties `top` (an open, checked folder), depth first, with a stack of the folders
  // above the current one instead of recursion: each frame keeps the folder's identity,
  // its name in its parent and the names still to remove. Only the current folder is
  // held open; going back up opens ".." and requires the identity recorded on the way
  // down, so a folder moved meanwhile stops the run instead of letting it remove
  // anything elsewhere.
  void removeContents(UniqueFd top) {
    struct Frame {
      struct stat status;
      std::string name;  // in the parent; empty for the top
      std::vector<std::string> names;
      std::size_t next = 0;
    };
    std::vector<Frame> frames;
    frames.push_back({statusOf(top.get()), {}, entryNames(top.get()), 0});
    UniqueFd current = std::move(top);
    for (;;) {
      Frame& frame = frames.back();
      if (frame.next < frame.names.size()) {
        const std::string& name = frame.names[frame.next++];
        struct stat status {};
        if (const int result = statEntry(current.get(), name, status); result < 0) {
          throwPosixFailure(StorageOperation::statPolishCacheEntry, result);
        }
        if (status.st_uid != user_) throw StorageError::ownershipMismatch();
        if (!S_ISDIR(status.st_mode)) {
          unlinkNonDirectory(current.get(), name, status);
          continue;
        }
        UniqueFd child = openDirectory(current.get(), name);
        if (!sameEntry(statusOf(child.get()), status)) throw StorageError::pathIdentityChanged();
        std::vector<std::string> names = entryNames(child.get());
        frames.push_back({status, name, std::move(names), 0});
        current = std::move(child);
        continue;
      }
      if (frames.size() == 1) return;  // the top stays; its owner removes it
      const std::string name = std::move(frame.name);
      frames.pop_back();
      const int parentFd = fs_.openAt(current.get(), "..", kDirectoryFlags);
      if (parentFd < 0) throwPosixFailure(StorageOperation::openPolishCacheDirectory, parentFd);
      UniqueFd parent(fs_, parentFd);
      if (!sameEntry(statusOf(parent.get()), frames.back().status)) throw StorageError::pathIdentityChanged();
      current = std::move(parent);
      if (const int result = fs_.unlinkAt(current.get(), name.c_str(), AT_REMOVEDIR); result < 0) {
        throwPosixFailure(StorageOperation::removePolishCacheDirectory, result);
      }
    }
  }

 private:
  FileSystem& fs_;
  const uid_t user_;
};

}  // namespace

LocalModelCacheInvalidator::LocalModelCacheInvalidator(FileSystem& fileSystem,
                                                       std::filesystem::path applicationCacheFolder,
                                                       Environment environment,
                                                       std::function<void()> beforeQuarantineRename)
    : fileSystem_(fileSystem),
      applicationCacheFolder_(std::move(applicationCacheFolder)),
      environment_(std::move(environment)),
      beforeQuarantineRename_(std::move(beforeQuarantineRename)) {}

void LocalModelCacheInvalidator::invalidateForRepair(std::stop_token) {
  // A cache placed elsewhere is the user's; it is never touched.
  if (const auto moved = environment_.find(kCacheDirectoryVariable);
      moved != environment_.end() && !trimmedOfSpace(moved->second).empty()) {
    return;
  }
  CacheRun run(fileSystem_);
  // No caches folder (a fresh account) or no folder of ours in it: nothing was derived.
  const UniqueFd caches = run.openRoot(applicationCacheFolder_.parent_path());
  if (!caches) return;
  const UniqueFd app = run.openDirectory(caches.get(), applicationCacheFolder_.filename().string(), true);
  if (!app) return;
  run.reconcileInterruptedRepairs(app.get());
  run.quarantineAndRemoveCache(app.get(), beforeQuarantineRename_);
}

std::string LocalModelCacheInvalidator::repairQuarantineName(const struct stat& status, const Uuid& identifier) {
  std::string uuid = identifier.toString();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::string(kCurrentPrefix) + lowerHex(static_cast<std::uint64_t>(status.st_dev)) + "-" +
         lowerHex(static_cast<std::uint64_t>(status.st_ino)) + "-" + uuid;
}

std::optional<LocalModelCacheQuarantineIdentity> LocalModelCacheInvalidator::repairQuarantineIdentity(
    std::string_view name) {
  if (!name.starts_with(kCurrentPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kCurrentPrefix.size());
  const auto first = rest.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = rest.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto device = canonicalHex(rest.substr(0, first));
  const auto inode = canonicalHex(rest.substr(first + 1, second - first - 1));
  if (!device || !inode || !isCanonicalLowerUuid(rest.substr(second + 1))) return std::nullopt;
  return LocalModelCacheQuarantineIdentity{*device, *inode};
}

bool LocalModelCacheInvalidator::isPredecessorQuarantineName(std::string_view name) {
  return name.starts_with(kPredecessorPrefix) && !name.starts_with(kCurrentPrefix) &&
         isCanonicalLowerUuid(name.substr(kPredecessorPrefix.size()));
}

}  // namespace murmurel
