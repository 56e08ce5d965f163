/*
 * Tests HistoryManager against real files in a fixture folder, driven by the fixture's clock and
 * checked through its logger. Each test writes history.json or lets the store write it, opens a
 * store, acts, then compares memory, the file's JSON, file modes and the logged lines. The cases
 * cover trimming and order, the 100-entry cap, defaults for missing keys, unreadable files kept
 * aside, calendar-day pruning in several time zones, removal of leftover copies on clearing, and
 * what a blocked save leaves behind.
 */
#include "session/history_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "session/store_test_support.h"

namespace murmurel {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::filesStartingWith;
using testing::readFile;
using testing::SaveBlocker;
using testing::writeFile;

// Sets TZ for the scope of a test and puts it back afterwards.
class ScopedTimeZone {
 public:
  // Remembers any TZ already set so the destructor can restore it; tzset makes the C library
  // reread TZ at once.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Unsets TZ when none was set before, so the test's zone does not leak into later tests.
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

using testing::repeated;

// StoreFixture supplies the folder, clock and logger; open() builds a new store over the same
// folder each time, so a second open reads what the first one wrote.
class HistoryManagerTest : public ::testing::Test, protected testing::StoreFixture {
 protected:
  std::filesystem::path file() const { return folder() / "history.json"; }

  std::unique_ptr<HistoryManager> open() {
    return std::make_unique<HistoryManager>(FileSystem::standard(), clock(), logger(),
                                            HistoryManager::Options{folder()});
  }

  json fileJson() const { return json::parse(readFile(file())); }

  void writeHistory(const json& entries) {
    std::filesystem::create_directories(folder());
    writeFile(file(), json{{"entries", entries}}.dump());
  }

  // Every entry made here shares one fixed id; loading does not reject duplicate ids, so tests
  // vary only the timestamp and text.
  static json entryAt(const std::string& timestamp, const std::string& text = "words") {
    return {{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}, {"timestamp", timestamp}, {"text", text}};
  }

  // "entry 100" (newest) down to "entry 1", an hour apart.
  void writeHundredEntries() {
    json entries = json::array();
    for (int i = 100; i >= 1; --i) {
      // With i counting down from 100, entry i is stamped 101 - i hours before kStart: entry 100
      // one hour back, entry 1 a hundred hours back, newest first as the store keeps them.
      entries.push_back(entryAt(formatIso8601Seconds(SystemTime{kStart} - hours{101 - i}), "entry " + std::to_string(i)));
    }
    writeHistory(entries);
  }

  static std::vector<std::string> texts(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> result;
    for (const auto& entry : entries) result.push_back(entry.text);
    return result;
  }
};

TEST_F(HistoryManagerTest, AddsTrimmedEntriesNewestFirstInThePrivateFileFormat) {
  auto store = open();
  EXPECT_TRUE(store->getEntries().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));

  // The 750 ms offset checks that only whole seconds reach the file: the reread timestamp below
  // compares equal to kStart.
  clock().advance(std::chrono::milliseconds(750));  // the fraction is not written
  ASSERT_TRUE(store->addEntry("\n  Hello there.  \n", std::string_view(" hello there "), std::string_view("en"), true));
  clock().advance(seconds(5));
  ASSERT_TRUE(store->addEntry("Second", std::nullopt, std::nullopt, false));
  // A raw text of only blanks trims to "" and stays "", unlike a missing raw text, which falls
  // back to the text.
  ASSERT_TRUE(store->addEntry("Third", std::string_view(" \n "), std::nullopt, false));

  const auto entries = store->getEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(texts(entries), (std::vector<std::string>{"Third", "Second", "Hello there."}));
  EXPECT_EQ(entries[2].rawText, "hello there");
  EXPECT_EQ(entries[2].language, "en");
  EXPECT_TRUE(entries[2].llmPolished);
  EXPECT_EQ(entries[1].rawText, "Second") << "no raw text: the text";
  EXPECT_EQ(entries[0].rawText, "") << "a blank raw text stays blank";
  EXPECT_NE(entries[0].id, entries[1].id);

