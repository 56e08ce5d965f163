/*
 * Exercises the trust policy two ways: verdictOn opens real files and folders on a scratch volume
 * with the measurer's flags and runs inspect on a status taken just before, while verdictOf runs
 * evaluate alone on metadata and snapshots built by hand, for states Linux will not produce. The
 * fixture skips every real-entry test unless a tmpfs or ext4 scratch folder exists, setfacl is
 * installed and the volume accepts a named-user ACL entry. Each verdict is compared as the
 * failure's name from toString, or "ok" when nothing was thrown.
 */
#include "local_model/repository/local_model_legacy_artifact_trust_policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "local_model/storage/local_model_storage_process_test_support.h"
#include "local_model/storage/local_model_storage_test_support.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Policy = LocalModelLegacyArtifactTrustPolicy;
using testing::kOtherUser;
using testing::quoted;
using testing::run;

// A failing fstat is recorded as a test failure, but the zeroed status is still converted and
// returned, since a fatal assertion cannot leave a function that returns a value.
LegacyArtifactMetadata metadataOf(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return LegacyArtifactMetadata::of(status);
}

// "ok", or the failure the policy threw, for an entry opened as the measurer opens it.
std::string verdictOn(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link fail to open, so a link gives "open failed" rather than a
  // verdict; O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return "open failed";
  try {
    // The status is taken on the same descriptor right before inspect, so its stability checks
    // pass unless the entry changes while it is being inspected.
    Policy::inspect(fd.get(), metadataOf(fd.get()));
    return "ok";
  } catch (const LegacyArtifactMeasurementException& failure) {
    return std::string(toString(failure.failure()));
  }
}

// No descriptor is involved, so any combination of metadata and snapshot can be judged, including
// ones no file system would report.
std::string verdictOf(const LegacyArtifactMetadata& metadata, const LegacyArtifactACLSnapshot& snapshot) {
  try {
    Policy::evaluate(metadata, snapshot);
    return "ok";
  } catch (const LegacyArtifactMeasurementException& failure) {
    return std::string(toString(failure.failure()));
  }
}

// Real files and folders of the effective user, their modes and ACLs set as a user would.
class LegacyTrustPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    scratch_ = testing::ScratchFolder::onFirstOf({testing::StorageVolume::tmpfs, testing::StorageVolume::ext4}, &reason);
    if (!scratch_) GTEST_SKIP() << reason;
    if (!run("command -v setfacl")) GTEST_SKIP() << "setfacl is not installed (package acl)";
    // Whether this volume keeps ACLs at all.
    testing::writeFile(scratch_->path() / "probe", "x", 0600);
    // The probe grants kOtherUser read on a throwaway file; if setfacl fails, the volume keeps no
    // ACLs and the whole fixture skips. The probe stays in the scratch folder, so the tests use
    // other names.
    if (!run("setfacl -m u:" + std::to_string(kOtherUser) + ":r " + quoted((scratch_->path() / "probe").string()))) {
      GTEST_SKIP() << "the scratch volume does not keep ACLs";
    }
  }

  fs::path path(const std::string& name) const { return scratch_->path() / name; }

  // A fatal assertion here returns only from this helper: the failure is recorded, and the case
  // that called it still goes on to check its verdict.
  static void setfacl(const std::string& arguments, const fs::path& path) {
    ASSERT_TRUE(run("setfacl " + arguments + " " + quoted(path.string()))) << arguments;
  }

  std::optional<testing::ScratchFolder> scratch_;
};

