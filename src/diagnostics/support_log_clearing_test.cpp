#include "diagnostics/support_log_clearing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_system.h"
#include "diagnostics/support_log_file_writer.h"
#include "testing/forwarding_file_system.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every entry of the folder: a regular file's content, or what else stands there.
std::map<std::string, std::string> folderEntries(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink()) {
      entries[name] = "<link>";
    } else if (entry.is_directory()) {
      entries[name] = "<folder>";
    } else if (entry.is_regular_file()) {
      entries[name] = readFile(entry.path());
    } else {
      entries[name] = "<other>";
    }
  }
  return entries;
}

class SupportLogClearingTest : public ::testing::Test {
 protected:
  fs::path path(const std::string& name) const { return folder / name; }

  testing::TempDir temp;
  fs::path folder = temp.path() / "logs";
};

TEST_F(SupportLogClearingTest, EmptiesTheFilesThatExistAndLeavesAnEmptyLog) {
  struct Case {
    std::string name;
    std::vector<std::string> present;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"only the log", {"app.log"}, {{"app.log", ""}, {"app.log.lock", ""}}},
      {"all three", {"app.log", "app.log.1", "app.log.2"},
       {{"app.log", ""}, {"app.log.1", ""}, {"app.log.2", ""}, {"app.log.lock", ""}}},
      {"only a backup", {"app.log.2"}, {{"app.log", ""}, {"app.log.2", ""}, {"app.log.lock", ""}}},
      {"none", {}, {{"app.log", ""}, {"app.log.lock", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const std::string& name : c.present) writeFile(path(name), "{\"msg\":\"" + name + "\"}\n");
    // Files beside the log are none of its business.
    writeFile(path("pending_logs.json"), "[]");

    EXPECT_THAT(clearSupportLogFiles(FileSystem::standard(), folder), IsEmpty());

    std::map<std::string, std::string> expected = c.expected;
    expected["pending_logs.json"] = "[]";
    EXPECT_EQ(folderEntries(folder), expected);
  }
}

TEST_F(SupportLogClearingTest, AMissingFolderCountsAsClearedAndIsNotMade) {
  EXPECT_THAT(clearSupportLogFiles(FileSystem::standard(), folder), IsEmpty());
  EXPECT_FALSE(fs::exists(folder));
}

// The worker and the application may hold the log open across the clearing: what they
// write afterwards must land in the log the folder shows, not in a removed file.
TEST_F(SupportLogClearingTest, AWriterThatKeptItsDescriptorWritesIntoTheClearedLog) {
  fs::create_directories(folder);
  writeFile(path("app.log"), "old line\n");
  struct stat before {};
  ASSERT_EQ(::stat(path("app.log").c_str(), &before), 0);
  const int kept = ::open(path("app.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(kept, 0);

  EXPECT_THAT(clearSupportLogFiles(FileSystem::standard(), folder), IsEmpty());
  ASSERT_EQ(::write(kept, "new line\n", 9), 9);
  ::close(kept);

  EXPECT_EQ(readFile(path("app.log")), "new line\n");
  struct stat after {};
  ASSERT_EQ(::stat(path("app.log").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Links, FIFOs and the like are what the writers refuse; clearing takes their names
// away (so the writers can go on) without following them.
TEST_F(SupportLogClearingTest, RemovesWhatIsNoFileWithoutFollowingIt) {
  fs::create_directories(folder);
  const fs::path outside = temp.path() / "outside.txt";
  writeFile(outside, "not a log\n");
  fs::create_symlink(outside, path("app.log"));
  fs::create_symlink(temp.path() / "nowhere", path("app.log.1"));
  ASSERT_EQ(::mkfifo(path("app.log.2").c_str(), 0600), 0);

  EXPECT_THAT(clearSupportLogFiles(FileSystem::standard(), folder), IsEmpty());

  EXPECT_EQ(folderEntries(folder), (std::map<std::string, std::string>{{"app.log", ""}, {"app.log.lock", ""}}));
  EXPECT_EQ(readFile(outside), "not a log\n");
  // And the writer takes the log up again.
  EXPECT_TRUE(SupportLogFileWriter(path("app.log"), 1000, 2, FileSystem::standard()).appendLine("again"));
  EXPECT_EQ(readFile(path("app.log")), "again\n");
}

TEST_F(SupportLogClearingTest, ANameThatCannotBeClearedIsReportedAndTheOthersAreStillCleared) {
  fs::create_directories(path("app.log.1"));
  writeFile(path("app.log.1") / "inside", "x");
  writeFile(path("app.log"), "a\n");
  writeFile(path("app.log.2"), "b\n");

  EXPECT_THAT(clearSupportLogFiles(FileSystem::standard(), folder), ElementsAre("app.log.1"));

  EXPECT_EQ(readFile(path("app.log")), "");
  EXPECT_EQ(readFile(path("app.log.2")), "");
  EXPECT_EQ(readFile(path("app.log.1") / "inside"), "x");
}

TEST_F(SupportLogClearingTest, FailuresAreReportedInTheOrderOfTheNames) {
  // A file system that cannot truncate: every existing file fails, the log is still there.
  class NoTruncate final : public testing::ForwardingFileSystem {
   public:
    int ftruncate(int, off_t) override { return -EIO; }
  } fileSystem;
  fs::create_directories(folder);
  writeFile(path("app.log.2"), "b\n");
  writeFile(path("app.log"), "a\n");

  EXPECT_THAT(clearSupportLogFiles(fileSystem, folder), ElementsAre("app.log", "app.log.2"));
}

// A writer in the middle of an append holds the lock: the clearing waits for it, so the
// line it is writing is never cut or lost half way.
TEST_F(SupportLogClearingTest, WaitsForAWriterThatHoldsTheLock) {
  class AnnouncingLock final : public testing::ForwardingFileSystem {
   public:
    int flock(int fd, int operation) override {
      if (operation == LOCK_EX) asked.set_value();
      return ForwardingFileSystem::flock(fd, operation);
    }
    std::promise<void> asked;
  } fileSystem;
  fs::create_directories(folder);
  writeFile(path("app.log"), "line being written\n");
  const int writer = ::open(path("app.log.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  auto clearing = std::async(std::launch::async, [&] { return clearSupportLogFiles(fileSystem, folder); });
  const bool asked = fileSystem.asked.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_EQ(readFile(path("app.log")), "line being written\n");
  ::close(writer);
  EXPECT_TRUE(asked) << "the clearing never asked for the lock";

  EXPECT_THAT(clearing.get(), IsEmpty());
  EXPECT_EQ(readFile(path("app.log")), "");
}

}  // namespace
}  // namespace murmurel
