/*
 * Checks what constructing a writable store does with leftovers in its blob folder. Removal
 * quarantines whose recorded device, inode and size match the entry are unlinked directly. Plain
 * files with an older-version removal name or the exact older download staging form are first
 * renamed to a fresh quarantine name and then unlinked. The folder is flushed after each of these
 * steps, and every other name is left alone. Each test fills a fresh ext4 blob folder, constructs
 * the store over a recording file system, and compares the names left behind and the recorded
 * calls. A read-only store, or a folder with nothing to finish, causes no writes; the first
 * quarantine that does not match stops the pass with the error it names.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_artifact_store_test_support.h"
#include "local_model/storage/local_model_managed_artifact_store.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/forwarding_file_system.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Store = LocalModelManagedArtifactStore;
using testing::BlobFolder;
using testing::FaultInjectingFileSystem;
using testing::outcomeOf;
using testing::StorageVolume;
using testing::writeFile;

using testing::kOtherUser;
using testing::kDigest;

class LocalModelArtifactStoreReconciliationTest : public ::testing::Test {
 protected:
  // Skips the test, giving the reason, when no ext4 blob folder can be made here.
  void SetUp() override {
    std::string reason;
    folder_ = BlobFolder::on(StorageVolume::ext4, &reason);
    if (!folder_) GTEST_SKIP() << reason;
  }

  fs::path blob(const std::string& name) const { return folder_->blobs / name; }
  std::vector<std::string> names() const { return testing::namesIn(folder_->blobs); }

  // Renames an entry to the removal quarantine name its own numbers give, as a removal
  // interrupted after its rename leaves it, and answers that name.
  std::string quarantine(const std::string& name, std::int64_t inodeOffset = 0) const {
    struct stat status {};
    EXPECT_EQ(::lstat(blob(name).c_str(), &status), 0);
    // A non-zero inodeOffset makes the recorded inode differ from the entry's own, which imitates
    // a file exchanged under the quarantine name; with zero the name matches the numbers lstat
    // reports.
    const std::string quarantined = Store::removalQuarantineName(
        status.st_dev, status.st_ino + static_cast<std::uint64_t>(inodeOffset), status.st_size, Uuid::random());
    fs::rename(blob(name), blob(quarantined));
    return quarantined;
  }

  // Reconciliation happens while the store is constructed, so constructing it is the whole act
  // under test; the answer is "ok" or the name of the error case thrown, such as
  // "pathIdentityChanged".
  std::string construct(FileSystem& files, bool allowsMutation = true) const {
    return outcomeOf([&] { folder_->store(files, allowsMutation); });
  }

  std::optional<BlobFolder> folder_;
  // Records every call the store makes, so trace and events can be read back after construction.
  FaultInjectingFileSystem files_;
};

TEST_F(LocalModelArtifactStoreReconciliationTest, AWritableStoreFinishesWhatItCanProveAndLeavesTheRest) {
  const std::string lower = "0a1b2c3d-0000-4000-8000-00000000000f";
  const std::string upper = "0A1B2C3D-0000-4000-8000-00000000000F";
  const std::string staged = Store::stagingName(kDigest, Uuid::random());
  // Each name differs from a form the store finishes by one detail: an uppercase nonce, an empty
  // size field, an unparsable tail, an uppercase older-version id, a lowercase download id, a
  // 63-character digest or an extra segment. Published names and a current staging name are also
  // kept.
  const std::vector<std::string> kept = {
      kDigest,
      kDigest + ".litertlm",
      staged,
      ".deleting-v2-100-ff-0-" + upper,
      ".deleting-v2-100-ff--" + lower,
      ".deleting-v2-unparsable",
      ".deleting-" + upper,
      ".deleting-folder-of-earlier-version",
      "." + kDigest + "." + lower + ".download",
      "." + std::string(63, 'a') + "." + upper + ".download",
      "." + kDigest + ".x." + upper + ".download",
  };
  // All are private and the user's own, so only their names decide that they stay.
  for (const auto& name : kept) writeFile(blob(name), name, 0600);
  // Swapping the first character gives another lowercase id in the older-version form. Because
  // this one is a folder, and the next one a symbolic link, both are expected to survive.
  const std::string predecessorFolder = ".deleting-" + std::string("1") + lower.substr(1);
  fs::create_directory(blob(predecessorFolder));
  const std::string predecessorLink = ".deleting-" + std::string("2") + lower.substr(1);
  fs::create_symlink(blob(kDigest), blob(predecessorLink));

  writeFile(blob("interrupted"), "interrupted removal", 0644);  // private mode is not required here
  // This quarantine carries the entry's own numbers, so it is unlinked without a further rename,
  // as trace[0] shows.
  const std::string interrupted = quarantine("interrupted");
  // An older-version name records no numbers, so it is renamed to a v2 quarantine name first and
  // then unlinked (trace[2] to trace[4]).
  const std::string predecessorFile = ".deleting-" + lower;
  writeFile(blob(predecessorFile), "earlier version", 0600);
  // The exact older download form, with the uppercase id, is the only download name finished here.
  const std::string download = "." + kDigest + "." + upper + ".download";
  writeFile(blob(download), "earlier download", 0600);

  EXPECT_EQ(construct(files_), "ok");

  std::vector<std::string> expected = kept;
  expected.push_back(predecessorFolder);
  expected.push_back(predecessorLink);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);

  // Ten calls means three removals. The matching quarantine takes an unlink and a flush (2 calls);
  // each of the other two takes a rename, a flush, an unlink and a flush (2 × 4 calls).
  const auto trace = files_.trace(folder_->blobs);
  ASSERT_EQ(trace.size(), 10u) << ::testing::PrintToString(trace);
  EXPECT_EQ(trace[0], "unlink " + interrupted);
  EXPECT_EQ(trace[1], "fsync .");
  // rfind(..., 0) == 0 is a prefix test, because the new quarantine name ends in numbers and a
  // nonce the test cannot know in advance.
  EXPECT_EQ(trace[2].rfind("rename " + predecessorFile + " -> .deleting-v2-", 0), 0u) << trace[2];
  EXPECT_EQ(trace[3], "fsync .");
  EXPECT_EQ(trace[4].rfind("unlink .deleting-v2-", 0), 0u) << trace[4];
  EXPECT_EQ(trace[5], "fsync .");
  // The download is handled after the older-version file, so the download pass runs after the
  // quarantine pass.
  EXPECT_EQ(trace[6].rfind("rename " + download + " -> .deleting-v2-", 0), 0u) << trace[6];
  EXPECT_EQ(trace[7], "fsync .");
  EXPECT_EQ(trace[8].rfind("unlink .deleting-v2-", 0), 0u) << trace[8];
  EXPECT_EQ(trace[9], "fsync .");
}

TEST_F(LocalModelArtifactStoreReconciliationTest, NothingToFinishMeansNothingWrittenOrFlushed) {
  EXPECT_EQ(construct(files_), "ok");
  // An empty trace means not even a flush of the folder.
  EXPECT_EQ(files_.trace(folder_->blobs), std::vector<std::string>{});
}

TEST_F(LocalModelArtifactStoreReconciliationTest, AReadOnlyStoreReconcilesNothing) {
  // This folder holds one matching quarantine and one exact older download, so a writable store
  // would remove both.
  writeFile(blob("interrupted"), "x", 0600);
  quarantine("interrupted");
  writeFile(blob("." + kDigest + ".0A1B2C3D-0000-4000-8000-00000000000F.download"), "x", 0600);
  const auto before = names();
  EXPECT_EQ(construct(files_, false), "ok");
  EXPECT_EQ(names(), before);
  // Here every recorded event is checked, not only the trace for the blob folder, so any list,
  // stat or unlink would fail the test.
  for (const auto& event : files_.events()) {
    // Only the test's open of the folder and the store's close of it.
    EXPECT_TRUE(event.call == testing::FileSystemCall::openAt || event.call == testing::FileSystemCall::close)
        << toString(event.call) << " " << event.path;
    EXPECT_EQ(event.path, folder_->blobs.string());
  }
}

TEST_F(LocalModelArtifactStoreReconciliationTest, AQuarantineHoldingAnotherFileStopsThePassWhereItStands) {
  std::vector<std::string> quarantines;
  // Four quarantines whose numbers match their files; each would be removed if the pass reached
  // it.
  for (int index = 0; index < 4; ++index) {
    writeFile(blob("removed-" + std::to_string(index)), "x", 0600);
    quarantines.push_back(quarantine("removed-" + std::to_string(index)));
  }
  writeFile(blob("exchanged"), "x", 0600);
  // The inode recorded in this name is one above the file's own, so the store sees a different
  // file under the name.
  const std::string mismatch = quarantine("exchanged", 1);
  const std::string download = "." + kDigest + ".0A1B2C3D-0000-4000-8000-00000000000F.download";
  writeFile(blob(download), "x", 0600);

  // The mismatch ends construction with this error rather than leaving the entry and going on.
  EXPECT_EQ(construct(files_), "pathIdentityChanged");

  // Removals before the mismatch stay done; nothing after it is looked at, and the
  // download pass never runs.
  std::vector<std::string> expected = {mismatch, download};
  // Quarantines are visited in ascending name order. Those sorting before the mismatch are gone,
  // and those sorting after it remain because the pass stopped.
  for (const auto& name : quarantines) {
    if (name > mismatch) expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

// Each case gives a quarantine name that matches the entry's own lstat numbers, so only the file's
// type, link count or owner can stop the pass.
TEST_F(LocalModelArtifactStoreReconciliationTest, AQuarantineThatIsNoPlainFileOfOursStopsThePass) {
  struct Case {
    const char* what;
    std::function<std::string()> make;  // answers the quarantine name
    std::string outcome;
    bool needsRoot;
  };
  // lstat reports a symbolic link's own numbers, not those of its target.
  const auto numbersOf = [&](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return Store::removalQuarantineName(status.st_dev, status.st_ino, status.st_size, Uuid::random());
  };
  const auto rename = [&](const std::string& from) {
    const std::string name = numbersOf(blob(from));
    fs::rename(blob(from), blob(name));
    return name;
  };
  const std::vector<Case> cases = {
      {"a symbolic link",
       [&] {
         fs::create_symlink(blob(kDigest), blob("link"));
         return rename("link");
       },
       "symbolicLinkDetected", false},
      {"a FIFO",
       [&] {
         EXPECT_EQ(::mkfifo(blob("fifo").c_str(), 0600), 0);
         return rename("fifo");
       },
       "unexpectedFileType", false},
      {"a folder",
       [&] {
         fs::create_directory(blob("folder"));
         return rename("folder");
       },
       "unexpectedFileType", false},
      {"a file with a second name",
       [&] {
         writeFile(blob("linked"), "x", 0600);
         // The second name lives in the scratch folder, outside the blob folder, but it still
         // raises the file's link count to two.
         fs::create_hard_link(blob("linked"), folder_->scratch.path() / "second");
         return rename("linked");
       },
       "hardLinkDetected", false},
      {"another user's file",
       [&] {
         writeFile(blob("foreign"), "x", 0600);
         // Changing a file's owner needs root, so without it this case is skipped at the loop
         // below.
         EXPECT_EQ(::chown(blob("foreign").c_str(), kOtherUser, kOtherUser), 0);
         return rename("foreign");
       },
       "ownershipMismatch", true},
  };
  // The published blob is the symbolic link's target, and its contents are checked at the end.
  writeFile(blob(kDigest), "blob", 0600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the case that needs root is skipped; every other case runs as any user.
    if (c.needsRoot && ::geteuid() != 0) continue;
    const std::string name = c.make();
    EXPECT_EQ(construct(files_), c.outcome);
    // symlink_status makes this hold for a link too, so the entry must still be there under its
    // quarantine name.
    EXPECT_TRUE(fs::exists(fs::symlink_status(blob(name))));
    // Clearing the entry lets the next case start with only the published blob in the folder.
    fs::remove_all(blob(name));
  }
  EXPECT_EQ(testing::readFile(blob(kDigest)), "blob") << "a link's target is never touched";
}

TEST_F(LocalModelArtifactStoreReconciliationTest, AQuarantineThatVanishesAfterTheListingStopsThePass) {
  writeFile(blob("removed"), "x", 0600);
  const std::string name = quarantine("removed");
  // Deletes the quarantined entry at the moment the store opens a quarantine name, which is after
  // the folder was listed and before the entry is checked.
  class Vanishing : public testing::ForwardingFileSystem {
   public:
    using ForwardingFileSystem::ForwardingFileSystem;
    std::filesystem::path entry;
    int openAt(int dirFd, const char* path, int flags, mode_t mode) override {
      // The prefix test catches the open of any v2 quarantine name.
      if (std::string_view(path).rfind(".deleting-v2-", 0) == 0) std::filesystem::remove(entry);
      return ForwardingFileSystem::openAt(dirFd, path, flags, mode);
    }
  };
  Vanishing vanishing;
  vanishing.entry = blob(name);
  // An entry that was listed but can no longer be opened is reported as a changed identity, and
  // the pass stops.
  EXPECT_EQ(construct(vanishing), "pathIdentityChanged");
}

}  // namespace
}  // namespace murmurel
