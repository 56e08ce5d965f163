// A process killed with SIGKILL in the middle of saving the upload queue leaves a
// queue file that still reads whole: the old list or the new one.

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file_system.h"
#include "diagnostics/log_payload.h"
#include "testing/child_process.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

// Starts the probe, waits for its first save, and kills it while it keeps saving.
void killDuringASave(const std::filesystem::path& queueFile) {
  testing::ChildProcess probe({MURMUREL_PENDING_LOGS_PROBE, queueFile.string()});
  ASSERT_NE(probe.readUntil("saving\n").find("saving"), std::string::npos);
  const int status = probe.killAndWait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(PendingLogStoreSystemTest, TheQueueFileSurvivesAKillDuringASave) {
  testing::TempDir dir;
  const std::filesystem::path queueFile = dir.path() / "pending_logs.json";
  for (int round = 0; round < 5; ++round) {
    killDuringASave(queueFile);
    const auto entries = PendingLogStore(FileSystem::standard(), WallClock::instance(), queueFile).load();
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
