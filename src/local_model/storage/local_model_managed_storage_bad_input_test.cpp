// Every file and folder of the managed tree replaced by something it must not be: both
// kinds of open refuse it with the error of the check that meets it first, never
// follow a link, never wait on a FIFO, never read a huge file, and change nothing.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_state_test_support.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using testing::ManagedRootFixture;

using testing::kOtherUser;
constexpr std::uintmax_t kHugeBytes = std::uintmax_t{1} << 32;

enum class Replacement { link, fifo, device, otherOwner, wrongMode, huge, torn };

const char* toString(Replacement replacement) {
  switch (replacement) {
    case Replacement::link: return "link";
    case Replacement::fifo: return "fifo";
    case Replacement::device: return "device";
    case Replacement::otherOwner: return "otherOwner";
    case Replacement::wrongMode: return "wrongMode";
    case Replacement::huge: return "huge";
    case Replacement::torn: return "torn";
  }
  return "unknown";
}

struct Case {
  const char* entry;
  // Below the application-support folder.
  const char* path;
  Replacement replacement;
  // What a writable open says, and what a read-only open followed by a read of the
  // generation state file says.
  std::string writable;
  std::string readOnly;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.entry << "/" << toString(c.replacement); }

const std::string kNotAFolder = R"(posixFailure(operation: "open_private_directory", code: 20))";

// The rows of one folder of the managed root.
std::vector<Case> privateFolder(const char* entry, const char* path) {
  return {
      {entry, path, Replacement::link, "symbolicLinkDetected", "symbolicLinkDetected"},
      {entry, path, Replacement::fifo, kNotAFolder, kNotAFolder},
      {entry, path, Replacement::device, kNotAFolder, kNotAFolder},
      {entry, path, Replacement::otherOwner, "ownershipMismatch", "ownershipMismatch"},
      {entry, path, Replacement::wrongMode, "unsafePermissions", "unsafePermissions"},
  };
}

// The rows of one file; `huge` and `torn` differ from file to file (no row where empty).
std::vector<Case> file(const char* entry, const char* path, const std::string& huge, const std::string& torn) {
  std::vector<Case> rows{
      {entry, path, Replacement::link, "symbolicLinkDetected", "symbolicLinkDetected"},
      {entry, path, Replacement::fifo, "unexpectedFileType", "unexpectedFileType"},
      {entry, path, Replacement::device, "unexpectedFileType", "unexpectedFileType"},
      {entry, path, Replacement::otherOwner, "ownershipMismatch", "ownershipMismatch"},
      {entry, path, Replacement::wrongMode, "unsafePermissions", "unsafePermissions"},
  };
  if (!huge.empty()) rows.push_back({entry, path, Replacement::huge, huge, huge});
  if (!torn.empty()) rows.push_back({entry, path, Replacement::torn, torn, torn});
  return rows;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  const auto add = [&](std::vector<Case> rows) { all.insert(all.end(), rows.begin(), rows.end()); };
  add(privateFolder("root", "LocalModelsV1"));
  add(file("ownershipMarker", "LocalModelsV1/.murmurel-model-root-v1", "malformedState", "unmanagedExistingRoot"));
  // The lease marker is empty and a writable open never reads it, so neither its size
  // nor its bytes matter there; the read-only opener reads it with its limit.
  add(file("leaseMarker", "LocalModelsV1/.mutation.lock", "", ""));
  all.push_back({"leaseMarker", "LocalModelsV1/.mutation.lock", Replacement::huge, "ok", "malformedState"});
  add(privateFolder("state", "LocalModelsV1/state"));
  add(privateFolder("blobs", "LocalModelsV1/blobs"));
  add(file("layoutInitialization", "LocalModelsV1/state/.murmurel-state-layout-v4.initializing", "malformedState",
           "malformedState"));
  add(file("readyLayout", "LocalModelsV1/state/.murmurel-state-layout-v4.ready", "malformedState", "malformedState"));
  const char* envelope = "LocalModelsV1/state/.generation.json.inactive";
  all.insert(all.end(), {
                            {"envelope", envelope, Replacement::link, "symbolicLinkDetected", "symbolicLinkDetected"},
                            {"envelope", envelope, Replacement::fifo, "unexpectedFileType",
                             R"(posixFailure(operation: "open_state_envelope", code: 20))"},
                            {"envelope", envelope, Replacement::device, "unexpectedFileType",
                             R"(posixFailure(operation: "open_state_envelope", code: 20))"},
                            {"envelope", envelope, Replacement::otherOwner, "ownershipMismatch", "ownershipMismatch"},
                            {"envelope", envelope, Replacement::wrongMode, "unsafePermissions", "unsafePermissions"},
                        });
  // An envelope that no longer validates leaves its state file without a current value.
  add(file("payload", "LocalModelsV1/state/.generation.json.active/payload", "incompleteTransaction",
           "incompleteTransaction"));
  add(file("manifest", "LocalModelsV1/state/.generation.json.active/manifest.json", "incompleteTransaction",
           "incompleteTransaction"));
  return all;
}

