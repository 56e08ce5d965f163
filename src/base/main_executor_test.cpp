/*
 * Checks that ManualMainExecutor runs nothing until runPending, keeps post order across threads,
 * and drains work that queued items post while running.
 */
#include "base/main_executor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace murmurel {
namespace {

TEST(ManualMainExecutorTest, RunsQueuedWorkInOrderIncludingWorkPostedWhileRunning) {
  ManualMainExecutor executor;
  std::string trace;
  {
    // Posts from another thread wait for the test thread.
    std::jthread other([&] { executor.post([&] { trace += "a"; }); });
  }
  executor.post([&] {
    trace += "b";
    executor.post([&] {
      trace += "d";
      executor.post([&] { trace += "e"; });
    });
  });
  executor.post([&] { trace += "c"; });
  EXPECT_EQ(trace, "");
  EXPECT_EQ(executor.pendingCount(), 3u);

  // Five ran: the three queued, then "d" posted by "b", then "e" posted by "d".
  EXPECT_EQ(executor.runPending(), 5u);
  EXPECT_EQ(trace, "abcde");
  EXPECT_EQ(executor.pendingCount(), 0u);
  EXPECT_EQ(executor.runPending(), 0u);
}

}  // namespace
}  // namespace murmurel
