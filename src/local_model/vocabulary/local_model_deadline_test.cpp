#include "local_model/vocabulary/local_model_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/one_shot.h"
#include "base/task.h"
#include "base/task_pool.h"
#include "testing/wait_until.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

// The races run on the process's pool, as the application's do.
LocalModelConcurrentQueue& raceTasks() {
  static LocalModelConcurrentQueue queue = LocalModelConcurrentQueue::tasksOn(TaskPool::shared());
  return queue;
}

// What the test sees of an operation that runs inside a race. Shared with the
// operation, which may outlive the call.
struct OperationProbe {
  OneShot<bool> started;
  OneShot<bool> sawStop;
  OneShot<int> finish;  // the value the operation returns, when the test decides
  OneShot<bool> ended;
  std::atomic<int> invocations{0};
};

// An operation that ignores cancellation until the test lets it finish, as a hung
// component would; it reports when its token was stopped.
auto hungOperation(std::shared_ptr<OperationProbe> probe) {
  return [probe](std::stop_token token) {
    ++probe->invocations;
    probe->started.resolve(true);
    std::stop_callback onStop(token, [probe] { probe->sawStop.resolve(true); });
    int value = probe->finish.wait({});
    probe->ended.resolve(true);
    return value;
  };
}

// An operation that stops as soon as it is cancelled, with the cancellation error.
auto cooperativeOperation(std::shared_ptr<OperationProbe> probe) {
  return [probe](std::stop_token token) {
    ++probe->invocations;
    probe->started.resolve(true);
    std::stop_callback onStop(token, [probe] { probe->sawStop.resolve(true); });
    try {
      return probe->finish.wait(token);
    } catch (...) {
      probe->ended.resolve(true);
      throw;
    }
  };
}

LocalModelDeadlineError deadlineErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const LocalModelDeadlineException& e) {
    return e.error();
  }
  ADD_FAILURE() << "no deadline error";
  return LocalModelDeadlineError::timedOut;
}

class LocalModelDeadlineTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualLocalModelLifecycleClock> clock = std::make_shared<ManualLocalModelLifecycleClock>();
  std::shared_ptr<OperationProbe> probe = std::make_shared<OperationProbe>();
};

TEST_F(LocalModelDeadlineTest, HungOperationLosesAtTheDeadlineAndTheCallerDoesNotWaitForIt) {
  for (LocalModelDeadlineError passed : {LocalModelDeadlineError::timedOut, LocalModelDeadlineError::operationExceeded}) {
    SCOPED_TRACE(toString(passed));
    auto clock = std::make_shared<ManualLocalModelLifecycleClock>();
    auto probe = std::make_shared<OperationProbe>();
    Task<int> caller(TaskPool::shared(), [&](std::stop_token token) {
      return withLocalModelDeadline(raceTasks(), token, clock, 15s, passed, hungOperation(probe));
    });
    probe->started.wait({});
    clock->waitForSleepers(1);
    clock->advance(15s);

    // The caller is back with exactly the error it passed while the operation still runs.
    EXPECT_EQ(deadlineErrorOf([&] { caller.get(); }), passed);
    EXPECT_FALSE(probe->ended.isResolved());
    // The loser was cancelled; whatever it returns later is dropped.
    probe->sawStop.wait({});
    probe->finish.resolve(1);
    probe->ended.wait({});
  }
}

TEST_F(LocalModelDeadlineTest, OperationThatFinishesFirstWins) {
  Task<int> caller(TaskPool::shared(), [&](std::stop_token token) {
    return withLocalModelDeadline(raceTasks(), token, clock, 15s, LocalModelDeadlineError::timedOut, hungOperation(probe));
  });
  probe->started.wait({});
  clock->waitForSleepers(1);
  clock->advance(15s - 1ns);
  probe->finish.resolve(42);
  EXPECT_EQ(caller.get(), 42);
  EXPECT_FALSE(probe->sawStop.isResolved());
  // Time running out afterwards changes nothing.
  clock->advance(1h);
}

TEST_F(LocalModelDeadlineTest, OperationErrorReachesTheCallerUnchanged) {
  struct ComponentError : std::runtime_error {
    ComponentError() : std::runtime_error("component") {}
  };
  EXPECT_THROW(withLocalModelDeadline(raceTasks(), {}, clock, 15s, LocalModelDeadlineError::timedOut,
                                      [](std::stop_token) -> bool { throw ComponentError(); }),
               ComponentError);
  // Also when the error is the cancellation error of a component that gave up by itself.
  EXPECT_THROW(withLocalModelDeadline(raceTasks(), {}, clock, 15s, LocalModelDeadlineError::timedOut,
                                      [](std::stop_token) { throw CancellationError(); }),
               CancellationError);
}

TEST_F(LocalModelDeadlineTest, OperationStoppedByTheDeadlineStillYieldsTheDeadlineError) {
  Task<int> caller(TaskPool::shared(), [&](std::stop_token token) {
    return withLocalModelDeadline(raceTasks(), token, clock, 60s, LocalModelDeadlineError::operationExceeded,
                                  cooperativeOperation(probe));
  });
  probe->started.wait({});
  clock->waitForSleepers(1);
  clock->advance(60s);
  EXPECT_EQ(deadlineErrorOf([&] { caller.get(); }), LocalModelDeadlineError::operationExceeded);
  probe->ended.wait({});
}

