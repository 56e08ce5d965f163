// A process killed with SIGKILL in the middle of saving the upload queue leaves a
// queue file that still reads whole: the old list or the new one.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/log_payload.h"
#include "testing/temp_home.h"

extern char** environ;

namespace murmurel {
namespace {

// Starts the probe, waits for its first save, and kills it while it keeps saving.
void killDuringASave(const std::filesystem::path& queueFile) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string file = queueFile.string();
  char* argv[] = {const_cast<char*>(MURMUREL_PENDING_LOGS_PROBE), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ASSERT_EQ(spawned, 0);

  std::string said;
  char buffer[64];
  while (said.find("saving\n") == std::string::npos) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_NE(said.find("saving"), std::string::npos);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(PendingLogStoreSystemTest, TheQueueFileSurvivesAKillDuringASave) {
  testing::TempDir dir;
  const std::filesystem::path queueFile = dir.path() / "pending_logs.json";
  for (int round = 0; round < 5; ++round) {
    killDuringASave(queueFile);
    const auto entries = PendingLogStore(queueFile).load();
    ASSERT_TRUE(entries) << "round " << round;
    ASSERT_GE(entries->size(), 1u);
    ASSERT_LE(entries->size(), PendingLogStore::kMaxEntries);
    for (const LogPayload& entry : *entries) {
      ASSERT_EQ(entry.logs.size(), 512u * 1024u);
      EXPECT_EQ(entry.logs.find_first_not_of(entry.logs.front()), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace murmurel
