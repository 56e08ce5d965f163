#include "platform/linux/termination_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/wait_until.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool descriptorReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

// Runs `body` in a child process of a single thread, as the application's main is
// before it makes any: the signals it sends itself reach no thread of the test. Its
// complaints, one per line, come back as failures; so does its end by a signal.
void inChild(const std::function<void(std::vector<std::string>& complaints)>& body) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe[0]);
    std::vector<std::string> complaints;
    body(complaints);
    std::string text;
    for (const std::string& complaint : complaints) text += complaint + "\n";
    [[maybe_unused]] const ssize_t written = ::write(pipe[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the child was ended by signal " << WTERMSIG(status) << "\n" << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) ADD_FAILURE() << line;
}

#define CHILD_EXPECT(complaints, condition) \
  if (!(condition)) (complaints).push_back(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #condition)

std::set<int> takeAll(TerminationSignals& signals) {
  std::set<int> taken;
  while (const std::optional<int> number = signals.takeSignal()) taken.insert(*number);
  return taken;
}

bool blocked(int number) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, number) == 1;
}

void (*handlerOf(int number))(int) {
  struct sigaction action {};
  ::sigaction(number, nullptr, &action);
  return action.sa_handler;
}

// Each signal sent to the process waits, blocked, for the descriptor: every thread
// knows it was sent from that moment, before the main thread reads it; it is read once;
// and the process is as it was once the object goes.
TEST(TerminationSignalsTest, ASignalSentToTheProcessIsKnownAtOnceAndReadOnceFromTheDescriptor) {
  inChild([](std::vector<std::string>& complaints) {
    std::vector<void (*)(int)> before;
    for (const int number : kTerminationSignals) {
      CHILD_EXPECT(complaints, !blocked(number));
      before.push_back(handlerOf(number));
    }
    {
      TerminationSignals signals;
      CHILD_EXPECT(complaints, signals.watched() == (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
      for (const int number : kTerminationSignals) CHILD_EXPECT(complaints, blocked(number));
      CHILD_EXPECT(complaints, !descriptorReadable(signals.readFd()));
      CHILD_EXPECT(complaints, !signals.signalTaken());
      for (const int number : kTerminationSignals) {
        ::kill(::getpid(), number);
        // Asked on another thread, as the worker's spawn asks it.
        bool known = false;
        std::thread([&] { known = signals.signalTaken(); }).join();
        CHILD_EXPECT(complaints, known);
      }
      CHILD_EXPECT(complaints, descriptorReadable(signals.readFd()));
      CHILD_EXPECT(complaints, takeAll(signals) == (std::set<int>{SIGTERM, SIGINT, SIGHUP}));
      CHILD_EXPECT(complaints, !descriptorReadable(signals.readFd()));
      CHILD_EXPECT(complaints, signals.signalTaken());
    }
    for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i) {
      CHILD_EXPECT(complaints, !blocked(kTerminationSignals[i]));
      CHILD_EXPECT(complaints, handlerOf(kTerminationSignals[i]) == before[i]);
    }
  });
}

// The point of taking the signals through a descriptor: a call under way when one comes
// is not interrupted. Here the main thread waits in poll, which a caught signal would
// end with EINTR whatever SA_RESTART says.
TEST(TerminationSignalsTest, ACallUnderWayWhenASignalComesGoesOnUninterrupted) {
  inChild([](std::vector<std::string>& complaints) {
    TerminationSignals signals;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return complaints.push_back("pipe2");
    const pid_t mainThread = ::getpid();
    std::atomic<bool> inPoll = false;
    std::thread sender([&] {
      // Sent only once the main thread sleeps in the call, as the kernel shows it.
      const std::string syscallFile = "/proc/self/task/" + std::to_string(mainThread) + "/syscall";
      inPoll = testing::waitUntil([&] {
        std::ifstream file(syscallFile);
        long number = -1;
        file >> number;
#ifdef SYS_poll
        if (number == SYS_poll) return true;
#endif
        return number == SYS_ppoll;
      });
      for (const int number : kTerminationSignals) ::kill(::getpid(), number);
      [[maybe_unused]] const ssize_t written = ::write(wake[1], "w", 1);
    });
    pollfd entry{wake[0], POLLIN, 0};
    const int polled = ::poll(&entry, 1, 20'000);
    const int error = errno;
    sender.join();
    CHILD_EXPECT(complaints, inPoll.load());
    if (polled != 1) complaints.push_back("poll returned " + std::to_string(polled) + ": " + std::strerror(error));
    CHILD_EXPECT(complaints, takeAll(signals) == (std::set<int>{SIGTERM, SIGINT, SIGHUP}));
  });
}

// nohup ignores SIGHUP, and a shell runs a background job without job control with
// SIGINT ignored: such a signal stays ignored, is not blocked, and ends nothing.
TEST(TerminationSignalsTest, ASignalIgnoredWhenTheProcessStartedStaysIgnored) {
  for (const int ignored : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(::strsignal(ignored));
    inChild([ignored](std::vector<std::string>& complaints) {
      ::signal(ignored, SIG_IGN);
      TerminationSignals signals;
      for (const int number : signals.watched()) CHILD_EXPECT(complaints, number != ignored);
      CHILD_EXPECT(complaints, signals.watched().size() == 2u);
      CHILD_EXPECT(complaints, handlerOf(ignored) == SIG_IGN);
      CHILD_EXPECT(complaints, !blocked(ignored));
      ::kill(::getpid(), ignored);
      CHILD_EXPECT(complaints, !signals.signalTaken());
      CHILD_EXPECT(complaints, !descriptorReadable(signals.readFd()));
      ::kill(::getpid(), SIGTERM);
      CHILD_EXPECT(complaints, signals.signalTaken());
      CHILD_EXPECT(complaints, takeAll(signals) == std::set<int>{SIGTERM});
    });
  }
}

// A thread that has the signals unblocked (a library's, say) takes one when the kernel
// picks it: it is handed on to the reading thread, not taken with its default action.
TEST(TerminationSignalsTest, ASignalCaughtByAThreadThatHasItUnblockedIsHandedOnToTheReader) {
#if defined(__SANITIZE_THREAD__)
  // Its own handler takes the signal and runs ours later, from a queue that in a child
  // forked from this many-threaded process is at times never run (7 of 20 runs).
  GTEST_SKIP() << "the thread sanitizer runs signal handlers through a queue of its own";
#endif
  inChild([](std::vector<std::string>& complaints) {
    TerminationSignals signals;
    int release[2];
    if (::pipe2(release, O_CLOEXEC) != 0) return complaints.push_back("pipe2");
    std::atomic<bool> unblocked = false;
    std::thread stray([&] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      unblocked = true;
      // Blocked in a read as the signal comes, which the signal cuts short.
      char byte = 0;
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
    });
    if (!testing::waitUntil([&] { return unblocked.load(); })) complaints.push_back("the thread never started");
    // The only thread that takes it is the stray one. The descriptor may show it as
    // pending before that thread takes it off, and again once it was handed on.
    ::kill(::getpid(), SIGTERM);
    std::optional<int> taken;
    CHILD_EXPECT(complaints, testing::waitUntil([&] {
      pollfd entry{signals.readFd(), POLLIN, 0};
      if (::poll(&entry, 1, 20'000) == 1) taken = signals.takeSignal();
      return taken.has_value();
    }));
    CHILD_EXPECT(complaints, taken == std::optional<int>(SIGTERM));
    CHILD_EXPECT(complaints, signals.signalTaken());
    CHILD_EXPECT(complaints, signals.takeSignal() == std::nullopt);
    [[maybe_unused]] const ssize_t written = ::write(release[1], "r", 1);
    stray.join();
    ::close(release[0]);
    ::close(release[1]);
  });
}

// A restart execs with the signals blocked: those sent before the exec wait for the new
// image, which reads them; one ignored before stays ignored in it.
TEST(TerminationSignalsTest, SignalsSentBeforeARestartsExecAreReadByTheNewImage) {
  struct Case {
    const char* name;
    bool hangupIgnored;
    const char* expected;
  };
  const Case cases[] = {
      {"every signal watched", false, "watching 15 2 1\nsignal 1\nsignal 2\nsignal 15\n"},
      {"a hangup ignored from the start", true, "watching 15 2\nsignal 2\nsignal 15\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.hangupIgnored) ::signal(SIGHUP, SIG_IGN);
      ::dup2(output[1], STDOUT_FILENO);
      TerminationSignals before;
      for (const int number : kTerminationSignals) ::kill(::getpid(), number);
      char program[] = MURMUREL_TERMINATION_SIGNALS_PROBE;
      char mode[] = "pending";
      char* argv[] = {program, mode, nullptr};
      ::execv(program, argv);
      ::_exit(127);
    }
    ::close(output[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(output[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the new image was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, c.expected);
  }
}

// Real starts with a signal ignored: through nohup, and as a shell's background job
// (no job control: the job ignores SIGINT). The ignored signal leaves the program
// running, and SIGTERM then ends it through its own quit.
TEST(TerminationSignalsTest, AProgramStartedUnderNohupOrInTheBackgroundIgnoresWhatItWasMeantTo) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int ignored;
    const char* watching;
  };
  const std::string probe = MURMUREL_TERMINATION_SIGNALS_PROBE;
  const Case cases[] = {
      {"nohup", {"nohup", probe, "watch"}, SIGHUP, "watching 15 2"},
      // The shell waits for its job; exec would make the job the shell itself.
      {"a script's background job", {"/bin/sh", "-c", "'" + probe + "' watch & wait"}, SIGINT, "watching 15 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChildProcess shell(c.argv);
    EXPECT_EQ(shell.readLine(), c.watching);
    // The probe itself: the shell's or nohup's only child, or nohup become the probe.
    pid_t probePid = shell.pid();
    if (c.ignored == SIGINT) {
      std::ifstream children("/proc/" + std::to_string(shell.pid()) + "/task/" + std::to_string(shell.pid()) +
                             "/children");
      children >> probePid;
    }
    ASSERT_GT(probePid, 0);
    ::kill(probePid, c.ignored);
    ::kill(probePid, SIGTERM);
    // Had the first been taken, it would be read before SIGTERM (lower numbers first).
    EXPECT_EQ(shell.readLine(), "signal 15");
    const int status = shell.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
}  // namespace murmurel
