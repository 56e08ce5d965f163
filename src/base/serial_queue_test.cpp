#include "base/serial_queue.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/one_shot.h"
#include "testing/wait_until.h"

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

// The fallback tests below wait for nothing without a bound: where the queue is broken
// they fail within seconds, saying what did not happen, instead of hanging until
// ctest's time-out. Every wait of one run ends by the same deadline, so that failures
// in a row do not add up. It is generous for tsan on a loaded machine: there the
// longest of them, four callers' 1,200 calls, took up to 3.3 s beside eight busy loops
// (load average 10).
constexpr std::chrono::seconds kFallbackDeadline{10};
// How much longer a run's body has to end after its deadline: the joins and
// destructions at its end wait inside the queue and the pool, where no bound can be
// put on them from here, and take milliseconds.
constexpr std::chrono::seconds kFallbackCleanUp{3};

// One run of a fallback test's body, on a thread of its own (see runToItsEnd).
class FallbackRun {
 public:
  // What the run and the test waiting for it share; it outlives a run left blocked.
  struct Shared {
    std::mutex mutex;
    std::string waitingFor = "its own steps";
    OneShot<bool> ended;
  };

  FallbackRun(std::shared_ptr<Shared> shared, Clock::Instant deadline)
      : shared_(std::move(shared)), deadline_(deadline) {}

