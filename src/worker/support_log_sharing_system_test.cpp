// The application and the worker append to one "app.log" from two processes at
// once, each through its own writer; the shared file lock must keep every line whole
// and every rotation consistent.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_home.h"

extern char** environ;

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kLinesPerWriter = 3000;
constexpr std::uint64_t kMaxFileSize = 16 * 1024;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

pid_t spawnWriter(const std::string& role, const fs::path& folder, int gate) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, gate, 3);
  std::string lines = std::to_string(kLinesPerWriter);
  std::string maxSize = std::to_string(kMaxFileSize);
  std::vector<char*> argv = {const_cast<char*>(MURMUREL_SUPPORT_LOG_CHILD), const_cast<char*>(role.c_str()),
                             const_cast<char*>(folder.c_str()), lines.data(), maxSize.data(), nullptr};
  pid_t pid = -1;
  int result = ::posix_spawn(&pid, MURMUREL_SUPPORT_LOG_CHILD, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? pid : -1;
}

int waitForExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct WriterTrace {
  std::vector<int> sequence;          // in file order, oldest file first
  std::vector<std::string> fileOf;    // which file each entry came from
};

TEST(SupportLogSharingSystemTest, ApplicationAndWorkerProcessesShareOneRotatingLog) {
  testing::TempDir temp;
  fs::path folder = temp.path() / "MURMUREL";

  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  pid_t app = spawnWriter("app", folder, gate[0]);
  pid_t worker = spawnWriter("worker", folder, gate[0]);
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate for both at once
  ASSERT_GT(app, 0);
  ASSERT_GT(worker, 0);
  EXPECT_EQ(waitForExit(app), 0) << "the application's logger reported a failed append";
  EXPECT_EQ(waitForExit(worker), 0);

  // Two backups at most, the newer one in ".1".
  const std::vector<std::string> files = {"app.log.2", "app.log.1", "app.log"};
  for (const auto& name : files) ASSERT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_FALSE(fs::exists(folder / "app.log.3"));

  std::map<std::string, WriterTrace> traces;  // by writer: "app" or "worker"
  int initializedLines = 0;
  std::size_t longestLine = 0;
  for (const auto& name : files) {
    std::string content = readFile(folder / name);
    ASSERT_FALSE(content.empty()) << name;
    EXPECT_EQ(content.back(), '\n') << name << " ends inside a line";
    if (name != "app.log") {
      // A file is rotated only once it is above the limit.
      EXPECT_GT(content.size(), kMaxFileSize) << name;
    }

    std::istringstream lines(content);
    std::string text;
    while (std::getline(lines, text)) {
      longestLine = std::max(longestLine, text.size() + 1);
      json line = json::parse(text, nullptr, /*allow_exceptions=*/false);
      ASSERT_TRUE(line.is_object()) << name << ": torn or broken line: " << text;
      ASSERT_TRUE(line.contains("ts") && line.contains("lvl") && line.contains("cmp") && line.contains("msg"))
          << text;
      if (line["msg"] == "Logger initialized") {
        ++initializedLines;
        continue;
      }
      ASSERT_EQ(line["msg"], "stress") << text;
      bool fromWorker = line["cmp"] == "native-worker";
      WriterTrace& trace = traces[fromWorker ? "worker" : "app"];
      trace.sequence.push_back(fromWorker ? line["sample_count"].get<int>() : line["seq"].get<int>());
      trace.fileOf.push_back(name);
    }
  }
  for (const auto& name : {"app.log.2", "app.log.1"}) {
    EXPECT_LE(readFile(folder / name).size(), kMaxFileSize + longestLine) << name;
  }

  // Rotation drops only whole files of the oldest lines, so each writer's surviving
  // lines are an unbroken run that ends with its last line, in order across the files.
  int survivors = initializedLines;
  int dropped = 0;
  for (const auto& writer : {"app", "worker"}) {
    const WriterTrace& trace = traces[writer];
    ASSERT_FALSE(trace.sequence.empty()) << writer;
    for (std::size_t i = 1; i < trace.sequence.size(); ++i) {
      ASSERT_EQ(trace.sequence[i], trace.sequence[i - 1] + 1)
          << writer << " line missing, repeated or out of order in " << trace.fileOf[i];
    }
    EXPECT_EQ(trace.sequence.back(), kLinesPerWriter - 1) << writer;
    survivors += static_cast<int>(trace.sequence.size());
    dropped += trace.sequence.front();
  }
  EXPECT_LE(initializedLines, 1);
  // Everything written is either still in the files or went with a dropped backup.
  EXPECT_EQ(survivors + dropped + (1 - initializedLines), 2 * kLinesPerWriter + 1);
  // Both processes really wrote at the same time: the newest files hold both.
  EXPECT_GT(dropped, 0);
}

}  // namespace
}  // namespace murmurel
