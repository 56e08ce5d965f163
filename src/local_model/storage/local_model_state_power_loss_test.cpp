// What a power loss in the middle of a state-file write can leave on the disk, beyond
// what killing the process shows (a killed process loses nothing the kernel already
// holds). One write's calls are recorded; every on-disk state a power loss could leave
// is built from them: for each file or folder, anything it held since its last
// completed fsync, a write possibly torn halfway, in any combination across them. Each
// state is made real in a fresh managed root, and the next open must read the old value
// or the new one, the new one exactly when the canonical manifest reached the disk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_state_commit_test_support.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "testing/forwarding_file_system.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using testing::commitStateFile;
using testing::readInTransaction;
using File = LocalModelManagedStateFile;

// One call that changed the disk or made it durable, on the entry at `path` (relative
// to the application-support folder).
struct Change {
  enum class Kind { truncate, write, sync, chmod, other };
  Kind kind = Kind::other;
  std::string path;
  off_t offset = 0;    // write: where; truncate: the new length
  std::string bytes;   // write
  mode_t mode = 0;     // chmod
  std::string call;    // other: what it was

  static Change make(Kind kind, std::string path, off_t offset = 0, std::string bytes = {}, mode_t mode = 0,
                     std::string call = {}) {
    return {kind, std::move(path), offset, std::move(bytes), mode, std::move(call)};
  }
};

// Records the changing calls while `recording` is set, with the bytes written.
class ChangeRecorder final : public testing::ForwardingFileSystem {
 public:
  explicit ChangeRecorder(fs::path base) : base_(std::move(base)) {}

  void start() { recording_ = true; }
  std::vector<Change> stop() {
    recording_ = false;
    return std::move(changes_);
  }

  ssize_t write(int fd, const void* bytes, std::size_t size) override {
    const off_t offset = ForwardingFileSystem::lseek(fd, 0, SEEK_CUR);
    const ssize_t written = ForwardingFileSystem::write(fd, bytes, size);
    if (written > 0) {
      add(Change::make(Change::Kind::write, pathOf(fd), offset,
           std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(written))));
    }
    return written;
  }
  int ftruncate(int fd, off_t length) override {
    const int result = ForwardingFileSystem::ftruncate(fd, length);
    if (result == 0) add(Change::make(Change::Kind::truncate, pathOf(fd), length));
    return result;
  }
  int fsync(int fd) override {
    const int result = ForwardingFileSystem::fsync(fd);
    if (result == 0) add(Change::make(Change::Kind::sync, pathOf(fd)));
    return result;
  }
  int fchmod(int fd, mode_t mode) override {
    const int result = ForwardingFileSystem::fchmod(fd, mode);
    if (result == 0) add(Change::make(Change::Kind::chmod, pathOf(fd), 0, {}, mode));
    return result;
  }
  // None of these belongs to a state write; seen, they would make the model incomplete.
  int openAt(int dirFd, const char* path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0) add(Change::make(Change::Kind::other, path, 0, {}, 0, "create"));
    return ForwardingFileSystem::openAt(dirFd, path, flags, mode);
  }
  int mkdirAt(int dirFd, const char* path, mode_t mode) override {
    add(Change::make(Change::Kind::other, path, 0, {}, 0, "mkdir"));
    return ForwardingFileSystem::mkdirAt(dirFd, path, mode);
  }
  int renameAt2(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) override {
    add(Change::make(Change::Kind::other, from, 0, {}, 0, "rename"));
    return ForwardingFileSystem::renameAt2(fromDirFd, from, toDirFd, to, flags);
  }
  int unlinkAt(int dirFd, const char* path, int flags) override {
    add(Change::make(Change::Kind::other, path, 0, {}, 0, "unlink"));
    return ForwardingFileSystem::unlinkAt(dirFd, path, flags);
  }

 private:
  std::string pathOf(int fd) const {
    std::error_code error;
    const auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return error ? "?" : fs::relative(path, base_).string();
  }
  void add(Change change) {
    if (!recording_) return;
    const std::lock_guard guard(mutex_);
    changes_.push_back(std::move(change));
  }

  const fs::path base_;
  bool recording_ = false;
  std::mutex mutex_;
  std::vector<Change> changes_;
};

// What one file's bytes or one folder's mode can be after a power loss.
using Content = std::variant<std::string, mode_t>;

