/*
 * Tests adoption on the real file system through a forwarding file system whose single calls a
 * test can precede, replace or amend. The fixture creates an owner-only folder holding one
 * download. One test checks the descriptor that a successful adoption returns. A table test
 * arranges each unsafe situation on a fresh folder, runs the adoption, and checks the error thrown
 * and the names left behind.
 */
#include "local_model/provisioning/local_model_downloaded_file_adoption.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_artifact_store_test_support.h"
#include "testing/forwarding_file_system.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// The real file system, with single calls the test may answer or precede.
class ScriptedFileSystem final : public testing::ForwardingFileSystem {
 public:
  // Runs before the real open, which lets a test swap the file in the window after the adoption
  // has statted its name.
  std::function<void(const char* path, int flags)> beforeOpen;
  // When set, this replaces the real rename entirely and its result is returned as the rename's
  // result.
  std::function<int(const char* from, const char* to)> rename;
  // Called only after a successful stat by name; it may alter the result, for example to make a
  // name look like another file.
  std::function<void(const char* path, struct stat* info)> afterStatOfName;

  int openAt(int dirFd, const char* path, int flags, mode_t mode = 0) override {
    if (beforeOpen) beforeOpen(path, flags);
    return ForwardingFileSystem::openAt(dirFd, path, flags, mode);
  }
  int renameAt2(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) override {
    if (rename) return rename(from, to);
    return ForwardingFileSystem::renameAt2(fromDirFd, from, toDirFd, to, flags);
  }
  int fstatAt(int dirFd, const char* path, struct stat* info, int flags) override {
    const int result = ForwardingFileSystem::fstatAt(dirFd, path, info, flags);
    if (result == 0 && afterStatOfName) afterStatOfName(path, info);
    return result;
  }
};

class LocalModelDownloadedFileAdoptionTest : public ::testing::Test {
 public:
  LocalModelDownloadedFileAdoptionTest() {
    fs::create_directory(folder());
    // Mode 0700: adoption refuses a folder that grants anything to group or others.
    fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
    testing::writeFile(file(), kBytes, 0600);
  }

  fs::path folder() const { return dir_.path() / "downloads"; }
  fs::path file() const { return folder() / "murmurel-model-download-1"; }

  // The sv literal keeps the bytes after the embedded zero, so the read-back comparison covers the
  // whole content and not just the part before the zero.
  static constexpr std::string_view kBytes = "model bytes\0with a zero"sv;

  testing::TempDir dir_;
  ScriptedFileSystem files_;
  LocalModelDownloadedFileAdoptionHooks hooks_;
};

TEST_F(LocalModelDownloadedFileAdoptionTest, TheAdoptedFileHasNoNameLeftAndReadsBack) {
  const LocalModelOwnedDownloadedFile adopted = adoptLocalModelDownloadedFile(files_, file());

  // Neither the download name nor a hidden name is left in the folder.
  EXPECT_EQ(testing::namesIn(folder()), std::vector<std::string>{});
  const int fd = adopted.descriptor().rawValue();
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  EXPECT_EQ(status.st_nlink, 0u);
  // O_ACCMODE isolates the access mode from the other status flags.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  std::string bytes(64, '\0');
  // pread reads from offset 0 whatever the descriptor's position; the buffer is then cut to the
  // count read, which fits within 64 bytes.
  bytes.resize(static_cast<std::size_t>(::pread(fd, bytes.data(), bytes.size(), 0)));
  EXPECT_EQ(bytes, kBytes);
}

