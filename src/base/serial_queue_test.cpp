#include "base/serial_queue.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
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
// exceptions reach the caller as from sync(). On the caller's thread it holds the
// queue's turn, so there too it counts as the queue's and a sync inside runs inline.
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
  EXPECT_TRUE(queue.syncOrRunHere(work));
  ASSERT_EQ(ranOn.size(), 2u);
  EXPECT_EQ(ranOn[1], caller);
  EXPECT_EQ(queue.syncOrRunHere([&] { return queue.sync([] { return 5; }); }), 5);
  EXPECT_THROW(queue.syncOrRunHere([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
  int calls = 0;
  queue.syncOrRunHere([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

// What a fallback's work saw of an item posted to its queue while it ran.
struct PostedMeanwhile {
  std::atomic<bool> workRunning = false;
  std::atomic<bool> ranBesideTheWork = false;
  OneShot<bool> ran;

  std::function<void()> item() {
    return [this] {
      ranBesideTheWork = workRunning.load();
      ran.resolve(true);
    };
  }
};

// A syncOrRunHere whose work has `postItem` post `meanwhile`'s item to the queue, then
// waits until the pool has run all it took: an item the pool took has run by then,
// beside the work. Whether the work counted as the queue's.
bool runHereWhileAnItemIsPosted(TaskPool& pool, SerialQueue& queue, PostedMeanwhile& meanwhile,
                                const std::function<void()>& postItem) {
  const ManualClock never;  // not advanced: the wait ends only once the pool is idle
  return queue.syncOrRunHere([&] {
    meanwhile.workRunning = true;
    postItem();
    pool.waitUntilIdle(never, never.now() + std::chrono::hours(1));
    meanwhile.workRunning = false;
    return queue.isCurrent();
  });
}

// A pool that can start no thread while `threadsFail` holds.
TaskPool::Options optionsWhoseThreadsFailWhile(const std::atomic<bool>& threadsFail) {
  TaskPool::Options options;
  options.startThread = [&threadsFail](std::function<void()> body) {
    if (threadsFail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  return options;
}

// A stopping pool still takes what its own threads post, here an item of the queue
// whose syncOrRunHere runs on the caller's thread: that item waits for the work; the
// runner posted for it afterwards, from a thread of no pool, is refused.
TEST(SerialQueueFallbackTest, OnAStoppingPoolWhatAPoolThreadPostsMeanwhileWaitsForTheWork) {
  TaskPool pool;
  SerialQueue queue(pool, "serial-test");
  PostedMeanwhile meanwhile;
  OneShot<bool> postNow;
  ASSERT_TRUE(pool.post([&] {
    postNow.wait({});
    queue.post(meanwhile.item());
  }));
  // Delayed work that the stopping pool drops once it refuses posts says so as it goes.
  struct Announcer {
    OneShot<bool>& stopping;
    ~Announcer() { stopping.resolve(true); }
  };
  const ManualClock never;
  OneShot<bool> stopping;
  const auto timer = pool.timerFor(never);
  ASSERT_NE(timer->add(never.now() + std::chrono::hours(1), [announcer = std::make_shared<Announcer>(stopping)] {}),
            0u);
  std::jthread stopper([&] { pool.shutdown(); });
  stopping.wait({});

  EXPECT_TRUE(runHereWhileAnItemIsPosted(pool, queue, meanwhile, [&] { postNow.resolve(true); }));
  EXPECT_FALSE(meanwhile.ranBesideTheWork);
  stopper.join();
  EXPECT_FALSE(meanwhile.ran.isResolved()) << "its runner, posted after the work, was refused";
}

// A pool with no thread that could not start one refuses a post, then takes the next
// once a thread starts: an item posted while the refused work runs on the caller's
// thread runs after it.
TEST(SerialQueueFallbackTest, AfterAThreadShortageWhatIsPostedMeanwhileRunsAfterTheWork) {
  std::atomic<bool> threadsFail = true;
  TaskPool pool(optionsWhoseThreadsFailWhile(threadsFail));
  SerialQueue queue(pool, "serial-test");
  PostedMeanwhile meanwhile;
  EXPECT_TRUE(runHereWhileAnItemIsPosted(pool, queue, meanwhile, [&] {
    threadsFail = false;
    std::thread([&] { queue.post(meanwhile.item()); }).join();
  }));
  EXPECT_TRUE(meanwhile.ran.wait({}));
  EXPECT_FALSE(meanwhile.ranBesideTheWork);
}

// Callers whose items the pool drops run their work one at a time: those refused at
// once, and those whose items, queued behind another caller's work, are dropped when it
// is done. Each work runs once.
TEST(SerialQueueFallbackTest, CallersOnAPoolThatTakesNoMoreRunTheirWorkOneAtATime) {
  constexpr int kCallers = 4;
  constexpr int kCallsEach = 300;
  TaskPool pool;
  pool.shutdown();
  SerialQueue queue(pool, "serial-test");
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::atomic<int> calls = 0;
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < kCallsEach; ++i) {
          queue.syncOrRunHere([&] {
            const int now = ++inside;
            if (now > most) most = now;
            std::this_thread::yield();  // a wider window for another caller's work
            ++calls;
            --inside;
          });
        }
      });
    }
  }
  EXPECT_EQ(calls, kCallers * kCallsEach);
  EXPECT_EQ(most, 1);
}

// The queue's destruction waits for work that holds its turn on a caller's thread, as
// for an item. The destructor runs on a pool thread with the work's release queued
// behind it: only a destructor that waits lends its slot to the release.
TEST(SerialQueueFallbackTest, DestructionWaitsForWorkRunOnTheCallersThread) {
  std::atomic<bool> threadsFail = true;
  TaskPool::Options options = optionsWhoseThreadsFailWhile(threadsFail);
  options.maxThreads = 1;
  TaskPool pool(std::move(options));
  auto queue = std::make_unique<SerialQueue>(pool, "serial-test");
  OneShot<bool> workStarted;
  OneShot<bool> release;
  std::atomic<bool> workEnded = false;
  std::jthread caller([&, q = queue.get()] {
    q->syncOrRunHere([&] {
      workStarted.resolve(true);
      release.wait({});
      workEnded = true;
    });
  });
  workStarted.wait({});
  threadsFail = false;
  OneShot<bool> endedFirst;
  pool.post([&] {
    pool.post([&] { release.resolve(true); });
    queue.reset();
    endedFirst.resolve(workEnded);
  });
  EXPECT_TRUE(endedFirst.wait({}));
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