// The successive contents of each entry a write changed, with its torn writes, and
// how far each was synced after each call.
class ChangeHistory {
 public:
  // `before` gives each entry's content before the first change.
  ChangeHistory(const std::vector<Change>& changes, const std::function<Content(const std::string&)>& before) {
    for (const auto& change : changes) {
      if (change.kind == Change::Kind::other) continue;
      Entry& entry = entries_[change.path];
      if (entry.versions.empty()) entry.versions.push_back({before(change.path), "before"});
      const Content& last = entry.versions.back().content;
      const std::string label = "#" + std::to_string(index_);
      switch (change.kind) {
        case Change::Kind::sync:
          entry.syncedAt.push_back({index_, entry.versions.size() - 1});
          break;
        case Change::Kind::chmod:
          entry.versions.push_back({change.mode, label + " chmod"});
          entry.madeAt.push_back(index_);
          break;
        case Change::Kind::truncate: {
          std::string bytes = std::get<std::string>(last);
          bytes.resize(static_cast<std::size_t>(change.offset));
          entry.versions.push_back({bytes, label + " truncate"});
          entry.madeAt.push_back(index_);
          break;
        }
        case Change::Kind::write: {
          const auto put = [&](std::string_view data) {
            std::string bytes = std::get<std::string>(last);
            const auto at = static_cast<std::size_t>(change.offset);
            if (bytes.size() < at + data.size()) bytes.resize(at + data.size());
            bytes.replace(at, data.size(), data);
            return bytes;
          };
          // Half of it reached the disk, or its length without its bytes (the file's size
          // made durable before its data): torn writes, never versions of their own.
          entry.torn[entry.versions.size()] = {
              {put(std::string_view(change.bytes).substr(0, change.bytes.size() / 2)), label + " torn"},
              {put(std::string(change.bytes.size(), '\0')), label + " zeroed"}};
          entry.versions.push_back({put(change.bytes), label + " write"});
          entry.madeAt.push_back(index_);
          break;
        }
        case Change::Kind::other:
          break;
      }
      ++index_;
    }
  }

  std::size_t changeCount() const { return index_; }

  // Every combination of contents a power loss after the first `cut` changes can leave,
  // each as the label of every entry's content.
  std::set<std::map<std::string, std::string>> statesAfter(std::size_t cut) const {
    std::set<std::map<std::string, std::string>> states{{}};
    for (const auto& [path, entry] : entries_) {
      std::vector<std::string> choices;
      std::size_t synced = 0;
      for (const auto& [at, version] : entry.syncedAt) {
        if (at < cut) synced = version;
      }
      std::size_t latest = 0;
      for (std::size_t made = 0; made < entry.madeAt.size(); ++made) {
        if (entry.madeAt[made] < cut) latest = made + 1;
      }
      for (std::size_t version = synced; version <= latest; ++version) {
        choices.push_back(entry.versions[version].label);
        if (version > synced && entry.torn.contains(version)) {
          for (const auto& torn : entry.torn.at(version)) choices.push_back(torn.label);
        }
      }
      std::set<std::map<std::string, std::string>> grown;
      for (const auto& state : states) {
        for (const auto& choice : choices) {
          auto next = state;
          next[path] = choice;
          grown.insert(std::move(next));
        }
      }
      states = std::move(grown);
    }
    return states;
  }

  const Content& content(const std::string& path, const std::string& label) const {
    const Entry& entry = entries_.at(path);
    for (const auto& version : entry.versions) {
      if (version.label == label) return version.content;
    }
    for (const auto& [index, torn] : entry.torn) {
      for (const auto& version : torn) {
        if (version.label == label) return version.content;
      }
    }
    throw std::out_of_range("no content " + label + " of " + path);
  }

 private:
  struct Version {
    Content content;
    std::string label;
  };
  struct Entry {
    std::vector<Version> versions;                                  // [0] before any change
    std::vector<std::size_t> madeAt;                                // change index of versions[i + 1]
    std::vector<std::pair<std::size_t, std::size_t>> syncedAt;      // (change index, version synced)
    std::map<std::size_t, std::vector<Version>> torn;               // by the version they tear
  };

  std::map<std::string, Entry> entries_;
  std::size_t index_ = 0;
};

// A managed root holding "old" in the generation file, and the recorded write of "new".
struct RecordedWrite {
  testing::ManagedRootFixture fixture;
  std::vector<Change> changes;
  std::map<std::string, Content> before;
};

std::optional<RecordedWrite> recordWrite(std::string* skipReason) {
  auto fixture = testing::ManagedRootFixture::onFastVolume(skipReason);
  if (!fixture) return std::nullopt;
  fixture->build();
  if (commitStateFile(LocalModelManagedStorage::open(fixture->appSupport(), nullptr, FileSystem::standard()),
                      File::generation, "old") != "published") {
    *skipReason = "the old value could not be written";
    return std::nullopt;
  }
  std::map<std::string, Content> before;
  for (const auto& entry : fs::recursive_directory_iterator(fixture->state())) {
    const auto relative = fs::relative(entry.path(), fixture->appSupport()).string();
    if (entry.is_directory()) {
      before[relative] = testing::permissionsOf(entry.path());
    } else {
      before[relative] = testing::readFile(entry.path());
    }
  }
  ChangeRecorder recorder(fixture->appSupport());
  {
    const auto storage = LocalModelManagedStorage::open(fixture->appSupport(), nullptr, recorder);
    recorder.start();
    const auto outcome = commitStateFile(storage, File::generation, "new");
    auto changes = recorder.stop();
    if (outcome != "published") {
      *skipReason = "the new value could not be written: " + outcome;
      return std::nullopt;
    }
    return RecordedWrite{std::move(*fixture), std::move(changes), std::move(before)};
  }
}

