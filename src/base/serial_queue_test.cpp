#include "base/serial_queue.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/one_shot.h"

namespace murmurel {
namespace {

TEST(SerialQueueTest, RunsPostedWorkInOrderOffThePostersThreadUnderTheQueuesName) {
  SerialQueue queue(TaskPool::shared(), "serial-test");
  std::vector<int> order;  // only the queue's items touch it until sync returns
  std::vector<std::thread::id> threads;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    queue.post([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      names.emplace_back(name);
    });
  }
  queue.sync([] {});
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
  for (const auto& name : names) EXPECT_EQ(name, "serial-test");
  EXPECT_EQ(queue.label(), "serial-test");
}

TEST(SerialQueueTest, SyncReturnsTheResultOrRethrows) {
  SerialQueue queue(TaskPool::shared(), "serial-test");
  EXPECT_EQ(queue.sync([] { return std::string("answer"); }), "answer");
  EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
  EXPECT_EQ(queue.sync([] { return 1; }), 1) << "the queue survives a throwing job";
}

TEST(SerialQueueTest, SyncFromTheQueuesOwnThreadRunsInline) {
  SerialQueue queue(TaskPool::shared(), "serial-test");
  OneShot<int> result;
  queue.post([&] {
    const int inner = queue.sync([] { return 2; });
    result.resolve(inner + queue.sync([&] { return queue.isCurrent() ? 1 : 100; }));
  });
  EXPECT_EQ(result.wait({}), 3);
}

// A pool that takes no more work drops what is posted: a caller waiting for its result
// is told so instead of waiting for ever.
TEST(SerialQueueTest, SyncOnAPoolThatTakesNoMoreWorkThrowsInsteadOfWaiting) {
  TaskPool pool;
  SerialQueue queue(pool, "serial-test");
  EXPECT_EQ(queue.sync([] { return 1; }), 1);
  pool.shutdown();
  EXPECT_THROW(queue.sync([] { return 2; }), std::future_error);
}

// What a destructor or a logger uses: the work runs on the queue while the pool takes
// work, on the caller's thread once it takes no more, and only once either way; its own
// exceptions reach the caller as from sync().
TEST(SerialQueueTest, SyncOrRunHereRunsTheWorkOnTheCallersThreadOnceThePoolTakesNoMore) {
  TaskPool pool;
  SerialQueue queue(pool, "serial-test");
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> ranOn;  // the queue's items and this thread, one at a time
  auto work = [&] {
    ranOn.push_back(std::this_thread::get_id());
    return queue.isCurrent();
  };
  EXPECT_TRUE(queue.syncOrRunHere(work));
  ASSERT_EQ(ranOn.size(), 1u);
  EXPECT_NE(ranOn[0], caller);
  EXPECT_THROW(queue.syncOrRunHere([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
  int brokenPromises = 0;
  EXPECT_THROW(queue.syncOrRunHere([&] {
    ++brokenPromises;
    throw std::future_error(std::future_errc::broken_promise);
  }),
               std::future_error);
  EXPECT_EQ(brokenPromises, 1) << "the work's own future_error was taken for a dropped item";

  pool.shutdown();
  EXPECT_FALSE(queue.syncOrRunHere(work));
  ASSERT_EQ(ranOn.size(), 2u);
  EXPECT_EQ(ranOn[1], caller);
  EXPECT_THROW(queue.syncOrRunHere([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
  int calls = 0;
  queue.syncOrRunHere([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(SerialQueueTest, DestructionRunsWhatIsAlreadyQueued) {
  auto queue = std::make_unique<SerialQueue>(TaskPool::shared(), "serial-test");
  OneShot<bool> gate;
  std::atomic<int> ran = 0;
  queue->post([&] { gate.wait({}); });
  for (int i = 0; i < 200; ++i) queue->post([&] { ++ran; });
  // Work queued by queued work also runs before the thread ends.
  queue->post([&, q = queue.get()] { q->post([&] { ++ran; }); });
  gate.resolve(true);
  queue.reset();
  EXPECT_EQ(ran, 201);
}

TEST(SerialQueueStressTest, ConcurrentPostersKeepEachPostersOrder) {
  constexpr int kPosters = 6;
  constexpr int kPerPoster = 300;
  SerialQueue queue(TaskPool::shared(), "serial-stress");
  std::vector<std::vector<int>> seen(kPosters);  // written on the queue's thread only
  {
    std::vector<std::jthread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kPerPoster; ++i) {
          if (i % 10 == 0) {
            queue.sync([&, p, i] { seen[p].push_back(i); });
          } else {
            queue.post([&, p, i] { seen[p].push_back(i); });
          }
        }
      });
    }
  }
  queue.sync([] {});
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kPerPoster));
    for (int i = 0; i < kPerPoster; ++i) EXPECT_EQ(seen[p][i], i);
  }
}

}  // namespace
}  // namespace murmurel