// Each refusal throws unsafeArtifact and leaves what it found: the download name where
// the file was never moved, and no hidden name anywhere.
TEST_F(LocalModelDownloadedFileAdoptionTest, UnsafeFilesAndFoldersAreRefused) {
  struct Case {
    std::string name;
    std::function<fs::path(LocalModelDownloadedFileAdoptionTest&)> arrange;
    // By default a refusal must leave exactly the download name.
    std::vector<std::string> leftNames = {"murmurel-model-download-1"};
  };
  const std::vector<Case> cases = {
      {"a relative path", [](auto&) { return fs::path("downloads/murmurel-model-download-1"); }},
      {"the root folder", [](auto&) { return fs::path("/"); }},
      {"a web address", [](auto&) { return fs::path("https://hub.test/model.bin"); }},
      {"a symbolic link to the file",
       [](auto& t) {
         // The link is statted without being followed, so it is not a regular file; both the link
         // and the file stay.
         fs::create_symlink(t.file(), t.folder() / "link");
         return t.folder() / "link";
       },
       {"link", "murmurel-model-download-1"}},
      {"a second hard link",
       [](auto& t) {
         // The second name lies outside the folder, so the folder still lists only the download
         // name while the link count is 2.
         fs::create_hard_link(t.file(), t.dir_.path() / "second");
         return t.file();
       }},
      {"a folder open to others",
       [](auto& t) {
         // Group and others read and execute bits make the mode fail the 0077 check.
         fs::permissions(t.folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
         return t.file();
       }},
      {"a folder opened up after it was opened",
       [](auto& t) {
         // The folder is widened to all permissions only after the adoption has opened it; the
         // check made through its descriptor still sees the change.
         t.hooks_.afterParentOpened = [&t] { fs::permissions(t.folder(), fs::perms::all); };
         return t.file();
       }},
      {"a file of another user",
       [](auto& t) {
         // Giving a file to another user needs root; the loop skips this case otherwise.
         EXPECT_EQ(::chown(t.file().c_str(), 65534, 65534), 0);
         return t.file();
       }},
      {"a file replaced between its check and its open",
       [](auto& t) {
         testing::writeFile(t.folder() / "impostor", "other bytes", 0600);
         t.files_.beforeOpen = [&t](const char* path, int flags) {
           // Folder opens carry O_DIRECTORY and are ignored here, so the swap happens only just
           // before the file itself is opened.
           if ((flags & O_DIRECTORY) == 0 && std::string_view(path) == "murmurel-model-download-1") {
             // The impostor takes the download name, so the folder again holds only that name, now
             // with another inode than the one statted.
             fs::rename(t.folder() / "impostor", t.file());
           }
         };
         return t.file();
       }},
      {"a hidden name that is taken",
       [](auto& t) {
         // The rename reports failure, so the file is never moved.
         t.files_.rename = [](const char*, const char*) { return -EEXIST; };
         return t.file();
       }},
      {"a hidden name that is another file after the move",
       [](auto& t) {
         t.files_.afterStatOfName = [](const char* path, struct stat* info) {
           // Only stats of the hidden name report a different inode. The roll-back rename then
           // runs for real and restores the download name.
           if (std::string_view(path).starts_with(".murmurel-download-")) info->st_ino += 1;
         };
         return t.file();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh owner-only folder with the download, and the hard link from
    // an earlier case is removed.
    fs::remove_all(folder());
    fs::remove(dir_.path() / "second");
    fs::create_directory(folder());
    fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
    testing::writeFile(file(), kBytes, 0600);
    // The scripted calls and hooks of the previous case are cleared so they do not act again.
    files_.beforeOpen = nullptr;
    files_.rename = nullptr;
    files_.afterStatOfName = nullptr;
    hooks_ = {};

    // Placed after the reset, so a skipped case leaves nothing armed for the next one.
    if (c.name == "a file of another user" && ::geteuid() != 0) continue;  // only root may give files away
    const fs::path target = c.arrange(*this);
    try {
      adoptLocalModelDownloadedFile(files_, target, hooks_);
      ADD_FAILURE() << "adopted";
    } catch (const LocalModelArtifactRepositoryException& error) {
      EXPECT_EQ(error.error(), LocalModelArtifactRepositoryError::unsafeArtifact);
    }
    // Owner-only access is restored before listing, since some cases widened the folder.
    fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(testing::namesIn(folder()), c.leftNames);
  }
}

}  // namespace
}  // namespace murmurel
