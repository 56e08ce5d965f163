#include "application/app_termination_cleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/background_executor.h"
#include "base/clock.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

// The quit's two sides on one manual clock: the unload on the executor, the wait on a
// thread of the test's own (the application's main thread), the test moving the time.
class AppTerminationCleanupTest : public ::testing::Test {
 protected:
  ~AppTerminationCleanupTest() override { executor_.waitUntilIdle(); }

  AppTerminationCleanup::Actions actions(std::function<void(std::stop_token)> unload) {
    AppTerminationCleanup::Actions a;
    a.unload = std::move(unload);
    a.finish = [this](bool completed) { add(completed ? "finish true" : "finish false"); };
    a.logTimeout = [this] { add("timeout"); };
    return a;
  }

  std::future<AppTerminationCleanup::Outcome> runOnMainThread(AppTerminationCleanup::Actions a) {
    return std::async(std::launch::async, [this, a = std::move(a)]() mutable {
      return AppTerminationCleanup::run(5s, clock_, executor_, std::move(a));
    });
  }

  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  ManualClock clock_;
  BackgroundExecutor executor_{TaskPool::shared(), "test-unload"};
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(AppTerminationCleanupTest, AnUnloadOfOneSecondFinishesTheQuitAndEndsTheWaitThen) {
  auto outcome = runOnMainThread(actions([this](std::stop_token token) { clock_.sleepFor(token, 1s); }));
  clock_.waitForSleepers(2);  // the unload and the waiting thread
  clock_.advance(1s);

  EXPECT_EQ(outcome.get(), AppTerminationCleanup::Outcome::completed);
  EXPECT_EQ(clock_.now(), Clock::Instant(1s));  // not a moment longer than the unload
  EXPECT_EQ(events(), (std::vector<std::string>{"finish true"}));
}

TEST_F(AppTerminationCleanupTest, AHungUnloadTimesOutWithTheWarningThenFinishesUncompleted) {
  std::promise<void> released;
  auto outcome = runOnMainThread(actions([this, gate = released.get_future().share()](std::stop_token) {
    gate.wait();
    add("unload returned");
  }));
  clock_.waitForSleepers(1);
  clock_.advance(4999ms);
  EXPECT_TRUE(events().empty());
  clock_.advance(1ms);

  EXPECT_EQ(outcome.get(), AppTerminationCleanup::Outcome::timedOut);
  EXPECT_EQ(events(), (std::vector<std::string>{"timeout", "finish false"}));
  // Done after the time-out, the unload finishes and logs nothing.
  released.set_value();
  executor_.waitUntilIdle();
  EXPECT_EQ(events(), (std::vector<std::string>{"timeout", "finish false", "unload returned"}));
}

TEST_F(AppTerminationCleanupTest, AnUnloadFinishingJustAfterTheDeadlineFinishesOnceOnItsOwnSide) {
  std::promise<void> released;
  auto a = actions([gate = released.get_future().share()](std::stop_token) { gate.wait(); });
  // The deadline has passed and the waiting thread has not yet claimed: the unload
  // finishes in that gap and claims first.
  a.afterDeadline = [this, &released] {
    released.set_value();
    executor_.waitUntilIdle();
  };
  auto outcome = runOnMainThread(std::move(a));
  clock_.waitForSleepers(1);
  clock_.advance(5s);

  EXPECT_EQ(outcome.get(), AppTerminationCleanup::Outcome::timedOut);
  EXPECT_EQ(events(), (std::vector<std::string>{"finish true"}));
}

TEST_F(AppTerminationCleanupTest, AfterLosingTheClaimTheWaitEndsOnlyOnceTheUnloadHasFinished) {
  std::promise<void> released;
  std::promise<void> finishing;
  std::promise<void> finishMayEnd;
  auto a = actions([gate = released.get_future().share()](std::stop_token) { gate.wait(); });
  a.finish = [this, &finishing, gate = finishMayEnd.get_future().share()](bool completed) {
    finishing.set_value();
    gate.wait();
    add(completed ? "finish true" : "finish false");
  };
  // The unload claims in the gap after the deadline, and is still finishing when the
  // waiting thread finds the claim taken.
  a.afterDeadline = [&released, entered = finishing.get_future().share()] {
    released.set_value();
    entered.wait();
  };
  auto outcome = runOnMainThread(std::move(a));
  clock_.waitForSleepers(1);
  clock_.advance(5s);

  // The program marks the run from what the quit told once this returns: it must not
  // return before.
  EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout);
  finishMayEnd.set_value();
  EXPECT_EQ(outcome.get(), AppTerminationCleanup::Outcome::timedOut);
  EXPECT_EQ(events(), (std::vector<std::string>{"finish true"}));
}

TEST_F(AppTerminationCleanupTest, AnUnloadThatThrowsStillFinishesTheQuit) {
  auto outcome = runOnMainThread(actions([](std::stop_token) { throw std::runtime_error("worker gone"); }));
  EXPECT_EQ(outcome.get(), AppTerminationCleanup::Outcome::completed);
  EXPECT_EQ(events(), (std::vector<std::string>{"finish true"}));
}

}  // namespace
}  // namespace murmurel
