/*
 * Tests a BackgroundExecutor running on TaskPool::shared(): how its threads are named, how it
 * reports exceptions that escape an item, what waitUntilIdle and runningCount promise, how start
 * behaves under contention and when no thread can be made, stop requests, and an item that
 * destroys its own executor. Each test coordinates the worker threads through OneShot gates and
 * futures. Waits that a fault could leave hanging are bounded by kLimit.
 */
#include "base/background_executor.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/one_shot.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

// Bounds the waits below, so that a fault fails a test instead of hanging it.
constexpr auto kLimit = 20s;

// The buffer is larger than the 16 bytes Linux keeps for a thread name, so the name is never cut
// here, and it converts to a string up to its terminator.
std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Sets its flag when the last copy goes, to see when an item's captures are destroyed.
struct DestroyedFlag {
  explicit DestroyedFlag(std::shared_ptr<std::atomic<bool>> flag) : flag(std::move(flag)) {}
  // Holding the flag by shared_ptr keeps it alive for the test after this object goes. Wrapping
  // the object in make_shared inside a capture means it is destroyed only when the last copy of
  // that capture is released.
  ~DestroyedFlag() { *flag = true; }
  std::shared_ptr<std::atomic<bool>> flag;
};

TEST(BackgroundExecutorTest, ThreadsCarryTheExecutorsNameCutToWhatTheKernelKeeps) {
  struct Case {
    std::string given;
    std::string carried;
  };
  // Linux keeps 16 bytes for a thread name, terminator included. So the 28-character third name is
  // carried as its first 15 characters, while the two shorter names pass unchanged.
  const std::vector<Case> cases = {
      {"settings-reaper", "settings-reaper"},
      {"worker-request", "worker-request"},
      {"com.murmurel.model-lifecycle", "com.murmurel.mo"},
  };
  for (const Case& c : cases) {
    BackgroundExecutor executor(TaskPool::shared(), c.given);
    // The cut name can already be read from the executor before it has started any thread.
    EXPECT_EQ(executor.threadName(), c.carried);
    OneShot<std::string> seen;
    executor.start([&] { seen.resolve(currentThreadName()); });
    // An empty stop token makes this wait uncancellable, so it returns only when the item runs.
    EXPECT_EQ(seen.wait({}), c.carried) << c.given;
    // `seen` is local to this iteration and the item captures it by reference. Waiting keeps the
    // item from touching it after the iteration ends.
    executor.waitUntilIdle();
  }
}

TEST(BackgroundExecutorTest, AnEscapingExceptionIsReportedAndEndsOnlyItsItem) {
  struct Report {
    std::string threadName;
    std::string what;
  };
  std::mutex mutex;
  std::vector<Report> reports;
  BackgroundExecutor::Options options;
  // The reporter is called on worker threads, possibly on two at once, so it appends under the
  // mutex.
  options.reportException = [&](std::string_view name, std::exception_ptr error) {
    std::string what = "not a std::exception";
    // Rethrowing recovers the message. Anything other than a std::exception, such as the `throw
    // 42` below, keeps the default text.
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::lock_guard lock(mutex);
    reports.push_back({std::string(name), what});
  };
  BackgroundExecutor executor(TaskPool::shared(), "failing", std::move(options));
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  // The capture lets the test see that an item which threw still has its captures destroyed.
  executor.start([captured = std::make_shared<DestroyedFlag>(destroyed)] { throw std::runtime_error("disk gone"); });
  executor.start([] { throw 42; });
  executor.waitUntilIdle();
  EXPECT_TRUE(*destroyed) << "a failed item's captures go too";

  OneShot<bool> later;
  executor.start([&] { later.resolve(true); });
  EXPECT_TRUE(later.wait({})) << "the executor still runs work after its items failed";
  executor.waitUntilIdle();

  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 2u);
  std::vector<std::string> whats = {reports[0].what, reports[1].what};
  // The two items may run on different threads in either order, so the messages are sorted before
  // they are compared.
  std::sort(whats.begin(), whats.end());
  EXPECT_EQ(whats, (std::vector<std::string>{"disk gone", "not a std::exception"}));
  // The name handed to the reporter is the executor's name, which at 7 characters is not cut.
  EXPECT_EQ(reports[0].threadName, "failing");
}

TEST(BackgroundExecutorTest, WithoutAReporterTheExceptionIsWrittenToStandardError) {
  // Capture starts before the item is started, so the fallback write cannot slip past it.
  BackgroundExecutor executor(TaskPool::shared(), "quiet-failure");
  ::testing::internal::CaptureStderr();
  executor.start([] { throw std::runtime_error("socket closed"); });
  executor.waitUntilIdle();
  // waitUntilIdle above returned only after the item ended, so its report is already written.
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("\"quiet-failure\""), std::string::npos) << written;
  EXPECT_NE(written.find("socket closed"), std::string::npos) << written;
}

// The wait is over only once the item has returned and what it captured is gone, so an
// owner may tear down what those captures point at.
TEST(BackgroundExecutorTest, WaitingReturnsOnlyOnceRunningWorkAndItsCapturesAreGone) {
  BackgroundExecutor executor(TaskPool::shared(), "waited-for");
  EXPECT_EQ(executor.runningCount(), 0u);
  executor.waitUntilIdle();  // nothing started: at once

  OneShot<bool> started;
  OneShot<bool> gate;
  // This is set as the item's last step, so seeing it set proves the body returned.
  std::atomic<bool> returned = false;
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  executor.start([&, captured = std::make_shared<DestroyedFlag>(destroyed)] {
    started.resolve(true);
    gate.wait({});
    returned = true;
  });
  // runningCount is checked only once the item is known to be inside its body.
  started.wait({});
  EXPECT_EQ(executor.runningCount(), 1u);

  // waitUntilIdle is called on its own thread because it blocks until the gate opens.
  auto waiter = std::async(std::launch::async, [&] { executor.waitUntilIdle(); });
  // A zero wait only shows that the waiter had not returned at that instant.
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout) << "returned while the item was blocked";
  gate.resolve(true);
  ASSERT_EQ(waiter.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(returned);
  EXPECT_TRUE(*destroyed);
  EXPECT_EQ(executor.runningCount(), 0u);
}

