/*
 * Tests for writeFileAtomically and removeStaleTemporaryFiles, run against the standard file
 * system and against a FaultInjectingFileSystem that records each call as a trace line and can
 * fail a chosen call. The trace tests pin the order of steps: tmpfile, fchmod, write, fsync, link,
 * rename, then the folder sync. The failure tests check that each failed step throws its errno and
 * leaves only the target behind. The removal tests plant near-miss names, types, ages and owners
 * and check that only an exact, aged, own, regular leftover goes.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file_system.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

using testing::readFile;

namespace fs = std::filesystem;

// Sorted so the tests can compare a whole folder listing to a fixed list; a leftover temporary
// file shows up as an extra name.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFile, CreatesAndReplacesWithTheRequestedModeAndNoLeftovers) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "state.json";
  writeFileAtomically(FileSystem::standard(), file, "first");
  EXPECT_EQ(readFile(file), "first");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // Built with an explicit length of 4, because a plain literal would end at the embedded NUL;
  // this checks that the write goes by size, not by a terminator.
  const std::string binary("a\0b\xff", 4);
  // Aggregate order sets mode 0644 and createFolders false; durable keeps its default of true.
  writeFileAtomically(FileSystem::standard(), file, binary, AtomicWriteOptions{0644, false});
  EXPECT_EQ(readFile(file), binary);
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // Empty content: the writeAll loop never runs, yet the file is still replaced and keeps the
  // default mode.
  writeFileAtomically(FileSystem::standard(), file, "");
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
}

// With createFolders off, opening the missing folder fails before any temporary file exists.
TEST(AtomicFile, FailsWithoutLeavingATemporaryFile) {
  testing::TempDir dir;
  // Missing folder.
  EXPECT_THROW(writeFileAtomically(FileSystem::standard(), dir.path() / "missing" / "file", "x"), std::system_error);

  // The rename cannot replace a folder that stands at the target path.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directory(blocked);
  std::ofstream(blocked / "inside") << "keep";
  try {
    // The temporary file is made and written, and then renameAt2 over the non-empty folder fails
    // with EISDIR. The catch then unlinks the temporary name, which the listing below checks.
    writeFileAtomically(FileSystem::standard(), blocked, "x");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EISDIR);
  }
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"blocked"});
  EXPECT_EQ(readFile(blocked / "inside"), "keep");
}

// Runs in a death-test child: 0 when the write failed with EFBIG.
int writeUnderFileSizeLimit(const fs::path& file) {
  // Ignored so that going past the size limit makes write return EFBIG instead of the signal
  // ending the child.
  std::signal(SIGXFSZ, SIG_IGN);
  // A 4-byte cap on a 28-byte content: the first write may take 4 bytes, and the next one fails,
  // which exercises the writeAll loop after a partial write.
  const rlimit limit{4, 4};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  try {
    writeFileAtomically(FileSystem::standard(), file, "new content that is too long");
  } catch (const std::system_error& error) {
    return error.code().value() == EFBIG ? 0 : 2;
  }
  // 1, 2 and 3 tell apart no error, the wrong error and a limit that could not be set.
  return 1;
}

TEST(AtomicFile, AFailedWriteKeepsTheOldContent) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "data";
  writeFileAtomically(FileSystem::standard(), file, "old content");
  // In a child process, cap the file size so the write itself fails with EFBIG.
  EXPECT_EXIT(std::_Exit(writeUnderFileSizeLimit(file)), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(readFile(file), "old content");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"data"});
}

// The trace with the random part of temporary names blanked out.
std::vector<std::string> stableTrace(const testing::FaultInjectingFileSystem& fileSystem, const fs::path& root) {
  std::vector<std::string> lines = fileSystem.trace(root);
  // Temporary names end in eight random upper-case hex digits, so they are replaced by "*" to make
  // the trace comparable.
  for (std::string& line : lines) line = std::regex_replace(line, std::regex("\\.tmp-[0-9A-F]{8}"), ".tmp-*");
  return lines;
}

TEST(AtomicFile, SyncsTheFileBeforeTheRenameAndEveryFolderItChangedAfterIt) {
  testing::TempDir dir;
  testing::FaultInjectingFileSystem fileSystem;
  writeFileAtomically(fileSystem, dir.path() / "new" / "inner" / "state.json", "{}",
                      AtomicWriteOptions{.mode = 0600, .createFolders = true});

  EXPECT_THAT(stableTrace(fileSystem, dir.path()),
              ::testing::ElementsAre(
                  // Each new folder's entry is made durable in its parent.
                  "mkdir new", "fsync .", "mkdir new/inner", "fsync new",
                  // The file has a name only once its content is on disk.
                  "tmpfile new/inner/(unnamed)", "fchmod new/inner/(unnamed)", "write new/inner/(unnamed)",
                  "fsync new/inner/(unnamed)", "link new/inner/(unnamed) -> new/inner/.state.json.tmp-*",
                  "rename new/inner/.state.json.tmp-* -> new/inner/state.json", "fsync new/inner"));
  EXPECT_EQ(readFile(dir.path() / "new" / "inner" / "state.json"), "{}");

  // Folders that exist already are neither made nor synced again.
  fileSystem.clearEvents();
  // Same path again: the folders now exist, so the trace starts at the unnamed file.
  writeFileAtomically(fileSystem, dir.path() / "new" / "inner" / "state.json", "[]",
                      AtomicWriteOptions{.mode = 0600, .createFolders = true});
  EXPECT_THAT(stableTrace(fileSystem, dir.path()),
              ::testing::ElementsAre("tmpfile new/inner/(unnamed)", "fchmod new/inner/(unnamed)",
                                     "write new/inner/(unnamed)", "fsync new/inner/(unnamed)",
                                     "link new/inner/(unnamed) -> new/inner/.state.json.tmp-*",
                                     "rename new/inner/.state.json.tmp-* -> new/inner/state.json",
                                     "fsync new/inner"));
}

// A write that need not survive a power loss syncs nothing, neither the content nor
// the folder, and is as atomic as the others: the same rename of a complete file.
TEST(AtomicFile, AWriteThatNeedNotBeDurableSyncsNothing) {
  testing::TempDir dir;
  testing::FaultInjectingFileSystem fileSystem;
  // Designated initialisers leave mode at 0600 and createFolders off; only durable changes.
  writeFileAtomically(fileSystem, dir.path() / "state.json", "{}", AtomicWriteOptions{.durable = false});
  EXPECT_THAT(stableTrace(fileSystem, dir.path()),
              ::testing::ElementsAre("tmpfile (unnamed)", "fchmod (unnamed)", "write (unnamed)",
                                     "link (unnamed) -> .state.json.tmp-*", "rename .state.json.tmp-* -> state.json"));
  EXPECT_EQ(readFile(dir.path() / "state.json"), "{}");
}

// A volume without unnamed files, or no way to name one (no /proc), gets a file named
// from the start, written and synced before the same rename.
TEST(AtomicFile, FallsBackToANamedTemporaryFile) {
  // The first two faults make the O_TMPFILE open fail with errors that writeFileAtomically treats
  // as unsupported. The third fails the link by descriptor with ENOENT, which is not EEXIST, so
  // the naming loop stops after one attempt and the unnamed file is closed.
  for (const testing::FileSystemFault& fault :
       {testing::FileSystemFault{testing::FileSystemCall::openAt, EOPNOTSUPP, "(unnamed)", 1},
        testing::FileSystemFault{testing::FileSystemCall::openAt, EISDIR, "(unnamed)", 1},
        testing::FileSystemFault{testing::FileSystemCall::linkAt, ENOENT, "(unnamed)", 1}}) {
    SCOPED_TRACE(std::string(testing::toString(fault.call)) + " " + std::strerror(fault.error));
    testing::TempDir dir;
    testing::FaultInjectingFileSystem fileSystem;
    fileSystem.failOn(fault);
    writeFileAtomically(fileSystem, dir.path() / "state.json", "{}");
    std::vector<std::string> trace = stableTrace(fileSystem, dir.path());
    // Whatever the unnamed attempt got to before it was given up.
    trace.erase(trace.begin(), std::find(trace.begin(), trace.end(), "create .state.json.tmp-*"));
    EXPECT_THAT(trace, ::testing::ElementsAre("create .state.json.tmp-*", "fchmod .state.json.tmp-*",
                                              "write .state.json.tmp-*", "fsync .state.json.tmp-*",
                                              "rename .state.json.tmp-* -> state.json", "fsync ."));
    EXPECT_EQ(readFile(dir.path() / "state.json"), "{}");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
  }
}

struct InjectedFailure {
  const char* name;
  testing::FileSystemFault fault;
  // Whether the new content is in place after the failure.
  bool replaced;
};

class AtomicFileFailureTest : public ::testing::TestWithParam<InjectedFailure> {};

// Each case fails one step of a write over existing content. Before the rename the old file stays:
// an unnamed file vanishes with its descriptor, and a named one is unlinked in the catch. After
// the rename only the folder sync is left to fail.
TEST_P(AtomicFileFailureTest, ReportsTheFailureAndKeepsTheOldFileUnlessOnlyTheFolderSyncFailed) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "data";
  writeFileAtomically(FileSystem::standard(), file, "old content");

  testing::FaultInjectingFileSystem fileSystem;
  fileSystem.failOn(GetParam().fault);
  try {
    writeFileAtomically(fileSystem, file, "new content");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    // The thrown std::system_error must carry the injected errno unchanged.
    EXPECT_EQ(error.code().value(), GetParam().fault.error) << error.what();
  }
  EXPECT_EQ(readFile(file), GetParam().replaced ? "new content" : "old content");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"data"});
}

using testing::FileSystemCall;
INSTANTIATE_TEST_SUITE_P(
    EveryStep, AtomicFileFailureTest,
    ::testing::Values(
        InjectedFailure{"OpenFolder", {FileSystemCall::openAt, EACCES, "", 1}, false},
        InjectedFailure{"CreateTemporary", {FileSystemCall::openAt, ENOSPC, "(unnamed)", 1}, false},
        InjectedFailure{"Fchmod", {FileSystemCall::fchmod, EPERM, "", 1}, false},
        InjectedFailure{"Write", {FileSystemCall::write, ENOSPC, "", 1}, false},
        InjectedFailure{"FileSync", {FileSystemCall::fsync, EIO, "(unnamed)", 1}, false},
        InjectedFailure{"Close", {FileSystemCall::close, EIO, "(unnamed)", 1}, false},
        InjectedFailure{"Rename", {FileSystemCall::renameAt2, EXDEV, "", 1}, false},
        // The second sync is the folder's, after the rename.
        InjectedFailure{"FolderSync", {FileSystemCall::fsync, EIO, "", 2}, true}),
    [](const ::testing::TestParamInfo<InjectedFailure>& info) { return info.param.name; });

// The mkdir of the inner folder fails, so the trace must stop there, with no tmpfile, write or
// rename after it.
TEST(AtomicFile, AFolderThatCannotBeMadeFailsBeforeAnythingIsWritten) {
  testing::TempDir dir;
  testing::FaultInjectingFileSystem fileSystem;
  fileSystem.failOn({FileSystemCall::mkdirAt, EROFS, "inner", 1});
  try {
    writeFileAtomically(fileSystem, dir.path() / "outer" / "inner" / "file", "x",
                        AtomicWriteOptions{.mode = 0600, .createFolders = true});
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EROFS);
  }
  // Raw trace, not stableTrace, since no temporary name is reached.
  EXPECT_THAT(fileSystem.trace(dir.path()), ::testing::ElementsAre("mkdir outer", "fsync .", "mkdir outer/inner !EROFS"));
}

TEST(AtomicFile, ReadersNeverSeeAMixOfTwoVersions) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "shared";
  constexpr std::size_t kSize = 256 * 1024;
  // Each version is a single repeated character, so a read that mixed two versions shows up as a
  // second character or a wrong size.
  writeFileAtomically(FileSystem::standard(), file, std::string(kSize, 'a'));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string content = readFile(file);
      // The size check comes first, so content[0] is read only when the content has kSize bytes
      // and cannot be empty.
      if (content.size() != kSize || content.find_first_not_of(content[0]) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  // Three writers rename over the same target 15 times each. Each one picks its own random
  // temporary name, so none writes into another's file.
  for (char fill : {'b', 'c', 'd'}) {
    writers.emplace_back([&, fill] {
      for (int i = 0; i < 15; ++i) writeFileAtomically(FileSystem::standard(), file, std::string(kSize, fill));
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // Concurrent writers must still leave no temporary names behind.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"shared"});
}

// Sets the entry's modification time an hour back, as a write killed in an earlier run
// would have left it. The entry itself, not what a link points to.
void ageByAnHour(const fs::path& path) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // An hour back with zero nanoseconds lies well before kProcessStart, so
  // changedBeforeProcessStart holds for it.
  const timespec past{now.tv_sec - 3600, 0};
  const timespec times[2] = {past, past};
  // times[0] is the access time and times[1] the modification time. AT_SYMLINK_NOFOLLOW changes a
  // planted link itself, not "elsewhere".
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(AtomicFile, RemovesOnlyItsOwnStaleTemporaryFiles) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "state.json";
  testing::writeFile(file, "saved");
  testing::writeFile(dir.path() / "elsewhere", "a link's target");
  struct Planted {
    std::string name;
    std::string kind;  // "file", "folder" or "link"
    bool aged = true;
  };
  // Each entry misses one rule: lower-case hex, 7 or 9 digits, an extra suffix, no leading dot,
  // another file's name, a folder, a symlink (checked without following it) and a file changed
  // after this process started.
  const std::vector<Planted> planted = {
      {".state.json.tmp-1A2B3C4D", "file"},  // the only one that goes
      {".state.json.tmp-99AA00FF", "file", false},  // written since this process started
      {".state.json.tmp-1a2b3c4d", "file"},
      {".state.json.tmp-1A2B3C4", "file"},
      {".state.json.tmp-1A2B3C4D0", "file"},
      {".state.json.tmp-1A2B3C4D.bak", "file"},
      {"state.json.tmp-1A2B3C4D", "file"},
      {".other.json.tmp-1A2B3C4D", "file"},
      {".state.json.tmp-0000AAAA", "folder"},
      {".state.json.tmp-0000BBBB", "link"},
  };
  for (const Planted& entry : planted) {
    const fs::path path = dir.path() / entry.name;
    if (entry.kind == "file") testing::writeFile(path, "words the user saved");
    if (entry.kind == "folder") fs::create_directory(path);
    if (entry.kind == "link") fs::create_symlink(dir.path() / "elsewhere", path);
    if (entry.aged) ageByAnHour(path);
  }
  // Taken from the real listing, so the expectation covers state.json, elsewhere and every planted
  // entry but the one that goes.
  std::vector<std::string> expected = namesIn(dir.path());
  std::erase(expected, ".state.json.tmp-1A2B3C4D");

  EXPECT_EQ(removeStaleTemporaryFiles(FileSystem::standard(), file), 1u);
  EXPECT_EQ(namesIn(dir.path()), expected);
  EXPECT_EQ(readFile(file), "saved");
  // The planted link's target must survive, which shows the link itself was never followed or
  // removed.
  EXPECT_EQ(readFile(dir.path() / "elsewhere"), "a link's target");
}

TEST(AtomicFile, LeavesAnotherUsersTemporaryFile) {
  // Only root can change a file's owner, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  testing::TempDir dir;
  const fs::path leftover = dir.path() / ".state.json.tmp-1A2B3C4D";
  testing::writeFile(leftover, "someone else's");
  // Gives the leftover another uid; it matches in name, type and age, so only the owner check
  // keeps it.
  ASSERT_EQ(::chown(leftover.c_str(), 65534, 65534), 0);
  ageByAnHour(leftover);

  EXPECT_EQ(removeStaleTemporaryFiles(FileSystem::standard(), dir.path() / "state.json"), 0u);
  EXPECT_TRUE(fs::exists(leftover));
}

// Ties the generator to the matcher: the source name of the single rename must pass
// isTemporaryNameOf, so any leftover a killed write leaves is one removeStaleTemporaryFiles will
// find.
TEST(AtomicFile, TheNamesItWritesAreTheNamesItRemoves) {
  testing::TempDir dir;
  testing::FaultInjectingFileSystem fileSystem;
  writeFileAtomically(fileSystem, dir.path() / "state.json", "{}");
  const auto events = fileSystem.events();
  ASSERT_FALSE(events.empty());
  std::size_t checked = 0;
  for (const auto& event : events) {
    if (event.call != testing::FileSystemCall::renameAt2) continue;
    EXPECT_TRUE(isTemporaryNameOf(fs::path(event.path).filename().string(), "state.json")) << event.path;
    ++checked;
  }
  EXPECT_EQ(checked, 1u);
}

}  // namespace
}  // namespace murmurel
