#pragma once

// Test helpers of the managed root and its state folder: a root made by a real writable
// open, the paths and identities of its envelopes, and envelopes filled by hand the way
// a staged write fills them, so that each condition a write or a crash can leave is a
// few lines of fixture.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/uuid.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_state_documents.h"
#include "local_model/storage/local_model_storage_test_support.h"

namespace murmurel::testing {

namespace state_fs = std::filesystem;

inline std::string sha256Of(std::string_view bytes) {
  return sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The identity lstat gives, as the store records it.
inline LocalModelStateFileIdentity identityOf(const state_fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

inline LocalModelStateEnvelopeIdentity envelopeIdentityOf(const state_fs::path& folder) {
  return {identityOf(folder), identityOf(folder / "payload"), identityOf(folder / "manifest.json")};
}

// Replaces a file's bytes under the same inode and mode, as the store rewrites in place.
inline void rewriteInPlace(const state_fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "rewrite " + path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (count <= 0) {
      ::close(fd);
      throw std::system_error(errno, std::generic_category(), "write " + path.string());
    }
    done += static_cast<std::size_t>(count);
  }
  ::close(fd);
}

// Sets a file's length without writing its bytes (a sparse file).
inline void resize(const state_fs::path& path, std::uintmax_t size) { state_fs::resize_file(path, size); }

// Puts a different regular file of mode 0600 under the same name (a new inode).
inline void replaceWithCopy(const state_fs::path& path) {
  const std::string bytes = readFile(path);
  state_fs::remove(path);
  writeFile(path, bytes, 0600);
}

inline LocalModelStateEnvelopeDocument readManifest(const state_fs::path& folder) {
  return decodeLocalModelStateDocument<LocalModelStateEnvelopeDocument>(readFile(folder / "manifest.json"));
}

inline void writeManifest(const state_fs::path& folder, const LocalModelStateEnvelopeDocument& document) {
  rewriteInPlace(folder / "manifest.json", encodeLocalModelStateDocument(document));
}

// How a hand-made successor's manifest ends: with its body's digest, or prepared (the
// empty digest of a write not yet authorised).
enum class ManifestDigest { canonical, prepared };

// Fills `folder` the way a staged write does: `payload` in place, then a manifest that
// chains onto the envelope in `predecessor`. `adjust` may break any field of the body
// before the digest is taken. Answers the manifest written.
inline LocalModelStateEnvelopeDocument writeSuccessor(
    const state_fs::path& folder, const state_fs::path& predecessor, LocalModelManagedStateFile file,
    const std::string& payload, ManifestDigest digest = ManifestDigest::canonical,
    const std::function<void(LocalModelStateEnvelopeBody&)>& adjust = {}) {
  const auto before = readManifest(predecessor);
  LocalModelStateEnvelopeBody body;
  body.version = kLocalModelStateLayoutVersion;
  body.layoutID = before.body.layoutID;
  body.destination = file;
  body.operationID = Uuid::random();
  body.sequence = before.body.sequence + 1;
  body.predecessorDigest = before.digest;
  body.predecessorEnvelopeIdentity = envelopeIdentityOf(predecessor);
  body.envelopeIdentity = envelopeIdentityOf(folder);
  body.lifecycleID = Uuid::random();
  body.lifecycleEpoch = 7;
  body.catalogFingerprint = std::string(64, 'c');
  body.hasValue = true;
  body.byteCount = static_cast<std::int64_t>(payload.size());
  body.payloadSHA256 = sha256Of(payload);
  if (adjust) adjust(body);
  rewriteInPlace(folder / "payload", payload);
  LocalModelStateEnvelopeDocument document{body, digest == ManifestDigest::canonical ? localModelStateDigest(body) : ""};
  writeManifest(folder, document);
  return document;
}

// An application-support folder with a managed root made by a real writable open
// (released again), on the kind of volume asked for.
class ManagedRootFixture {
 public:
  static std::optional<ManagedRootFixture> on(StorageVolume volume, std::string* skipReason) {
    auto scratch = ScratchFolder::on(volume, skipReason);
    if (!scratch) return std::nullopt;
    return ManagedRootFixture(std::move(*scratch));
  }

  // On tmpfs where there is one, where the many syncs of a table of opens cost nothing;
  // else in the temporary folder.
  static std::optional<ManagedRootFixture> onFastVolume(std::string* skipReason) {
    if (auto fixture = on(StorageVolume::tmpfs, skipReason)) return fixture;
    return on(StorageVolume::ext4, skipReason);
  }

  // A fresh application-support folder: nothing in it yet.
  const state_fs::path& appSupport() const { return appSupport_; }
  state_fs::path root() const { return appSupport_ / "LocalModelsV1"; }
  state_fs::path state() const { return root() / "state"; }
  state_fs::path active(LocalModelManagedStateFile file) const {
    return state() / LocalModelStateEntryID::activeEnvelope(file).fileName;
  }
  state_fs::path inactive(LocalModelManagedStateFile file) const {
    return state() / LocalModelStateEntryID::inactiveEnvelope(file).fileName;
  }
  state_fs::path initializing() const { return state() / ".murmurel-state-layout-v4.initializing"; }
  state_fs::path ready() const { return state() / ".murmurel-state-layout-v4.ready"; }
  state_fs::path readyCandidate() const { return state() / ".murmurel-state-layout-v4.ready.candidate"; }

  // Builds the whole root with one writable open and lets go of it.
  void build() const { (void)LocalModelManagedStorage::open(appSupport_, nullptr, FileSystem::standard()); }

  // "ok", or the storage error a writable open of the folder threw.
  std::string openOutcome(std::shared_ptr<LocalModelStorageFaultInjector> injector = nullptr,
                          FileSystem& fileSystem = FileSystem::standard()) const {
    return outcomeOf([&] { (void)LocalModelManagedStorage::open(appSupport_, std::move(injector), fileSystem); });
  }

  // The value of a state file as a fresh read sees it: its bytes, "nothing", or the error.
  std::string readOutcome(LocalModelManagedStateFile file) const {
    return resultOf([&] {
      const auto state = openTestFolder(this->state());
      const auto value = LocalModelManagedStoragePOSIX::readStateFile(file, state);
      return value ? "value:" + *value : std::string("nothing");
    });
  }

  // Every name below the state folder, with the mode of each, sorted.
  std::vector<std::string> stateListing() const {
    std::vector<std::string> lines;
    if (!state_fs::exists(state())) return lines;
    for (const auto& entry : state_fs::recursive_directory_iterator(state())) {
      lines.push_back(state_fs::relative(entry.path(), state()).string());
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

 private:
  explicit ManagedRootFixture(ScratchFolder scratch) : scratch_(std::move(scratch)) {
    appSupport_ = scratch_.path() / "MURMUREL";
    state_fs::create_directory(appSupport_);
    state_fs::permissions(appSupport_, state_fs::perms(0700));
  }

  ScratchFolder scratch_;
  state_fs::path appSupport_;
};

// A test over a fresh managed-root fixture on a fast volume, skipped where there is none.
class ManagedRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    fixture_ = ManagedRootFixture::onFastVolume(&reason);
    if (!fixture_) GTEST_SKIP() << reason;
  }
  const ManagedRootFixture& f() const { return *fixture_; }
  LocalModelStorageDirectoryDescriptor state() const { return openTestFolder(f().state()); }

  std::optional<ManagedRootFixture> fixture_;
};

// The same over a root already built by one writable open and let go. A fixture that
// adds to it calls this SetUp first and returns when the test was skipped.
class BuiltManagedRootTest : public ManagedRootTest {
 protected:
  void SetUp() override {
    ManagedRootTest::SetUp();
    if (IsSkipped()) return;
    fixture_->build();
  }
  // A writable open of the root, holding its mutation lease.
  std::shared_ptr<LocalModelManagedStorage> openStorage(
      std::shared_ptr<LocalModelStorageFaultInjector> injector = nullptr) const {
    return LocalModelManagedStorage::open(f().appSupport(), std::move(injector), FileSystem::standard());
  }
};

}  // namespace murmurel::testing