TEST(BackgroundExecutorTest, AnItemThatWaitsForTheExecutorWaitsForTheOthersNotForItself) {
  BackgroundExecutor executor(TaskPool::shared(), "self-waiting");
  OneShot<bool> otherStarted;
  OneShot<bool> gate;
  std::atomic<bool> otherFinished = false;
  executor.start([&] {
    otherStarted.resolve(true);
    gate.wait({});
    otherFinished = true;
  });
  // The first item must already be running, so that the second item's wait has something to wait
  // for.
  otherStarted.wait({});

  std::promise<bool> sawOtherFinished;
  auto result = sawOtherFinished.get_future();
  executor.start([&] {
    // This is called from inside an item. If it also waited for this item, it would never return,
    // and the future below would time out after kLimit.
    executor.waitUntilIdle();
    // The flag is read after the wait, so it is true only if the wait covered the blocked item.
    sawOtherFinished.set_value(otherFinished);
  });
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "did not wait for the blocked item";
  gate.resolve(true);
  ASSERT_EQ(result.wait_for(kLimit), std::future_status::ready) << "the item waited for itself";
  EXPECT_TRUE(result.get());
  executor.waitUntilIdle();
}

TEST(BackgroundExecutorTest, ManyConcurrentStartsEachRunOnce) {
  constexpr int kStarters = 8;
  constexpr int kItemsEach = 50;
  BackgroundExecutor executor(TaskPool::shared(), "many");
  std::atomic<int> ran = 0;
  std::vector<std::future<void>> starters;
  // All 8 starters block on one gate so that their 400 start calls overlap.
  OneShot<bool> go;
  for (int s = 0; s < kStarters; ++s) {
    starters.push_back(std::async(std::launch::async, [&] {
      go.wait({});
      for (int i = 0; i < kItemsEach; ++i) executor.start([&] { ran.fetch_add(1); });
    }));
  }
  go.resolve(true);
  // get() rethrows any failure in a starter. It also ensures every start call has returned before
  // waitUntilIdle, so the wait covers all 8 × 50 = 400 items.
  for (auto& starter : starters) starter.get();
  executor.waitUntilIdle();
  EXPECT_EQ(ran.load(), kStarters * kItemsEach);
  EXPECT_EQ(executor.runningCount(), 0u);
}

TEST(BackgroundExecutorTest, AThreadThatCannotStartDropsTheWorkAndCountsForNobody) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ran = false;
  BackgroundExecutor::Options options;
  // This stands in for thread creation failing with EAGAIN, as it does when the system runs out of
  // resources.
  options.startThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  BackgroundExecutor executor(TaskPool::shared(), "no-threads", std::move(options));
  // The failure reaches the caller of start, and the item never runs.
  EXPECT_THROW(executor.start([&, captured = std::make_shared<DestroyedFlag>(destroyed)] { ran = true; }),
               std::system_error);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(*destroyed);
  // The failed item is not counted, so the wait below returns at once.
  EXPECT_EQ(executor.runningCount(), 0u);
  executor.waitUntilIdle();
}

TEST(BackgroundExecutorTest, StopReachesRunningItemsAndThoseStartedAfter) {
  BackgroundExecutor executor(TaskPool::shared(), "stoppable");
  OneShot<bool> started;
  OneShot<bool> stopped;
  executor.start([&](std::stop_token token) {
    started.resolve(true);
    OneShot<int> never;
    try {
      // A OneShot that is never resolved leaves this wait only through CancellationError, once the
      // token is stopped.
      never.wait(token);
    } catch (const CancellationError&) {
      stopped.resolve(true);
    }
  });
  started.wait({});
  executor.requestStop();
  EXPECT_TRUE(stopped.wait({}));

  OneShot<bool> sawStop;
  // An item started after requestStop receives a token that is already stopped.
  executor.start([&](std::stop_token token) { sawStop.resolve(token.stop_requested()); });
  EXPECT_TRUE(sawStop.wait({}));
  executor.waitUntilIdle();
}

// An item may hold the last owner of its own executor: the executor goes while the
// item still runs, and the item ends normally.
TEST(BackgroundExecutorTest, AnItemMayOutliveAndDestroyItsExecutor) {
  auto executor = std::make_shared<BackgroundExecutor>(TaskPool::shared(), "self-owning");
  OneShot<bool> gate;
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  // The item keeps a copy of the executor's shared_ptr and its own shared promise. Only the gate
  // is captured by reference, and the test outlives it.
  executor->start([&gate, finished, owner = executor]() mutable {
    gate.wait({});
    owner.reset();  // the last owner: the executor is destroyed on its own thread
    // Reaching this line after the reset shows that the item kept running after its executor was
    // destroyed.
    finished->set_value();
  });
  // After this, the item's copy is the executor's only owner.
  executor.reset();
  gate.resolve(true);
  ASSERT_EQ(done.wait_for(kLimit), std::future_status::ready);
}

}  // namespace
}  // namespace murmurel
