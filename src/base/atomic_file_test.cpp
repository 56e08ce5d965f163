#include "base/atomic_file.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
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

  const std::string binary("a\0b\xff", 4);
  writeFileAtomically(FileSystem::standard(), file, binary, AtomicWriteOptions{0644, false});
  EXPECT_EQ(readFile(file), binary);
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  writeFileAtomically(FileSystem::standard(), file, "");
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicFile, FailsWithoutLeavingATemporaryFile) {
  testing::TempDir dir;
  // Missing folder.
  EXPECT_THROW(writeFileAtomically(FileSystem::standard(), dir.path() / "missing" / "file", "x"), std::system_error);

  // The rename cannot replace a folder that stands at the target path.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directory(blocked);
  std::ofstream(blocked / "inside") << "keep";
  try {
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
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4, 4};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  try {
    writeFileAtomically(FileSystem::standard(), file, "new content that is too long");
  } catch (const std::system_error& error) {
    return error.code().value() == EFBIG ? 0 : 2;
  }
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
                  "create new/inner/.state.json.tmp-*", "fchmod new/inner/.state.json.tmp-*",
                  "write new/inner/.state.json.tmp-*", "fsync new/inner/.state.json.tmp-*",
                  "rename new/inner/.state.json.tmp-* -> new/inner/state.json", "fsync new/inner"));
  EXPECT_EQ(readFile(dir.path() / "new" / "inner" / "state.json"), "{}");

  // Folders that exist already are neither made nor synced again.
  fileSystem.clearEvents();
  writeFileAtomically(fileSystem, dir.path() / "new" / "inner" / "state.json", "[]",
                      AtomicWriteOptions{.mode = 0600, .createFolders = true});
  EXPECT_THAT(stableTrace(fileSystem, dir.path()),
              ::testing::ElementsAre("create new/inner/.state.json.tmp-*", "fchmod new/inner/.state.json.tmp-*",
                                     "write new/inner/.state.json.tmp-*", "fsync new/inner/.state.json.tmp-*",
                                     "rename new/inner/.state.json.tmp-* -> new/inner/state.json",
                                     "fsync new/inner"));
}

struct InjectedFailure {
  const char* name;
  testing::FileSystemFault fault;
  // Whether the new content is in place after the failure.
  bool replaced;
};

class AtomicFileFailureTest : public ::testing::TestWithParam<InjectedFailure> {};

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
        InjectedFailure{"CreateTemporary", {FileSystemCall::openAt, ENOSPC, ".tmp-", 1}, false},
        InjectedFailure{"Fchmod", {FileSystemCall::fchmod, EPERM, "", 1}, false},
        InjectedFailure{"Write", {FileSystemCall::write, ENOSPC, "", 1}, false},
        InjectedFailure{"FileSync", {FileSystemCall::fsync, EIO, ".tmp-", 1}, false},
        InjectedFailure{"Close", {FileSystemCall::close, EIO, ".tmp-", 1}, false},
        InjectedFailure{"Rename", {FileSystemCall::renameAt2, EXDEV, "", 1}, false},
        // The second sync is the folder's, after the rename.
        InjectedFailure{"FolderSync", {FileSystemCall::fsync, EIO, "", 2}, true}),
    [](const ::testing::TestParamInfo<InjectedFailure>& info) { return info.param.name; });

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
  EXPECT_THAT(fileSystem.trace(dir.path()), ::testing::ElementsAre("mkdir outer", "fsync .", "mkdir outer/inner !EROFS"));
}

TEST(AtomicFile, ReadersNeverSeeAMixOfTwoVersions) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "shared";
  constexpr std::size_t kSize = 256 * 1024;
  writeFileAtomically(FileSystem::standard(), file, std::string(kSize, 'a'));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string content = readFile(file);
      if (content.size() != kSize || content.find_first_not_of(content[0]) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (char fill : {'b', 'c', 'd'}) {
    writers.emplace_back([&, fill] {
      for (int i = 0; i < 15; ++i) writeFileAtomically(FileSystem::standard(), file, std::string(kSize, fill));
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"shared"});
}

}  // namespace
}  // namespace murmurel
