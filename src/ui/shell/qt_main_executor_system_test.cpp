// The production main executor on the Qt event loop of the test desktop's display.

#include "ui/shell/qt_main_executor.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ui/test_support/qt_test_application.h"

namespace murmurel {
namespace {

// Runs the event loop until `done` holds; false after a patience only a fault exhausts.
bool processEventsUntil(const std::function<bool()>& done) {
  // Twenty seconds, with each pass processing events for at most 5 ms before done is checked
  // again.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

class QtMainExecutorSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the display of scripts/with-desktop";
    testing::ensureQtApplication();
  }
};

TEST_F(QtMainExecutorSystemTest, WorkPostedFromOtherThreadsRunsOnTheEventLoopsThreadInEachPostersOrder) {
  QtMainExecutor main;
  constexpr int kPosters = 3;
  constexpr int kEach = 100;
  std::vector<std::vector<int>> seen(kPosters);  // touched on this thread only
  std::atomic<int> offThread = 0;
  // seen and ran need no atomics because all the work runs on this thread, which the check of
  // offThread confirms.
  int ran = 0;
  const std::thread::id self = std::this_thread::get_id();
  {
    // The jthreads join as this block ends, so all 300 posts are queued before the event loop runs
    // any of them.
    std::vector<std::jthread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          main.post([&, p, i] {
            if (std::this_thread::get_id() != self) ++offThread;
            seen[p].push_back(i);
            ++ran;
          });
        }
      });
    }
  }
  ASSERT_TRUE(processEventsUntil([&] { return ran == kPosters * kEach; }));
  EXPECT_EQ(offThread, 0);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kEach));
    // Posts from one thread keep their order; only the interleaving of the three posters is free.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[p][i], i);
  }
}

TEST_F(QtMainExecutorSystemTest, WorkStillQueuedWhenTheExecutorGoesIsDroppedWithWhatItCaptured) {
  auto captured = std::make_shared<int>(0);
  auto main = std::make_unique<QtMainExecutor>();
  main->post([captured] { ++*captured; });
  // Destroying the executor drops the queued work, which therefore never increments captured.
  main.reset();
  main = std::make_unique<QtMainExecutor>();
  bool later = false;
  main->post([&] { later = true; });
  // The new executor's work running shows the event loop has delivered what was queued before it.
  ASSERT_TRUE(processEventsUntil([&] { return later; }));
  EXPECT_EQ(*captured, 0);
  // A use count of one shows the dropped lambda, with its copy of captured, was destroyed too.
  EXPECT_EQ(captured.use_count(), 1);
}

}  // namespace
}  // namespace murmurel
