#include "platform/linux/single_instance.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/linux/termination_signals.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

TEST(SingleInstanceTest, ASecondStartFindsTheFirstAndKnocksWithoutTakingOver) {
  testing::TempDir runtime;
  const std::filesystem::path folder = runtime.path() / "murmurel";
  auto first = SingleInstance::acquire(folder);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  EXPECT_EQ(SingleInstance::acquire(folder), nullptr);
  EXPECT_FALSE(readable(first->listenFd()));
  EXPECT_TRUE(SingleInstance::notifyRunningInstance(folder));
  EXPECT_TRUE(SingleInstance::notifyRunningInstance(folder));
  EXPECT_TRUE(readable(first->listenFd()));
  EXPECT_EQ(first->takeRequests(), 2);
  EXPECT_EQ(first->takeRequests(), 0);

  // Gone: the lock is free and nobody answers any more.
  first.reset();
  EXPECT_FALSE(SingleInstance::notifyRunningInstance(folder));
  auto next = SingleInstance::acquire(folder);
  ASSERT_TRUE(next);
  EXPECT_TRUE(SingleInstance::notifyRunningInstance(folder));
}

TEST(SingleInstanceTest, ASocketLeftByADeadInstanceIsReplaced) {
  testing::TempDir runtime;
  const std::filesystem::path folder = runtime.path() / "murmurel";
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  std::ofstream(folder / SingleInstance::kSocketFileName) << "stale";
  auto instance = SingleInstance::acquire(folder);
  ASSERT_TRUE(instance);
  EXPECT_TRUE(SingleInstance::notifyRunningInstance(folder));
  EXPECT_EQ(instance->takeRequests(), 1);
}

TEST(SingleInstanceTest, AFolderOthersMayWriteOrALinkIsRefused) {
  testing::TempDir runtime;
  const std::filesystem::path open = runtime.path() / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);
  EXPECT_THROW(SingleInstance::acquire(open), std::system_error);

  const std::filesystem::path link = runtime.path() / "link";
  std::filesystem::create_directory(runtime.path() / "target");
  std::filesystem::create_directory_symlink(runtime.path() / "target", link);
  EXPECT_THROW(SingleInstance::acquire(link), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(runtime.path() / "target" / SingleInstance::kLockFileName));
}

TEST(TerminationSignalPipeTest, SigtermAndSigintArriveAsReadableNumbersAndTheHandlersGoAfterwards) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    TerminationSignalPipe pipe;
    EXPECT_FALSE(readable(pipe.readFd()));
    ::raise(SIGTERM);
    ::raise(SIGINT);
    EXPECT_TRUE(readable(pipe.readFd()));
    EXPECT_EQ(pipe.takeSignal(), SIGTERM);
    EXPECT_EQ(pipe.takeSignal(), SIGINT);
    EXPECT_EQ(pipe.takeSignal(), std::nullopt);
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A restart blocks the signals, execs, and the new image makes its pipe. A SIGTERM sent
// in between must wait for that pipe, not end the new image before it recorded anything.
// A child stands in for both images: its first pipe goes as the exec would take it,
// with the signal pending and blocked, and its second one is the new image's.
TEST(TerminationSignalPipeTest, ASignalSentWhileBlockedForARestartArrivesInTheNextPipe) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::optional<TerminationSignalPipe> before;
    before.emplace();
    before->blockForExec();
    ::raise(SIGTERM);
    if (before->takeSignal()) ::_exit(3);  // it must wait blocked, not arrive here
    before.reset();  // the default action is back, as after an exec
    TerminationSignalPipe after;
    ::_exit(after.takeSignal() == SIGTERM ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the signal never reached the new pipe, 3: it was not held back";
}

}  // namespace
}  // namespace murmurel
