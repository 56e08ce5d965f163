#include "platform/linux/fd_reactor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_system.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end the reactor watches.
struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    read = UniqueFd(ends[0]);
    write = UniqueFd(ends[1]);
  }
  void send() const { ASSERT_EQ(::write(write.get(), "x", 1), 1); }
  void drain() const {
    char buffer[64];
    while (::read(read.get(), buffer, sizeof buffer) > 0) {
    }
  }
  UniqueFd read;
  UniqueFd write;
};

// Tells when the callback that captured it is destroyed.
struct DestroyedFlag {
  explicit DestroyedFlag(std::shared_ptr<std::atomic<bool>> flag) : flag(std::move(flag)) {}
  DestroyedFlag(const DestroyedFlag&) = default;
  ~DestroyedFlag() {
    if (flag.use_count() == 2) *flag = true;  // the last copy but the test's
  }
  std::shared_ptr<std::atomic<bool>> flag;
};

// Waits until the reactor has gone once more through a whole turn: what was ready
// before the call has been handed to its callback by then.
void settle(FdReactor& reactor) {
  ASSERT_TRUE(reactor.invoke([] {}));
  ASSERT_TRUE(reactor.invoke([] {}));
}

TEST(FdReactorTest, AReadableDescriptorsCallbackRunsOnTheReactorThread) {
  Pipe pipe;
  std::promise<std::thread::id> ran;
  std::atomic<int> calls = 0;
  // Last, so that it stops before what its callbacks use goes.
  FdReactor reactor;
  const auto id = reactor.watch(pipe.read.get(), {POLLIN, {}}, [&](short revents) -> std::optional<FdReactor::Interest> {
    EXPECT_NE(revents & POLLIN, 0);
    EXPECT_TRUE(reactor.onReactorThread());
    pipe.drain();
    if (++calls == 1) ran.set_value(std::this_thread::get_id());
    return FdReactor::Interest{POLLIN, {}};
  });
  ASSERT_NE(id, 0u);
  settle(reactor);
  EXPECT_EQ(calls, 0);  // nothing to read yet

  pipe.send();
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  EXPECT_FALSE(reactor.onReactorThread());

  // Still watched: the next byte is seen too.
  pipe.send();
  for (auto deadline = std::chrono::steady_clock::now() + 20s; calls < 2 && std::chrono::steady_clock::now() < deadline;) {
    settle(reactor);
  }
  EXPECT_EQ(calls, 2);

  // Work handed to the reactor runs there, and what it throws reaches the caller.
  bool onThread = false;
  EXPECT_TRUE(reactor.invoke([&] { onThread = reactor.onReactorThread(); }));
  EXPECT_TRUE(onThread);
  EXPECT_THROW(reactor.invoke([] { throw std::runtime_error("no"); }), std::runtime_error);
}