TEST_F(LocalModelDeadlineTest, CallerCancellationEndsTheRaceAtOnce) {
  Task<int> caller(TaskPool::shared(), [&](std::stop_token token) {
    return withLocalModelDeadline(raceTasks(), token, clock, 15s, LocalModelDeadlineError::timedOut, hungOperation(probe));
  });
  probe->started.wait({});
  clock->waitForSleepers(1);
  caller.requestStop();
  EXPECT_THROW(caller.get(), CancellationError);
  EXPECT_FALSE(probe->ended.isResolved());
  probe->sawStop.wait({});  // the operation was told to stop
  probe->finish.resolve(7);
  probe->ended.wait({});
}

TEST_F(LocalModelDeadlineTest, AlreadyCancelledCallerNeverRunsTheOperation) {
  auto cancelled = std::make_unique<std::stop_source>();
  cancelled->request_stop();
  EXPECT_THROW(withLocalModelDeadline(raceTasks(), cancelled->get_token(), clock, 15s, LocalModelDeadlineError::timedOut,
                                      hungOperation(probe)),
               CancellationError);
  EXPECT_EQ(probe->invocations, 0);
  EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(LocalModelDeadlineTest, VoidOperationsRaceToo) {
  std::atomic<bool> ran{false};
  withLocalModelDeadline(raceTasks(), {}, clock, 1s, LocalModelDeadlineError::timedOut, [&](std::stop_token) { ran = true; });
  EXPECT_TRUE(ran);

  // A fresh clock: the first race's cancelled deadline may still count as a sleeper.
  auto clock = std::make_shared<ManualLocalModelLifecycleClock>();
  Task<void> caller(TaskPool::shared(), [&](std::stop_token token) {
    withLocalModelDeadline(raceTasks(), token, clock, 1s, LocalModelDeadlineError::timedOut,
                           [probe = probe](std::stop_token t) { (void)cooperativeOperation(probe)(t); });
  });
  probe->started.wait({});
  clock->waitForSleepers(1);
  clock->advance(1s);
  EXPECT_EQ(deadlineErrorOf([&] { caller.get(); }), LocalModelDeadlineError::timedOut);
  // The loser ends only when it is stopped: nothing hands it a value (one would race
  // the stop and could end it unseen), and its own stop callback may be gone before it
  // runs once the wait it stops has thrown.
  probe->ended.wait({});
}

TEST_F(LocalModelDeadlineTest, SimultaneousFinishDeliversExactlyOneOutcome) {
  int values = 0;
  int timeouts = 0;
  for (int round = 0; round < 200; ++round) {
    auto roundClock = std::make_shared<ManualLocalModelLifecycleClock>();
    Task<int> caller(TaskPool::shared(), [&](std::stop_token token) {
      return withLocalModelDeadline(raceTasks(), token, roundClock, 5s, LocalModelDeadlineError::timedOut,
                                    [roundClock](std::stop_token t) {
                                      roundClock->sleep(t, 5s);
                                      return 1;
                                    });
    });
    roundClock->waitForSleepers(2);
    roundClock->advance(5s);
    try {
      EXPECT_EQ(caller.get(), 1);
      ++values;
    } catch (const LocalModelDeadlineException& e) {
      EXPECT_EQ(e.error(), LocalModelDeadlineError::timedOut);
      ++timeouts;
    } catch (const CancellationError&) {
      ADD_FAILURE() << "the loser's cancellation reached the caller";
    }
  }
  EXPECT_EQ(values + timeouts, 200);
}

TEST(ContinuousLocalModelLifecycleClockTest, StartsNearZeroAndNeverGoesBack) {
  ContinuousLocalModelLifecycleClock clock(ContinuousClock::instance());
  auto first = clock.now();
  EXPECT_GE(first, 0ns);
  EXPECT_LT(first, 1s);
  clock.sleep({}, 1ms);
  auto second = clock.now();
  EXPECT_GE(second - first, 1ms);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(clock.sleep(stop.get_token(), 1h), CancellationError);
}

// The deadline of a race is armed on the clock the lifecycle clock was handed, so it
// moves with that clock (a test's, or CLOCK_BOOTTIME in the application) and no other.
TEST(ContinuousLocalModelLifecycleClockTest, ADeadlineFollowsTheClockItWasHanded) {
  // Outlives whatever of the race is still winding down when the test ends.
  static ManualClock handed;
  auto clock = std::make_shared<ContinuousLocalModelLifecycleClock>(handed);
  auto probe = std::make_shared<OperationProbe>();
  // However the test ends, the hung operation is let go.
  struct Release {
    std::shared_ptr<OperationProbe> probe;
    ~Release() { probe->finish.resolve(0); }
  } release{probe};
  Task<int> caller(TaskPool::shared(), [&](std::stop_token token) {
    return withLocalModelDeadline(raceTasks(), token, clock, 1h, LocalModelDeadlineError::timedOut,
                                  hungOperation(probe));
  });
  probe->started.wait({});
  ASSERT_TRUE(testing::waitUntil([&] { return handed.sleeperCount() >= 1; }))
      << "the deadline is not armed on the handed clock";
  handed.advance(1h);
  EXPECT_EQ(deadlineErrorOf([&] { caller.get(); }), LocalModelDeadlineError::timedOut);
  probe->finish.resolve(0);
  probe->ended.wait({});
}

}  // namespace
}  // namespace murmurel
