/*
 * Exercises NativeRuntimeSerialQueue by letting one holder thread keep the turn while other
 * callers queue behind it, then checking the order they run in, how cancellation and errors reach
 * callers, and that no two operations ever overlap. The ordering tests fix each caller's sequence
 * number by waiting for waiterCount to rise before starting the next caller. A counter bumped
 * inside each operation catches two operations running at once. Each test ends by checking isIdle,
 * which shows every turn was given back.
 */
#include "native_runtime/native_runtime_serial_queue.h"

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace murmurel {
namespace {

using Priority = NativeRuntimeSerialQueue::Priority;
using ::testing::ElementsAreArray;

// Spins until at least count callers are queued. waitForTurn pushes the waiter before blocking, so
// a rise in the count means that caller already holds its sequence number. There is no timeout: a
// caller that never queues hangs the test.
void waitForWaiters(const NativeRuntimeSerialQueue& queue, std::size_t count) {
  while (queue.waiterCount() < count) std::this_thread::yield();
}

TEST(NativeRuntimeSerialQueueTest, IdleQueueRunsTheFirstCallerAtOnce) {
  NativeRuntimeSerialQueue queue;
  EXPECT_TRUE(queue.isIdle());
  // An idle queue hands the turn over at once without queuing, so waiterCount reads 0 inside the
  // operation.
  const int result = queue.run({}, Priority::background, [&] {
    EXPECT_FALSE(queue.isIdle());
    EXPECT_EQ(queue.waiterCount(), 0u);
    return 5;
  });
  EXPECT_EQ(result, 5);
  EXPECT_TRUE(queue.isIdle());
}

struct OrderCase {
  const char* name;
  std::vector<Priority> arrivals;  // queued one after another behind the holder
  std::vector<int> expectedOrder;  // indices into arrivals
};

class NativeRuntimeSerialQueueOrderTest : public ::testing::TestWithParam<OrderCase> {};

// Example "userOvertakesTwoBackground": the arrivals get sequences 0 (background), 1 (background)
// and 2 (user). finishTurn picks the lower priority value first, so index 2 runs, then 0 and 1 by
// sequence.
TEST_P(NativeRuntimeSerialQueueOrderTest, HandsTheTurnOnByPriorityThenArrival) {
  const OrderCase& c = GetParam();
  NativeRuntimeSerialQueue queue;
  std::mutex orderMutex;
  std::vector<int> order;
  std::atomic<int> running{0};

  std::promise<void> release;
  // The holder blocks on this until every caller is queued, so finishTurn ranks all of them
  // together instead of serving them as they arrive.
  std::shared_future<void> released = release.get_future().share();
  std::latch holding(1);
  // The holder is background, but it already has the turn; priority only matters while waiting.
  auto holder = std::async(std::launch::async, [&] {
    queue.run({}, Priority::background, [&] {
      holding.count_down();
      released.wait();
    });
  });
  holding.wait();

  std::vector<std::future<void>> callers;
  for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
    callers.push_back(std::async(std::launch::async, [&, i] {
      queue.run({}, c.arrivals[i], [&] {
        // If fetch_add returns anything but 0, another operation is still inside.
        EXPECT_EQ(running.fetch_add(1), 0);
        {
          std::lock_guard guard(orderMutex);
          order.push_back(static_cast<int>(i));
        }
        running.fetch_sub(1);
      });
    }));
    // Fixes the arrival order before the next caller comes.
    waitForWaiters(queue, i + 1);
  }
  release.set_value();
  // get rethrows any failure from the holder or the callers.
  holder.get();
  for (auto& caller : callers) caller.get();

  EXPECT_THAT(order, ElementsAreArray(c.expectedOrder));
  EXPECT_TRUE(queue.isIdle());
}

constexpr Priority kUser = Priority::userInitiated;
constexpr Priority kBack = Priority::background;

INSTANTIATE_TEST_SUITE_P(
    Arrivals, NativeRuntimeSerialQueueOrderTest,
    ::testing::Values(OrderCase{"userOvertakesTwoBackground", {kBack, kBack, kUser}, {2, 0, 1}},
                      OrderCase{"twoUsersBeforeTwoBackgroundInArrivalOrder", {kBack, kBack, kUser, kUser}, {2, 3, 0, 1}},
                      OrderCase{"interleaved", {kUser, kBack, kUser, kBack, kUser}, {0, 2, 4, 1, 3}},
                      OrderCase{"manyWaitersOfOnePriority",
                                {kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack},
                                {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                      OrderCase{"manyMixedWaiters",
                                {kBack, kUser, kBack, kBack, kUser, kUser, kBack, kUser, kBack, kUser, kBack, kBack},
                                {1, 4, 5, 7, 9, 0, 2, 3, 6, 8, 10, 11}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

// The cancelled caller (user, sequence 0) outranks next (background, sequence 1), so it gets the
// turn first. It throws CancellationError before running anything, and its TurnGuard passes the
// turn on to next.
TEST(NativeRuntimeSerialQueueTest, CallerCancelledWhileWaitingRunsNothingAndPassesTheTurnOn) {
  NativeRuntimeSerialQueue queue;
  std::promise<void> release;
  std::latch holding(1);
  auto holder = std::async(std::launch::async, [&] {
    queue.run({}, Priority::userInitiated, [&] {
      holding.count_down();
      release.get_future().wait();
    });
  });
  holding.wait();

  std::stop_source cancelled;
  std::atomic<bool> cancelledRan{false};
  auto cancelledCaller = std::async(std::launch::async, [&] {
    queue.run(cancelled.get_token(), Priority::userInitiated, [&] { cancelledRan = true; });
  });
  waitForWaiters(queue, 1);
  auto next = std::async(std::launch::async, [&] { return queue.run({}, Priority::background, [] { return 9; }); });
  waitForWaiters(queue, 2);

  // Cancelling does not take the caller out of the queue.
  cancelled.request_stop();
  // Both callers stay queued because the wait ignores the stop token.
  EXPECT_EQ(queue.waiterCount(), 2u);
  release.set_value();
  holder.get();
  EXPECT_THROW(cancelledCaller.get(), CancellationError);
  EXPECT_FALSE(cancelledRan);
  EXPECT_EQ(next.get(), 9);
  EXPECT_TRUE(queue.isIdle());
}

TEST(NativeRuntimeSerialQueueTest, OperationErrorReachesTheCallerUnchangedAndFreesTheTurn) {
  NativeRuntimeSerialQueue queue;
  struct WorkerError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  try {
    // The explicit int return type makes run's result non-void. The throw still leaves through
    // TurnGuard, which frees the turn.
    queue.run({}, Priority::userInitiated, []() -> int { throw WorkerError("engine broke"); });
    ADD_FAILURE() << "no error";
  } catch (const WorkerError& error) {
    EXPECT_STREQ(error.what(), "engine broke");
  }
  EXPECT_TRUE(queue.isIdle());
  // Running another operation proves the turn came back after the throw.
  EXPECT_EQ(queue.run({}, Priority::background, [] { return 1; }), 1);
}

TEST(NativeRuntimeSerialQueueTest, ResultOfAnOperationWhoseCallerWasCancelledMeanwhileIsDropped) {
  NativeRuntimeSerialQueue queue;
  std::stop_source source;
  std::atomic<int> runs{0};
  // The operation takes a stop_token, so run passes it on. The check after the operation then
  // drops "result" and throws.
  EXPECT_THROW(queue.run(source.get_token(), Priority::userInitiated,
                         [&](std::stop_token token) {
                           runs.fetch_add(1);
                           source.request_stop();
                           EXPECT_TRUE(token.stop_requested());
                           return std::string("result");
                         }),
               CancellationError);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(queue.isIdle());

  // An error from a cancelled caller's operation wins over the cancellation.
  std::stop_source second;
  // The throw leaves the operation before run's check after the call, so logic_error reaches the
  // caller, not CancellationError.
  EXPECT_THROW(queue.run(second.get_token(), Priority::userInitiated,
                         [&] {
                           second.request_stop();
                           throw std::logic_error("own error");
                         }),
               std::logic_error);
  EXPECT_TRUE(queue.isIdle());
}

// Many threads with random priorities, some cancelled: never two turns at once,
// every caller finishes, and the queue ends idle.
TEST(NativeRuntimeSerialQueueTest, ManyThreadsNeverShareTheTurn) {
  NativeRuntimeSerialQueue queue;
  constexpr int kThreads = 12;
  constexpr int kRunsPerThread = 60;
  std::atomic<int> inside{0};
  std::atomic<int> completed{0};
  std::atomic<int> cancelledCount{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread's seed is fixed, so its pattern of priorities and cancellations repeats from
      // run to run; only the thread timing varies.
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kRunsPerThread; ++i) {
        const Priority priority = random() % 2 ? Priority::userInitiated : Priority::background;
        std::stop_source source;
        // Roughly one caller in seven is stopped before calling run. Those throw right after
        // getting the turn, without running their operation.
        if (random() % 7 == 0) source.request_stop();
        try {
          queue.run(source.get_token(), priority, [&] {
            EXPECT_EQ(inside.fetch_add(1), 0);
            std::this_thread::yield();
            inside.fetch_sub(1);
          });
          completed.fetch_add(1);
        } catch (const CancellationError&) {
          cancelledCount.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each of the 12 × 60 = 720 calls either completes or is cancelled, so none is lost or hung.
  EXPECT_EQ(completed + cancelledCount, kThreads * kRunsPerThread);
  EXPECT_GT(cancelledCount, 0);
  EXPECT_TRUE(queue.isIdle());
}

}  // namespace
}  // namespace murmurel