  const json stored = fileJson();
  ASSERT_EQ(stored["entries"].size(), 3u);
  const json& oldest = stored["entries"][2];
  EXPECT_EQ(oldest["timestamp"], "2025-06-01T12:00:00Z");
  EXPECT_EQ(oldest["text"], "Hello there.");
  EXPECT_EQ(oldest["rawText"], "hello there");
  EXPECT_EQ(oldest["language"], "en");
  EXPECT_EQ(oldest["llmPolished"], true);
  const std::string id = oldest["id"];
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // A UUID string has 36 characters with hyphens at 8, 13, 18 and 23; every other character must
    // be a hex digit that is not lower case.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(hyphen ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) && !std::islower(id[i]))
        << id << " at " << i;
  }
  EXPECT_FALSE(stored["entries"][1].contains("language"));
  EXPECT_EQ(stored["entries"][1]["llmPolished"], false);

  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The file must be readable and writable by its owner only, and the folder, made because it was
  // missing, 0700.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Read back, the timestamps have whole seconds.
  const auto reread = open()->getEntries();
  ASSERT_EQ(reread.size(), 3u);
  EXPECT_EQ(reread[2].timestamp, SystemTime{kStart});
  EXPECT_EQ(reread[2].id, entries[2].id);
  EXPECT_EQ(reread[1].language, std::nullopt);
}

TEST_F(HistoryManagerTest, ABlankTextAddsNothing) {
  auto store = open();
  // Text that trims to nothing returns false before anything is saved, so no file appears.
  EXPECT_FALSE(store->addEntry(" \n\t\xe2\x80\xa8 ", std::string_view("raw")));
  EXPECT_TRUE(store->getEntries().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(HistoryManagerTest, KeepsTheNewestHundred) {
  writeHundredEntries();
  auto store = open();
  ASSERT_EQ(store->getEntries().size(), 100u);
  // The 101st entry pushes the oldest, entry 1, off the end; entry 2 becomes the last both in
  // memory and in the file.
  ASSERT_TRUE(store->addEntry("entry 101"));
  const auto entries = store->getEntries();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front().text, "entry 101");
  EXPECT_EQ(entries.back().text, "entry 2");
  EXPECT_EQ(fileJson()["entries"].size(), 100u);
  EXPECT_EQ(fileJson()["entries"][99]["text"], "entry 2");

  EXPECT_EQ(texts(store->getRecentEntries(2)), (std::vector<std::string>{"entry 101", "entry 100"}));
  EXPECT_EQ(store->getRecentEntries(500).size(), 100u);
  // getRecentEntries clamps the count to the size: 500 yields all 100 and 0 yields none.
  EXPECT_TRUE(store->getRecentEntries(0).empty());
}

TEST_F(HistoryManagerTest, ReadsOptionalKeysAsTheirDefaultsAndWritesBackWithoutALanguage) {
  // The second entry has a lower-case id, null optional keys and an unknown key; it still loads,
  // and the next save writes ids in upper case and drops the unknown key.
  writeHistory({entryAt("2025-05-30T08:00:00Z", "first"),
                {{"id", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}, {"timestamp", "2025-05-29T08:00:00Z"},
                 {"text", "second"}, {"rawText", nullptr}, {"language", nullptr}, {"llmPolished", nullptr},
                 {"unknown", {1, 2}}}});
  auto store = open();
  const auto entries = store->getEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].rawText, "first");
  EXPECT_FALSE(entries[0].llmPolished);
  EXPECT_EQ(entries[0].language, std::nullopt);
  EXPECT_EQ(entries[1].rawText, "second");
  EXPECT_EQ(store->getRecentEntries(5).size(), 2u);

  ASSERT_TRUE(store->addEntry("third"));
  const json stored = fileJson()["entries"];
  EXPECT_EQ(stored[1], (json{{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
                             {"timestamp", "2025-05-30T08:00:00Z"},
                             {"text", "first"},
                             {"rawText", "first"},
                             {"llmPolished", false}}));
}

