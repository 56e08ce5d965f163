/*
 * Tests Task and SharedTask, which run a body on TaskPool::shared() with a stop token and hand its
 * result or exception to whoever joins. Most bodies wait on a OneShot gate, so joining, stopping
 * and dropping handles happen while the body still runs. A body that must see a stop waits with
 * its token on a OneShot that is never resolved, and catches the CancellationError. A Task is
 * joined through get(), optionally with a token of the caller's own. SharedTask copies share one
 * body, and whenDone hands its outcome to a callback.
 */
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/one_shot.h"

namespace murmurel {
namespace {

TEST(TaskTest, DeliversTheBodysResultOrRethrowsItsError) {
  Task<std::string> value(TaskPool::shared(), [](std::stop_token) { return std::string("done"); });
  EXPECT_EQ(value.get(), "done");
  EXPECT_TRUE(value.isDone());

  std::atomic<bool> ran = false;
  Task<void> nothing(TaskPool::shared(), [&](std::stop_token) { ran = true; });
  nothing.get();
  EXPECT_TRUE(ran);

  Task<int> failing(TaskPool::shared(), [](std::stop_token) -> int { throw std::runtime_error("bad input"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  Task<void> failingVoid(TaskPool::shared(), [](std::stop_token) { throw std::runtime_error("bad input"); });
  EXPECT_THROW(failingVoid.get(), std::runtime_error);
}

TEST(TaskTest, CancelledWaiterThrowsWhileTheTaskRunsOn) {
  OneShot<int> gate;
  Task<int> task(TaskPool::shared(), [&](std::stop_token) { return gate.wait({}); });
  std::stop_source waiter;
  // The waiter's token stops only this join: get throws CancellationError while the body stays
  // blocked on gate, so the task is not done until gate resolves.
  auto join = std::async(std::launch::async, [&] { return task.get(waiter.get_token()); });
  waiter.request_stop();
  EXPECT_THROW(join.get(), CancellationError);

  EXPECT_FALSE(task.isDone());
  gate.resolve(5);
  EXPECT_EQ(task.get(), 5) << "the task itself was not stopped";
}

TEST(TaskTest, DestructionStopsTheBodyAndWaitsForIt) {
  std::atomic<bool> sawStop = false;
  std::atomic<bool> finished = false;
  OneShot<bool> started;
  {
    Task<void> task(TaskPool::shared(), [&](std::stop_token token) {
      started.resolve(true);
      OneShot<int> never;
      try {
        never.wait(token);
      } catch (const CancellationError&) {
        sawStop = true;
      }
      finished = true;
    });
    started.wait({});
  }
  EXPECT_TRUE(sawStop);
  EXPECT_TRUE(finished) << "the destructor returned before the body did";
}

TEST(TaskTest, RequestStopReachesTheBody) {
  Task<bool> task(TaskPool::shared(), [](std::stop_token token) {
    OneShot<int> never;
    try {
      never.wait(token);
    } catch (const CancellationError&) {
      return true;
    }
    return false;
  });
  // The body returns true only from its catch, so get yields true only if the stop reached the
  // body's token.
  task.requestStop();
  EXPECT_TRUE(task.get());
}

TEST(SharedTaskTest, EveryJoinerGetsTheSameOutcome) {
  constexpr int kJoiners = 4;
  OneShot<bool> gate;
  SharedTask<int> value(TaskPool::shared(), [&](std::stop_token) {
    gate.wait({});
    return 42;
  });
  SharedTask<void> failing(TaskPool::shared(), [&](std::stop_token) {
    gate.wait({});
    throw std::runtime_error("engine failed");
  });
  std::vector<std::future<int>> valueJoins;
  std::vector<std::future<std::string>> errorJoins;
  for (int i = 0; i < kJoiners; ++i) {
    // Each joiner holds its own copy by value on its own thread; all of them block in get until
    // gate resolves.
    valueJoins.push_back(std::async(std::launch::async, [copy = value]() mutable { return copy.get(); }));
    errorJoins.push_back(std::async(std::launch::async, [copy = failing]() mutable {
      try {
        copy.get();
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
      return std::string("no error");
    }));
  }
  gate.resolve(true);
  for (auto& join : valueJoins) EXPECT_EQ(join.get(), 42);
  // The one exception the body threw reaches all four joiners with the same message.
  for (auto& join : errorJoins) EXPECT_EQ(join.get(), "engine failed");
}

TEST(SharedTaskTest, CopiesShareOneTaskAndTheLastOneStopsIt) {
  std::atomic<int> bodies = 0;
  std::atomic<bool> stopped = false;
  OneShot<bool> started;
  SharedTask<void> first(TaskPool::shared(), [&](std::stop_token token) {
    ++bodies;
    started.resolve(true);
    OneShot<int> never;
    try {
      never.wait(token);
    } catch (const CancellationError&) {
      stopped = true;
    }
  });
  // The copy shares the first one's task rather than starting a second body, which bodies == 1
  // below confirms.
  SharedTask<void> second = first;
  EXPECT_TRUE(first == second);
  started.wait({});

  // Assigning an empty SharedTask drops only this handle; the body keeps running for second.
  first = SharedTask<void>{};
  EXPECT_FALSE(second.isDone()) << "a remaining copy keeps the task running";
  // Dropping the last handle stops the body and waits for it, so stopped is already true here.
  second = SharedTask<void>{};
  EXPECT_TRUE(stopped);
  EXPECT_EQ(bodies, 1);
}

// An owner that clears its task from the task's own thread (for example when the work
// finishes and reports back) drops the last handle inside the body.
TEST(SharedTaskTest, LastHandleDroppedInsideTheBodyNeitherDeadlocksNorCorrupts) {
  // Fifty rounds repeat the race between the body dropping its own last handle and its thread
  // publishing the result.
  for (int round = 0; round < 50; ++round) {
    OneShot<bool> gate;
    OneShot<bool> dropped;
    std::optional<SharedTask<std::string>> owner;
    owner.emplace(TaskPool::shared(), [&](std::stop_token) {
      gate.wait({});
      // The last handle goes away on the body's own thread, so that release must not wait for the
      // body it is called from.
      owner.reset();
      dropped.resolve(true);
      return std::string(64, 'x');  // the thread still publishes a result after the drop
    });
    gate.resolve(true);
    EXPECT_TRUE(dropped.wait({}));
  }
}

// The continuation replaces a thread parked in get(): it must see the outcome whether
// it was registered before or after the body ended, and must not keep the task alive.
TEST(SharedTaskTest, WhenDoneHandsOnTheOutcomeWithoutAWaitingThread) {
  const auto describe = [](const std::shared_future<int>& result) {
    try {
      return std::to_string(result.get());
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  OneShot<int> gate;
  SharedTask<int> pending(TaskPool::shared(), [&](std::stop_token) {
    const int value = gate.wait({});
    if (value < 0) throw std::runtime_error("negative");
    return value;
  });
  OneShot<std::string> early;
  // Registered before gate resolves; -1 makes the body throw, so describe sees the error.
  pending.whenDone([&](const std::shared_future<int>& result) { early.resolve(describe(result)); });
  EXPECT_FALSE(early.isResolved());
  gate.resolve(-1);
  EXPECT_EQ(early.wait({}), "error: negative");

  SharedTask<int> finished(TaskPool::shared(), [](std::stop_token) { return 7; });
  EXPECT_EQ(finished.get(), 7);
  std::optional<std::string> late;
  finished.whenDone([&](const std::shared_future<int>& result) { late = describe(result); });
  EXPECT_EQ(late, "7") << "registered after the end, it runs at once on the caller's thread";

  std::weak_ptr<int> watched;
  {
    auto captured = std::make_shared<int>(1);
    watched = captured;
    OneShot<bool> hold;
    SharedTask<int> dropped(TaskPool::shared(), [&hold](std::stop_token) { return hold.wait({}) ? 1 : 0; });
    // The callback holds the only other owner of captured; its expiry after the block shows the
    // callback was run or released.
    dropped.whenDone([captured](const std::shared_future<int>&) {});
    hold.resolve(true);
  }
  EXPECT_TRUE(watched.expired()) << "the continuation ran or went with the task";
}

}  // namespace
}  // namespace murmurel
