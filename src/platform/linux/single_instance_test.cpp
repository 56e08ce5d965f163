#include "platform/linux/single_instance.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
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

// SIGHUP too: a closed terminal and a logout ask for a quit as SIGTERM does.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

TEST(TerminationSignalPipeTest, EachTerminationSignalArrivesAsAReadableNumberAndTheHandlersGoAfterwards) {
  struct sigaction before[std::size(kTerminationSignals)] {};
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) ::sigaction(kTerminationSignals[i], nullptr, &before[i]);
  {
    TerminationSignalPipe pipe;
    EXPECT_FALSE(readable(pipe.readFd()));
    EXPECT_FALSE(pipe.signalTaken());
    for (const int number : kTerminationSignals) ::raise(number);
    // Known from the handler on, before anyone reads the pipe.
    EXPECT_TRUE(pipe.signalTaken());
    EXPECT_TRUE(readable(pipe.readFd()));
    for (const int number : kTerminationSignals) EXPECT_EQ(pipe.takeSignal(), number);
    EXPECT_EQ(pipe.takeSignal(), std::nullopt);
  }
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
    struct sigaction after {};
    ::sigaction(kTerminationSignals[i], nullptr, &after);
    EXPECT_EQ(after.sa_handler, before[i].sa_handler) << ::strsignal(kTerminationSignals[i]);
  }
}

// A restart blocks the signals, execs, and the new image makes its pipe. A signal sent
// in between must wait for that pipe, not end the new image before it recorded anything.
// A child stands in for both images: its first pipe goes as the exec would take it,
// with the signals pending and blocked, and its second one is the new image's.
TEST(TerminationSignalPipeTest, ASignalSentWhileBlockedForARestartArrivesInTheNextPipe) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::optional<TerminationSignalPipe> before;
    before.emplace();
    before->blockForExec();
    for (const int number : kTerminationSignals) ::raise(number);
    if (before->takeSignal()) ::_exit(3);  // they must wait blocked, not arrive here
    before.reset();  // the default actions are back, as after an exec
    TerminationSignalPipe after;
    std::set<int> arrived;
    while (const std::optional<int> number = after.takeSignal()) arrived.insert(*number);
    ::_exit(arrived == std::set<int>(std::begin(kTerminationSignals), std::end(kTerminationSignals)) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a signal never reached the new pipe, 3: one was not held back";
}

}  // namespace
}  // namespace murmurel