// Puts every entry of the state into the root: bytes in place (same inode), modes last.
void materialise(const RecordedWrite& write, const ChangeHistory& history,
                 const std::map<std::string, std::string>& state) {
  const auto& base = write.fixture.appSupport();
  for (const auto& [path, label] : state) {
    if (std::holds_alternative<mode_t>(history.content(path, label))) fs::permissions(base / path, fs::perms(0700));
  }
  for (const auto& [path, label] : state) {
    if (const auto* bytes = std::get_if<std::string>(&history.content(path, label))) {
      testing::rewriteInPlace(base / path, *bytes);
    }
  }
  for (const auto& [path, label] : state) {
    if (const auto* mode = std::get_if<mode_t>(&history.content(path, label))) {
      fs::permissions(base / path, fs::perms(*mode));
    }
  }
}

TEST(StatePowerLoss, EveryStateALossCanLeaveOpensToTheOldOrTheNewValue) {
  std::string reason;
  auto reference = recordWrite(&reason);
  if (!reference) GTEST_SKIP() << reason;

  // The write is in-place rewrites, mode changes and syncs of the staging envelope only.
  const std::string staging = "LocalModelsV1/state/.generation.json.active";
  std::vector<std::string> calls;
  for (const auto& change : reference->changes) {
    switch (change.kind) {
      case Change::Kind::truncate: calls.push_back("truncate " + change.path); break;
      case Change::Kind::write: calls.push_back("write " + change.path); break;
      case Change::Kind::sync: calls.push_back("fsync " + change.path); break;
      case Change::Kind::chmod: calls.push_back("chmod " + change.path + " " + std::to_string(change.mode)); break;
      case Change::Kind::other: calls.push_back(change.call + " " + change.path); break;
    }
  }
  const std::string payload = staging + "/payload";
  const std::string manifest = staging + "/manifest.json";
  const std::string protect = "chmod " + staging + " " + std::to_string(0400);
  const std::string unprotect = "chmod " + staging + " " + std::to_string(0700);
  ASSERT_EQ(calls, (std::vector<std::string>{
                       protect, "fsync " + staging, "truncate " + payload, "write " + payload, "fsync " + payload,
                       "truncate " + manifest, "write " + manifest, "fsync " + manifest, "fsync " + staging,
                       unprotect, "fsync " + staging,
                       protect, "fsync " + staging, "truncate " + manifest, "write " + manifest,
                       "fsync " + manifest, "fsync " + staging, unprotect, "fsync " + staging}));

  // Every state of every cut, once; the write of the canonical manifest is change 14.
  const auto historyOf = [](const RecordedWrite& write) {
    return ChangeHistory(write.changes, [&](const std::string& path) { return write.before.at(path); });
  };
  const ChangeHistory referenceHistory = historyOf(*reference);
  std::set<std::map<std::string, std::string>> states;
  for (std::size_t cut = 0; cut <= referenceHistory.changeCount(); ++cut) {
    const auto found = referenceHistory.statesAfter(cut);
    states.insert(found.begin(), found.end());
  }
  const std::string canonicalWrite = "#14 write";
  ASSERT_EQ(reference->changes[14].kind, Change::Kind::write);
  std::size_t newValues = 0;

  for (const auto& state : states) {
    std::string description;
    for (const auto& [path, label] : state) description += fs::path(path).filename().string() + "=" + label + " ";
    SCOPED_TRACE(description);
    // Each state in a root of its own, whose envelopes carry their own identities.
    auto write = recordWrite(&reason);
    ASSERT_TRUE(write) << reason;
    const ChangeHistory history = historyOf(*write);
    materialise(*write, history, state);

    const bool canonical = state.contains(manifest) && state.at(manifest) == canonicalWrite;
    newValues += canonical ? 1 : 0;
    const auto storage = LocalModelManagedStorage::open(write->fixture.appSupport(), nullptr, FileSystem::standard());
    EXPECT_EQ(readInTransaction(storage, File::generation), canonical ? "value:new" : "value:old");
  }
  // The matrix has states on both sides of the commit.
  ::testing::Test::RecordProperty("states", static_cast<int>(states.size()));
  EXPECT_GT(newValues, 0u);
  EXPECT_LT(newValues, states.size());
}

}  // namespace
}  // namespace murmurel
