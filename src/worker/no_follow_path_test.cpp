/*
 * Exercises the no-symlink path layer against a real temporary folder: standardizing paths as
 * text, absolute opens and lstat that refuse a link in any component, and folders opened once and
 * then used as the root for opens beneath them. The open tests form one parameterized suite, so
 * each runs under automatic selection, openat2 and the component walk alike, and every strategy
 * must give the same yes-or-no answer for each case. Descriptors that open are closed at once; the
 * tests look only at success, errno and the reported file type.
 */
#include "worker/no_follow_path.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_system.h"
#include "testing/temp_home.h"
#include "worker/worker_test_support.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using no_follow::Strategy;

// Each pair is an input and its expected text; ".." at the root stays at the root, so "/../a"
// gives "/a" and "/a/b/../../.." gives "/".
TEST(NoFollowPathTest, Standardized) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},           {"/a/b", "/a/b"},         {"/a//b/", "/a/b"},       {"/a/./b", "/a/b"},
      {"/a/b/../c", "/a/c"}, {"/../a", "/a"},         {"/a/..", "/"},           {"/a/b/../../..", "/"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(no_follow::standardized(input), expected) << input;
  }
}

// The parameter is the strategy to force; each test gets its own temporary folder holding the
// files and links it builds.
class NoFollowOpenTest : public ::testing::TestWithParam<Strategy> {
 protected:
  testing::TempDir dir;
};

TEST_P(NoFollowOpenTest, RefusesALinkInAnyComponent) {
  const fs::path real = dir.path() / "real";
  testing::writeFile(real / "file", "x");
  fs::create_directory_symlink(real, dir.path() / "linked");
  fs::create_symlink(real / "file", real / "link-to-file");

  struct Case {
    fs::path path;
    bool opens;
  };
  // Only the plain file opens: a linked folder in the middle, a link as the last component, a
  // missing file and a trailing separator after a file each make the open fail.
  const Case cases[] = {
      {real / "file", true},
      {dir.path() / "linked" / "file", false},
      {real / "link-to-file", false},
      {real / "missing", false},
      {real / "file" / "", false},  // a trailing separator asks for a folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // GetParam() forces the strategy under test, so the same cases check every walk.
    const int fd = no_follow::open(FileSystem::standard(), c.path.string(), O_RDONLY, GetParam());
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) ::close(fd);
  }
  // A relative path is refused rather than resolved against the working folder.
  EXPECT_LT(no_follow::open(FileSystem::standard(), "relative/file", O_RDONLY, GetParam()), 0);
}

// The check of a path and the open of it are two moments. A parent folder renamed away
// and replaced by a link to it in between leaves the very same file (same inode, one
// link, same change time) at the end of the path; the open still refuses it.
TEST_P(NoFollowOpenTest, ParentSwappedForALinkAfterTheCheckIsRefused) {
  const fs::path allowed = dir.path() / "allowed";
  const fs::path file = allowed / "models" / "model.bin";
  testing::writeFile(file, "model");
  const auto before = worker_testing::measure(file, "");

  const int first = no_follow::open(FileSystem::standard(), file.string(), O_RDONLY, GetParam());
  ASSERT_GE(first, 0);
  ::close(first);

  // The real folder moves out of the allowed tree and a link with the old name takes its place, so
  // the same path text now leads outside through a link.
  fs::rename(allowed / "models", dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", allowed / "models");
  // The file at the end is unchanged, so only the link on the way can make the second open fail.
  ASSERT_EQ(worker_testing::measure(dir.path() / "outside" / "model.bin", ""), before);

  errno = 0;
  EXPECT_LT(no_follow::open(FileSystem::standard(), file.string(), O_RDONLY, GetParam()), 0);
  // The header allows either errno for a refused link, and the strategies may report a link in the
  // middle of the path in different ways.
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
  // lstat walks the same folders, so it also finds nothing once a link sits on the way.
  EXPECT_FALSE(no_follow::lstat(FileSystem::standard(), file.string(), GetParam()));
}

TEST_P(NoFollowOpenTest, LstatSeesTheLastComponentItself) {
  testing::writeFile(dir.path() / "file", "x");
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  const auto file = no_follow::lstat(FileSystem::standard(), (dir.path() / "file").string(), GetParam());
  ASSERT_TRUE(file);
  EXPECT_TRUE(S_ISREG(file->st_mode));
  // A link as the last component is reported as the link itself, not as the file it points to.
  const auto link = no_follow::lstat(FileSystem::standard(), (dir.path() / "link").string(), GetParam());
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  EXPECT_FALSE(no_follow::lstat(FileSystem::standard(), (dir.path() / "missing").string(), GetParam()));
}

// The links on the way to a folder are followed once, when it is opened; beneath it no
// link is, and nothing above it can be reached.
TEST_P(NoFollowOpenTest, BeneathAFolderOpenedThroughALink) {
  const fs::path real = dir.path() / "real";
  testing::writeFile(real / "sub" / "file", "x");
  fs::create_directory_symlink(real, dir.path() / "linked");
  fs::create_symlink(real / "sub" / "file", real / "sub" / "link");
  fs::create_directory_symlink(real / "sub", real / "hop");
  testing::writeFile(dir.path() / "outside", "x");

  // Opened through the linked name, the folder follows that link once; its resolved path is the
  // real folder's canonical path.
  const auto folder = no_follow::Folder::open(FileSystem::standard(), (dir.path() / "linked").string());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->resolvedPath(), fs::canonical(real).string());
  EXPECT_FALSE(no_follow::Folder::open(FileSystem::standard(), (dir.path() / "missing").string()));

  struct Case {
    const char* path;
    bool opens;
  };
  // The cases cover a link as the last component, a link as a middle folder, ".." climbing above
  // the folder directly or after a step down, an absolute path and a missing file; only sub/file
  // opens.
  const Case cases[] = {
      {"sub/file", true}, {"sub/link", false}, {"hop/file", false}, {"../outside", false},
      {"sub/../../outside", false}, {"/etc/hostname", false}, {"sub/missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = no_follow::openBeneath(*folder, c.path, O_RDONLY, GetParam());
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) ::close(fd);
  }
  // lstatBeneath reports the link itself at the end, succeeds on a plain folder, and fails when a
  // middle component (hop) is a link.
  const auto link = no_follow::lstatBeneath(*folder, "sub/link", GetParam());
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  EXPECT_TRUE(no_follow::lstatBeneath(*folder, "sub", GetParam()));
  EXPECT_FALSE(no_follow::lstatBeneath(*folder, "hop/file", GetParam()));

  // The folder stays the one that was opened, wherever the way to it leads later.
  fs::rename(real, dir.path() / "moved");
  // The descriptor still refers to the renamed folder, so a path beneath it keeps opening even
  // though the old text path to it no longer exists.
  const int moved = no_follow::openBeneath(*folder, "sub/file", O_RDONLY, GetParam());
  EXPECT_GE(moved, 0);
  if (moved >= 0) ::close(moved);
}

// Each instance is named by its strategy, so a failing case shows which walk it ran under; the
// final return is reached only for a value outside the three enumerators.
INSTANTIATE_TEST_SUITE_P(Strategies, NoFollowOpenTest,
                         ::testing::Values(Strategy::automatic, Strategy::openat2, Strategy::componentWalk),
                         [](const auto& info) {
                           switch (info.param) {
                             case Strategy::automatic: return std::string("automatic");
                             case Strategy::openat2: return std::string("openat2");
                             case Strategy::componentWalk: return std::string("componentWalk");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace murmurel