TEST_F(HistoryManagerTest, AnUnreadableFileIsKeptAsideAndTheHistoryStartsEmpty) {
  const json good = entryAt("2025-05-30T08:00:00Z", "SECRETWORD");
  // Builds a file whose second entry is the good one with one key replaced, or removed when the
  // value is discarded; the first entry stays valid, so one bad entry must be enough to reject the
  // whole file.
  auto with = [&](const char* key, json value) {
    json entry = good;
    if (value.is_discarded()) {
      entry.erase(key);
    } else {
      entry[key] = std::move(value);
    }
    return json{{"entries", {entryAt("2025-05-31T08:00:00Z"), entry}}}.dump();
  };
  const json missing = json(json::value_t::discarded);
  std::string invalidUtf8 = with("text", "SECRET-WORD");
  // Puts the byte pair in place of the hyphen, so only the text's encoding is wrong and the rest
  // of the file is well-formed.
  invalidUtf8.replace(invalidUtf8.find('-'), 1, "\xc3\x28");
  // SECRETWORD appears in most cases so the log check below can show that no file content reaches
  // the logs; the last three are built large, deep or long enough to be refused like the rest.
  const std::pair<const char*, std::string> cases[] = {
      {"fractional seconds", with("timestamp", "2025-05-30T08:00:00.5Z")},
      {"a time zone offset", with("timestamp", "2025-05-30T08:00:00+01:00")},
      {"no time zone", with("timestamp", "2025-05-30T08:00:00")},
      {"a date that does not exist", with("timestamp", "2025-02-30T08:00:00Z")},
      {"a date as a number", with("timestamp", 770000000)},
      {"a broken UUID", with("id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5")},
      {"no id", with("id", missing)},
      {"no text", with("text", missing)},
      {"a null text", with("text", nullptr)},
      {"a raw text that is a number", with("rawText", 3)},
      {"a flag that is text", with("llmPolished", "true")},
      {"a language that is a list", with("language", {"en"})},
      {"no entries", R"({"items":[]})"},
      {"entries that are not a list", R"({"entries":{"SECRETWORD":1}})"},
      {"an entry that is not an object", R"({"entries":["SECRETWORD"]})"},
      {"not JSON", "SECRETWORD"},
      {"truncated", with("text", "SECRETWORD").substr(0, 60)},
      {"invalid UTF-8", invalidUtf8},
      {"a huge array", R"({"entries":[)" + repeated("0,", 30'000) + "0]}"},
      {"deep nesting", std::string(50'000, '[')},
      {"too large", R"({"entries":[]})" + std::string(9u * 1024u * 1024u, ' ')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // A fresh fixture per case gives each its own folder and log, so each case finds only its own
    // kept file and its own warning.
    testing::StoreFixture fixture;
    std::filesystem::create_directories(fixture.folder());
    const auto path = fixture.folder() / "history.json";
    writeFile(path, bytes);

    HistoryManager store(FileSystem::standard(), fixture.clock(), fixture.logger(),
                         HistoryManager::Options{fixture.folder()});
    EXPECT_TRUE(store.getEntries().empty());
    // The kept copy must be the only name starting with history.json: the unreadable file is moved
    // aside, not copied, and bears the clock's time.
    const std::string keptName = "history.json.corrupt-20250601T120000Z";
    EXPECT_EQ(filesStartingWith(fixture.folder(), "history.json"), std::vector<std::string>{keptName});
    EXPECT_EQ(readFile(fixture.folder() / keptName), bytes);
    const auto warnings = fixture.logEntries("Unreadable history file kept aside");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["lvl"], "warn");
    EXPECT_EQ(warnings[0]["cmp"], "service");
    EXPECT_EQ(warnings[0]["kept_as"], keptName);
    for (const auto& entry : fixture.logEntries()) EXPECT_EQ(entry.dump().find("SECRET"), std::string::npos);

    // The next save writes a new history.json holding just the new entry and leaves the kept copy
    // as it was.
    ASSERT_TRUE(store.addEntry("after"));
    EXPECT_EQ(json::parse(readFile(path))["entries"].size(), 1u);
    EXPECT_EQ(readFile(fixture.folder() / keptName), bytes);
  }
}

// The cutoff is the same wall-clock time seven calendar days back in the user's zone.
TEST_F(HistoryManagerTest, PrunesBySevenCalendarDaysInTheUsersTimeZone) {
  // Each case gives a zone, a current time and how far back seven calendar days reach from it in
  // that zone.
  struct Case {
    const char* zone;
    std::int64_t now;  // Unix seconds
    minutes cutoff;    // how far back the cutoff lies
  };
  // Across a daylight-saving change the span is not 168 hours: a spring change gives 167, an
  // autumn one 169, and a half-hour shift 168.5.
  const Case cases[] = {
      // 2024-03-12T12:00 EDT; seven days back is 2024-03-05T12:00 EST: 167 hours.
      {"America/New_York", 1'710'259'200, hours{167}},
      // 2024-11-05T12:00 EST; seven days back is 2024-10-29T12:00 EDT: 169 hours.
      {"America/New_York", 1'730'826'000, hours{169}},
      {"UTC", 1'710'259'200, hours{168}},
      // 2024-04-10T12:00 on Lord Howe Island, whose clocks went back half an hour on the 7th.
      {"Australia/Lord_Howe", 1'712'712'600, hours{168} + minutes{30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.now));
    ScopedTimeZone zone(c.zone);
    // The fixture's clock starts at c.now, so the store's cutoff is computed from the same instant
    // as the expected one.
    testing::StoreFixture fixture(seconds{c.now});
    const SystemTime now{seconds{c.now}};
    const SystemTime cutoff = now - c.cutoff;
    json entries = json::array();
    // An entry stamped exactly at the cutoff stays, since only timestamps strictly before it are
    // removed; the one a second earlier goes.
    for (const auto& [text, time] : std::vector<std::pair<std::string, SystemTime>>{
             {"new", now - hours{1}},
             {"at the cutoff", cutoff},
             {"a second before", cutoff - seconds{1}},
             {"within 168 hours", now - hours{167} - minutes{30}},
             {"old", now - hours{24 * 30}}}) {
      entries.push_back(entryAt(formatIso8601Seconds(time), text));
    }
    std::filesystem::create_directories(fixture.folder());
    writeFile(fixture.folder() / "history.json", json{{"entries", entries}}.dump());

    HistoryManager store(FileSystem::standard(), fixture.clock(), fixture.logger(),
                         HistoryManager::Options{fixture.folder()});
    store.pruneOldEntries();
    std::vector<std::string> expected{"new", "at the cutoff"};
    // The 167.5-hour-old entry survives only when the cutoff lies further back than that, as with
    // 168, 168.5 and 169 hours; in the 167-hour case it is pruned.
    if (c.cutoff > hours{167} + minutes{30}) expected.push_back("within 168 hours");
    EXPECT_EQ(texts(store.getEntries()), expected);
    const std::size_t removed = entries.size() - expected.size();
    // Five entries minus the two or three kept: the log must read "Pruned 3" or "Pruned 2" exactly
    // once.
    EXPECT_EQ(fixture.logEntries("Pruned " + std::to_string(removed) + " old history entries").size(), 1u);
    EXPECT_EQ(json::parse(readFile(fixture.folder() / "history.json"))["entries"].size(), expected.size());
  }
}

TEST_F(HistoryManagerTest, PruningWithNothingOldNeitherWritesNorLogs) {
  // The single entry lies well inside the seven days before the fixture's start, so pruning finds
  // nothing to remove.
  writeHistory(json::array({entryAt("2025-05-31T12:00:00Z")}));
  const std::string before = readFile(file());
  struct stat statBefore {};
  ASSERT_EQ(::stat(file().c_str(), &statBefore), 0);
  auto store = open();
  store->pruneOldEntries();
  struct stat statAfter {};
  ASSERT_EQ(::stat(file().c_str(), &statAfter), 0);
  // The same inode and the same bytes show that pruning with nothing to remove did not save.
  EXPECT_EQ(statAfter.st_ino, statBefore.st_ino) << "not rewritten";
  EXPECT_EQ(readFile(file()), before);
  // rfind at position 0 tests whether a message starts with "Pruned"; no log line may.
  for (const auto& entry : logEntries()) EXPECT_NE(entry["msg"].get<std::string>().rfind("Pruned", 0), 0u);
}

TEST_F(HistoryManagerTest, ClearingWritesAnEmptyListEvenWhenAlreadyEmpty) {
  auto store = open();
  store->clearAll();
  // Clearing an already empty store still saves, writing the empty list in compact form.
  EXPECT_EQ(readFile(file()), R"({"entries":[]})");
  ASSERT_TRUE(store->addEntry("x"));
  store->clearAll();
  EXPECT_TRUE(store->getEntries().empty());
  EXPECT_EQ(fileJson(), json::parse(R"({"entries":[]})"));
}

// Every file under `folder` whose content holds `text`, read whole.
std::vector<std::string> filesHolding(const std::filesystem::path& folder, const std::string& text) {
  // Walks the folder recursively, hidden files included, and returns the matching paths relative
  // to it.
  std::vector<std::string> holding;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && readFile(entry.path()).find(text) != std::string::npos) {
      holding.push_back(entry.path().lexically_relative(folder).string());
    }
  }
  return holding;
}

void setModifiedAnHourAgo(const std::filesystem::path& path) {
  // Backdates a file's modification time by an hour, as the leftover copies below are before the
  // store is expected to remove them.
  const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(path, past);
}

// Saves killed midway in earlier runs leave hidden copies of the history beside it.
// After "Clear All History" none of the user's words is left in any file.
TEST_F(HistoryManagerTest, ClearingLeavesNoFileWithTheDictatedWords) {
  writeHistory(json::array({entryAt("2025-06-01T11:00:00Z", "my secret words")}));
  // One left before this store opened, one by another run while it was open.
  const auto leftover = folder() / ".history.json.tmp-0A1B2C3D";
  writeFile(leftover, json{{"entries", json::array({entryAt("2025-06-01T10:00:00Z", "my secret words")})}}.dump());
  setModifiedAnHourAgo(leftover);
  auto store = open();
  ASSERT_EQ(store->getEntries().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(leftover)) << "opening the store removes a stale copy";

  ASSERT_TRUE(store->addEntry("more secret words"));
  // This copy appears while the store is open and holds the current file, so only clearAll can
  // remove it.
  const auto later = folder() / ".history.json.tmp-4E5F6A7B";
  writeFile(later, readFile(file()));
  setModifiedAnHourAgo(later);
  store->clearAll();

  // "secret" matches both dictated texts; after clearing, no file in the folder, hidden or not,
  // may hold it.
  EXPECT_EQ(filesHolding(folder(), "secret"), std::vector<std::string>{});
  EXPECT_EQ(readFile(file()), R"({"entries":[]})");
}

TEST_F(HistoryManagerTest, AFailedAddLeavesListAndFileAsTheyWere) {
  writeHundredEntries();
  auto store = open();
  const auto before = store->getEntries();
  const std::string fileBefore = readFile(file());
  {
    // While the blocker is in scope, saving history.json fails; with 100 entries the add first
    // pushes entry 1 out, so the rollback must put it back too.
    SaveBlocker blocker(file());
    EXPECT_FALSE(store->addEntry("lost"));
  }
  // The oldest entry, pushed out by the failed add, is back as well.
  EXPECT_EQ(store->getEntries(), before);
  EXPECT_EQ(readFile(file()), fileBefore);
  const auto failures = logEntries("Failed to save history");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["lvl"], "error");
  EXPECT_EQ(failures[0]["cmp"], "service");

  // The save fails on this text as well, so the add returns false and the list stays as it was; a
  // clean add afterwards succeeds.
  EXPECT_FALSE(store->addEntry("bad \xff text")) << "text that cannot be written is refused";
  EXPECT_EQ(store->getEntries(), before);
  EXPECT_TRUE(store->addEntry("fine"));
}

TEST_F(HistoryManagerTest, FailedSavesAfterClearingOrPruningKeepTheChangeInMemory) {
  writeHistory({entryAt("2025-05-31T12:00:00Z", "recent"), entryAt("2025-05-01T12:00:00Z", "old")});
  auto store = open();
  {
    // Unlike addEntry, pruneOldEntries and clearAll keep their change in memory when the save
    // fails and only log the error.
    SaveBlocker blocker(file());
    store->pruneOldEntries();
    EXPECT_EQ(texts(store->getEntries()), std::vector<std::string>{"recent"});
    store->clearAll();
    EXPECT_TRUE(store->getEntries().empty());
  }
  // Neither blocked save reached the file, which still holds its two original entries.
  EXPECT_EQ(fileJson()["entries"].size(), 2u) << "the file keeps its old content";
  EXPECT_EQ(logEntries("Pruned 1 old history entries").size(), 1u);
  for (const char* message : {"Failed to save after pruning", "Failed to save after clearing history"}) {
    const auto failures = logEntries(message);
    ASSERT_EQ(failures.size(), 1u) << message;
    EXPECT_EQ(failures[0]["lvl"], "error");
    EXPECT_EQ(failures[0]["cmp"], "service");
  }
}

// A reader thread copies the list over and over while the main thread adds 60 entries; each copy
// must run strictly downward by number, which would fail if a copy caught an insert half done.
TEST_F(HistoryManagerTest, ConcurrentAddsAndReadsSeeWholeLists) {
  auto store = open();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const auto entries = store->getEntries();
      // Newest first, every one present: "entry n", "entry n-1", ...
      for (std::size_t i = 1; i < entries.size(); ++i) {
        // substr(6) skips "entry " so stoi reads the number.
        ASSERT_GT(std::stoi(entries[i - 1].text.substr(6)), std::stoi(entries[i].text.substr(6)));
      }
    }
  });
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(store->addEntry("entry " + std::to_string(i)));
  done = true;
  reader.join();
  EXPECT_EQ(store->getEntries().size(), 60u);
}

}  // namespace
}  // namespace murmurel