TEST_F(LegacyTrustPolicy, ModesOwnersAndACLsOfRealEntries) {
  const std::string other = std::to_string(kOtherUser);
  struct Case {
    const char* name;
    bool folder;
    mode_t mode;
    std::function<void(const fs::path&)> arrange;
    std::string verdict;
  };
  // The mask decides several cases: "-m m::r" strips write from the named user, so that case is
  // ok. Naming the owner's own uid with write is ok because its qualifier equals the owner. Giving
  // a named user rwx on the folder is refused because setfacl recalculates the mask to include
  // write. A default ACL on a folder is ok because that rule covers only regular files.
  const std::vector<Case> cases = {
      {"private file", false, 0600, {}, "ok"},
      {"world-readable file", false, 0644, {}, "ok"},
      {"group-writable file", false, 0664, {}, "unsafePath"},
      {"other-writable file", false, 0646, {}, "unsafePath"},
      {"file of another user", false, 0600,
       [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0); }, "unsafePath"},
      {"named user with write", false, 0600, [&](const fs::path& p) { setfacl("-m u:" + other + ":rw", p); },
       "unsafePath"},
      {"named user read-only", false, 0600, [&](const fs::path& p) { setfacl("-m u:" + other + ":r", p); }, "ok"},
      {"named user with write the mask removes", false, 0600,
       [&](const fs::path& p) { setfacl("-m u:" + other + ":rw -m m::r", p); }, "ok"},
      {"named group with write", false, 0600, [&](const fs::path& p) { setfacl("-m g:" + other + ":rw", p); },
       "unsafePath"},
      {"the owner named with write", false, 0600,
       [&](const fs::path& p) { setfacl("-m u:" + std::to_string(::geteuid()) + ":rw -m m::r", p); }, "ok"},
      {"folder with a default ACL", true, 0700, [&](const fs::path& p) { setfacl("-d -m u:" + other + ":rwx", p); },
       "ok"},
      {"folder with a named user who may add files", true, 0700,
       [&](const fs::path& p) { setfacl("-m u:" + other + ":rwx", p); }, "unsafePath"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered entry, so an ACL or owner set by an earlier case never
    // carries into a later one.
    const fs::path entry = path("entry" + std::to_string(index++));
    if (c.folder) {
      fs::create_directory(entry);
    } else {
      testing::writeFile(entry, "model", 0600);
    }
    // An explicit chmod gives the exact mode, whatever the umask or writeFile left.
    ASSERT_EQ(::chmod(entry.c_str(), c.mode), 0);
    // The ACL is arranged after chmod, because chmod on an entry with an extended ACL rewrites the
    // mask from the group bits and would undo a mask the case had set.
    if (c.arrange) c.arrange(entry);
    EXPECT_EQ(verdictOn(entry), c.verdict);
  }
}

TEST_F(LegacyTrustPolicy, TheSnapshotShowsAnACLChange) {
  const fs::path file = path("model");
  testing::writeFile(file, "model", 0600);
  const auto snapshotOf = [&] {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return Policy::inspect(fd.get(), metadataOf(fd.get()));
  };
  const auto plain = snapshotOf();
  EXPECT_EQ(plain.owner, ::geteuid());
  // With no extended ACL, acl_get_fd still reports the three entries that mirror the mode, and no
  // mask.
  ASSERT_EQ(plain.entries.size(), 3u) << "owner, group and others, mirroring the mode";

  setfacl("-m u:" + std::to_string(kOtherUser) + ":r", file);
  const auto extended = snapshotOf();
  // Snapshot equality covers the owner, every entry in order and the default ACL bytes, so the
  // added named entry and the mask setfacl adds both make it differ.
  EXPECT_NE(extended, plain);
  // Permissions are compared as the ORed acl_perm_t bits that parseEntry builds, so a read-only
  // entry stores exactly ACL_READ.
  const LegacyArtifactACLEntry named{ACL_USER, kOtherUser, ACL_READ};
  EXPECT_NE(std::find(extended.entries.begin(), extended.entries.end(), named), extended.entries.end());
}

TEST_F(LegacyTrustPolicy, AnEntryChangedSinceItsStatusWasTakenIsRefused) {
  const fs::path file = path("model");
  testing::writeFile(file, "model", 0600);
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const auto before = metadataOf(fd.get());
  // A change that keeps the mode trustworthy; only its change time moves.
  ASSERT_EQ(::fchmod(fd.get(), 0400), 0);
  try {
    Policy::inspect(fd.get(), before);
    ADD_FAILURE() << "accepted";
  } catch (const LegacyArtifactMeasurementException& failure) {
    EXPECT_EQ(failure.failure(), LegacyArtifactMeasurementFailure::unsafePath);
  }
}

TEST_F(LegacyTrustPolicy, LinuxKeepsNoDefaultACLOnAFile) {
  // Why the rule against one is shown on a snapshot made by hand below.
  const fs::path file = path("model");
  testing::writeFile(file, "model", 0600);
  // setfacl exits with an error because the kernel refuses a default ACL on a non-directory, so
  // the file keeps no default ACL and is judged ok.
  EXPECT_FALSE(run("setfacl -d -m u:" + std::to_string(kOtherUser) + ":r " + quoted(file.string())));
  EXPECT_EQ(verdictOn(file), "ok");
}

