// The application and the worker append to one "app.log" from two processes at
// once, each through its own writer; the shared file lock must keep every line whole
// and every rotation consistent.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_files.h"
#include "testing/tied_child.h"


namespace murmurel {
namespace {

using testing::readFile;

namespace fs = std::filesystem;
using json = nlohmann::json;

// Both writers run each round at the same time, and no writer starts a round before
// the other has finished the previous one, so neither can run far ahead and see all
// of its lines rotated away by the other.
constexpr int kRounds = 40;
constexpr int kLinesPerRound = 50;
constexpr int kLinesPerWriter = kRounds * kLinesPerRound;
constexpr std::uint64_t kMaxFileSize = 16 * 1024;

// One writer process, with the pipes through which the test paces its rounds.
struct Writer {
  pid_t pid = -1;
  int go = -1;    // the test writes one byte per round
  int done = -1;  // the child writes one byte per finished round
};

Writer spawnWriter(const std::string& role, const fs::path& folder) {
  int go[2];
  int done[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return {};
  if (::pipe2(done, O_CLOEXEC) != 0) return {};
  Writer writer;
  try {
    writer.pid = testing::spawnTiedChild(
        {{MURMUREL_SUPPORT_LOG_CHILD, role, folder.string(), std::to_string(kRounds), std::to_string(kLinesPerRound),
          std::to_string(kMaxFileSize)},
         {testing::TiedChildDescriptor::from(go[0], 3), testing::TiedChildDescriptor::from(done[1], 4)}});
  } catch (const std::system_error&) {
    writer.pid = -1;
  }
  ::close(go[0]);
  ::close(done[1]);
  writer.go = go[1];
  writer.done = done[0];
  return writer;
}

bool startRound(const Writer& writer) {
  char byte = 'g';
  return ::write(writer.go, &byte, 1) == 1;
}

bool awaitRound(const Writer& writer) {
  char byte;
  return ::read(writer.done, &byte, 1) == 1;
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

// A private folder under the given one, removed with its content at the end.
class ScratchFolder {
 public:
  explicit ScratchFolder(const fs::path& under) {
    std::string pattern = (under / "murmurel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// On a disk each append spends most of its time in fsync; in memory the appends and
// rotations of the two processes follow each other far more densely, which is where
// a gap in the locking would show.
class SupportLogSharingSystemTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SupportLogSharingSystemTest, ApplicationAndWorkerProcessesShareOneRotatingLog) {
  fs::path base = GetParam() == std::string("memory") ? fs::path("/dev/shm") : fs::temp_directory_path();
  if (!fs::is_directory(base)) GTEST_SKIP() << base << " does not exist here";
  ScratchFolder scratch(base);
  ASSERT_FALSE(scratch.path().empty());
  fs::path folder = scratch.path() / "MURMUREL";

  // A writer that dies must fail the test, not kill it when we next write to its pipe.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);

  Writer app = spawnWriter("app", folder);
  Writer worker = spawnWriter("worker", folder);
  bool paced = app.pid > 0 && worker.pid > 0;
  for (int round = 0; paced && round < kRounds; ++round) {
    paced = startRound(app) && startRound(worker) && awaitRound(app) && awaitRound(worker);
  }
  // Closing the pipes ends a child that is still waiting for a round.
  for (const Writer* writer : {&app, &worker}) {
    ::close(writer->go);
    ::close(writer->done);
  }
  int appStatus = app.pid > 0 ? waitForExit(app.pid) : -1;
  int workerStatus = worker.pid > 0 ? waitForExit(worker.pid) : -1;
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(paced) << "a writer did not finish its rounds";
  EXPECT_EQ(appStatus, 0) << "the application's logger reported a failed append";
  EXPECT_EQ(workerStatus, 0);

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
  // More than two rotations happened, so the oldest backup really was dropped.
  EXPECT_GT(dropped, 0);
}

INSTANTIATE_TEST_SUITE_P(Folders, SupportLogSharingSystemTest, ::testing::Values("disk", "memory"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace murmurel
