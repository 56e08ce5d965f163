#include "diagnostics/support_log_file_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_system.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/full_volume_file_system.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

using testing::readFile;
using testing::writeFile;

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Every regular file in the folder with its content, so one comparison shows the
// whole outcome of a rotation.
std::map<std::string, std::string> folderContent(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = readFile(entry.path());
  }
  return files;
}

bool lockIsFree(const fs::path& lockPath) {
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;  // never created, so nobody holds it
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class SupportLogFileWriterTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path folder = temp.path() / "logs";
  fs::path logPath = folder / "app.log";
};

TEST_F(SupportLogFileWriterTest, DerivesLockAndBackupNamesFromTheLogName) {
  SupportLogFileWriter writer(logPath, 1000, 2, FileSystem::standard());
  EXPECT_EQ(writer.lockPath(), folder / "app.log.lock");
  EXPECT_EQ(writer.backupPath(1), folder / "app.log.1");
  EXPECT_EQ(writer.backupPath(2), folder / "app.log.2");

  FileSystem& fileSystem = FileSystem::standard();
  EXPECT_EQ(SupportLogFileWriter(folder / "worker", 1000, 2, fileSystem).backupPath(1), folder / "worker.log.1");
  EXPECT_EQ(SupportLogFileWriter(folder / "worker.txt", 1000, 2, fileSystem).backupPath(3), folder / "worker.log.3");
}

TEST_F(SupportLogFileWriterTest, AppendsLinesCreatingFolderAndFiles) {
  SupportLogFileWriter writer(logPath, 1000, 2, FileSystem::standard());
  // Constructing the writer touches nothing.
  EXPECT_FALSE(fs::exists(folder));

  EXPECT_TRUE(writer.appendLine("first"));
  EXPECT_TRUE(writer.appendLine(""));
  EXPECT_TRUE(writer.appendLine("dritte Zeile \xE2\x9C\x93"));

  EXPECT_EQ(readFile(logPath), "first\n\ndritte Zeile \xE2\x9C\x93\n");
  EXPECT_TRUE(fs::exists(writer.lockPath()));
  EXPECT_EQ(readFile(writer.lockPath()), "");
}

