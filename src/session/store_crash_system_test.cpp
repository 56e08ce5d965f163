// A real process rewrites a store in a loop and is killed with SIGKILL at random
// moments; whatever moment it dies at, the file holds either the last state whose save
// returned or the next one, complete.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/config_manager.h"
#include "session/history_manager.h"
#include "session/store_test_support.h"

extern char** environ;

namespace murmurel {
namespace {

// The child with its stdout on a pipe; killed and reaped on destruction at the latest.
class RewriteChild {
 public:
  RewriteChild(const char* kind, const std::filesystem::path& folder) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string folderText = folder.string();
    char* argv[] = {const_cast<char*>(MURMUREL_STORE_REWRITE_CHILD), const_cast<char*>(kind),
                    const_cast<char*>(folderText.c_str()), nullptr};
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    output_ = fds[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn failed");
    }
  }

  ~RewriteChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
  }

  // Reads reports until one at least `number` arrives; the last one read, or 0 when
  // the child ended first.
  long readUntil(long number) {
    while (last_ < number) {
      if (!readSome()) break;
    }
    return last_;
  }

  // Kills the child, reaps it, and answers the last save it reported.
  long killAndDrain() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
    while (readSome()) {
    }
    return last_;
  }

 private:
  bool readSome() {
    char buffer[4096];
    ssize_t n;
    do {
      n = ::read(output_, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      last_ = std::stol(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  long last_ = 0;
};

// The number of the newest change the file holds, after checking that the file is
// whole: a store opened on it finds every change up to that one and nothing else.
long newestChangeInFile(const char* kind, testing::StoreFixture& fixture) {
  if (std::string_view(kind) == "config") {
    ConfigManager store(ConfigManager::Options{fixture.folder(), &fixture.clock(), &fixture.logger()});
    const auto words = store.getCustomWords();
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], "word " + std::to_string(i + 1));
    return static_cast<long>(words.size());
  }
  HistoryManager store(HistoryManager::Options{fixture.folder(), &fixture.clock(), &fixture.logger()});
  const auto entries = store.getEntries();
  if (entries.empty()) return 0;
  const long newest = std::stol(entries[0].text.substr(6));
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(std::min<long>(newest, 100)));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].text, "entry " + std::to_string(newest - static_cast<long>(i)));
  }
  return newest;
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

  long acknowledged = 0;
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
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreCrashTest, ::testing::Values("config", "history"));

}  // namespace
}  // namespace murmurel
