// A real process rewrites a store in a loop and is killed with SIGKILL at random
// moments; whatever moment it dies at, the file holds either the last state whose save
// returned or the next one, complete.

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "session/config_manager.h"
#include "session/history_manager.h"
#include "session/store_test_support.h"
#include "testing/child_process.h"

namespace murmurel {
namespace {

// The child, which prints the number of each change once its save has returned.
class RewriteChild {
 public:
  RewriteChild(const char* kind, const std::filesystem::path& folder)
      : process_({MURMUREL_STORE_REWRITE_CHILD, kind, folder.string()}) {}

  // Reads reports until one at least `number` arrives; the last one read, or 0 when
  // the child ended first.
  long readUntil(long number) {
    while (last_ < number) {
      if (!readReport()) break;
    }
    return last_;
  }

  // Kills the child, reaps it, and answers the last save it reported.
  long killAndDrain() {
    const int status = process_.killAndWait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
    while (readReport()) {
    }
    return last_;
  }

 private:
  bool readReport() {
    const std::string line = process_.readLine();
    if (line.empty()) return false;
    last_ = std::stol(line);
    return true;
  }

  testing::ChildProcess process_;
  long last_ = 0;
};

// The number of the newest change the file holds, after checking that the file is
// whole: a store opened on it finds every change up to that one and nothing else.
long newestChangeInFile(const char* kind, testing::StoreFixture& fixture) {
  if (std::string_view(kind) == "config") {
    ConfigManager store(FileSystem::standard(), fixture.clock(), fixture.logger(),
                        ConfigManager::Options{fixture.folder()});
    const auto words = store.getCustomWords();
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], "word " + std::to_string(i + 1));
    return static_cast<long>(words.size());
  }
  HistoryManager store(FileSystem::standard(), fixture.clock(), fixture.logger(),
                       HistoryManager::Options{fixture.folder()});
  const auto entries = store.getEntries();
  if (entries.empty()) return 0;
  const long newest = std::stol(entries[0].text.substr(6));
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(std::min<long>(newest, 100)));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].text, "entry " + std::to_string(newest - static_cast<long>(i)));
  }
  return newest;
}

// The store opened by a new process, as at the next launch.
void openInANewProcess(const char* kind, const std::filesystem::path& folder) {
  testing::ChildProcess next({MURMUREL_STORE_REWRITE_CHILD, std::string("open-") + kind, folder.string()});
  const int status = next.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

class StoreCrashTest : public ::testing::TestWithParam<const char*> {};

TEST_P(StoreCrashTest, AKilledWriterLeavesTheOldOrTheNewFileWhole) {
  const char* kind = GetParam();
  testing::StoreFixture fixture;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> changesPerRun(1, 12);
  // A save takes a millisecond or so; the kill lands anywhere in and around one.
  std::uniform_int_distribution<int> delayMicros(0, 3000);

  const std::string temporaryPrefix = std::string(".") + kind + ".json.tmp-";
  long acknowledged = 0;
  int runsLeavingACopy = 0;
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    long reported;
    {
      RewriteChild child(kind, fixture.folder());
      ASSERT_GE(child.readUntil(acknowledged + changesPerRun(random)), acknowledged + 1) << "the child stopped";
      // The moment of the kill is random; no outcome depends on it.
      std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
      reported = child.killAndDrain();
    }
    const long inFile = newestChangeInFile(kind, fixture);
    EXPECT_TRUE(inFile == reported || inFile == reported + 1)
        << "the file holds change " << inFile << " after change " << reported << " was reported saved";
    EXPECT_TRUE(testing::filesStartingWith(fixture.folder(), std::string(kind) == "config" ? "config.json.corrupt"
                                                                                            : "history.json.corrupt")
                    .empty())
        << "a killed writer left a file the store could not read";
    acknowledged = inFile;

    // A kill during a save can leave its hidden temporary copy; the next launch removes it.
    if (!testing::filesStartingWith(fixture.folder(), temporaryPrefix).empty()) ++runsLeavingACopy;
    openInANewProcess(kind, fixture.folder());
    EXPECT_EQ(testing::filesStartingWith(fixture.folder(), temporaryPrefix), std::vector<std::string>{})
        << "a copy the killed save left survived the next launch";
  }
  RecordProperty("runs_leaving_a_temporary_copy", runsLeavingACopy);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreCrashTest, ::testing::Values("config", "history"));

}  // namespace
}  // namespace murmurel