  // Whether `condition` held by the deadline.
  [[nodiscard]] bool holdsInTime(const std::function<bool()>& condition) const {
    const Clock::Duration left = std::max(Clock::Duration::zero(), deadline_ - MonotonicClock::instance().now());
    return testing::waitUntil(condition, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  template <typename T>
  [[nodiscard]] bool resolvedInTime(const OneShot<T>& shot) const {
    return holdsInTime([&] { return shot.isResolved(); });
  }
  // Whether `pool` had nothing queued or running by the deadline.
  [[nodiscard]] bool idleInTime(TaskPool& pool) const {
    return pool.waitUntilIdle(MonotonicClock::instance(), deadline_);
  }

  // Names what the body waits for from here on where no bound can be put (a call into
  // the queue, a join, a destruction): a run that never ends says so.
  void waitingFor(std::string what) {
    std::lock_guard lock(shared_->mutex);
    shared_->waitingFor = std::move(what);
  }

 private:
  std::shared_ptr<Shared> shared_;
  Clock::Instant deadline_;
};

// Declared right after an object whose destruction waits (a thread it joins, a queue, a
// pool): as the body's scope ends, it names that wait just before it begins.
class WaitAtExit {
 public:
  WaitAtExit(FallbackRun& run, std::string what) : run_(run), what_(std::move(what)) {}
  ~WaitAtExit() { run_.waitingFor(std::move(what_)); }
  WaitAtExit(const WaitAtExit&) = delete;
  WaitAtExit& operator=(const WaitAtExit&) = delete;

 private:
  FallbackRun& run_;
  std::string what_;
};

// Runs `body` on a thread of its own and waits for it until its deadline and the
// clean-up's time have passed; fails the test if it has not ended by then. A body that
// a broken queue keeps blocked is left blocked, not joined: its frame stays in place,
// and with it what the threads it started use, instead of being freed under them.
void runToItsEnd(std::function<void(FallbackRun&)> body) {
  auto shared = std::make_shared<FallbackRun::Shared>();
  const Clock::Instant deadline = MonotonicClock::instance().now() + kFallbackDeadline;
  std::thread thread([shared, deadline, body = std::move(body)] {
    FallbackRun run(shared, deadline);
    // Off the test's thread, GoogleTest would not catch what escapes the body.
    try {
      body(run);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the run ended with an exception: " << error.what();
    } catch (...) {
      ADD_FAILURE() << "the run ended with an exception that is not a std::exception";
    }
    shared->ended.resolve(true);
  });
  if (testing::waitUntil([&] { return shared->ended.isResolved(); }, kFallbackDeadline + kFallbackCleanUp)) {
    thread.join();
    return;
  }
  thread.detach();
  std::lock_guard lock(shared->mutex);
  ADD_FAILURE() << "the run had not ended " << (kFallbackDeadline + kFallbackCleanUp).count()
                << " s after it began: it still waits for " << shared->waitingFor << " (left blocked)";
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
bool runHereWhileAnItemIsPosted(FallbackRun& run, TaskPool& pool, SerialQueue& queue, PostedMeanwhile& meanwhile,
                                const std::function<void()>& postItem) {
  run.waitingFor("syncOrRunHere to return");
  const bool current = queue.syncOrRunHere([&] {
    meanwhile.workRunning = true;
    postItem();
    EXPECT_TRUE(run.idleInTime(pool)) << "the pool had not run all it took by the deadline";
    meanwhile.workRunning = false;
    return queue.isCurrent();
  });
  run.waitingFor("its own steps");
  return current;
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

constexpr const char* kQueueDestruction = "the queue's destruction, which waits until nobody holds its turn";
constexpr const char* kPoolShutdown = "the pool's shutdown, which waits for its threads";

// What a destructor or a logger uses: the work runs on the queue while the pool takes
// work, on the caller's thread once it takes no more, and only once either way; its own
// exceptions reach the caller as from sync(). On the caller's thread it holds the
// queue's turn, so there too it counts as the queue's and a sync inside runs inline.
TEST(SerialQueueFallbackTest, SyncOrRunHereRunsTheWorkOnTheCallersThreadOnceThePoolTakesNoMore) {
  runToItsEnd([](FallbackRun& run) {
    TaskPool pool;
    const WaitAtExit poolGone(run, kPoolShutdown);
    SerialQueue queue(pool, "serial-test");
    const WaitAtExit queueGone(run, kQueueDestruction);
    run.waitingFor("syncOrRunHere to return");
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
  });
}

// A stopping pool still takes what its own threads post, here an item of the queue
// whose syncOrRunHere runs on the caller's thread: that item waits for the work; the
// runner posted for it afterwards, from a thread of no pool, is refused.
TEST(SerialQueueFallbackTest, OnAStoppingPoolWhatAPoolThreadPostsMeanwhileWaitsForTheWork) {
  runToItsEnd([](FallbackRun& run) {
    TaskPool pool;
    const WaitAtExit poolGone(run, kPoolShutdown);
    SerialQueue queue(pool, "serial-test");
    const WaitAtExit queueGone(run, kQueueDestruction);
    PostedMeanwhile meanwhile;
    OneShot<bool> postNow;
    ASSERT_TRUE(pool.post([&] {
      ASSERT_TRUE(run.resolvedInTime(postNow)) << "the work never ran to let the pool thread post";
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
    OneShot<bool> stopped;
    std::jthread stopper([&] {
      pool.shutdown();
      stopped.resolve(true);
    });
    const WaitAtExit stopperJoined(run, "the pool's shutdown on a thread of its own");
    ASSERT_TRUE(run.resolvedInTime(stopping)) << "the pool never began to stop";

    EXPECT_TRUE(runHereWhileAnItemIsPosted(run, pool, queue, meanwhile, [&] { postNow.resolve(true); }))
        << "the work on the caller's thread did not count as the queue's";
    EXPECT_FALSE(meanwhile.ranBesideTheWork) << "the item a pool thread posted ran beside the work";
    ASSERT_TRUE(run.resolvedInTime(stopped)) << "the pool's shutdown never ended";
    EXPECT_FALSE(meanwhile.ran.isResolved())
        << "the item's runner, posted after the work from a thread of no pool, was not refused";
  });
}

// A pool with no thread that could not start one refuses a post, then takes the next
// once a thread starts: an item posted while the refused work runs on the caller's
// thread runs after it.
TEST(SerialQueueFallbackTest, AfterAThreadShortageWhatIsPostedMeanwhileRunsAfterTheWork) {
  runToItsEnd([](FallbackRun& run) {
    std::atomic<bool> threadsFail = true;
    TaskPool pool(optionsWhoseThreadsFailWhile(threadsFail));
    const WaitAtExit poolGone(run, kPoolShutdown);
    SerialQueue queue(pool, "serial-test");
    const WaitAtExit queueGone(run, kQueueDestruction);
    PostedMeanwhile meanwhile;
    EXPECT_TRUE(runHereWhileAnItemIsPosted(run, pool, queue, meanwhile, [&] {
      threadsFail = false;
      std::thread([&] { queue.post(meanwhile.item()); }).join();
    })) << "the work on the caller's thread did not count as the queue's";
    ASSERT_TRUE(run.resolvedInTime(meanwhile.ran)) << "the item posted while the work ran never ran";
    EXPECT_FALSE(meanwhile.ranBesideTheWork) << "the item posted while the work ran ran beside it";
  });
}

// Callers whose items the pool drops run their work one at a time: those refused at
// once, and those whose items, queued behind another caller's work, are dropped when it
// is done. Each work runs once.
TEST(SerialQueueFallbackTest, CallersOnAPoolThatTakesNoMoreRunTheirWorkOneAtATime) {
  runToItsEnd([](FallbackRun& run) {
    constexpr int kCallers = 4;
    constexpr int kCallsEach = 300;
    TaskPool pool;
    pool.shutdown();
    SerialQueue queue(pool, "serial-test");
    const WaitAtExit queueGone(run, kQueueDestruction);
    std::atomic<int> inside = 0;
    std::atomic<int> most = 0;
    std::atomic<int> calls = 0;
    std::atomic<int> finished = 0;
    std::vector<std::jthread> callers;
    const WaitAtExit callersJoined(run, "the callers' threads, one still in syncOrRunHere");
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
        ++finished;
      });
    }
    ASSERT_TRUE(run.holdsInTime([&] { return finished == kCallers; }))
        << finished.load() << " of " << kCallers << " callers had made their " << kCallsEach
        << " calls by the deadline, " << calls.load() << " works run in all: a call never returned";
    EXPECT_EQ(calls, kCallers * kCallsEach);
    EXPECT_EQ(most, 1) << "callers' works ran at once";
  });
}

// The queue's destruction waits for work that holds its turn on a caller's thread, as
// for an item. The destructor runs on a pool thread with the work's release queued
// behind it: only a destructor that waits lends its slot to the release.
TEST(SerialQueueFallbackTest, DestructionWaitsForWorkRunOnTheCallersThread) {
  runToItsEnd([](FallbackRun& run) {
    std::atomic<bool> threadsFail = true;
    TaskPool::Options options = optionsWhoseThreadsFailWhile(threadsFail);
    options.maxThreads = 1;
    TaskPool pool(std::move(options));
    const WaitAtExit poolGone(run, kPoolShutdown);
    // Shared with the pool job that destroys it, which alone holds it by then.
    auto queue = std::make_shared<SerialQueue>(pool, "serial-test");
    OneShot<bool> workStarted;
    OneShot<bool> release;
    std::atomic<bool> workEnded = false;
    std::jthread caller([&, q = queue.get()] {
      q->syncOrRunHere([&] {
        workStarted.resolve(true);
        EXPECT_TRUE(run.resolvedInTime(release)) << "the work was never released";
        workEnded = true;
      });
    });
    const WaitAtExit callerJoined(run, "the caller's syncOrRunHere to return");
    ASSERT_TRUE(run.resolvedInTime(workStarted)) << "the work never ran on the caller's thread";
    threadsFail = false;
    OneShot<bool> endedFirst;
    ASSERT_TRUE(pool.post([&, doomed = std::move(queue)]() mutable {
      pool.post([&] { release.resolve(true); });
      doomed.reset();
      endedFirst.resolve(workEnded);
    }));
    ASSERT_TRUE(run.resolvedInTime(endedFirst)) << "the queue's destruction never ended";
    EXPECT_TRUE(endedFirst.tryValue().value_or(false)) << "the queue's destruction did not wait for the work";
  });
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