TEST_F(LegacyTrustPolicy, AFolderMayGainAnEntryWhileItIsInspected) {
  const fs::path folder = path("folder");
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0700));
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto before = metadataOf(fd.get());
  // Adding a file moves the folder's times and possibly its size, which a folder's stability check
  // ignores. It compares only device, inode, mode, owner and group.
  testing::writeFile(folder / "history", "x");
  EXPECT_NO_THROW(Policy::inspect(fd.get(), before));
  // 0750 gives no group write, so the new mode would itself be acceptable; inspect throws only
  // because the mode no longer matches the status taken earlier.
  ASSERT_EQ(::fchmod(fd.get(), 0750), 0);
  EXPECT_THROW(Policy::inspect(fd.get(), before), LegacyArtifactMeasurementException);
}

TEST_F(LegacyTrustPolicy, AtMost128ACLEntriesAreRead) {
  // The owner, the owning group, the mask and others are four entries; the rest are
  // read-only named users.
  const auto withNamedUsers = [&](const std::string& name, int count) {
    const fs::path file = path(name);
    testing::writeFile(file, "model", 0600);
    std::string entries;
    for (int index = 0; index < count; ++index) {
      // This builds one comma-separated setfacl list, for example "u:20000:r,u:20001:r" for a
      // count of two. The numeric ids need no matching accounts.
      entries += (entries.empty() ? "" : ",") + ("u:" + std::to_string(20000 + index) + ":r");
    }
    setfacl("-m " + entries, file);
    return file;
  };
  // 124 named users plus the four fixed entries make 128, exactly kMaximumEntries. 125 make 129,
  // and accessControlEntries refuses as it reaches the 129th entry.
  EXPECT_EQ(verdictOn(withNamedUsers("full", 124)), "ok");
  EXPECT_EQ(verdictOn(withNamedUsers("over", 125)), "unsafePath");
}

// What the file system cannot show: Linux refuses a default ACL on a file and keeps the
// group bits of the mode equal to the mask, so these snapshots are made by hand.
TEST(LegacyTrustPolicyRules, SnapshotsNoRealEntryCanShow) {
  const std::uint32_t me = ::geteuid();
  LegacyArtifactMetadata file;
  // The file type bits matter: S_IFREG makes isRegularFile true, which turns on the default-ACL
  // rule, while the S_IFDIR copy below is exempt from it.
  file.mode = S_IFREG | 0600;
  file.user = me;
  LegacyArtifactMetadata folder = file;
  folder.mode = S_IFDIR | 0700;
  const std::vector<LegacyArtifactACLEntry> base = {
      {ACL_USER_OBJ, 0, ACL_READ | ACL_WRITE}, {ACL_GROUP_OBJ, 0, 0}, {ACL_OTHER, 0, 0}};
  const auto with = [&](std::vector<LegacyArtifactACLEntry> extra) {
    auto entries = base;
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  // evaluate only asks whether the default ACL is empty, so the content of these bytes plays no
  // part in any verdict.
  const std::vector<std::uint8_t> someDefaultACL = {2, 0, 0, 0, 1, 0, 7, 0, 0xff, 0xff, 0xff, 0xff};
  struct Case {
    const char* name;
    LegacyArtifactMetadata metadata;
    LegacyArtifactACLSnapshot snapshot;
    std::string verdict;
  };
  // With no ACL_MASK entry, evaluate treats the mask as rwx, so a named user with write is
  // refused. A mask of ACL_READ lets the owning group's write through as ok. Tag 0x40 reaches the
  // default branch. An owner in the snapshot that differs from the metadata is refused. 129
  // read-only entries fail only on the count, which is checked before any entry is looked at.
  const std::vector<Case> cases = {
      {"default ACL on a file", file, {me, base, someDefaultACL}, "unsafePath"},
      {"default ACL on a folder", folder, {me, base, someDefaultACL}, "ok"},
      {"named user with write and no mask", file, {me, with({{ACL_USER, me + 1, ACL_WRITE}}), {}}, "unsafePath"},
      {"owning group with write behind a mask without it", file,
       {me, {{ACL_USER_OBJ, 0, 6}, {ACL_GROUP_OBJ, 0, ACL_WRITE}, {ACL_MASK, 0, ACL_READ}, {ACL_OTHER, 0, 0}}, {}},
       "ok"},
      {"an entry of unknown kind", file, {me, with({{0x40, 0, ACL_READ}}), {}}, "unsafePath"},
      {"a snapshot of another owner", file, {me + 1, base, {}}, "unsafePath"},
      {"129 entries", file, {me, std::vector<LegacyArtifactACLEntry>(129, {ACL_USER, me + 1, ACL_READ}), {}},
       "unsafePath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdictOf(c.metadata, c.snapshot), c.verdict);
  }
}

}  // namespace
}  // namespace murmurel
