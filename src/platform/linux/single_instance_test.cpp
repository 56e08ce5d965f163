#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/linux/termination_signals.h"
#include "testing/temp_home.h"

namespace murmurel {

// Failures name the answers and outcomes.
void PrintTo(SingleInstance::Answer answer, std::ostream* out) {
  constexpr const char* kNames[] = {"raised", "unanswered", "nobody", "closed"};
  *out << kNames[static_cast<int>(answer)];
}
void PrintTo(SingleInstance::Outcome outcome, std::ostream* out) {
  constexpr const char* kNames[] = {"acquired", "raised", "running", "stillStartingOrQuitting", "stopped"};
  *out << kNames[static_cast<int>(outcome)];
}

namespace {

using namespace std::chrono_literals;

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

// Waits, bounded, until `fd` is readable; only a fault reaches the bound.
bool becomesReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 20'000) == 1;
}

using Answer = SingleInstance::Answer;
using Outcome = SingleInstance::Outcome;

TEST(SingleInstanceTest, ASecondStartFindsTheFirstAndKnocksWithoutTakingOver) {
  testing::TempDir runtime;
  const std::filesystem::path folder = runtime.path() / "murmurel";
  auto first = SingleInstance::acquire(folder);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  EXPECT_EQ(SingleInstance::acquire(folder), nullptr);
  EXPECT_FALSE(readable(first->listenFd()));
  // Each knocker waits for the answer, which comes only once the window was raised.
  auto one = std::async(std::launch::async, [&] { return SingleInstance::knock(folder, 20s); });
  auto two = std::async(std::launch::async, [&] { return SingleInstance::knock(folder, 20s); });
  int taken = 0;
  while (taken < 2 && becomesReadable(first->listenFd())) taken += first->takeRequests();
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(first->takeRequests(), 0);
  EXPECT_EQ(one.wait_for(0s), std::future_status::timeout);
  first->answerRaised();
  EXPECT_EQ(one.get(), Answer::raised);
  EXPECT_EQ(two.get(), Answer::raised);

  // Gone: the lock is free and nobody answers any more.
  first.reset();
  EXPECT_EQ(SingleInstance::knock(folder, 20s), Answer::nobody);
  auto next = SingleInstance::acquire(folder);
  ASSERT_TRUE(next);
  EXPECT_EQ(SingleInstance::knock(folder, 0s), Answer::unanswered);
  EXPECT_EQ(next->takeRequests(), 1);
}

TEST(SingleInstanceTest, ASocketLeftByADeadInstanceIsReplaced) {
  testing::TempDir runtime;
  const std::filesystem::path folder = runtime.path() / "murmurel";
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  std::ofstream(folder / SingleInstance::kSocketFileName) << "stale";
  auto instance = SingleInstance::acquire(folder);
  ASSERT_TRUE(instance);
  EXPECT_EQ(SingleInstance::knock(folder, 0s), Answer::unanswered);
  EXPECT_EQ(instance->takeRequests(), 1);
}

// Once the quit began the instance takes no knock, a knock it took but had not answered
// finds its connection closed, and the lock stays until the instance goes.
TEST(SingleInstanceTest, AnInstanceThatStoppedListeningKeepsTheLockButAnswersNoKnock) {
  testing::TempDir runtime;
  const std::filesystem::path folder = runtime.path() / "murmurel";
  auto instance = SingleInstance::acquire(folder);
  ASSERT_TRUE(instance);
  auto waiting = std::async(std::launch::async, [&] { return SingleInstance::knock(folder, 20s); });
  ASSERT_TRUE(becomesReadable(instance->listenFd()));
  ASSERT_EQ(instance->takeRequests(), 1);

  instance->stopListening();
  EXPECT_EQ(waiting.get(), Answer::closed);
  EXPECT_EQ(instance->listenFd(), -1);
  EXPECT_FALSE(std::filesystem::exists(folder / SingleInstance::kSocketFileName));
  EXPECT_EQ(SingleInstance::knock(folder, 20s), Answer::nobody);
  EXPECT_EQ(SingleInstance::acquire(folder), nullptr);
  instance->stopListening();

  instance.reset();
  EXPECT_TRUE(SingleInstance::acquire(folder));
}

// The answer is one short line, read with a bound on its size and on the wait: a
// listener in the instance's place answers each case's bytes.
TEST(SingleInstanceTest, AKnockReadsOneShortLineOfAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    bool closeAfter;
    Answer expected;
  };
  const Case cases[] = {
      {"raised", "raised\n", true, Answer::raised},
      {"raised, then more", "raised\nand more\n", false, Answer::raised},
      {"an answer it does not know", "busy\n", true, Answer::unanswered},
      {"a line longer than any answer", std::string(SingleInstance::kMaxAnswerBytes * 4, 'x'), false,
       Answer::unanswered},
      {"closed without a word", "", true, Answer::closed},
      {"closed within the line", "rais", true, Answer::closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir runtime;
    const std::filesystem::path socketPath = runtime.path() / SingleInstance::kSocketFileName;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    const auto started = std::chrono::steady_clock::now();
    auto knocked = std::async(std::launch::async, [&] { return SingleInstance::knock(runtime.path(), 20s); });
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    char request[16] = {};
    EXPECT_EQ(::recv(connection, request, sizeof request, 0), static_cast<ssize_t>(SingleInstance::kRaiseRequest.size()));
    EXPECT_EQ(std::string_view(request), SingleInstance::kRaiseRequest);
    if (!c.answer.empty()) ::send(connection, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
    if (c.closeAfter) ::close(connection);
    EXPECT_EQ(knocked.get(), c.expected);
    // Decided by what came, not by the answer wait running out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    if (!c.closeAfter) ::close(connection);
    ::close(listener);
  }
}

// The instance holding the lock, in a process of its own: what it does with knocks is
// the case's. The test learns once it holds the lock, and the process ends, letting
// the lock go, when the test lets go of it (or ends).
class Holder {
 public:
  enum class Behaviour {
    answers,             // raises and answers, as a running instance does
    takesButNeverAnswers,  // a main thread that is busy for good
    closesUnanswered,    // an older build: takes each knock and closes it without a word
    quitting,            // its quit began: it stopped listening
    quitsWithAKnockWaiting,  // stops listening as the first knock comes, leaving it unanswered
    signalledBeforeTheKnock,  // a termination signal came before the knock, not yet read
    signalledWhileRaising,    // a termination signal came while the window came up
  };

  Holder(const std::filesystem::path& folder, Behaviour behaviour) {
    int ready[2];
    int gate[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(gate[1]);
      ::_exit(run(folder, behaviour, ready[1], gate[0]));
    }
    ::close(ready[1]);
    ::close(gate[0]);
    gate_ = gate[1];
    char byte = 0;
    const bool holding = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!holding) throw std::runtime_error("the holder could not take the lock");
  }
  ~Holder() {
    letGo();
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Its process ends.
  void letGo() {
    if (gate_ >= 0) ::close(std::exchange(gate_, -1));
  }

 private:
  static int run(const std::filesystem::path& folder, Behaviour behaviour, int ready, int gate) {
    try {
      // Made before the instance, as the application does, and read by nobody: the
      // signal stays pending, taken but not yet handled by the main thread.
      TerminationSignals signals;
      std::unique_ptr<SingleInstance> instance = SingleInstance::acquire(folder);
      if (!instance) return 2;
      if (behaviour == Behaviour::quitting) instance->stopListening();
      if (behaviour == Behaviour::signalledBeforeTheKnock) ::kill(::getpid(), SIGTERM);
      if (::write(ready, "h", 1) != 1) return 3;
      for (;;) {
        pollfd entries[2] = {{gate, POLLIN, 0}, {instance->listenFd(), POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0 && errno != EINTR) return 4;
        if (entries[0].revents != 0) return 0;
        if ((entries[1].revents & POLLIN) == 0) continue;
        switch (behaviour) {
          case Behaviour::answers:
            instance->takeRequests();
            instance->answerRaised();
            break;
          case Behaviour::takesButNeverAnswers: instance->takeRequests(); break;
          case Behaviour::closesUnanswered: ::close(::accept4(instance->listenFd(), nullptr, nullptr, SOCK_CLOEXEC)); break;
          case Behaviour::quitsWithAKnockWaiting: instance->stopListening(); break;
          case Behaviour::quitting: break;
          case Behaviour::signalledBeforeTheKnock:
          case Behaviour::signalledWhileRaising:
            instance->answerKnocks([&signals] { return signals.signalTaken(); }, [&] {
              if (behaviour == Behaviour::signalledWhileRaising) ::kill(::getpid(), SIGTERM);
            });
            break;
        }
      }
    } catch (...) {
      return 5;
    }
  }

  pid_t pid_ = -1;
  int gate_ = -1;
};

// A second start against each kind of instance that holds the lock, as real processes
// over the real lock and socket.
TEST(SingleInstanceTest, ASecondStartRaisesARunningInstanceAndWaitsForAQuittingOneToEnd) {
  using Behaviour = Holder::Behaviour;
  enum class Then { nothing, letsGo, signals };
  struct Case {
    const char* name;
    Behaviour behaviour;
    Then whenWaiting;
    std::chrono::milliseconds quitWait;
    Outcome expected;
    bool waited;
  };
  const Case cases[] = {
      {"a running instance", Behaviour::answers, Then::nothing, 20s, Outcome::raised, false},
      {"a busy instance", Behaviour::takesButNeverAnswers, Then::nothing, 20s, Outcome::running, false},
      {"an older instance, which answers no knock", Behaviour::closesUnanswered, Then::nothing, 20s,
       Outcome::running, false},
      {"a quitting instance, which ends", Behaviour::quitting, Then::letsGo, 20s, Outcome::acquired, true},
      {"an instance whose quit began with the knock waiting", Behaviour::quitsWithAKnockWaiting, Then::letsGo, 20s,
       Outcome::acquired, true},
      {"a quitting instance that never ends", Behaviour::quitting, Then::nothing, 300ms, Outcome::stillStartingOrQuitting,
       true},
      {"a quitting instance, and a termination signal meanwhile", Behaviour::quitting, Then::signals, 20s,
       Outcome::stopped, true},
      {"an instance sent a termination signal before the knock", Behaviour::signalledBeforeTheKnock, Then::letsGo,
       20s, Outcome::acquired, true},
      {"an instance sent a termination signal while its window came up", Behaviour::signalledWhileRaising,
       Then::letsGo, 20s, Outcome::acquired, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir runtime;
    const std::filesystem::path folder = runtime.path() / "murmurel";
    Holder holder(folder, c.behaviour);
    int signalPipe[2];
    ASSERT_EQ(::pipe2(signalPipe, O_CLOEXEC), 0);

    int toldWaiting = 0;
    SingleInstance::Waits waits;
    waits.answer = 300ms;
    waits.quit = c.quitWait;
    waits.poll = 5ms;
    waits.stopFd = signalPipe[0];
    waits.waiting = [&] {
      ++toldWaiting;
      if (c.whenWaiting == Then::letsGo) holder.letGo();
      if (c.whenWaiting == Then::signals) {
        EXPECT_EQ(::write(signalPipe[1], "s", 1), 1);
      }
    };
    const auto started = std::chrono::steady_clock::now();
    const SingleInstance::Start start = SingleInstance::acquireOrKnock(folder, waits);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(start.outcome, c.expected);
    EXPECT_EQ(toldWaiting, c.waited ? 1 : 0);
    EXPECT_EQ(start.instance != nullptr, c.expected == Outcome::acquired);
    if (start.instance) {
      EXPECT_GE(start.instance->listenFd(), 0);
    }
    if (c.expected == Outcome::stillStartingOrQuitting) {
      EXPECT_GE(took, c.quitWait);
    } else {
      EXPECT_LT(took, 10s) << "waited for a bound to run out";
    }
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
  }
}

// Two starts during one quit: once it has ended, one of them runs and the other finds
// that one running and raises it.
TEST(SingleInstanceTest, OfTwoStartsDuringAQuitOneRunsAndTheOtherRaisesIt) {
  testing::TempDir runtime;
  const std::filesystem::path folder = runtime.path() / "murmurel";
  Holder quitting(folder, Holder::Behaviour::quitting);

  std::atomic<int> waiting{0};
  std::atomic<int> ended{0};
  auto start = [&] {
    SingleInstance::Waits waits;
    waits.answer = 20s;
    waits.quit = 20s;
    waits.poll = 5ms;
    waits.waiting = [&] {
      if (++waiting == 2) quitting.letGo();
    };
    SingleInstance::Start start = SingleInstance::acquireOrKnock(folder, waits);
    ++ended;
    // The one that runs answers knocks until both starts are over.
    while (start.instance && ended < 2) {
      pollfd entry{start.instance->listenFd(), POLLIN, 0};
      if (::poll(&entry, 1, 10) == 1 && start.instance->takeRequests() > 0) start.instance->answerRaised();
    }
    return start.outcome;
  };
  auto one = std::async(std::launch::async, start);
  auto two = std::async(std::launch::async, start);
  std::multiset<Outcome> outcomes{one.get(), two.get()};
  EXPECT_EQ(outcomes, (std::multiset<Outcome>{Outcome::acquired, Outcome::raised}));
  EXPECT_EQ(waiting, 2);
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

}  // namespace
}  // namespace murmurel