TEST_F(SupportLogFileWriterTest, CreatesFilesWithMode0644) {
  mode_t previous = ::umask(0);
  SupportLogFileWriter writer(logPath, 1000, 2, FileSystem::standard());
  bool appended = writer.appendLine("x");
  ::umask(previous);

  ASSERT_TRUE(appended);
  struct stat info {};
  ASSERT_EQ(::stat(logPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(writer.lockPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(SupportLogFileWriterTest, RecreatesAFolderDeletedWhileRunning) {
  SupportLogFileWriter writer(logPath, 1000, 2, FileSystem::standard());
  ASSERT_TRUE(writer.appendLine("before"));
  fs::remove_all(folder);

  EXPECT_TRUE(writer.appendLine("after"));
  EXPECT_EQ(readFile(logPath), "after\n");
}

TEST_F(SupportLogFileWriterTest, KeepsNoDescriptorOpenAndLeavesTheLockFree) {
  SupportLogFileWriter writer(logPath, 10, 2, FileSystem::standard());
  ASSERT_TRUE(writer.appendLine("warm up"));  // folder and files exist from here on
  std::size_t before = openDescriptorCount();

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer.appendLine("line that forces rotations"));

  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_TRUE(lockIsFree(writer.lockPath()));
}

struct RotationCase {
  const char* name;
  std::uint64_t maxFileSize;
  int backupCount;
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;  // after appending "new"
};

void PrintTo(const RotationCase& c, std::ostream* out) { *out << c.name; }

class SupportLogRotationTest : public SupportLogFileWriterTest,
                               public ::testing::WithParamInterface<RotationCase> {};

TEST_P(SupportLogRotationTest, RotatesBeforeWriting) {
  const RotationCase& c = GetParam();
  for (const auto& [name, content] : c.before) writeFile(folder / name, content);

  SupportLogFileWriter writer(logPath, c.maxFileSize, c.backupCount, FileSystem::standard());
  ASSERT_TRUE(writer.appendLine("new"));

  auto files = folderContent(folder);
  files.erase("app.log.lock");
  EXPECT_EQ(files, c.after);
  EXPECT_TRUE(lockIsFree(writer.lockPath()));
}

// Whole lines of exactly the maximum and one byte above it.
const std::string k10 = "012345678\n";
const std::string k11 = "0123456789\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SupportLogRotationTest,
    ::testing::Values(
        RotationCase{"ExactlyTheMaximumIsNotRotated", 10, 2, {{"app.log", k10}}, {{"app.log", k10 + "new\n"}}},
        RotationCase{"FirstRotationLeavesOneBackup", 10, 2, {{"app.log", k11}},
                     {{"app.log", "new\n"}, {"app.log.1", k11}}},
        RotationCase{"BackupsShiftAndTheOldestIsDropped",
                     10,
                     2,
                     {{"app.log", k11}, {"app.log.1", "one"}, {"app.log.2", "two"}},
                     {{"app.log", "new\n"}, {"app.log.1", k11}, {"app.log.2", "one"}}},
        RotationCase{"LeftoverBackupBeyondTheCountIsDeleted",
                     10,
                     2,
                     {{"app.log", k11}, {"app.log.1", "one"}, {"app.log.3", "three"}},
                     {{"app.log", "new\n"}, {"app.log.1", k11}, {"app.log.2", "one"}}},
        RotationCase{"GapInTheBackupsIsNotFilledFromNowhere",
                     10,
                     3,
                     {{"app.log", k11}, {"app.log.2", "two"}},
                     {{"app.log", "new\n"}, {"app.log.1", k11}, {"app.log.3", "two"}}},
        RotationCase{"ThreeBackupsChain",
                     10,
                     3,
                     {{"app.log", k11}, {"app.log.1", "one"}, {"app.log.2", "two"}, {"app.log.3", "three"}},
                     {{"app.log", "new\n"}, {"app.log.1", k11}, {"app.log.2", "one"}, {"app.log.3", "two"}}},
        RotationCase{"MaximumZeroNeverRotates", 0, 2, {{"app.log", std::string(5000, 'x') + "\n"}},
                     {{"app.log", std::string(5000, 'x') + "\nnew\n"}}},
        // A line cut short by a process that was killed while writing it stays a line of
        // its own: the next one is never glued to it.
        RotationCase{"AFileEndingInsideALineIsEndedFirst", 10, 2, {{"app.log", "{\"ts\":"}},
                     {{"app.log", "{\"ts\":\nnew\n"}}},
        RotationCase{"ABackupEndingInsideALineIsLeftAlone", 10, 2, {{"app.log", "0123456789A"}},
                     {{"app.log", "new\n"}, {"app.log.1", "0123456789A"}}},
        RotationCase{"NoBackupsDeletesTheLogAndBackupOne", 10, 0, {{"app.log", k11}, {"app.log.1", "one"}},
                     {{"app.log", "new\n"}}},
        RotationCase{"NegativeBackupCountActsAsZero", 10, -1, {{"app.log", k11}}, {{"app.log", "new\n"}}},
        RotationCase{"MissingLogFileIsNotARotation", 10, 2, {{"app.log.1", "one"}},
                     {{"app.log", "new\n"}, {"app.log.1", "one"}}}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

TEST_F(SupportLogFileWriterTest, LogFileMayExceedTheMaximumByOneLine) {
  SupportLogFileWriter writer(logPath, 10, 2, FileSystem::standard());
  ASSERT_TRUE(writer.appendLine("123456789"));    // 10 bytes: at the limit
  ASSERT_TRUE(writer.appendLine("abcdefghijk"));  // not rotated: the file was not above the limit
  ASSERT_TRUE(writer.appendLine("next"));         // now it is, so this one rotates first

  EXPECT_EQ(readFile(logPath), "next\n");
  EXPECT_EQ(readFile(writer.backupPath(1)), "123456789\nabcdefghijk\n");
}

TEST_F(SupportLogFileWriterTest, FolderInPlaceOfTheLogFileFailsAndFreesTheLock) {
  fs::create_directories(logPath);
  SupportLogFileWriter writer(logPath, 1'000'000, 2, FileSystem::standard());

  EXPECT_EQ(writer.appendLineWithOutcome("lost"), SupportLogFileWriter::Outcome::refused);
  EXPECT_TRUE(lockIsFree(writer.lockPath()));
}

TEST_F(SupportLogFileWriterTest, FileInPlaceOfTheFolderFails) {
  writeFile(folder, "not a folder");
  SupportLogFileWriter writer(logPath, 1'000'000, 2, FileSystem::standard());

  EXPECT_FALSE(writer.appendLine("lost"));

  fs::remove(folder);
  EXPECT_TRUE(writer.appendLine("kept"));
  EXPECT_EQ(readFile(logPath), "kept\n");
}

// What a damaged or hostile home folder can put at the log's or the lock's name. Each
// is refused at once: nothing is written through it, nothing waits on it, and it
// stays where it is.
struct PlantedEntry {
  const char* name;
  const char* at;  // "app.log" or "app.log.lock"
  // Makes the entry at `path`; `outside` is a folder beside the log folder.
  void (*plant)(const fs::path& path, const fs::path& outside);
  bool needsRoot = false;
};

void PrintTo(const PlantedEntry& c, std::ostream* out) { *out << c.name; }

void plantFifo(const fs::path& path, const fs::path&) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }
void plantLinkToAFile(const fs::path& path, const fs::path& outside) {
  writeFile(outside / "target", "someone else's file\n");
  fs::create_symlink(outside / "target", path);
}
void plantDanglingLink(const fs::path& path, const fs::path& outside) { fs::create_symlink(outside / "made", path); }
void plantLinkToADevice(const fs::path& path, const fs::path&) { fs::create_symlink("/dev/full", path); }
void plantLinkLoop(const fs::path& path, const fs::path&) { fs::create_symlink(path.filename(), path); }
void plantFolder(const fs::path& path, const fs::path&) { fs::create_directory(path); }
void plantForeignFile(const fs::path& path, const fs::path&) {
  writeFile(path, "");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
}

// Everything under `folder`, links and FIFOs named by kind, regular files with their content.
std::map<std::string, std::string> entriesUnder(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  // By hand, never asking for the status of a link: a link loop has none.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = pending.back();
    pending.pop_back();
    for (const auto& entry : fs::directory_iterator(current)) {
      const std::string name = entry.path().lexically_relative(folder).string();
      const fs::file_status status = fs::symlink_status(entry.path());
      if (fs::is_symlink(status)) {
        entries[name] = "-> " + fs::read_symlink(entry.path()).string();
      } else if (fs::is_fifo(status)) {
        entries[name] = "fifo";
      } else if (fs::is_directory(status)) {
        entries[name] = "folder";
        pending.push_back(entry.path());
      } else {
        entries[name] = readFile(entry.path());
      }
    }
  }
  return entries;
}

class SupportLogPlantedEntryTest : public SupportLogFileWriterTest,
                                   public ::testing::WithParamInterface<PlantedEntry> {};

TEST_P(SupportLogPlantedEntryTest, IsRefusedWithoutWaitingOrWritingThroughIt) {
  const PlantedEntry& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(folder);
  fs::create_directories(outside);
  c.plant(folder / c.at, outside);
  const auto before = entriesUnder(temp.path());

  // A regression blocks in open(2) on the FIFO; a reader set free by the test ends the wait.
  SupportLogFileWriter writer(logPath, 10, 2, FileSystem::standard());
  auto append = std::async(std::launch::async, [&] { return writer.appendLineWithOutcome("never written"); });
  if (append.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    const int reader = ::open((folder / c.at).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    append.wait();
    if (reader >= 0) ::close(reader);
    FAIL() << "the append waited on " << c.at;
  }

  EXPECT_EQ(append.get(), SupportLogFileWriter::Outcome::refused);
  EXPECT_FALSE(writer.appendLine("again"));
  auto after = entriesUnder(temp.path());
  // Only the lock file may be new, and only when the log file was the one refused.
  if (std::string_view(c.at) == "app.log") {
    EXPECT_EQ(after["logs/app.log.lock"], "");
  }
  if (!before.contains("logs/app.log.lock")) after.erase("logs/app.log.lock");
  EXPECT_EQ(after, before);
  EXPECT_TRUE(lockIsFree(writer.lockPath()));
}

INSTANTIATE_TEST_SUITE_P(
    AtEitherName, SupportLogPlantedEntryTest,
    ::testing::Values(PlantedEntry{"FifoAtTheLog", "app.log", plantFifo},
                      PlantedEntry{"FifoAtTheLock", "app.log.lock", plantFifo},
                      PlantedEntry{"LinkToAFileAtTheLog", "app.log", plantLinkToAFile},
                      PlantedEntry{"LinkToAFileAtTheLock", "app.log.lock", plantLinkToAFile},
                      PlantedEntry{"DanglingLinkAtTheLog", "app.log", plantDanglingLink},
                      PlantedEntry{"DanglingLinkAtTheLock", "app.log.lock", plantDanglingLink},
                      PlantedEntry{"LinkToADeviceAtTheLog", "app.log", plantLinkToADevice},
                      PlantedEntry{"LinkLoopAtTheLock", "app.log.lock", plantLinkLoop},
                      PlantedEntry{"FolderAtTheLock", "app.log.lock", plantFolder},
                      PlantedEntry{"AnotherUsersFileAtTheLog", "app.log", plantForeignFile, true},
                      PlantedEntry{"AnotherUsersFileAtTheLock", "app.log.lock", plantForeignFile, true}),
    [](const ::testing::TestParamInfo<PlantedEntry>& info) { return std::string(info.param.name); });

// A log file above the limit is rotated by renaming; a link or a folder in its place is
// left alone, so a rotation never moves something of someone else's into our backups.
TEST_F(SupportLogFileWriterTest, RotatesOnlyARegularLogFile) {
  fs::create_directories(folder);
  writeFile(temp.path() / "big", std::string(100, 'x'));
  fs::create_symlink(temp.path() / "big", logPath);
  SupportLogFileWriter writer(logPath, 10, 2, FileSystem::standard());

  EXPECT_EQ(writer.appendLineWithOutcome("new"), SupportLogFileWriter::Outcome::refused);
  EXPECT_TRUE(fs::is_symlink(logPath));
  EXPECT_FALSE(fs::exists(fs::symlink_status(writer.backupPath(1))));
  EXPECT_EQ(readFile(temp.path() / "big"), std::string(100, 'x'));
}

TEST_F(SupportLogFileWriterTest, RotatesUnderTheLockAndSyncsEveryLine) {
  writeFile(logPath, "0123456789\n");
  writeFile(folder / "app.log.1", "older\n");
  testing::FaultInjectingFileSystem fileSystem;
  SupportLogFileWriter writer(logPath, 10, 2, fileSystem);

  ASSERT_TRUE(writer.appendLine("new"));
  EXPECT_THAT(fileSystem.trace(temp.path()),
              ElementsAre("create logs/app.log.lock", "unlink logs/app.log.3 !ENOENT", "unlink logs/app.log.2 !ENOENT",
                          "rename logs/app.log.1 -> logs/app.log.2", "unlink logs/app.log.1 !ENOENT",
                          "rename logs/app.log -> logs/app.log.1", "create logs/app.log", "write logs/app.log",
                          "fsync logs/app.log"));
  // The lock is taken before the rotation and released (closed) after the line.
  std::vector<std::string> lockCalls;
  for (const auto& event : fileSystem.events()) {
    if (event.path.ends_with("app.log.lock")) lockCalls.push_back(std::string(testing::toString(event.call)));
  }
  EXPECT_THAT(lockCalls, ElementsAre("openAt", "fstat", "flock", "close"));
  EXPECT_EQ(readFile(folder / "app.log.2"), "older\n");
}

struct WriterFailure {
  const char* name;
  testing::FileSystemFault fault;
  bool reported;
  // The log file and first backup afterwards.
  std::string log;
  std::string backup;
};

class SupportLogFileWriterFailureTest : public SupportLogFileWriterTest,
                                        public ::testing::WithParamInterface<WriterFailure> {};

TEST_P(SupportLogFileWriterFailureTest, ReportsWhetherTheLineReachedTheDiskAndFreesTheLock) {
  writeFile(logPath, "0123456789\n");
  testing::FaultInjectingFileSystem fileSystem;
  fileSystem.failOn(GetParam().fault);
  SupportLogFileWriter writer(logPath, 10, 2, fileSystem);

  // A failure of the moment is never taken for a refusal, which would end file logging.
  EXPECT_EQ(writer.appendLineWithOutcome("new"),
            GetParam().reported ? SupportLogFileWriter::Outcome::failed : SupportLogFileWriter::Outcome::appended);
  EXPECT_TRUE(lockIsFree(writer.lockPath()));
  EXPECT_EQ(readFile(logPath), GetParam().log);
  EXPECT_EQ(fs::exists(writer.backupPath(1)) ? readFile(writer.backupPath(1)) : "-", GetParam().backup);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, SupportLogFileWriterFailureTest,
    ::testing::Values(
        WriterFailure{"LockFile", {testing::FileSystemCall::openAt, EACCES, ".lock", 1}, true, "0123456789\n", "-"},
        WriterFailure{"Lock", {testing::FileSystemCall::flock, ENOLCK, "", 1}, true, "0123456789\n", "-"},
        // A rotation that cannot run costs nothing: the line goes to the full file.
        WriterFailure{"Rotation", {testing::FileSystemCall::renameAt2, EIO, "", 1}, false, "0123456789\nnew\n", "-"},
        WriterFailure{"Write", {testing::FileSystemCall::write, ENOSPC, "", 1}, true, "", "0123456789\n"},
        WriterFailure{"Sync", {testing::FileSystemCall::fsync, EIO, "app.log", 1}, true, "new\n", "0123456789\n"}),
    [](const ::testing::TestParamInfo<WriterFailure>& info) { return info.param.name; });

// The lines of the files, oldest file first, and the size of each file.
struct WrittenFiles {
  std::vector<std::string> lines;
  std::vector<std::size_t> sizes;
};

WrittenFiles readRotatedFiles(const SupportLogFileWriter& writer, int backupCount) {
  WrittenFiles files;
  for (int number = backupCount; number >= 0; --number) {
    const fs::path path = number == 0 ? writer.logPath() : writer.backupPath(number);
    if (!fs::exists(path)) continue;
    const std::string content = readFile(path);
    files.sizes.push_back(content.size());
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) files.lines.push_back(line);
  }
  return files;
}

// Lines that waited together go in one append, yet each file is rotated as soon as it
// is above the maximum, as if the lines had come one by one: no file exceeds the
// maximum by more than one line. Each file gets one sync, not one per line.
TEST_F(SupportLogFileWriterTest, ABatchIsRotatedLineByLineWithOneSyncPerFile) {
  constexpr std::uint64_t kMax = 100;
  constexpr int kBackups = 20;
  testing::FaultInjectingFileSystem fileSystem;
  SupportLogFileWriter writer(logPath, kMax, kBackups, fileSystem);
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) lines.push_back("line " + std::to_string(100 + i) + " " + std::string(21, 'x'));
  const std::size_t lineBytes = lines.front().size() + 1;

  const SupportLogFileWriter::AppendResult result = writer.appendLines(lines);

  EXPECT_EQ(result.outcome, SupportLogFileWriter::Outcome::appended);
  EXPECT_EQ(result.linesAppended, lines.size());
  const WrittenFiles files = readRotatedFiles(writer, kBackups);
  EXPECT_EQ(files.lines, lines);
  ASSERT_EQ(files.sizes.size(), 10u);
  for (std::size_t i = 0; i + 1 < files.sizes.size(); ++i) {
    EXPECT_GT(files.sizes[i], kMax) << "file " << i << " was rotated before it was full";
    EXPECT_LE(files.sizes[i], kMax + lineBytes) << "file " << i;
  }
  std::size_t syncs = 0;
  for (const auto& event : fileSystem.events()) {
    syncs += event.call == testing::FileSystemCall::fsync && event.path == logPath.string();
  }
  EXPECT_EQ(syncs, files.sizes.size());
}

// A batch rotated part-way whose new file cannot be opened still counts the lines it
// wrote and synced into the file it rotated: its caller reports only the line it lost.
TEST_F(SupportLogFileWriterTest, ABatchWhoseNewFileIsRefusedAfterARotationCountsTheLinesItWrote) {
  testing::FaultInjectingFileSystem fileSystem;
  // The lock file and the log file open; the new log file after the rotation does not,
  // neither for reading and writing nor for writing alone.
  fileSystem.failOn({testing::FileSystemCall::openAt, EACCES, "app.log", 3, true});
  SupportLogFileWriter writer(logPath, 20, 2, fileSystem);

  const SupportLogFileWriter::AppendResult result =
      writer.appendLines(std::vector<std::string>{"first line", "second line", "third"});

  EXPECT_EQ(result.outcome, SupportLogFileWriter::Outcome::failed);
  EXPECT_EQ(result.linesAppended, 2u);
  EXPECT_EQ(result.error, EACCES);
  EXPECT_EQ(result.failedPath, logPath);
  EXPECT_EQ(folderContent(folder),
            (std::map<std::string, std::string>{{"app.log.1", "first line\nsecond line\n"}, {"app.log.lock", ""}}));
  EXPECT_TRUE(lockIsFree(writer.lockPath()));
}

// A write that the volume cuts short (it is full) leaves no part of a line behind: the
// file goes back to its length before the append, or, where it cannot be cut, the next
// append ends the cut line before it writes. Whatever comes next is a whole line.
struct CutWriteCase {
  const char* name;
  std::uint64_t maxFileSize;
  std::size_t room;  // bytes that fit before the volume is full
  bool truncationFails;
  std::size_t linesAppended;
  // The files after the volume has room again and "next" is appended.
  std::map<std::string, std::string> after;
};

void PrintTo(const CutWriteCase& c, std::ostream* out) { *out << c.name; }

class SupportLogCutWriteTest : public SupportLogFileWriterTest, public ::testing::WithParamInterface<CutWriteCase> {};

TEST_P(SupportLogCutWriteTest, LeavesOnlyWholeLinesAndTheNextLineWhole) {
  const CutWriteCase& c = GetParam();
  writeFile(logPath, "earlier\n");
  testing::FullVolumeFileSystem fileSystem;
  SupportLogFileWriter writer(logPath, c.maxFileSize, 2, fileSystem);
  fileSystem.setRoom(c.room);
  fileSystem.failTruncation(c.truncationFails);

  const std::vector<std::string> lines = {"first line", "second line", "third"};
  const SupportLogFileWriter::AppendResult result = writer.appendLines(lines);
  EXPECT_EQ(result.outcome, SupportLogFileWriter::Outcome::failed);
  EXPECT_EQ(result.linesAppended, c.linesAppended);
  EXPECT_EQ(result.error, ENOSPC);
  EXPECT_EQ(result.failedPath, logPath);
  EXPECT_TRUE(lockIsFree(writer.lockPath()));

  fileSystem.setRoom(std::nullopt);
  fileSystem.failTruncation(false);
  EXPECT_TRUE(writer.appendLine("next"));
  auto files = folderContent(folder);
  files.erase("app.log.lock");
  EXPECT_EQ(files, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    FullVolume, SupportLogCutWriteTest,
    ::testing::Values(
        CutWriteCase{"NoRoomAtAll", 1000, 0, false, 0, {{"app.log", "earlier\nnext\n"}}},
        CutWriteCase{"RoomForPartOfTheFirstLine", 1000, 4, false, 0, {{"app.log", "earlier\nnext\n"}}},
        // The lines of one write went to the disk together or not at all.
        CutWriteCase{"RoomForTwoLinesAndABit", 1000, 25, false, 0, {{"app.log", "earlier\nnext\n"}}},
        CutWriteCase{"TheCutCannotBeTakenBack", 1000, 4, true, 0, {{"app.log", "earlier\nfirs\nnext\n"}}},
        // The lines before a rotation are synced in the file they went to.
        CutWriteCase{"CutAfterARotationInTheBatch",
                     20,
                     25,
                     false,
                     2,
                     {{"app.log.1", "earlier\nfirst line\nsecond line\n"}, {"app.log", "next\n"}}}),
    [](const ::testing::TestParamInfo<CutWriteCase>& info) { return std::string(info.param.name); });

TEST_F(SupportLogFileWriterTest, ReadOnlyFolderFailsForAnUnprivilegedUser) {
  fs::create_directories(folder);
  SupportLogFileWriter writer(logPath, 1'000'000, 2, FileSystem::standard());

  if (::geteuid() != 0) {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(writer.appendLine("lost"));
    fs::permissions(folder, fs::perms::owner_all);
    return;
  }

  // Root ignores permissions, so the append runs in a child that has dropped to nobody.
  fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(writer.appendLine("lost") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the append succeeded, 2: could not drop privileges";
  EXPECT_FALSE(fs::exists(logPath));
}

// The file lock must be held around the write: while someone else holds it, an append
// waits, and it writes once the lock is released.
TEST_F(SupportLogFileWriterTest, WaitsForTheLockHeldByAnotherDescriptor) {
  SupportLogFileWriter writer(logPath, 1'000'000, 2, FileSystem::standard());
  ASSERT_TRUE(writer.appendLine("first"));

  int holder = ::open(writer.lockPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  struct stat lockInfo {};
  ASSERT_EQ(::fstat(holder, &lockInfo), 0);

  bool appended = false;
  std::thread appender([&] { appended = writer.appendLine("second"); });

  // The kernel lists a blocked flock waiter in /proc/locks with "->"; wait for it
  // rather than for an arbitrary time.
  auto blockedOnOurLock = [&] {
    std::ifstream locks("/proc/locks");
    std::string line;
    std::string inodeSuffix = ":" + std::to_string(lockInfo.st_ino) + " ";
    while (std::getline(locks, line)) {
      if (line.find("->") != std::string::npos && line.find(inodeSuffix) != std::string::npos) return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!blockedOnOurLock() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool sawWaiter = blockedOnOurLock();
  std::string whileLocked = readFile(logPath);

  ::flock(holder, LOCK_UN);
  ::close(holder);
  appender.join();

  EXPECT_TRUE(sawWaiter);
  EXPECT_EQ(whileLocked, "first\n");
  EXPECT_TRUE(appended);
  EXPECT_EQ(readFile(logPath), "first\nsecond\n");
}

// Separate writers for one file (as separate threads or processes have) keep every
// line whole, rotations included.
TEST_F(SupportLogFileWriterTest, ConcurrentWritersKeepLinesWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SupportLogFileWriter writer(logPath, 2000, 2, FileSystem::standard());
      for (int i = 0; i < kLines; ++i) {
        std::string line = "writer" + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40, 'x');
        EXPECT_TRUE(writer.appendLine(line));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<std::string> names;
  for (const char* name : {"app.log.2", "app.log.1", "app.log"}) {
    if (!fs::exists(folder / name)) continue;
    names.push_back(name);
    std::string content = readFile(folder / name);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
      EXPECT_THAT(line, ::testing::MatchesRegex("writer[0-3] line [0-9]+ x{40}")) << name;
    }
  }
  EXPECT_THAT(names, ElementsAre("app.log.2", "app.log.1", "app.log"));
  EXPECT_FALSE(fs::exists(folder / "app.log.3"));
}

}  // namespace
}  // namespace murmurel
