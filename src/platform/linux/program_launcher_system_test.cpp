// Programs that run on their own, as real processes watched on a real reactor: each one
// that ends is reaped, and its status is passed on, with a process descriptor or without
// one. One that is still running when the reactor goes is left to run, and nothing
// waits for it.

#include "platform/linux/program_launcher.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/fd_reactor.h"
#include "platform/linux/test_support/process_inspection.h"
#include "testing/held_program.h"
#include "testing/temp_home.h"
#include "testing/test_files.h"
#include "testing/wait_until.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// As on a kernel older than Linux 5.3.
ProgramLauncher::Options withoutProcessDescriptors() {
  ProgramLauncher::Options options;
  options.openProcessDescriptor = [](pid_t) { return -ENOSYS; };
  return options;
}

bool runningProgram(pid_t pid) {
  const auto status = testing::processStatus(pid);
  return status && status->state != 'Z';
}

TEST(ProgramLauncherTest, AProgramThatEndsIsReapedAndItsWaitStatusPassedOn) {
  testing::TempDir dir;
  FdReactor reactor("launcher-watch");
  struct Case {
    const char* script;
    int exitStatus;  // -1: ended by SIGKILL
  };
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 4", 4}, {"kill -9 $$", -1}};
  for (const bool descriptors : {true, false}) {
    ProgramLauncher launcher(reactor, descriptors ? ProgramLauncher::Options{} : withoutProcessDescriptors());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.script) + (descriptors ? "" : ", without process descriptors"));
      const fs::path program = dir.path() / "program";
      testing::writeFile(program, std::string("#!/bin/sh\n") + c.script + "\n", 0700);
      std::vector<int> statuses;
      const ProgramLauncher::Launched launched =
          launcher.launch({program.string()}, [&](int status) { statuses.push_back(status); });
      ASSERT_GT(launched.pid, 0) << launched.error;
      launcher.waitUntilCollected();
      ASSERT_EQ(statuses.size(), 1u);
      if (c.exitStatus >= 0) {
        EXPECT_TRUE(WIFEXITED(statuses[0]) && WEXITSTATUS(statuses[0]) == c.exitStatus) << statuses[0];
      } else {
        EXPECT_TRUE(WIFSIGNALED(statuses[0]) && WTERMSIG(statuses[0]) == SIGKILL) << statuses[0];
      }
      EXPECT_EQ(testing::processStatus(launched.pid), std::nullopt) << "left a zombie";
    }
  }
  const ProgramLauncher::Launched missing = ProgramLauncher(reactor).launch({(dir.path() / "missing").string()});
  EXPECT_EQ(missing.pid, -1);
  EXPECT_EQ(missing.error, ENOENT);
}

// The application runs with the termination signals blocked in every thread; a program
// it opens starts with none blocked, so that a SIGTERM (a logout's, the user's) ends it.
TEST(ProgramLauncherTest, AProgramStartsWithNoSignalBlockedWhateverItsLauncherBlocks) {
  testing::TempDir dir;
  FdReactor reactor("launcher-watch");
  ProgramLauncher launcher(reactor);
  const fs::path program = dir.path() / "program";
  testing::writeFile(program, "#!/bin/sh\nkill -TERM $$\nexit 0\n", 0700);
  std::promise<int> ended;
  std::thread([&] {
    sigset_t termination;
    sigemptyset(&termination);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, number);
    ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    const ProgramLauncher::Launched launched =
        launcher.launch({program.string()}, [&](int status) { ended.set_value(status); });
    if (launched.pid <= 0) ended.set_value(-1);
  }).join();
  auto status = ended.get_future();
  ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
  const int raw = status.get();
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << "wait status " << raw;
}

TEST(ProgramLauncherTest, AProgramThatEndsAfterItsLauncherWentIsStillReaped) {
  testing::TempDir dir;
  testing::HeldProgram held(dir.path() / "held");
  FdReactor reactor("launcher-watch");
  std::promise<int> ended;
  pid_t pid = -1;
  {
    ProgramLauncher launcher(reactor);
    pid = launcher.launch({held.path().string()}, [&](int status) { ended.set_value(status); }).pid;
    ASSERT_GT(pid, 0);
  }
  ASSERT_TRUE(testing::waitUntil([&] { return held.started().size() == 1; }));
  held.release(5);
  std::future<int> status = ended.get_future();
  ASSERT_EQ(status.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(WEXITSTATUS(status.get()), 5);
  EXPECT_EQ(testing::processStatus(pid), std::nullopt) << "left a zombie";
}

// The quit's case: the reactor goes while a program it watches still runs. Its watch is
// dropped at once, no thread waits for the program, and the program runs on in the
// session of its own it was started in. Nobody is told it ended, because it has not.
TEST(ProgramLauncherTest, AProgramStillRunningWhenTheReactorGoesIsLeftToRunOnItsOwn) {
  testing::TempDir dir;
  testing::HeldProgram held(dir.path() / "held");
  for (const bool descriptors : {true, false}) {
    SCOPED_TRACE(descriptors ? "with process descriptors" : "without process descriptors");
    auto reactor = std::make_unique<FdReactor>("launcher-watch");
    ProgramLauncher launcher(*reactor, descriptors ? ProgramLauncher::Options{} : withoutProcessDescriptors());
    std::mutex mutex;
    std::vector<int> statuses;
    const pid_t pid = launcher
                          .launch({held.path().string()},
                                  [&](int status) {
                                    std::lock_guard lock(mutex);
                                    statuses.push_back(status);
                                  })
                          .pid;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testing::waitUntil([&] {
      const std::vector<pid_t> started = held.started();
      return !started.empty() && started.back() == pid;
    }));
    EXPECT_EQ(::getsid(pid), pid) << "not in a session of its own";

    const auto before = std::chrono::steady_clock::now();
    reactor.reset();
    launcher.waitUntilCollected();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the reactor waited for the program";
    EXPECT_TRUE(runningProgram(pid));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(statuses.empty());
  }
  held.killAll();
  EXPECT_TRUE(testing::childProcesses().empty()) << "a killed program was left a zombie";
}

}  // namespace
}  // namespace murmurel
