/*
 * Tests the store's POSIX primitives (the managed storage, state files and the read-only reader)
 * on real ext4 and tmpfs scratch folders, some through a fault-injecting FileSystem. One
 * parameterised suite gives every reader the same malformed entries and compares a row of six
 * outcomes. Another covers limits, creation, folder modes, exclusive claims, listing and
 * descriptor lifetimes on both volumes. A table of single failing calls checks that each failure
 * names its step and errno and leaves no descriptor open. The last group covers EINTR, empty
 * writes, a creation race and a file that grows while read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_managed_storage_posix_read_only.h"
#include "local_model/storage/local_model_state_posix.h"
#include "local_model/storage/local_model_storage_test_support.h"
#include "testing/fault_injecting_file_system.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingFileSystem;
using testing::FileSystemCall;
using testing::FileSystemFault;
using testing::outcomeOf;
using testing::StorageVolume;
using POSIX = LocalModelManagedStoragePOSIX;
using State = LocalModelStatePOSIX;
using ReadOnly = LocalModelManagedStoragePOSIXReadOnly;
using Entry = LocalModelStateEntryID;

using testing::kOtherUser;

// Tests that chown or make device nodes gate on this.
bool isRoot() { return ::geteuid() == 0; }

// A scratch folder on one kind of volume, open as the store would hold it.
class VolumeTest {
 protected:
  // Returns false with skipReason_ set when this kind of volume cannot be provided here; callers
  // turn that into a skip, not a failure.
  bool prepare(StorageVolume volume) {
    std::string reason;
    scratch_ = testing::ScratchFolder::on(volume, &reason);
    if (!scratch_) {
      skipReason_ = reason;
      return false;
    }
    // root_ stays empty after a false return, so root() must not be called then.
    root_.emplace(testing::openTestFolder(path()));
    return true;
  }

  const fs::path& path() const { return scratch_->path(); }
  const LocalModelStorageDirectoryDescriptor& root() const { return *root_; }

  std::string skipReason_;

 private:
  std::optional<testing::ScratchFolder> scratch_;
  std::optional<LocalModelStorageDirectoryDescriptor> root_;
};

// --- Regular files: every reader against every kind of entry ------------------------

struct FileFixture {
  const char* name;
  // Rows that chown or mknod are skipped for a non-root user.
  bool needsRoot;
  // Makes the entry "subject" in the folder.
  std::function<void(const fs::path&)> make;
  // Expected outcomes of: readRegularFile, State::read(entry), validatedIdentityIfPresent,
  // openReadWrite, openReadOnly, the read-only reader.
  std::vector<std::string> expected;
};

// Lets gtest print a fixture by its name in test output instead of its raw bytes.
void PrintTo(const FileFixture& fixture, std::ostream* out) { *out << fixture.name; }

// The baseline every reader accepts: three bytes, mode 0600, owned by the running user.
void makeValid(const fs::path& folder) { testing::writeFile(folder / "subject", "abc", 0600); }

std::vector<FileFixture> fileFixtures() {
  // For rows where all six readers answer alike.
  const auto same = [](const std::string& outcome) { return std::vector<std::string>(6, outcome); };
  // The absent row shows the readers parting ways. The optional readers answer absent.
  // openReadWrite and openReadOnly fail with ENOENT (code 2) under their own labels, and the
  // read-only reader reports incompleteTransaction. For a folder, openReadWrite's own open fails
  // with EISDIR (21) before any type check.
  return {
      {"valid", false, makeValid, {"ok:abc", "ok:abc", "ok", "ok", "ok", "ok:abc"}},
      {"empty", false, [](const fs::path& f) { testing::writeFile(f / "subject", "", 0600); },
       {"ok:", "ok:", "ok", "ok", "ok", "ok:"}},
      {"absent", false, [](const fs::path&) {},
       {"absent", "absent", "absent", R"(posixFailure(operation: "open_state_slot", code: 2))",
        R"(posixFailure(operation: "open_regular_file", code: 2))", "incompleteTransaction"}},
      {"symbolicLink", false,
       [](const fs::path& f) {
         // The target is a valid private file, so only the link itself can cause the refusal.
         testing::writeFile(f / "target", "abc", 0600);
         fs::create_symlink("target", f / "subject");
       },
       same("symbolicLinkDetected")},
      {"danglingSymbolicLink", false, [](const fs::path& f) { fs::create_symlink("nowhere", f / "subject"); },
       same("symbolicLinkDetected")},
      {"hardLink", false,
       [](const fs::path& f) {
         makeValid(f);
         // Both names point to one inode, so its link count is 2.
         fs::create_hard_link(f / "subject", f / "second");
       },
       same("hardLinkDetected")},
      {"mode0644", false, [](const fs::path& f) { testing::writeFile(f / "subject", "abc", 0644); },
       same("unsafePermissions")},
      {"mode0400", false, [](const fs::path& f) { testing::writeFile(f / "subject", "abc", 0400); },
       same("unsafePermissions")},
      {"folder", false, [](const fs::path& f) { fs::create_directory(f / "subject"); },
       {"unexpectedFileType", "unexpectedFileType", "unexpectedFileType",
        R"(posixFailure(operation: "open_state_slot", code: 21))", "unexpectedFileType", "unexpectedFileType"}},
      // Opening a FIFO for reading would wait for a writer; every open of the store
      // returns at once and refuses the type.
      {"fifo", false, [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "subject").c_str(), 0600), 0); },
       same("unexpectedFileType")},
      {"characterDevice", true,
       [](const fs::path& f) {
         // The null device's numbers: opening it has no effect anywhere.
         if (::mknod((f / "subject").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
           // GTEST_SKIP here returns only from the lambda; the test body checks IsSkipped after
           // make.
           GTEST_SKIP() << "no device nodes can be made here: " << std::strerror(errno);
         }
       },
       same("unexpectedFileType")},
      {"otherOwner", true,
       [](const fs::path& f) {
         makeValid(f);
         // Only root can give the file to kOtherUser.
         ASSERT_EQ(::chown((f / "subject").c_str(), kOtherUser, kOtherUser), 0);
       },
       same("ownershipMismatch")},
      // The owner is checked before the link count, the link count before the mode.
      {"otherOwnerHardLinkAndMode0644", true,
       [](const fs::path& f) {
         testing::writeFile(f / "subject", "abc", 0644);
         fs::create_hard_link(f / "subject", f / "second");
         ASSERT_EQ(::chown((f / "subject").c_str(), kOtherUser, kOtherUser), 0);
       },
       same("ownershipMismatch")},
      {"hardLinkAndMode0644", false,
       [](const fs::path& f) {
         testing::writeFile(f / "subject", "abc", 0644);
         // Without the foreign owner, the hard link is reported before the 0644 mode.
         fs::create_hard_link(f / "subject", f / "second");
       },
       same("hardLinkDetected")},
  };
}

class RegularFileChecks : public VolumeTest,
                          public ::testing::TestWithParam<std::tuple<StorageVolume, FileFixture>> {};

TEST_P(RegularFileChecks, EveryReaderRefusesWhatIsNotAPrivateFileOfOurs) {
  const auto& [volume, fixture] = GetParam();
  if (!prepare(volume)) GTEST_SKIP() << skipReason_;
  if (fixture.needsRoot && !isRoot()) GTEST_SKIP() << "changing a file's owner needs root";
  fixture.make(path());
  // make may have skipped, and a skip inside it does not end this body.
  if (IsSkipped()) return;

  struct stat before {};
  // Recorded before any reader runs, so the check at the end can show nothing changed; for absent
  // rows this records that the name did not exist.
  const bool existed = ::lstat((path() / "subject").c_str(), &before) == 0;

  // Maps an optional read to ok:<bytes> or absent, so an empty file (ok:) is told apart from a
  // missing one.
  const auto data = [](const std::optional<std::string>& bytes) { return bytes ? "ok:" + *bytes : "absent"; };
  const Entry subject{"subject"};
  // The order must match the fixture's expected vector; every reader meets the same untouched
  // entry.
  const std::vector<std::string> outcomes{
      testing::resultOf([&] { return data(POSIX::readRegularFile(root(), "subject", 4096)); }),
      testing::resultOf([&] { return data(State::read(subject, root(), 4096)); }),
      testing::resultOf([&] {
        return std::string(State::validatedIdentityIfPresent(subject, root()) ? "ok" : "absent");
      }),
      outcomeOf([&] { (void)State::openReadWrite(subject, root()); }),
      outcomeOf([&] { (void)State::openReadOnly(subject, root()); }),
      testing::resultOf([&] { return "ok:" + ReadOnly::readRegularFile(root(), "subject", 4096); }),
  };
  EXPECT_EQ(outcomes, fixture.expected);

  // Nothing is repaired: the entry is as the fixture left it.
  struct stat after {};
  // The name must exist afterwards exactly when it existed before, so no reader created or removed
  // it.
  ASSERT_EQ(::lstat((path() / "subject").c_str(), &after) == 0, existed);
  if (existed) {
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

// Every fixture runs on both volumes; each test is named by the volume, an underscore and the
// fixture name.
INSTANTIATE_TEST_SUITE_P(Volumes, RegularFileChecks,
                         ::testing::Combine(::testing::Values(StorageVolume::ext4, StorageVolume::tmpfs),
                                            ::testing::ValuesIn(fileFixtures())),
                         [](const auto& info) {
                           return std::string(testing::toString(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// --- Everything else that needs a real volume, on both kinds ------------------------

class Primitives : public VolumeTest, public ::testing::TestWithParam<StorageVolume> {
 protected:
  void SetUp() override {
    if (!prepare(GetParam())) GTEST_SKIP() << skipReason_;
  }
};

TEST_P(Primitives, AFileAtTheLimitIsReadAndOneByteMoreIsRefusedUnread) {
  // kLimit bytes must be accepted and kLimit + 1 refused, by each of the four readers.
  constexpr std::size_t kLimit = kLocalModelStatePayloadByteLimit;
  testing::writeFile(path() / "full", std::string(kLimit, 'f'), 0600);
  testing::writeFile(path() / "over", std::string(kLimit + 1, 'o'), 0600);

  EXPECT_EQ(POSIX::readRegularFile(root(), "full", kLimit)->size(), kLimit);
  EXPECT_EQ(State::read(Entry{"full"}, root(), kLimit)->size(), kLimit);
  EXPECT_EQ(ReadOnly::readRegularFile(root(), "full", kLimit).size(), kLimit);
  // The descriptor form of State::read is covered too, on a descriptor from openReadWrite.
  EXPECT_EQ(State::read(State::openReadWrite(Entry{"full"}, root()), kLimit).size(), kLimit);

  FaultInjectingFileSystem recorder;
  // The refusals run against a recording folder, so every file system call they make is seen.
  const auto watched = testing::openTestFolder(path(), recorder);
  for (const auto& refusal : {
           outcomeOf([&] { (void)POSIX::readRegularFile(watched, "over", kLimit); }),
           outcomeOf([&] { (void)State::read(Entry{"over"}, watched, kLimit); }),
           outcomeOf([&] { (void)ReadOnly::readRegularFile(watched, "over", kLimit); }),
           outcomeOf([&] { (void)State::read(State::openReadWrite(Entry{"over"}, watched), kLimit); }),
       }) {
    EXPECT_EQ(refusal, "malformedState");
  }
  // Holds the folder's own opening along with the calls of the four refusals.
  const auto events = recorder.events();
  EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const auto& event) {
    return event.call == FileSystemCall::read || event.call == FileSystemCall::pread;
  })) << "the size decides before anything is read";
}

TEST_P(Primitives, ADescriptorIsReadFromTheStartAndRewrittenWhole) {
  auto [slot, created] = State::openOrCreate(Entry{"slot"}, root());
  EXPECT_TRUE(created);
  EXPECT_EQ(testing::permissionsOf(path() / "slot"), 0600u);
  // The write leaves the offset at the end of the value.
  State::write("a longer first value", slot);
  EXPECT_EQ(State::read(slot, 4096), "a longer first value") << "read from offset 0 after the write";
  // Shorter contents must truncate, so "short" over a 20-byte value leaves no tail of the old one.
  State::replaceContents("short", slot);
  EXPECT_EQ(testing::readFile(path() / "slot"), "short");
  // Empty contents leave an empty file, not an absent one.
  State::replaceContents("", slot);
  EXPECT_EQ(testing::readFile(path() / "slot"), "");

  auto again = State::openOrCreate(Entry{"slot"}, root());
  EXPECT_FALSE(again.created);
  // Reopening finds the same device and inode, not a new file.
  EXPECT_EQ(State::identity(again.descriptor), State::identity(slot));
}

TEST_P(Primitives, ExclusiveCreationMakesAPrivateFileAndNeverReplaces) {
  const auto file = POSIX::createExclusiveRegularFile(root(), "marker");
  POSIX::writeAll("owned", file);
  EXPECT_EQ(testing::permissionsOf(path() / "marker"), 0600u);
  EXPECT_EQ(testing::readFile(path() / "marker"), "owned");

  // Code 17 is EEXIST; the existing file keeps its content.
  EXPECT_EQ(outcomeOf([&] { (void)POSIX::createExclusiveRegularFile(root(), "marker"); }),
            R"(posixFailure(operation: "create_exclusive_file", code: 17))");
  EXPECT_EQ(testing::readFile(path() / "marker"), "owned");
  // A dangling link counts as an existing name, and its target is not created.
  fs::create_symlink("elsewhere", path() / "link");
  EXPECT_EQ(outcomeOf([&] { (void)POSIX::createExclusiveRegularFile(root(), "link"); }),
            R"(posixFailure(operation: "create_exclusive_file", code: 17))");
  // openOrCreate refuses the link itself rather than reporting the name as taken.
  EXPECT_EQ(outcomeOf([&] { (void)State::openOrCreate(Entry{"link"}, root()); }), "symbolicLinkDetected");
  // The exclusive, no-follow creation did not create through the dangling link.
  EXPECT_FALSE(fs::exists(path() / "elsewhere"));
}

TEST_P(Primitives, PrivateFoldersAreCreatedOnceAndCheckedEveryTime) {
  const auto first = POSIX::openOrCreatePrivateDirectory(root(), LocalModelManagedDirectoryID::state);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(testing::permissionsOf(path() / "state"), 0700u);
  // The second call opens the existing folder and checks it again.
  const auto second = POSIX::openOrCreatePrivateDirectory(root(), LocalModelManagedDirectoryID::state);
  EXPECT_FALSE(second.created);

  fs::create_directory(path() / "blobs");
  fs::permissions(path() / "blobs", fs::perms(0755));
  // A folder that exists with a looser mode than 0700 is refused, not accepted.
  EXPECT_EQ(outcomeOf([&] { (void)POSIX::openOrCreatePrivateDirectory(root(), LocalModelManagedDirectoryID::blobs); }),
            "unsafePermissions");
  // The refusal leaves root usable.
  EXPECT_EQ(outcomeOf([&] { POSIX::validateDirectory(root(), false); }), "ok");

  // A regular file where the managed root folder should be: the open fails with ENOTDIR (20), and
  // openFolder does not report it as a link.
  testing::writeFile(path() / "LocalModelsV1", "not a folder", 0600);
  EXPECT_EQ(outcomeOf([&] {
              (void)POSIX::openOrCreatePrivateDirectory(root(), LocalModelManagedDirectoryID::managedRoot);
            }),
            R"(posixFailure(operation: "open_private_directory", code: 20))");
}

TEST_P(Primitives, ALinkInPlaceOfAFolderIsRefusedBeforeAnyOpen) {
  fs::create_directory(path() / "real");
  fs::permissions(path() / "real", fs::perms(0700));
  // A link to a real private folder and a dangling link must be refused the same way.
  for (const char* target : {"real", "missing"}) {
    fs::remove(path() / "state");
    fs::create_symlink(target, path() / "state");
    FaultInjectingFileSystem recorder;
    const auto watched = testing::openTestFolder(path(), recorder);
    // Cleared after the folder's own open, so only the calls of the primitive under test remain.
    recorder.clearEvents();
    EXPECT_EQ(outcomeOf([&] { (void)POSIX::openOrCreatePrivateDirectory(watched, LocalModelManagedDirectoryID::state); }),
              "symbolicLinkDetected")
        << target;
    for (const auto& event : recorder.events()) {
      // The link is refused on a stat of its name alone, with no openAt and no mkdirAt of it.
      EXPECT_NE(event.call, FileSystemCall::openAt) << "opened " << event.path;
      EXPECT_NE(event.call, FileSystemCall::mkdirAt) << "made " << event.path;
    }
    // Every other way to a folder by name refuses the link too.
    EXPECT_EQ(outcomeOf([&] { (void)State::openEnvelopeDirectory(Entry{"state"}, root(), 0700); }),
              "symbolicLinkDetected");
    EXPECT_EQ(outcomeOf([&] { (void)State::openOrCreateEnvelopeDirectory(Entry{"state"}, root()); }),
              "symbolicLinkDetected");
    EXPECT_EQ(outcomeOf([&] { (void)State::validatedDirectoryIdentity(Entry{"state"}, root(), 0700); }),
              "symbolicLinkDetected");
    EXPECT_EQ(outcomeOf([&] { (void)State::directoryMetadata(Entry{"state"}, root()); }), "symbolicLinkDetected");
    EXPECT_EQ(outcomeOf([&] { (void)ReadOnly::openPrivateDirectoryIfPresent(root(), "state"); }),
              "symbolicLinkDetected");
    EXPECT_EQ(outcomeOf([&] { POSIX::rejectSymlink(root(), "state"); }), "symbolicLinkDetected");
  }
  // A folder that is reached only through a linked parent stays out of reach: the
  // parent is refused, so nothing below it is ever opened.
  testing::writeFile(path() / "real" / "inner", "x", 0600);
  EXPECT_EQ(outcomeOf([&] { (void)ReadOnly::openPrivateDirectoryIfPresent(root(), "state"); }), "symbolicLinkDetected");
}

TEST_P(Primitives, EnvelopeFoldersCarryExactlyTheModeAskedFor) {
  // The envelope's name on disk is its fileName.
  const Entry envelope = Entry::activeEnvelope(LocalModelManagedStateFile::generation);
  const auto made = State::openOrCreateEnvelopeDirectory(envelope, root());
  EXPECT_TRUE(made.created);
  // A second call opens the same folder and reports it as not created.
  EXPECT_FALSE(State::openOrCreateEnvelopeDirectory(envelope, root()).created);
  const fs::path folder = path() / envelope.fileName;
  EXPECT_EQ(testing::permissionsOf(folder), 0700u);

  // A folder created with 0700 fails a demand for exactly 0400, so the mode must be equal; being
  // stricter is not enough.
  EXPECT_EQ(outcomeOf([&] { (void)State::openEnvelopeDirectory(envelope, root(), 0400); }), "unsafePermissions");
  EXPECT_EQ(outcomeOf([&] { (void)State::validatedDirectoryIdentity(envelope, root(), 0400); }), "unsafePermissions");
  EXPECT_EQ(outcomeOf([&] { (void)State::directoryIdentity(made.descriptor, 0400); }), "unsafePermissions");

  // Switched to the demanded mode so that every path should accept it.
  fs::permissions(folder, fs::perms(0400));
  const auto protectedFolder = State::openEnvelopeDirectory(envelope, root(), 0400);
  const auto identity = State::directoryIdentity(protectedFolder, 0400);
  EXPECT_EQ(identity, State::validatedDirectoryIdentity(envelope, root(), 0400));
  // The identity read by name equals the one read through the older descriptor, so it is the
  // folder's device and inode, not the descriptor.
  EXPECT_EQ(identity, State::directoryIdentity(made.descriptor, 0400)) << "the same folder";
  const auto metadata = State::directoryMetadata(envelope, root());
  EXPECT_EQ(metadata.identity, identity);
  EXPECT_EQ(metadata.permissions, 0400u);
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  // Device and inode match lstat's st_dev and st_ino, which is the agreement toStatus's makedev
  // conversion keeps.
  EXPECT_EQ(identity, (LocalModelStateFileIdentity{static_cast<std::uint64_t>(info.st_dev), info.st_ino}));
  fs::permissions(folder, fs::perms(0700));

  // A missing envelope fails at its stat with ENOENT (2) instead of answering absent.
  EXPECT_EQ(outcomeOf([&] { (void)State::validatedDirectoryIdentity(Entry{"absent"}, root(), 0700); }),
            R"(posixFailure(operation: "stat_state_envelope", code: 2))");
  testing::writeFile(path() / "file", "x", 0600);
  // A file in place of the envelope: the O_DIRECTORY open fails with ENOTDIR (20), while
  // directoryMetadata only stats the name and reports the type.
  EXPECT_EQ(outcomeOf([&] { (void)State::openEnvelopeDirectory(Entry{"file"}, root(), 0700); }),
            R"(posixFailure(operation: "open_state_envelope", code: 20))");
  EXPECT_EQ(outcomeOf([&] { (void)State::directoryMetadata(Entry{"file"}, root()); }), "unexpectedFileType");
}

TEST_P(Primitives, TheReadOnlyOpenerFindsOnlyPrivateFolders) {
  // A missing folder is an empty result, not an error.
  EXPECT_FALSE(ReadOnly::openPrivateDirectoryIfPresent(root(), "LocalModelsV1"));
  fs::create_directory(path() / "LocalModelsV1");
  // 0750 is refused: any group bit makes the folder not private.
  fs::permissions(path() / "LocalModelsV1", fs::perms(0750));
  EXPECT_EQ(outcomeOf([&] { (void)ReadOnly::openPrivateDirectoryIfPresent(root(), "LocalModelsV1"); }),
            "unsafePermissions");
  fs::permissions(path() / "LocalModelsV1", fs::perms(0700));
  EXPECT_TRUE(ReadOnly::openPrivateDirectoryIfPresent(root(), "LocalModelsV1"));
  testing::writeFile(path() / "plain", "x", 0600);
  // A plain file gives ENOTDIR (20), passed on with the step label.
  EXPECT_EQ(outcomeOf([&] { (void)ReadOnly::openPrivateDirectoryIfPresent(root(), "plain"); }),
            R"(posixFailure(operation: "open_private_directory", code: 20))");
  // Only root can give the folder to kOtherUser; both openers then refuse it as not the effective
  // user's.
  if (isRoot()) {
    ASSERT_EQ(::chown((path() / "LocalModelsV1").c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(outcomeOf([&] { (void)ReadOnly::openPrivateDirectoryIfPresent(root(), "LocalModelsV1"); }),
              "ownershipMismatch");
    EXPECT_EQ(outcomeOf([&] {
                (void)POSIX::openOrCreatePrivateDirectory(root(), LocalModelManagedDirectoryID::managedRoot);
              }),
              "ownershipMismatch");
  }
}

TEST_P(Primitives, ClaimingANameThatExistsLeavesBothUntouched) {
  testing::writeFile(path() / ".candidate", "new", 0600);
  testing::writeFile(path() / ".ready", "old", 0600);
  // EEXIST (17): the claim refuses an existing target instead of replacing it, and both files keep
  // their bytes.
  EXPECT_EQ(outcomeOf([&] { State::claimExclusive(Entry{".candidate"}, Entry{".ready"}, root()); }),
            R"(posixFailure(operation: "claim_state_entry", code: 17))");
  EXPECT_EQ(testing::readFile(path() / ".candidate"), "new");
  EXPECT_EQ(testing::readFile(path() / ".ready"), "old");

  // A link at the new name is an existing name too, and is not followed.
  fs::create_symlink("nowhere", path() / ".linked");
  EXPECT_EQ(outcomeOf([&] { State::claimExclusive(Entry{".candidate"}, Entry{".linked"}, root()); }),
            R"(posixFailure(operation: "claim_state_entry", code: 17))");
  // The dangling link's target was not created.
  EXPECT_FALSE(fs::exists(path() / "nowhere"));

  fs::remove(path() / ".ready");
  // With the target gone, the claim moves .candidate to .ready.
  State::claimExclusive(Entry{".candidate"}, Entry{".ready"}, root());
  EXPECT_EQ(testing::readFile(path() / ".ready"), "new");
  EXPECT_FALSE(fs::exists(path() / ".candidate"));
  // Claiming from a name that no longer exists fails with ENOENT (2).
  EXPECT_EQ(outcomeOf([&] { State::claimExclusive(Entry{".candidate"}, Entry{".other"}, root()); }),
            R"(posixFailure(operation: "claim_state_entry", code: 2))");
}

TEST_P(Primitives, ListingSeesEveryNameThroughItsOwnDescriptor) {
  testing::writeFile(path() / "a", "", 0600);
  fs::create_directory(path() / "b");
  fs::create_symlink("a", path() / "c");
  std::vector<std::string> names = POSIX::directoryEntryNames(root());
  // Sorted, because readdir order depends on the volume.
  std::sort(names.begin(), names.end());
  // The listing keeps "." and ".." and reports the link c as a name, without following it.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", "c"}));
  EXPECT_EQ(State::snapshot(root()).names, (std::set<std::string>{".", "..", "a", "b", "c"}));
  // The caller's descriptor is still a usable folder.
  EXPECT_EQ(POSIX::directoryEntryNames(root()).size(), 5u);
  EXPECT_EQ(outcomeOf([&] { POSIX::validateDirectory(root(), false); }), "ok");
}

TEST_P(Primitives, EveryDescriptorIsCloseOnExecAndClosedByItsLastHolder) {
  FaultInjectingFileSystem recorder;
  const auto watched = testing::openTestFolder(path(), recorder);
  std::vector<LocalModelStorageOwnedDescriptor> held;
  // One descriptor from each opener that hands one out, folders and files alike.
  held.push_back(POSIX::openOrCreatePrivateDirectory(watched, LocalModelManagedDirectoryID::state).descriptor);
  held.push_back(POSIX::createExclusiveRegularFile(watched, "file"));
  held.push_back(State::openOrCreate(Entry{"slot"}, watched).descriptor);
  held.push_back(State::openReadWrite(Entry{"slot"}, watched));
  held.push_back(State::openOrCreateEnvelopeDirectory(Entry{".envelope"}, watched).descriptor);
  held.push_back(*ReadOnly::openPrivateDirectoryIfPresent(watched, "state"));
  for (const auto& descriptor : held) {
    // Read with fcntl directly, so the flag is as the kernel holds it.
    const int flags = ::fcntl(descriptor.rawValue(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC) << descriptor.rawValue();
  }

  // Counts the recorded closes whose path ends in suffix.
  const auto countCloses = [&](const std::string& suffix) {
    const auto events = recorder.events();
    return std::count_if(events.begin(), events.end(), [&](const auto& event) {
      return event.call == FileSystemCall::close && event.path.size() >= suffix.size() &&
             event.path.compare(event.path.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  };
  {
    // The copy shares the descriptor; erasing the original leaves one holder, so nothing is closed
    // until the copy leaves scope.
    const LocalModelStorageOwnedDescriptor copy = held[1];
    held.erase(held.begin() + 1);
    EXPECT_EQ(countCloses("/file"), 0) << "a copy still holds it";
  }
  // The last holder going away closes the file exactly once.
  EXPECT_EQ(countCloses("/file"), 1);
  // Reads and listings close what they opened.
  recorder.clearEvents();
  (void)State::read(Entry{"slot"}, watched, 16);
  (void)POSIX::directoryEntryNames(watched);
  std::size_t opened = 0;
  std::size_t closed = 0;
  for (const auto& event : recorder.events()) {
    // Failed opens are left out, since their result is a negated errno.
    if (event.call == FileSystemCall::openAt && event.result >= 0) ++opened;
    if (event.call == FileSystemCall::close || event.call == FileSystemCall::closedir) ++closed;
  }
  // One open for the read and one for the listing's own "." descriptor; the listing's close is
  // recorded as closedir.
  EXPECT_EQ(opened, 2u);
  EXPECT_EQ(closed, opened);
}

INSTANTIATE_TEST_SUITE_P(Volumes, Primitives, ::testing::Values(StorageVolume::ext4, StorageVolume::tmpfs),
                         [](const auto& info) { return std::string(testing::toString(info.param)); });

// --- Failing calls: each names its step ---------------------------------------------

struct FailingCall {
  const char* name;
  // The call to fail and the errno it answers with, matched as the fault-injecting file system
  // defines.
  FileSystemFault fault;
  std::function<void(const LocalModelStorageDirectoryDescriptor&)> run;
  // The outcome text expected from run.
  std::string expected;
};

// Lets gtest print a row by its name.
void PrintTo(const FailingCall& call, std::ostream* out) { *out << call.name; }

std::vector<FailingCall> failingCalls() {
  using C = FileSystemCall;
  // Builds the text outcomeOf gives for a posixFailure; for example, posix("open_regular_file",
  // EACCES) yields posixFailure(operation: "open_regular_file", code: 13).
  const auto posix = [](const char* label, int code) {
    return std::string("posixFailure(operation: \"") + label + "\", code: " + std::to_string(code) + ")";
  };
  // Readers shared by several rows; each reads "file" with a 64-byte limit.
  const auto readFile = [](const auto& d) { (void)POSIX::readRegularFile(d, "file", 64); };
  const auto readState = [](const auto& d) { (void)State::read(Entry{"file"}, d, 64); };
  const auto readMarker = [](const auto& d) { (void)ReadOnly::readRegularFile(d, "file", 64); };
  // Rows that differ only in which statx fails show each step's label: the first statx of
  // readRegularFile reports stat_regular_file, the second stat_read_file. EINVAL, ENOSYS and
  // EOPNOTSUPP from renameAt2 become exclusiveRenameUnsupported, while EXDEV stays a posixFailure.
  // EEXIST from an envelope's mkdir is an error, unlike a private folder's race below.
  return {
      {"validateDirectory", {C::statx, EIO, ""}, [](const auto& d) { POSIX::validateDirectory(d, true); },
       posix("stat_directory", EIO)},
      {"rejectSymlink", {C::statx, EACCES, "folder"}, [](const auto& d) { POSIX::rejectSymlink(d, "folder"); },
       posix("stat_directory_component", EACCES)},
      {"rejectSymlinkIfPresentOtherError", {C::statx, EACCES, "folder"},
       [](const auto& d) { POSIX::rejectSymlinkIfPresent(d, "folder"); }, posix("stat_directory_component", EACCES)},
      {"createPrivateDirectory", {C::mkdirAt, ENOSPC, ""},
       [](const auto& d) { (void)POSIX::openOrCreatePrivateDirectory(d, LocalModelManagedDirectoryID::blobs); },
       posix("create_private_directory", ENOSPC)},
      {"openPrivateDirectory", {C::openAt, EMFILE, "state"},
       [](const auto& d) { (void)POSIX::openOrCreatePrivateDirectory(d, LocalModelManagedDirectoryID::state); },
       posix("open_private_directory", EMFILE)},
      {"openRegularFile", {C::openAt, EACCES, "file"}, readFile, posix("open_regular_file", EACCES)},
      {"statRegularFile", {C::statx, EIO, "file", 1}, readFile, posix("stat_regular_file", EIO)},
      {"statReadFile", {C::statx, EIO, "file", 2}, readFile, posix("stat_read_file", EIO)},
      {"readRegularFile", {C::read, EIO, "file"}, readFile, posix("read_regular_file", EIO)},
      {"stateReadOpen", {C::openAt, EACCES, "file"}, readState, posix("open_regular_file", EACCES)},
      {"stateReadStat", {C::statx, EIO, "file", 1}, readState, posix("stat_regular_file", EIO)},
      {"stateReadStatBeforeReading", {C::statx, EIO, "file", 2}, readState, posix("stat_read_file", EIO)},
      {"stateReadSeek", {C::lseek, ESPIPE, "file"}, readState, posix("seek_read_file", ESPIPE)},
      {"stateReadRead", {C::read, EIO, "file"}, readState, posix("read_regular_file", EIO)},
      {"writeRegularFile", {C::write, ENOSPC, "file"},
       [](const auto& d) { State::write("x", State::openReadWrite(Entry{"file"}, d)); },
       posix("write_regular_file", ENOSPC)},
      {"writeAllTakesNothing", {C::write, 0, "file", 1, false, 0},
       [](const auto& d) { POSIX::writeAll("x", State::openReadWrite(Entry{"file"}, d)); },
       posix("write_regular_file", EIO)},
      {"createExclusiveFile", {C::openAt, EDQUOT, "new"},
       [](const auto& d) { (void)POSIX::createExclusiveRegularFile(d, "new"); }, posix("create_exclusive_file", EDQUOT)},
      {"createExclusiveFileStat", {C::statx, EIO, "new"},
       [](const auto& d) { (void)POSIX::createExclusiveRegularFile(d, "new"); }, posix("stat_regular_file", EIO)},
      {"openDirectoryStreamDescriptor", {C::openAt, EMFILE, ""}, [](const auto& d) { (void)POSIX::directoryEntryNames(d); },
       posix("open_directory_stream_descriptor", EMFILE)},
      {"openDirectoryStream", {C::fdopendir, ENOMEM, ""}, [](const auto& d) { (void)State::snapshot(d); },
       posix("open_directory_stream", ENOMEM)},
      {"readDirectoryStream", {C::readdir, EIO, "", 2}, [](const auto& d) { (void)State::snapshot(d); },
       posix("read_directory_stream", EIO)},
      {"truncateStateSlotSeek", {C::lseek, EIO, "file"},
       [](const auto& d) { State::replaceContents("x", State::openReadWrite(Entry{"file"}, d)); },
       posix("truncate_state_slot", EIO)},
      {"truncateStateSlot", {C::ftruncate, EROFS, "file"},
       [](const auto& d) { State::replaceContents("x", State::openReadWrite(Entry{"file"}, d)); },
       posix("truncate_state_slot", EROFS)},
      {"openStateSlot", {C::openAt, EACCES, "file"}, [](const auto& d) { (void)State::openOrCreate(Entry{"file"}, d); },
       posix("open_state_slot", EACCES)},
      {"openStateSlotStat", {C::statx, EIO, "file"}, [](const auto& d) { (void)State::openReadWrite(Entry{"file"}, d); },
       posix("stat_regular_file", EIO)},
      {"createStateSlot", {C::openAt, ENOSPC, "slot", 2},
       [](const auto& d) { (void)State::openOrCreate(Entry{"slot"}, d); }, posix("create_state_slot", ENOSPC)},
      {"openStateEnvelope", {C::openAt, EACCES, "folder"},
       [](const auto& d) { (void)State::openEnvelopeDirectory(Entry{"folder"}, d, 0700); },
       posix("open_state_envelope", EACCES)},
      {"statStateEnvelope", {C::statx, EIO, "folder"},
       [](const auto& d) { (void)State::openEnvelopeDirectory(Entry{"folder"}, d, 0700); },
       posix("stat_state_envelope", EIO)},
      {"createStateEnvelope", {C::mkdirAt, ENOSPC, ""},
       [](const auto& d) { (void)State::openOrCreateEnvelopeDirectory(Entry{".new.active"}, d); },
       posix("create_state_envelope", ENOSPC)},
      {"createStateEnvelopeRace", {C::mkdirAt, EEXIST, ""},
       [](const auto& d) { (void)State::openOrCreateEnvelopeDirectory(Entry{".new.active"}, d); },
       posix("create_state_envelope", EEXIST)},
      {"statStateEnvelopeIdentity", {C::statx, EIO, "folder", 2},
       [](const auto& d) { (void)State::directoryIdentity(State::openEnvelopeDirectory(Entry{"folder"}, d, 0700), 0700); },
       posix("stat_state_envelope_identity", EIO)},
      {"statFileIdentity", {C::statx, EIO, "file", 2},
       [](const auto& d) { (void)State::identity(State::openReadWrite(Entry{"file"}, d)); },
       posix("stat_file_identity", EIO)},
      {"openStateFileIdentity", {C::openAt, EACCES, "file"},
       [](const auto& d) { (void)State::validatedIdentityIfPresent(Entry{"file"}, d); },
       posix("open_state_file_identity", EACCES)},
      {"statStateFile", {C::statx, EIO, "file"},
       [](const auto& d) { (void)State::validatedIdentityIfPresent(Entry{"file"}, d); }, posix("stat_state_file", EIO)},
      {"validatedDirectoryIdentity", {C::statx, EACCES, "folder"},
       [](const auto& d) { (void)State::validatedDirectoryIdentity(Entry{"folder"}, d, 0700); },
       posix("stat_state_envelope", EACCES)},
      {"directoryMetadata", {C::statx, EACCES, "folder"},
       [](const auto& d) { (void)State::directoryMetadata(Entry{"folder"}, d); }, posix("stat_state_envelope", EACCES)},
      {"claimStateEntry", {C::renameAt2, EXDEV, ""},
       [](const auto& d) { State::claimExclusive(Entry{"file"}, Entry{"claimed"}, d); }, posix("claim_state_entry", EXDEV)},
      {"claimUnsupportedEinval", {C::renameAt2, EINVAL, ""},
       [](const auto& d) { State::claimExclusive(Entry{"file"}, Entry{"claimed"}, d); }, "exclusiveRenameUnsupported"},
      {"claimUnsupportedEnosys", {C::renameAt2, ENOSYS, ""},
       [](const auto& d) { State::claimExclusive(Entry{"file"}, Entry{"claimed"}, d); }, "exclusiveRenameUnsupported"},
      {"claimUnsupportedEopnotsupp", {C::renameAt2, EOPNOTSUPP, ""},
       [](const auto& d) { State::claimExclusive(Entry{"file"}, Entry{"claimed"}, d); }, "exclusiveRenameUnsupported"},
      {"readOnlyStatPrivateDirectory", {C::statx, EACCES, "folder", 1},
       [](const auto& d) { (void)ReadOnly::openPrivateDirectoryIfPresent(d, "folder"); },
       posix("stat_private_directory", EACCES)},
      {"readOnlyOpenPrivateDirectory", {C::openAt, EMFILE, "folder"},
       [](const auto& d) { (void)ReadOnly::openPrivateDirectoryIfPresent(d, "folder"); },
       posix("open_private_directory", EMFILE)},
      {"readOnlyStatOpenedPrivateDirectory", {C::statx, EIO, "folder", 2},
       [](const auto& d) { (void)ReadOnly::openPrivateDirectoryIfPresent(d, "folder"); },
       posix("stat_private_directory", EIO)},
      {"openManagedMarker", {C::openAt, EACCES, "file"}, readMarker, posix("open_managed_marker", EACCES)},
      {"statManagedMarker", {C::statx, EIO, "file"}, readMarker, posix("stat_managed_marker", EIO)},
      {"readManagedMarker", {C::pread, EIO, "file"}, readMarker, posix("read_managed_marker", EIO)},
      // A file that shrank between its stat and its read reads short with no error.
      {"readManagedMarkerShort", {C::pread, 0, "file", 1, false, 2}, readMarker, posix("read_managed_marker", EIO)},
  };
}

class FailingCalls : public ::testing::TestWithParam<FailingCall> {};

TEST_P(FailingCalls, NameTheirStepAndErrno) {
  std::string reason;
  // Any volume will do; the first one available is used.
  auto scratch = testing::ScratchFolder::onFirstOf({StorageVolume::ext4, StorageVolume::tmpfs}, &reason);
  if (!scratch) GTEST_SKIP() << reason;
  // Every row's target exists before the fault is armed.
  testing::writeFile(scratch->path() / "file", "content", 0600);
  fs::create_directory(scratch->path() / "folder");
  fs::permissions(scratch->path() / "folder", fs::perms(0700));
  fs::create_directory(scratch->path() / "state");
  fs::permissions(scratch->path() / "state", fs::perms(0700));

  FaultInjectingFileSystem fileSystem;
  {
    // Scoped, so the folder's close is recorded before the events are read.
    const auto folder = testing::openTestFolder(scratch->path(), fileSystem);
    // Armed after the folder is open, so the fault hits only the calls of the step under test.
    fileSystem.failOn(GetParam().fault);
    EXPECT_EQ(outcomeOf([&] { GetParam().run(folder); }), GetParam().expected);
  }

  // Whatever failed, every descriptor it opened is closed again.
  std::vector<std::string> open;
  // Opens and closes are paired by path; a path left over means a failure returned without closing
  // what it opened.
  for (const auto& event : fileSystem.events()) {
    if (event.call == FileSystemCall::openAt && event.result >= 0) open.push_back(event.path);
    if (event.call == FileSystemCall::close || event.call == FileSystemCall::closedir) {
      const auto found = std::find(open.begin(), open.end(), event.path);
      if (found != open.end()) open.erase(found);
    }
  }
  EXPECT_EQ(open, std::vector<std::string>{}) << "left open";
}

INSTANTIATE_TEST_SUITE_P(Steps, FailingCalls, ::testing::ValuesIn(failingCalls()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- What the primitives do around interruptions and empty writes -------------------

class PrimitiveCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    scratch_ = testing::ScratchFolder::onFirstOf({StorageVolume::ext4, StorageVolume::tmpfs}, &reason);
    if (!scratch_) GTEST_SKIP() << reason;
    // folder_ goes through fileSystem_, so each test can arm faults on its calls.
    folder_.emplace(testing::openTestFolder(scratch_->path(), fileSystem_));
  }

  std::optional<testing::ScratchFolder> scratch_;
  FaultInjectingFileSystem fileSystem_;
  std::optional<LocalModelStorageDirectoryDescriptor> folder_;
};

TEST_F(PrimitiveCalls, InterruptedReadsAndWritesAreRetried) {
  const auto file = POSIX::createExclusiveRegularFile(*folder_, "file");
  // The armed write is interrupted; writeAll retries it and the whole text lands.
  fileSystem_.failOn({FileSystemCall::write, EINTR, "file", 1});
  POSIX::writeAll("interrupted", file);
  EXPECT_EQ(testing::readFile(scratch_->path() / "file"), "interrupted");

  // Interruptions are armed on two read calls; both readers still return the full text.
  fileSystem_.failOn({FileSystemCall::read, EINTR, "file", 1});
  fileSystem_.failOn({FileSystemCall::read, EINTR, "file", 3});
  EXPECT_EQ(POSIX::readRegularFile(*folder_, "file", 64), "interrupted");
  EXPECT_EQ(State::read(State::openReadWrite(Entry{"file"}, *folder_), 64), "interrupted");
}

TEST_F(PrimitiveCalls, WritingNothingMakesNoWriteCall) {
  const auto file = POSIX::createExclusiveRegularFile(*folder_, "empty");
  fileSystem_.clearEvents();
  // Neither writer may issue a write for empty data.
  POSIX::writeAll("", file);
  State::write("", file);
  for (const auto& event : fileSystem_.events()) EXPECT_NE(event.call, FileSystemCall::write);
  // A limit of 0 still accepts an empty file.
  EXPECT_EQ(POSIX::readRegularFile(*folder_, "empty", 0), "") << "an empty file is empty data, not nothing";
}

TEST_F(PrimitiveCalls, TwoCreatorsOfOneFolderBothGetItAndOnlyOneMadeIt) {
  // The other process's mkdir lands between our failed open and our own mkdir.
  fs::create_directory(scratch_->path() / "state");
  fs::permissions(scratch_->path() / "state", fs::perms(0700));
  // The first open of "state" answers ENOENT although the folder exists, so the primitive goes on
  // to mkdir.
  fileSystem_.failOn({FileSystemCall::openAt, ENOENT, "state", 1});
  const auto opened = POSIX::openOrCreatePrivateDirectory(*folder_, LocalModelManagedDirectoryID::state);
  // The mkdir met EEXIST; the primitive then opened the existing folder and reported it as not
  // created.
  EXPECT_FALSE(opened.created);
  const auto trace = fileSystem_.trace(scratch_->path());
  EXPECT_NE(std::find(trace.begin(), trace.end(), "mkdir state !EEXIST"), trace.end());
}

TEST_F(PrimitiveCalls, AFileThatGrowsWhileReadIsRefused) {
  testing::writeFile(scratch_->path() / "file", std::string(100, 'x'), 0600);
  // The stat says 100 bytes; the reads then bring 16384 each until the limit is passed.
  fileSystem_.failOn({FileSystemCall::read, 0, "file", 1, true, 16384});
  // With a 20000 limit, the second 16384-byte read takes the total to 32768 and is refused,
  // although the stat said 100.
  EXPECT_EQ(outcomeOf([&] { (void)POSIX::readRegularFile(*folder_, "file", 20000); }), "malformedState");
  // State::read meets the same growth and refuses it the same way.
  EXPECT_EQ(outcomeOf([&] { (void)State::read(Entry{"file"}, *folder_, 20000); }), "malformedState");
}

}  // namespace
}  // namespace murmurel