TEST(FdReactorTest, UnwatchWaitsForTheRunningCallbackAndNoCallbackFollows) {
  Pipe pipe;
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished = false;
  std::atomic<int> calls = 0;
  FdReactor reactor;
  const auto id = reactor.watch(
      pipe.read.get(), {POLLIN, {}},
      [&, guard = DestroyedFlag(destroyed)](short) -> std::optional<FdReactor::Interest> {
        pipe.drain();
        if (++calls == 1) {
          entered.set_value();
          released.wait();
          finished = true;
        }
        return FdReactor::Interest{POLLIN, {}};
      });
  pipe.send();
  entered.get_future().wait();

  bool finishedWhenUnwatched = false;
  bool destroyedWhenUnwatched = false;
  std::thread unwatcher([&] {
    reactor.unwatch(id);
    finishedWhenUnwatched = finished;
    destroyedWhenUnwatched = *destroyed;
  });
  // Give the unwatcher time to reach its wait; the checks hold however long it takes.
  for (auto until = std::chrono::steady_clock::now() + 50ms; std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  release.set_value();
  unwatcher.join();
  EXPECT_TRUE(finishedWhenUnwatched);
  EXPECT_TRUE(destroyedWhenUnwatched);

  pipe.send();
  settle(reactor);
  EXPECT_EQ(calls, 1);
}

TEST(FdReactorTest, AWatchEndsFromInsideItsOwnCallbackOrByAnsweringNothing) {
  Pipe unwatching;
  Pipe answering;
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<FdReactor::WatchId> ownId = 0;
  std::atomic<int> unwatchingCalls = 0;
  std::atomic<int> answeringCalls = 0;
  std::promise<bool> unwatched;
  FdReactor reactor;
  ownId = reactor.watch(unwatching.read.get(), {POLLIN, {}},
                        [&, guard = DestroyedFlag(destroyed)](short) -> std::optional<FdReactor::Interest> {
                          ++unwatchingCalls;
                          reactor.unwatch(ownId);
                          unwatched.set_value(*destroyed);  // still alive while it runs
                          return FdReactor::Interest{POLLIN, {}};
                        });
  reactor.watch(answering.read.get(), {POLLIN, {}}, [&](short) -> std::optional<FdReactor::Interest> {
    ++answeringCalls;
    return std::nullopt;
  });
  unwatching.send();
  answering.send();
  auto future = unwatched.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(future.get());
  settle(reactor);
  EXPECT_TRUE(*destroyed);
  // Both pipes are still readable, and neither callback is called again.
  settle(reactor);
  EXPECT_EQ(unwatchingCalls, 1);
  EXPECT_EQ(answeringCalls, 1);
}

TEST(FdReactorTest, DeadlinesAndTriggersRunTheCallbackWithoutEvents) {
  Pipe silent;
  std::atomic<int> deadlines = 0;
  std::promise<void> thirdDeadline;
  std::atomic<int> triggered = 0;
  const auto start = std::chrono::steady_clock::now();
  FdReactor reactor;
  // Waits on a silent pipe and on a deadline it moves on each time, as a bus connection
  // asks for its time-outs.
  reactor.watch(silent.read.get(), {POLLIN, start + 5ms}, [&](short revents) -> std::optional<FdReactor::Interest> {
    EXPECT_EQ(revents, 0);
    EXPECT_GE(std::chrono::steady_clock::now(), start + 5ms);
    if (++deadlines == 3) {
      thirdDeadline.set_value();
      return FdReactor::Interest{POLLIN, {}};
    }
    return FdReactor::Interest{POLLIN, std::chrono::steady_clock::now() + 1ms};
  });
  ASSERT_EQ(thirdDeadline.get_future().wait_for(20s), std::future_status::ready);
  settle(reactor);
  EXPECT_EQ(deadlines, 3);

  // A trigger runs a callback whose descriptor has nothing to say (no descriptor at all
  // here), once.
  const auto id = reactor.watch(-1, {}, [&](short revents) -> std::optional<FdReactor::Interest> {
    EXPECT_EQ(revents, 0);
    ++triggered;
    return FdReactor::Interest{};
  });
  settle(reactor);
  EXPECT_EQ(triggered, 0);
  reactor.trigger(id);
  settle(reactor);
  settle(reactor);
  EXPECT_EQ(triggered, 1);
}

TEST(FdReactorTest, StoppingWithWatchesLeftEndsCleanly) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  Pipe pipe;
  std::atomic<int> calls = 0;
  FdReactor::WatchId id = 0;
  {
    FdReactor reactor;
    id = reactor.watch(pipe.read.get(), {POLLIN, {}},
                       [&, guard = DestroyedFlag(destroyed)](short) -> std::optional<FdReactor::Interest> {
                         ++calls;
                         return FdReactor::Interest{POLLIN, {}};
                       });
    reactor.watch(-1, {0, std::chrono::steady_clock::now() + 1h},
                  [](short) -> std::optional<FdReactor::Interest> { return std::nullopt; });
    reactor.stop();
    pipe.send();
    EXPECT_EQ(reactor.watch(pipe.read.get(), {POLLIN, {}}, [](short) { return std::optional<FdReactor::Interest>(); }),
              0u);
    EXPECT_FALSE(reactor.invoke([] {}));
    reactor.trigger(id);
    EXPECT_FALSE(*destroyed);
    reactor.unwatch(id);  // no thread left to wait for
    EXPECT_TRUE(*destroyed);
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace murmurel
