#include "session/app_state_adapters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/one_shot.h"
#include "base/task_pool.h"

namespace murmurel {
namespace {

// The waits a session leaves running when it goes (a lease that never comes, a worker
// that never answers) are stopped and over before the scheduler is gone, so none of
// them can reach into a torn-down session afterwards.
TEST(ThreadSessionSchedulerTest, DestructionStopsTheWaitsStillRunningAndWaitsForThem) {
  MonotonicClock clock;
  constexpr int kWaits = 3;
  std::atomic<int> stopped = 0;
  std::atomic<int> returned = 0;
  OneShot<bool> finishedEarly;
  auto started = std::make_shared<std::atomic<int>>(0);
  OneShot<bool> allStarted;
  {
    ThreadSessionScheduler scheduler(TaskPool::shared(), clock);
    scheduler.runInBackground([&](std::stop_token) { finishedEarly.resolve(true); });
    for (int i = 0; i < kWaits; ++i) {
      scheduler.runInBackground([&, started](std::stop_token token) {
        if (started->fetch_add(1) + 1 == kWaits) allStarted.resolve(true);
        OneShot<int> never;
        try {
          never.wait(token);
        } catch (const CancellationError&) {
          stopped.fetch_add(1);
        }
        returned.fetch_add(1);
      });
    }
    EXPECT_TRUE(finishedEarly.wait({}));
    allStarted.wait({});
  }
  EXPECT_EQ(stopped.load(), kWaits);
  EXPECT_EQ(returned.load(), kWaits);
}

}  // namespace
}  // namespace murmurel
