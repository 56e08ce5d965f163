/*
 * Tests the payload's JSON form and the queue store against the real file system inside a
 * temporary folder. The payload tests round-trip every field and check which missing or mistyped
 * keys fromJson refuses. The store tests cover the five-entry cap, the file's permissions, removal
 * on an empty list, and refusal of malformed, oversized, linked and FIFO files. They also cover
 * cleanup of a killed save's copy and check that a failed save keeps the previous contents.
 */
#include "diagnostics/log_payload.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/json.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Builds a payload with only the required fields set and every optional field unset, so
// comparisons match the minimal JSON form.
LogPayload payload(const std::string& logs, LogMetadata metadata = {"1.2.0", "TestOS 1"}) {
  LogPayload result;
  result.logs = logs;
  result.metadata = std::move(metadata);
  return result;
}

TEST(LogPayloadTest, AbsentOptionalFieldsAreLeftOut) {
  EXPECT_EQ(payload("x").toJson(),
            json::parse(R"({"logs":"x","metadata":{"appVersion":"1.2.0","osVersion":"TestOS 1"}})"));
  LogPayload full = payload("x");
  full.piiDetected = std::vector<std::string>{"email"};
  full.piiConsentGiven = false;
  full.sessionId = "AB12CD34";
  full.rawText = "heard";
  full.formattedText = "Heard.";
  EXPECT_EQ(full.toJson(), json::parse(R"({"logs":"x","metadata":{"appVersion":"1.2.0","osVersion":"TestOS 1"},
      "piiDetected":["email"],"piiConsentGiven":false,"sessionId":"AB12CD34","rawText":"heard","formattedText":"Heard."})"));
  // Reading back what toJson wrote must give an equal payload, including the false consent and the
  // one-element detection list.
  EXPECT_EQ(LogPayload::fromJson(full.toJson()), full);
}

TEST(LogPayloadTest, ReadingRequiresTheLogsAndBothMetadataKeys) {
  // A null optional field and an unknown key are both accepted; the null leaves sessionId unset
  // and the extra key is ignored.
  EXPECT_EQ(LogPayload::fromJson(json::parse(
                R"({"logs":"x","metadata":{"appVersion":"1","osVersion":"2"},"sessionId":null,"extra":1})")),
            payload("x", {"1", "2"}));
  // Each text lacks a required key, has one of the wrong type, or has a "piiDetected" array
  // holding a number.
  for (const char* text : {R"({"metadata":{"appVersion":"1","osVersion":"2"}})", R"({"logs":"x"})",
                           R"({"logs":"x","metadata":{"appVersion":"1"}})",
                           R"({"logs":3,"metadata":{"appVersion":"1","osVersion":"2"}})",
                           R"({"logs":"x","metadata":{"appVersion":"1","osVersion":"2"},"piiDetected":[1]})"}) {
    EXPECT_THROW(LogPayload::fromJson(json::parse(text)), murmurel::json::JsonShapeError) << text;
  }
}

class PendingLogStoreTest : public ::testing::Test {
 protected:
  // The "support" folder does not exist until a save or writeRaw makes it, so saves also exercise
  // the store's folder creation.
  fs::path file() const { return dir_.path() / "support" / "pending_logs.json"; }
  void writeRaw(const std::string& bytes) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  testing::TempDir dir_;
};

TEST_F(PendingLogStoreTest, KeepsTheFiveNewestOldestFirst) {
  PendingLogStore store(FileSystem::standard(), WallClock::instance(), file());
  // Before any save there is no file, and load reports that as nullopt rather than an empty list.
  EXPECT_EQ(store.load(), std::nullopt);
  // Six appends through a five-entry cap, so the payload "1" is the one dropped.
  for (int i = 1; i <= 6; ++i) store.append(payload(std::to_string(i)));
  EXPECT_EQ(store.load(), (std::vector<LogPayload>{payload("2"), payload("3"), payload("4"), payload("5"),
                                                   payload("6")}));
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // Only the owner may read or write the queue, since it holds logs and dictated text.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PendingLogStoreTest, AnUnreadableFileIsReplacedByTheNextSave) {
  writeRaw("{not json");
  PendingLogStore store(FileSystem::standard(), WallClock::instance(), file());
  EXPECT_EQ(store.load(), std::nullopt);
  // The unparseable file counts as empty, so this append writes a fresh one-entry list over it.
  store.append(payload("a"));
  EXPECT_EQ(store.load(), std::vector<LogPayload>{payload("a")});
}

TEST_F(PendingLogStoreTest, AnEmptyListRemovesTheFile) {
  PendingLogStore store(FileSystem::standard(), WallClock::instance(), file());
  store.append(payload("a"));
  store.replace({});
  EXPECT_FALSE(fs::exists(file()));
  // The second call finds no file; the tolerated ENOENT means it must not throw.
  store.replace({});  // nothing to remove is fine
}