// What is under the folder, without following a link or opening anything but regular
// files of a readable size.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    std::string description = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " " +
                              std::to_string(info.st_ino) + " " + std::to_string(info.st_size);
    if (fs::is_symlink(status)) {
      description += " -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status) && info.st_size < 65536) {
      description += " " + testing::readFile(it->path());
    }
    found[fs::relative(it->path(), folder).string()] = description;
  }
  return found;
}

class BadInput : public testing::BuiltManagedRootTest, public ::testing::WithParamInterface<Case> {
 protected:

  // Puts the replacement in place; false (with the test skipped) where this machine
  // cannot make it.
  bool replace(const fs::path& path, Replacement replacement) {
    const bool folder = fs::is_directory(fs::symlink_status(path));
    switch (replacement) {
      case Replacement::link: {
        fs::path copy = path;
        copy += ".copy";
        fs::copy(path, copy, fs::copy_options::recursive);
        fs::permissions(copy, fs::perms(folder ? 0700 : 0600));
        fs::remove_all(path);
        fs::create_symlink(copy.filename(), path);
        return true;
      }
      case Replacement::fifo:
        fs::remove_all(path);
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return true;
      case Replacement::device:
        if (::geteuid() != 0) {
          skip("making a device node needs root");
          return false;
        }
        fs::remove_all(path);
        // The null device's numbers: opening it has no effect anywhere.
        if (::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
          skip(std::string("no device nodes can be made here: ") + std::strerror(errno));
          return false;
        }
        return true;
      case Replacement::otherOwner:
        if (::geteuid() != 0) {
          skip("changing an owner needs root");
          return false;
        }
        EXPECT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
        return true;
      case Replacement::wrongMode:
        fs::permissions(path, fs::perms(folder ? 0755 : 0644));
        return true;
      case Replacement::huge:
        testing::resize(path, kHugeBytes);
        return true;
      case Replacement::torn: {
        const std::string bytes = testing::readFile(path);
        // Half of what a write put there, or one stray byte where it had put nothing.
        testing::rewriteInPlace(path, bytes.empty() ? std::string("{") : bytes.substr(0, bytes.size() / 2));
        return true;
      }
    }
    return false;
  }

  void skip(const std::string& reason) { skipReason_ = reason; }

  std::string skipReason_;
};

TEST_P(BadInput, IsRefusedWithTheErrorOfItsCheckAndChangesNothing) {
  const Case& c = GetParam();
  const fs::path subject = fixture_->appSupport() / c.path;
  if (!replace(subject, c.replacement)) GTEST_SKIP() << skipReason_;
  const auto before = snapshot(fixture_->appSupport());

  EXPECT_EQ(fixture_->openOutcome(), c.writable);
  EXPECT_EQ(testing::resultOf([&] {
              const auto storage =
                  LocalModelManagedStorage::openReadOnly(fixture_->appSupport(), FileSystem::standard());
              if (!storage) return std::string("absent");
              const auto value = LocalModelManagedStoragePOSIX::readStateFile(
                  LocalModelManagedStateFile::generation, storage->stateDescriptor(),
                  LocalModelStateEnvelopeAccess::readOnly);
              return value ? "value:" + *value : std::string("nothing");
            }),
            c.readOnly);
  EXPECT_EQ(snapshot(fixture_->appSupport()), before);
}

INSTANTIATE_TEST_SUITE_P(ManagedTree, BadInput, ::testing::ValuesIn(cases()), [](const auto& info) {
  return std::string(info.param.entry) + "_" + toString(info.param.replacement);
});

}  // namespace
}  // namespace murmurel
