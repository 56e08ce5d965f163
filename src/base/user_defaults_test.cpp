/*
 * Exercises UserDefaults against the real file system in a temporary folder. Each test builds a
 * store on a path under the fixture's folder, reads or changes it, and usually opens a second
 * store on the same path to check what reached the disk. Unusable files are written by hand before
 * the store is built, so the constructor's load and move-aside path runs. Kept-aside copies are
 * found by their name prefix. A store sits in its own braces wherever a later instance must see
 * only finished writes.
 */
#include "base/user_defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/paths.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

using testing::readFile;

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder. The settings file lies two folders below it, so the
// first write has to create both folders itself.
class UserDefaultsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  const fs::path file_ = dir_.path() / "config" / "MURMUREL" / "defaults.json";
};

// Only reads happen here, and the constructor finds nothing to move aside, so no file may appear
// on disk.
TEST_F(UserDefaultsTest, AMissingFileAnswersEveryFallbackAndIsNotCreatedByReads) {
  UserDefaults defaults(FileSystem::standard(), WallClock::instance(), file_);
  EXPECT_EQ(defaults.string("k"), std::nullopt);
  EXPECT_EQ(defaults.string("k", "fallback"), "fallback");
  EXPECT_EQ(defaults.integer("k", 7), 7);
  EXPECT_TRUE(defaults.boolean("k", true));
  EXPECT_EQ(defaults.real("k", 0.5), 0.5);
  EXPECT_FALSE(defaults.contains("k"));
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(UserDefaultsTest, ValuesPersistForTheNextInstance) {
  {
    UserDefaults first(FileSystem::standard(), WallClock::instance(), file_);
    EXPECT_TRUE(first.set("name", "Grüße \xf0\x9f\x8e\xa4"));
    // The largest int64 must come back unchanged. After parsing, integer() rejects any unsigned
    // value above this bound, so this is the highest value that still reads back.
    EXPECT_TRUE(first.set("big", std::numeric_limits<std::int64_t>::max()));
    // The int -3 takes the int overload, which widens it to int64.
    EXPECT_TRUE(first.set("small", -3));
    EXPECT_TRUE(first.set("on", true));
    EXPECT_TRUE(first.set("ratio", 0.1));
    EXPECT_TRUE(first.set("gone", "soon"));
    EXPECT_TRUE(first.remove("gone"));
    // Removing a key that was never there reports success and writes nothing.
    EXPECT_TRUE(first.remove("never-set"));
    EXPECT_EQ(first.string("name"), "Grüße \xf0\x9f\x8e\xa4");  // reads come from memory at once
  }
  UserDefaults second(FileSystem::standard(), WallClock::instance(), file_);
  EXPECT_EQ(second.string("name"), "Grüße \xf0\x9f\x8e\xa4");
  EXPECT_EQ(second.integer("big"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(second.integer("small"), -3);
  EXPECT_EQ(second.boolean("on"), true);
  EXPECT_EQ(second.real("ratio"), 0.1);
  EXPECT_FALSE(second.contains("gone"));

  // The file is one private JSON object in a private folder.
  EXPECT_TRUE(nlohmann::json::parse(readFile(file_)).is_object());
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  // The mask 07777 drops the file-type bits from st_mode, leaving only the permission bits to
  // compare.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(UserDefaultsTest, AValueOfTheWrongTypeAnswersTheFallback) {
  fs::create_directories(file_.parent_path());
  // The file holds one value of each JSON kind. Every getter must answer its fallback for each
  // kind but its own.
  std::ofstream(file_) << R"({"text":"yes","whole":3,"fraction":2.5,"flag":true,"huge":18446744073709551615,)"
                          R"("list":[1],"nothing":null})";
  UserDefaults defaults(FileSystem::standard(), WallClock::instance(), file_);
  EXPECT_EQ(defaults.integer("text", -1), -1);
  EXPECT_FALSE(defaults.boolean("text", false));
  EXPECT_EQ(defaults.real("text", -1), -1);
  EXPECT_EQ(defaults.string("whole", "fb"), "fb");
  EXPECT_FALSE(defaults.boolean("whole", false));  // no 0/1 coercion
  EXPECT_EQ(defaults.integer("fraction", -1), -1);
  EXPECT_EQ(defaults.integer("flag", -1), -1);
  // 18446744073709551615 parses as unsigned and lies above the int64 maximum, so integer() answers
  // nothing rather than a wrapped value.
  EXPECT_EQ(defaults.integer("huge", -1), -1);  // beyond the signed range
  EXPECT_EQ(defaults.string("list", "fb"), "fb");
  EXPECT_EQ(defaults.string("nothing", "fb"), "fb");
  // A whole number is a valid real.
  EXPECT_EQ(defaults.real("whole"), 3.0);
  EXPECT_EQ(defaults.real("fraction"), 2.5);
}

TEST_F(UserDefaultsTest, AnUnusableFileGivesAnEmptyStoreThatCanBeWrittenAgain) {
  // Empty, malformed and trailing text fails to parse. An array, a string, a number or null parses
  // but is not an object. The binary case gets an explicit length of 5 so its embedded NUL is
  // kept.
  const std::string cases[] = {
      "", "not json", "{\"a\":", "[1,2]", "\"text\"", "42", "null", std::string("\xff\xfe\0{}", 5), "{\"a\":1} trailing",
  };
  for (const std::string& content : cases) {
    fs::create_directories(file_.parent_path());
    // The previous round left a good file here, and trunc replaces it with this round's bad bytes.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
    {
      UserDefaults defaults(FileSystem::standard(), WallClock::instance(), file_);
      EXPECT_FALSE(defaults.contains("a")) << content;
      EXPECT_TRUE(defaults.set("b", true)) << content;
    }
    // A fresh store reading true shows that the bad file was moved aside and the write landed.
    EXPECT_EQ(UserDefaults(FileSystem::standard(), WallClock::instance(), file_).boolean("b"), true) << content;
  }

  // A folder where the file should be is moved aside like an unreadable file, so the
  // settings can be saved again; the folder keeps what it holds.
  for (const auto& entry : fs::directory_iterator(file_.parent_path())) fs::remove_all(entry.path());
  fs::create_directories(file_ / "inside");
  UserDefaults blocked(FileSystem::standard(), WallClock::instance(), file_);
  // This set succeeds only because the constructor already moved the folder aside; writeLocked
  // refuses to write while a move is pending.
  EXPECT_TRUE(blocked.set("k", 1));
  ASSERT_TRUE(blocked.unusableFile());
  EXPECT_EQ(blocked.unusableFile()->reason, "not a regular file");
  ASSERT_TRUE(blocked.unusableFile()->keptAs);
  // keptAs is a bare file name, so it is joined to the folder here; the moved folder still holds
  // its child.
  EXPECT_TRUE(fs::is_directory(file_.parent_path() / *blocked.unusableFile()->keptAs / "inside"));
  EXPECT_EQ(UserDefaults(FileSystem::standard(), WallClock::instance(), file_).integer("k"), 1);
}

// Every file name in the folder that starts with "defaults.json.corrupt-", with its content.
std::map<std::string, std::string> keptAsideFiles(const fs::path& folder) {
  std::map<std::string, std::string> kept;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 only checks whether the name starts with the prefix.
    if (name.rfind("defaults.json.corrupt-", 0) == 0) kept[name] = readFile(entry.path());
  }
  return kept;
}

// A settings file cut short (a disk that filled up, an editor that crashed) used to be
// overwritten by the first change, losing every other setting. It is kept aside, byte
// for byte, once, under the time the store's wall clock gives; the store starts from
// the defaults.
TEST_F(UserDefaultsTest, ATruncatedFileIsKeptAsideByteForByteAndTheDefaultsApply) {
  // The text is cut off inside a key, so parsing fails with the generic reason and no quoted text.
  const std::string truncated = R"({"hotkeyModifier":"fn","launchAtLogin":true,"selectedLang)";
  fs::create_directories(file_.parent_path());
  testing::writeFile(file_, truncated);

  // A fixed manual clock makes the kept-aside name known in advance.
  const ManualClock wallClock(std::chrono::seconds(1'748'779'200));  // 2025-06-01T12:00:00Z
  UserDefaults defaults(FileSystem::standard(), wallClock, file_);
  EXPECT_FALSE(defaults.contains("hotkeyModifier"));
  const auto unusable = defaults.unusableFile();
  ASSERT_TRUE(unusable);
  EXPECT_EQ(unusable->reason, "not valid JSON");
  ASSERT_TRUE(unusable->keptAs);
  EXPECT_EQ(*unusable->keptAs, "defaults.json.corrupt-20250601T120000Z");
  // Exactly one copy is kept, holding the truncated bytes unchanged.
  EXPECT_EQ(keptAsideFiles(file_.parent_path()), (std::map<std::string, std::string>{{*unusable->keptAs, truncated}}));
  // After the move, no file sits at the settings path until the first set writes one.
  EXPECT_FALSE(fs::exists(file_));

  EXPECT_TRUE(defaults.set("soundEnabled", false));
  UserDefaults reopened(FileSystem::standard(), WallClock::instance(), file_);
  EXPECT_EQ(reopened.boolean("soundEnabled"), false);
  // The reopened store finds a good file, so it reports nothing and makes no second copy.
  EXPECT_FALSE(reopened.unusableFile());
  EXPECT_EQ(keptAsideFiles(file_.parent_path()).size(), 1u) << "kept once";
}

// While the unusable file cannot be moved, no write may replace it.
TEST_F(UserDefaultsTest, AnUnusableFileThatCannotBeMovedIsNeverOverwritten) {
  // Root can rename entries in a folder without write permission, so the move would succeed and
  // the case would not be tested.
  if (::geteuid() == 0) GTEST_SKIP() << "root moves files out of a read-only folder";
  fs::create_directories(file_.parent_path());
  testing::writeFile(file_, "{broken");
  // With read and execute only, the file can still be read but not renamed, so the constructor's
  // move fails and stays pending.
  fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  UserDefaults defaults(FileSystem::standard(), WallClock::instance(), file_);
  // writeLocked retries the move, fails again and refuses the write, leaving the bad file as it
  // was.
  EXPECT_FALSE(defaults.set("k", 1));
  fs::permissions(file_.parent_path(), fs::perms::owner_all);
  EXPECT_EQ(readFile(file_), "{broken");
  // With write access back, this set's retry of the move succeeds and the write goes ahead.
  EXPECT_TRUE(defaults.set("k", 2));
  EXPECT_EQ(keptAsideFiles(file_.parent_path()).size(), 1u);
  EXPECT_EQ(UserDefaults(FileSystem::standard(), WallClock::instance(), file_).integer("k"), 2);
}

// A settings file nested 70,000 levels deep once loaded, and the first change of a
// setting overflowed the writer's stack; a huge one cost its size in memory.
TEST_F(UserDefaultsTest, AFileTooDeepOrTooLargeIsRefusedAndTheNextChangeWritesAGoodOne) {
  const std::size_t depth = 70000;
  // The cases are 70,000 nested arrays, nine levels against a limit of eight, and a string of 1
  // MiB that with its wrapper passes the byte limit.
  const std::string cases[] = {
      "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}",
      "{\"a\":[[[[[[[[1]]]]]]]]}",  // nine levels, one more than a settings file may hold
      "{\"a\":\"" + std::string(1u << 20, 'x') + "\"}",
  };
  for (const std::string& content : cases) {
    // Only the first 24 characters label the trace, since the cases run to megabytes.
    SCOPED_TRACE(content.substr(0, 24));
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
    {
      UserDefaults defaults(FileSystem::standard(), WallClock::instance(), file_);
      EXPECT_FALSE(defaults.contains("a"));
      EXPECT_TRUE(defaults.set("hotkeyModifier", "fn"));
    }
    EXPECT_EQ(UserDefaults(FileSystem::standard(), WallClock::instance(), file_).string("hotkeyModifier"), "fn");
  }
  // Eight levels are the most a settings file holds, and they load.
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << "{\"a\":[[[[[[[1]]]]]]]}";
  // The object and its seven arrays make eight levels, exactly the limit, so this file loads.
  EXPECT_TRUE(UserDefaults(FileSystem::standard(), WallClock::instance(), file_).contains("a"));
}

TEST_F(UserDefaultsTest, RefusesAValueThatWouldMakeTheFileTooLargeToReadBack) {
  UserDefaults defaults(FileSystem::standard(), WallClock::instance(), file_);
  ASSERT_TRUE(defaults.set("kept", "small"));
  ASSERT_TRUE(defaults.set("replaced", "before"));
  // A 1 MiB string alone makes the written text too large, so json::write throws and assignLocked
  // undoes the change: a new key is erased and a replaced key gets its old value back.
  EXPECT_FALSE(defaults.set("huge", std::string(1u << 20, 'x')));
  EXPECT_FALSE(defaults.set("replaced", std::string(1u << 20, 'x')));
  EXPECT_FALSE(defaults.contains("huge"));
  EXPECT_EQ(defaults.string("replaced"), "before");
  // The file still holds the last good write, so the refused values never reached the disk either.
  const UserDefaults reread(FileSystem::standard(), WallClock::instance(), file_);
  EXPECT_EQ(reread.string("kept"), "small");
  EXPECT_EQ(reread.string("replaced"), "before");
}

TEST_F(UserDefaultsTest, RefusesValuesThatCannotBeWrittenWithoutBreakingLaterWrites) {
  UserDefaults defaults(FileSystem::standard(), WallClock::instance(), file_);
  // Each of these is refused before the lock is taken, for invalid UTF-8 in the value or the key,
  // or for a non-finite real.
  EXPECT_FALSE(defaults.set("bad", std::string_view("\xff")));
  EXPECT_FALSE(defaults.set("bad \xc3", true));
  EXPECT_FALSE(defaults.set("nan", std::nan("")));
  EXPECT_FALSE(defaults.set("inf", std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(defaults.contains("bad"));
  EXPECT_FALSE(defaults.contains("nan"));
  // This set writes the whole object again, so it would fail if any refused value had stayed in
  // memory.
  EXPECT_TRUE(defaults.set("good", "value"));
  EXPECT_EQ(UserDefaults(FileSystem::standard(), WallClock::instance(), file_).string("good"), "value");
}

// Six threads each set 25 distinct keys, 150 in all. Each write holds the mutex, so the last file
// written must contain every key.
TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
  UserDefaults defaults(FileSystem::standard(), WallClock::instance(), file_);
  constexpr int kThreads = 6;
  constexpr int kKeysPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeysPerThread; ++i) {
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(defaults.set(key, static_cast<std::int64_t>(t * 1000 + i)));
        EXPECT_EQ(defaults.integer(key), t * 1000 + i);
        // Reads a shared key between the writes; the result is not checked.
        defaults.contains("k0_0");
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // A fresh store reads the file, so a write that had replaced the file with an older object would
  // show here as a missing key.
  UserDefaults reread(FileSystem::standard(), WallClock::instance(), file_);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeysPerThread; ++i) {
      EXPECT_EQ(reread.integer("k" + std::to_string(t) + "_" + std::to_string(i)), t * 1000 + i);
    }
  }
}

}  // namespace
}  // namespace murmurel