TEST_F(PendingLogStoreTest, BadQueueFilesAreRefusedWithinTheirBounds) {
  const std::string entry = payload("x").toJson().dump();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"notAList", entry},
      {"wrongEntryShape", "[" + entry + ",{\"logs\":1}]"},
      {"tooDeep", "[" + std::string(100, '[') + std::string(100, ']') + "]"},
      {"binary", std::string("\x00\xFF\x10", 3)},
      {"truncated", "[" + entry.substr(0, entry.size() / 2)},
  };
  for (const Case& bad : cases) {
    writeRaw(bad.bytes);
    // A fresh store for each case reads the bytes that writeRaw just left in place.
    EXPECT_EQ(PendingLogStore(FileSystem::standard(), WallClock::instance(), file()).load(), std::nullopt) << bad.name;
  }

  // Larger than the bound: refused without reading it whole.
  fs::resize_file(file(), PendingLogStore::kMaxFileBytes + 1);
  EXPECT_EQ(PendingLogStore(FileSystem::standard(), WallClock::instance(), file()).load(), std::nullopt);

  // A link in place of the file is not followed.
  fs::remove(file());
  const fs::path elsewhere = dir_.path() / "elsewhere.json";
  std::ofstream(elsewhere) << "[" << entry << "]";
  // The link points at a valid one-entry queue, so a nullopt result shows that the link itself is
  // refused.
  fs::create_symlink(elsewhere, file());
  EXPECT_EQ(PendingLogStore(FileSystem::standard(), WallClock::instance(), file()).load(), std::nullopt);
}

// A FIFO at the queue's name neither hangs a load nor stops the next save; it is kept
// aside under the time of the store's wall clock.
TEST_F(PendingLogStoreTest, AFifoAtTheQueuesNameIsMovedAsideByTheNextSave) {
  fs::create_directories(file().parent_path());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // A manual clock fixes the time the store reads, so the name of the moved-aside file can be
  // predicted exactly.
  const ManualClock wallClock(std::chrono::seconds(1'748'779'200));  // 2025-06-01T12:00:00Z
  PendingLogStore store(FileSystem::standard(), wallClock, file());
  // The FIFO is not a regular file, so load reports nullopt.
  EXPECT_EQ(store.load(), std::nullopt);
  store.append(payload("a"));
  EXPECT_EQ(store.load(), std::vector<LogPayload>{payload("a")});
  std::vector<std::string> keptAside;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    // Checking is_fifo confirms the entry is the original FIFO under a new name, not a newly made
    // file.
    if (entry.path().filename().string().starts_with("pending_logs.json.corrupt-") && entry.is_fifo()) {
      keptAside.push_back(entry.path().filename().string());
    }
  }
  // The suffix is built from the manual clock's time, not from the real one.
  EXPECT_EQ(keptAside, std::vector<std::string>{"pending_logs.json.corrupt-20250601T120000Z"});
}

// A save killed midway (see the queue's system test) leaves a hidden copy holding the
// logs; the next load removes it once it is older than the process that loads.
TEST_F(PendingLogStoreTest, LoadingRemovesACopyAKilledSaveLeft) {
  PendingLogStore store(FileSystem::standard(), WallClock::instance(), file());
  store.append(payload("kept"));
  // Named like the hidden copy an interrupted atomic save leaves beside the queue file; it holds a
  // payload that must not survive.
  const fs::path leftover = file().parent_path() / ".pending_logs.json.tmp-0123ABCD";
  std::ofstream(leftover) << "[" << payload("secret").toJson().dump() << "]";
  // Dated an hour back, so it is older than the running process and counts as left by an earlier
  // run.
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(store.load(), std::vector<LogPayload>{payload("kept")});
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(PendingLogStoreTest, ALongerListKeepsItsNewestFive) {
  std::string list = "[";
  // Seven entries are written directly, bypassing append's cap, so only load's own trimming can
  // keep the newest five.
  for (int i = 1; i <= 7; ++i) list += (i > 1 ? "," : "") + payload(std::to_string(i)).toJson().dump();
  writeRaw(list + "]");
  EXPECT_EQ(PendingLogStore(FileSystem::standard(), WallClock::instance(),
                            file()).load(), (std::vector<LogPayload>{payload("3"), payload("4"), payload("5"),
                                                                    payload("6"), payload("7")}));
}

TEST_F(PendingLogStoreTest, AFailedSaveLeavesTheFileAsItWas) {
  PendingLogStore store(FileSystem::standard(), WallClock::instance(), file());
  store.append(payload("kept"));
  LogPayload invalid = payload("x");
  // Writing this text as JSON throws inside replace, after load has run and before anything is
  // written.
  invalid.rawText = "\xC3\x28";  // not UTF-8: cannot be written as JSON
  EXPECT_ANY_THROW(store.append(invalid));
  // The earlier single entry is still there, unchanged.
  EXPECT_EQ(store.load(), std::vector<LogPayload>{payload("kept")});
}

}  // namespace
}  // namespace murmurel
